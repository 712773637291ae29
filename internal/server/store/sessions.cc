// Browser sessions in the session table.
#include "internal/server/store/sessions.h"

#include <fmt/format.h>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/store/users.h"

namespace quillfern::store {
namespace {

using model::Session;

// Counted in bytes, because the cut is made with substr on a string_view.
constexpr size_t kMaxUserAgent = 400;
// last_seen_at moves at most this often.
constexpr int64_t kTouchEveryMS = 60000;

// The order must match the column numbers in scanSession. token_hash is left out, so the digest
// never travels with a Session.
constexpr std::string_view kSessionColumns =
    "id, user_id, user_agent, ip, created_at, last_seen_at, expires_at";

// Reads columns by position, so a column added to kSessionColumns belongs at its end and needs a
// line here.
Session scanSession(const sqlite::Stmt& s) {
  Session r;
  r.id = s.Int(0);
  r.user_id = s.Int(1);
  r.user_agent = s.Text(2);
  r.ip = s.Text(3);
  r.created_at = s.Int(4);
  r.last_seen_at = s.Int(5);
  r.expires_at = s.Int(6);
  return r;
}

}  // namespace

// InsertSession takes a finished digest, while lookup and revocation by token compute it here. A
// caller must therefore use this function for the insert, or the session will not be found again.
std::string TokenDigest(std::string_view token) { return encoding::SHA256Hex(token); }

Result<Session> AccountSessions::InsertSession(std::string_view token_digest, int64_t user_id,
                                               std::string_view user_agent, std::string_view ip,
                                               std::chrono::milliseconds lifetime) {
  // One clock reading serves all three times, so expires_at lies exactly one lifetime after
  // created_at.
  const int64_t now = s_.NowMS();
  Session s;
  s.user_id = user_id;
  s.user_agent = std::string(user_agent.substr(0, kMaxUserAgent));
  s.ip = std::string(ip);
  s.created_at = now;
  s.last_seen_at = now;
  s.expires_at = now + lifetime.count();

  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "create session");
  QF_ASSIGN_OR_RETURN(
      s.id,
      c->Insert("INSERT INTO session (token_hash, user_id, user_agent, ip, "
                "created_at, last_seen_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                token_digest, s.user_id, s.user_agent, s.ip, s.created_at, s.last_seen_at,
                s.expires_at),
      "create session");
  return s;
}

Result<std::optional<model::SessionUser>> AccountSessions::UserForSession(std::string_view token) {
  if (token.empty()) return std::nullopt;
  // The inner block gives the reader lease back before a writer or the account lookup is needed.
  // Without a matching row the callback does not run and found stays empty.
  std::optional<Session> found;
  {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "session");
    QF_TRY(c->Query(
               fmt::format("SELECT {} FROM session WHERE token_hash = ?", kSessionColumns),
               [&](const sqlite::Stmt& s) { found = scanSession(s); }, TokenDigest(token)),
           "session");
  }
  if (!found) return std::nullopt;

  // A session is dead in the very millisecond of expires_at, the same limit that Sessions applies
  // with its strict comparison.
  if (s_.NowMS() >= found->expires_at) {
    // Expired: removed on first use; a failure leaves it to the periodic prune.
    if (Result<sqlite::Pool::Lease> c = s_.Writer(); c) {
      (void)(*c)->Exec("DELETE FROM session WHERE id = ?", found->id);
    }
    return std::nullopt;
  }
  QF_ASSIGN_OR_RETURN(std::optional<model::User> u, Users(s_).GetUser(found->user_id), "session");
  // A missing or disabled account counts as nobody, but its session row is left in place.
  if (!u || !u->enabled) return std::nullopt;
  return model::SessionUser{std::move(*u), std::move(*found)};
}

void AccountSessions::TouchSession(const Session& s) {
  const int64_t now = s_.NowMS();
  // The age comes from the caller's copy of the row: 59,999 ms writes nothing, 60,000 ms does.
  if (now - s.last_seen_at < kTouchEveryMS) return;
  if (Result<sqlite::Pool::Lease> c = s_.Writer(); c) {
    (void)(*c)->Exec("UPDATE session SET last_seen_at = ? WHERE id = ?", now, s.id);
  }
}

Result<std::vector<Session>> AccountSessions::Sessions(int64_t user_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "sessions");
  std::vector<Session> out;
  // Expired rows may still await pruning, so the query hides them itself. Ties in last_seen_at are
  // broken by the newer id.
  QF_TRY(c->Query(
             fmt::format("SELECT {} FROM session WHERE user_id = ? AND expires_at > ? "
                         "ORDER BY last_seen_at DESC, id DESC",
                         kSessionColumns),
             [&](const sqlite::Stmt& s) { out.push_back(scanSession(s)); }, user_id, s_.NowMS()),
         "sessions");
  return out;
}

Status AccountSessions::RevokeSession(int64_t session_id, int64_t user_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "revoke session");
  // A session of another account matches no row. The row count is dropped, so that case returns
  // success just like a real deletion.
  QF_TRY(c->Exec("DELETE FROM session WHERE id = ? AND user_id = ?", session_id, user_id),
         "revoke session");
  return {};
}

Status AccountSessions::RevokeSessionByToken(std::string_view token) {
  // Without a token there is nothing to revoke, so this succeeds without taking the writer.
  if (token.empty()) return {};
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "revoke session");
  QF_TRY(c->Exec("DELETE FROM session WHERE token_hash = ?", TokenDigest(token)), "revoke session");
  return {};
}

Status AccountSessions::RevokeAllSessions(int64_t user_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "revoke sessions");
  QF_TRY(c->Exec("DELETE FROM session WHERE user_id = ?", user_id), "revoke sessions");
  return {};
}

Result<int64_t> AccountSessions::PruneSessions() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  // A row expiring exactly now is already refused by UserForSession but goes only with a later
  // prune.
  return conn->Exec("DELETE FROM session WHERE expires_at < ?", s_.NowMS());
}

}  // namespace quillfern::store
