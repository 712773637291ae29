// Browser sessions in the session table. The cookie holds the token; the table holds only its
// SHA-256 digest.
#include <fmt/format.h>

#include "internal/platform/json/writer.h"
#include "internal/server/auth/token.h"
#include "internal/server/store/store.h"

namespace quillfern::store {
namespace {

constexpr size_t kMaxUserAgent = 400;
// last_seen_at moves at most this often.
constexpr int64_t kTouchEveryMS = 60000;

constexpr std::string_view kSessionColumns =
    "id, user_id, user_agent, ip, created_at, last_seen_at, expires_at";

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

Result<NewSession> Store::CreateSession(int64_t user_id, std::string_view user_agent,
                                        std::string_view ip, std::chrono::milliseconds lifetime) {
  QF_ASSIGN_OR_RETURN(auth::SessionToken t, auth::NewSessionToken(), "");
  const int64_t now = NowMS();
  NewSession out;
  Session& s = out.session;
  s.user_id = user_id;
  s.user_agent = std::string(user_agent.substr(0, kMaxUserAgent));
  s.ip = std::string(ip);
  s.created_at = now;
  s.last_seen_at = now;
  s.expires_at = now + lifetime.count();

  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "create session");
  QF_ASSIGN_OR_RETURN(
      s.id,
      c->Insert("INSERT INTO session (token_hash, user_id, user_agent, ip, "
                "created_at, last_seen_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                t.digest, s.user_id, s.user_agent, s.ip, s.created_at, s.last_seen_at,
                s.expires_at),
      "create session");
  out.token = std::move(t.token);
  return out;
}

Result<std::optional<SessionUser>> Store::UserForSession(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::optional<Session> found;
  {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "session");
    QF_TRY(c->Query(
               fmt::format("SELECT {} FROM session WHERE token_hash = ?", kSessionColumns),
               [&](const sqlite::Stmt& s) { found = scanSession(s); }, auth::HashToken(token)),
           "session");
  }
  if (!found) return std::nullopt;

  if (NowMS() >= found->expires_at) {
    // Expired: removed on first use; a failure leaves it to the periodic prune.
    if (Result<sqlite::Pool::Lease> c = writer(); c) {
      (void)(*c)->Exec("DELETE FROM session WHERE id = ?", found->id);
    }
    return std::nullopt;
  }
  QF_ASSIGN_OR_RETURN(std::optional<User> u, GetUser(found->user_id), "session");
  if (!u || !u->enabled) return std::nullopt;
  return SessionUser{std::move(*u), std::move(*found)};
}

void Store::TouchSession(const Session& s) {
  const int64_t now = NowMS();
  if (now - s.last_seen_at < kTouchEveryMS) return;
  if (Result<sqlite::Pool::Lease> c = writer(); c) {
    (void)(*c)->Exec("UPDATE session SET last_seen_at = ? WHERE id = ?", now, s.id);
  }
}

Result<std::vector<Session>> Store::Sessions(int64_t user_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "sessions");
  std::vector<Session> out;
  QF_TRY(c->Query(
             fmt::format("SELECT {} FROM session WHERE user_id = ? AND expires_at > ? "
                         "ORDER BY last_seen_at DESC, id DESC",
                         kSessionColumns),
             [&](const sqlite::Stmt& s) { out.push_back(scanSession(s)); }, user_id, NowMS()),
         "sessions");
  return out;
}

Status Store::RevokeSession(int64_t session_id, int64_t user_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "revoke session");
  QF_TRY(c->Exec("DELETE FROM session WHERE id = ? AND user_id = ?", session_id, user_id),
         "revoke session");
  return {};
}

Status Store::RevokeSessionByToken(std::string_view token) {
  if (token.empty()) return {};
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "revoke session");
  QF_TRY(c->Exec("DELETE FROM session WHERE token_hash = ?", auth::HashToken(token)),
         "revoke session");
  return {};
}

Status Store::RevokeAllSessions(int64_t user_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "revoke sessions");
  QF_TRY(c->Exec("DELETE FROM session WHERE user_id = ?", user_id), "revoke sessions");
  return {};
}

void WriteJSON(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("id").Int(s.id);
  w.Key("user_agent").String(s.user_agent);
  w.Key("ip").String(s.ip);
  w.Key("created_at").Int(s.created_at);
  w.Key("last_seen_at").Int(s.last_seen_at);
  w.Key("expires_at").Int(s.expires_at);
  w.EndObject();
}

}  // namespace quillfern::store
