// The cert_state rows: their upsert and their reading, with the three list columns kept as
// JSON text.
#include "internal/server/store/cert_state.h"

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::store {
namespace {

// The column order is a contract: scanCertState reads by position and SaveCertState binds by
// position, so a column added or moved here must be added or moved in both. host_id has to stay
// first, and the separator has to be a comma and one space, because upsertSQL cuts the text on
// those terms.
constexpr std::string_view kColumns =
    "host_id, subject, issuer, serial, not_before, not_after, sans_json, sig_algorithm, "
    "key_bits, tls_version, chain_valid, chain_error, hostname_matches, hostname_error, "
    "self_signed, chain_json, chain_tier, tier, days_left, threshold, reason, weak_json, domain, "
    "domain_registrar, domain_expires, domain_tier, domain_error, domain_checked_at, "
    "last_checked, last_error";

// The JSON text of a list column: null for an empty list.
template <class T>
std::string listJSON(const std::vector<T>& items) {
  std::string out;
  json::Writer w(out, {.html_safe = false});
  // An empty list is stored as the four-character JSON text null, not as SQL NULL and not as "[]".
  if (items.empty()) {
    w.Null();
    return out;
  }
  w.BeginArray();
  for (const T& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.String(item);
    } else {
      WriteJSON(w, item);
    }
  }
  w.EndArray();
  return out;
}

// A list column read back; null, "[]" and text that does not decode all give an empty list.
template <class T>
std::vector<T> decodeList(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v) return {};
  std::vector<T> out;
  // Whatever a failed decode had already put into out is dropped, so a list is read whole or not
  // at all.
  if (!json::Decode(*v, out)) return {};
  return out;
}

// The upsert of a whole row: every column but the key takes the new value on a conflict.
std::string upsertSQL() {
  std::string sql = "INSERT INTO cert_state (" + std::string(kColumns) + ") VALUES (?";
  std::string set;
  // Drops the key, which must not appear in the SET list. With the columns "host_id, subject,
  // issuer" the comma is at 7, rest starts at 9, and the result ends in VALUES (?, ?, ?) ON
  // CONFLICT (host_id) DO UPDATE SET subject = excluded.subject, issuer = excluded.issuer.
  std::string_view rest = kColumns.substr(kColumns.find(',') + 2);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string col(rest.substr(0, comma));
    sql += ", ?";
    if (!set.empty()) set += ", ";
    set += col + " = excluded." + col;
    // The last column has no comma after it; the empty view then ends the loop.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return sql + ") ON CONFLICT (host_id) DO UPDATE SET " + set;
}

// Takes the columns strictly in kColumns order. Each read advances i in its own statement, so
// inserting a line shifts every column after it.
model::CertState scanCertState(const sqlite::Stmt& s) {
  model::CertState c;
  int i = 0;
  c.host_id = s.Int(i++);
  c.subject = s.Text(i++);
  c.issuer = s.Text(i++);
  c.serial = s.Text(i++);
  // The optional keeps NULL, an unknown date, apart from a stored 0.
  c.not_before = s.Get<std::optional<int64_t>>(i++);
  c.not_after = s.Get<std::optional<int64_t>>(i++);
  c.sans = decodeList<std::string>(s.TextView(i++));
  c.sig_algorithm = s.Text(i++);
  c.key_bits = s.Int(i++);
  c.tls_version = s.Text(i++);
  c.chain_valid = s.Get<bool>(i++);
  c.chain_error = s.Text(i++);
  c.hostname_matches = s.Get<bool>(i++);
  c.hostname_error = s.Text(i++);
  c.self_signed = s.Get<bool>(i++);
  c.chain = decodeList<model::Certificate>(s.TextView(i++));
  c.chain_tier = s.Text(i++);
  c.tier = s.Text(i++);
  c.days_left = s.Get<std::optional<double>>(i++);
  c.threshold = s.Get<std::optional<double>>(i++);
  c.reason = s.Text(i++);
  c.weak = decodeList<std::string>(s.TextView(i++));
  c.domain = s.Text(i++);
  c.domain_registrar = s.Text(i++);
  c.domain_expires = s.Get<std::optional<int64_t>>(i++);
  c.domain_tier = s.Text(i++);
  c.domain_error = s.Text(i++);
  c.domain_checked_at = s.Get<std::optional<int64_t>>(i++);
  c.last_checked = s.Get<std::optional<int64_t>>(i++);
  c.last_error = s.Text(i++);
  return c;
}

}  // namespace

Result<std::optional<model::CertState>> CertStates::CertState(int64_t host_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "read certificate state");
  // Stays nullopt when the query yields no row. There is at most one, since host_id is the
  // conflict key of the upsert.
  std::optional<model::CertState> out;
  QF_TRY(conn->Query(
             "SELECT " + std::string(kColumns) + " FROM cert_state WHERE host_id = ?",
             [&](const sqlite::Stmt& s) { out = scanCertState(s); }, host_id),
         "read certificate state");
  return out;
}

Status CertStates::SaveCertState(const model::CertState& c) {
  // Built on the first save and reused; the initialisation of a local static is thread-safe.
  static const std::string kUpsert = upsertSQL();
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  // The 30 arguments follow kColumns one for one, the three lists as JSON text. A swap of two
  // neighbours of the same type would compile and store wrong data.
  QF_TRY(conn->Exec(kUpsert, c.host_id, c.subject, c.issuer, c.serial, c.not_before, c.not_after,
                    listJSON(c.sans), c.sig_algorithm, c.key_bits, c.tls_version, c.chain_valid,
                    c.chain_error, c.hostname_matches, c.hostname_error, c.self_signed,
                    listJSON(c.chain), c.chain_tier, c.tier, c.days_left, c.threshold, c.reason,
                    listJSON(c.weak), c.domain, c.domain_registrar, c.domain_expires, c.domain_tier,
                    c.domain_error, c.domain_checked_at, c.last_checked, c.last_error));
  return {};
}

}  // namespace quillfern::store
