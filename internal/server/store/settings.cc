// The stored settings and the stored HTTPS settings.
#include "internal/server/store/settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/text/text.h"
#include "internal/server/secret/secret.h"

namespace quillfern::store {
namespace {

constexpr std::string_view kUpsertSetting =
    "INSERT INTO setting (key, value) VALUES (?, ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// UpdateSettings and RecordAudit both bind to this parameter order; old_value may be NULL, meaning
// that there was none.
constexpr std::string_view kInsertAudit =
    "INSERT INTO setting_audit (key, old_value, new_value, changed_by, changed_at) "
    "VALUES (?, ?, ?, ?, ?)";

// Go-style host:port split: "[v6]:port", "host:port", ":port". nullopt when it does not split.
std::optional<std::string> portOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    // The bracket must be followed by a colon. The length test comes first so that addr[end + 1]
    // is never read past the end.
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:8443" the bracket is at index 4, so the port starts at index 6.
    return std::string(addr.substr(end + 2));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // More than one colon without brackets is ambiguous, as in "::1", and yields nothing. "host:"
  // does split, into an empty port.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::string(addr.substr(colon + 1));
}

}  // namespace

std::string StoredSettings::decryptSetting(std::string_view stored) const {
  const secret::Box* b = s_.SecretBox();
  // Only text starting with "v1:" is taken as sealed; anything else is returned as it stands, as
  // is sealed text when there is no box to open it.
  if (stored.empty() || !stored.starts_with("v1:") || b == nullptr) return std::string(stored);
  Result<std::string> plain = b->Decrypt(stored);
  if (!plain) {
    s_.Log("store: could not decrypt a stored secret \u2014 has the key file changed? " +
           plain.error().text());
    // A secret that cannot be opened reads as empty, so one bad row does not stop the other
    // settings from loading.
    return std::string();
  }
  return std::move(*plain);
}

Result<std::string> StoredSettings::sealSetting(std::string_view key,
                                                std::string_view value) const {
  // An empty secret is stored as empty text, so a secret can be cleared even on a server without a
  // key file.
  if (value.empty() || !IsSecretSetting(key)) return std::string(value);
  const secret::Box* b = s_.SecretBox();
  if (b == nullptr) {
    return Fail(
        fmt::format("this server has no secret key file, so {} cannot be stored safely; check "
                    "secret_key_file in the configuration",
                    key));
  }
  return b->Encrypt(value);
}

// Works on the connection it is given, so it can join a caller's transaction. Sealing comes first,
// and when that fails nothing is written.
Status StoredSettings::writeSetting(sqlite::Conn& c, std::string_view key,
                                    std::string_view value) const {
  QF_ASSIGN_OR_RETURN(std::string stored, sealSetting(key, value));
  QF_TRY(c.Exec(kUpsertSetting, key, stored));
  return {};
}

// Returns the rows as stored, with secrets still sealed; LoadSettings is the one that opens them.
Result<std::map<std::string, std::string>> StoredSettings::GetSettings() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::map<std::string, std::string> out;
  QF_TRY(conn->Query("SELECT key, value FROM setting",
                     [&](const sqlite::Stmt& s) { out.emplace(s.Text(0), s.Text(1)); }));
  return out;
}

Result<Settings> StoredSettings::LoadSettings() {
  QF_ASSIGN_OR_RETURN(auto rows, GetSettings());
  // Stored rows are laid over the defaults, so a key without a row keeps its default.
  Settings s = Settings::Defaults();
  for (auto& [k, v] : rows) {
    if (IsSecretSetting(k)) {
      s.Set(k, decryptSetting(v));
    } else {
      s.Set(k, std::move(v));
    }
  }
  return s;
}

// Neither validates the value nor writes an audit row; UpdateSettings does both.
Status StoredSettings::SaveSetting(std::string_view key, std::string_view value) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  return writeSetting(*conn, key, value);
}

Result<std::vector<SettingChange>> StoredSettings::UpdateSettings(
    const std::map<std::string, std::string>& values, std::string_view changed_by) {
  std::vector<SettingChange> changes;
  if (values.empty()) return changes;

  std::map<std::string, std::string> canonical;  // sorted by key in byte order
  for (const auto& [k, v] : values) {
    // All values are validated before anything is written, so one bad value rejects the whole
    // call.
    QF_ASSIGN_OR_RETURN(std::string c, ValidateSetting(k, v));
    canonical.emplace(k, std::move(c));
  }

  // Both the comparison and the old values in the audit use this one copy, read before the
  // transaction starts.
  QF_ASSIGN_OR_RETURN(auto stored, GetSettings());
  const int64_t now = s_.NowMS();

  // Settings and their audit rows commit together or not at all. On failure the error is returned
  // and the collected changes are dropped.
  QF_TRY(s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    for (const auto& [key, value] : canonical) {
      const bool secret = IsSecretSetting(key);
      auto row = stored.find(key);
      if (row != stored.end()) {
        // The new value is plain text, so a stored secret has to be opened before the two can be
        // compared.
        std::string current = secret ? decryptSetting(row->second) : row->second;
        // An unchanged value gets no write, no audit row and no entry in the result.
        if (current == value) continue;
      }
      QF_TRY(writeSetting(tx.conn(), key, value), "save " + key);

      std::optional<std::string> old_value;
      // The mask stands in for the secret in the audit table and in the returned change. A key
      // without a row keeps an empty old value, even if it has a default.
      if (row != stored.end()) old_value = secret ? std::string(kMaskedSecret) : row->second;
      std::string new_value = secret ? std::string(kMaskedSecret) : value;
      QF_TRY(tx.Exec(kInsertAudit, key, old_value, new_value, changed_by, now), "audit " + key);

      const SettingDef* def = LookupSetting(key);
      changes.push_back(SettingChange{key, std::string(def->label), std::move(old_value),
                                      std::move(new_value), std::string(changed_by), now});
    }
    return {};
  }));
  return changes;
}

Result<std::vector<SettingChange>> StoredSettings::SettingHistory(int limit) {
  if (limit <= 0) limit = 50;
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "setting history");
  QF_ASSIGN_OR_RETURN(sqlite::Stmt s,
                      conn->Bound("SELECT key, old_value, new_value, changed_by, changed_at "
                                  "FROM setting_audit ORDER BY changed_at DESC, id DESC LIMIT ?",
                                  limit),
                      "setting history");
  std::vector<SettingChange> out;
  for (;;) {
    // Step has three outcomes: an error, false at the end of the rows, and true with a row to
    // read.
    Result<bool> row = s.Step();
    if (!row) return Fail(std::move(row).error());
    if (!*row) break;
    SettingChange c;
    c.key = s.Text(0);
    const SettingDef* def = LookupSetting(c.key);
    // An audit row may name a key that has no definition; the key then serves as its own label.
    c.label = def != nullptr ? std::string(def->label) : c.key;
    c.old_value = s.Get<std::optional<std::string>>(1);
    c.new_value = s.Text(2);
    c.changed_by = s.Text(3);
    c.changed_at = s.Int(4);
    // Masked again on reading, because RecordAudit stores the texts it is given without masking
    // them.
    if (def != nullptr && def->kind == "secret") {
      c.new_value = kMaskedSecret;
      if (c.old_value) c.old_value = std::string(kMaskedSecret);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Status StoredSettings::RecordAudit(std::string_view key, std::string_view old_value,
                                   std::string_view new_value, std::string_view changed_by) {
  std::optional<std::string_view> old;
  // An empty old value is recorded as NULL, the same as a setting that had none.
  if (!old_value.empty()) old = old_value;
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_TRY(conn->Exec(kInsertAudit, key, old, new_value, changed_by, s_.NowMS()));
  return {};
}

// A configured base_url wins; otherwise the address is built from active HTTPS settings. Every
// failure along the way gives an empty string, so callers get no error.
std::string StoredSettings::EffectiveBaseURL() {
  Result<Settings> settings = LoadSettings();
  if (!settings) return "";
  std::string base(text::TrimASCII(settings->Str("base_url")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return base;

  Result<TLSSettings> tls = LoadTLS();
  if (!tls || !tls->Active()) return "";
  std::string host(text::TrimASCII(tls->hostname));
  if (host.empty()) return "";
  std::optional<std::string> port = portOf(tls->listen);
  // The default HTTPS port is left out: with host a, listening on ":8443" gives a:8443, while
  // ":443" gives plain a.
  if (port && !port->empty() && *port != "443") {
    // A colon in the host marks an IPv6 literal, which needs brackets before a port can follow.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + *port;
  }
  return "https://" + host;
}

// ---- Stored HTTPS settings ----

bool TLSSettings::Configured() const {
  // Tests only that both texts are more than blanks; the PEM contents are not parsed here.
  return !text::TrimASCII(certificate_pem).empty() && !text::TrimASCII(private_key_pem).empty();
}

bool TLSSettings::Active() const { return enabled && Configured(); }

Result<TLSSettings> StoredSettings::LoadTLS() {
  QF_ASSIGN_OR_RETURN(Settings s, LoadSettings());
  TLSSettings t;
  // Exact readings, not the looser word list of Settings::Bool.
  t.enabled = s.Str("tls_enabled") == "1";
  t.hostname = std::string(text::TrimASCII(s.Str("tls_hostname")));
  t.listen = std::string(text::TrimASCII(s.Str("tls_listen")));
  if (t.listen.empty()) t.listen = ":443";
  t.certificate_pem = s.Str("tls_certificate");
  t.private_key_pem = s.Str("tls_private_key");  // already opened by LoadSettings
  // On unless the value is exactly "0", the reverse of the switches above and below, which are off
  // unless exactly "1".
  t.redirect_http = s.Str("tls_redirect_http") != "0";
  t.hsts = s.Str("tls_hsts") == "1";
  // Parsed without trimming: a leading blank makes it unreadable, hence the default.
  t.hsts_max_age = text::ParseInt64(s.Str("tls_hsts_max_age_seconds")).value_or(0);
  // Missing, unreadable, zero and negative values all end up as 86,400 seconds, one day.
  if (t.hsts_max_age < 1) t.hsts_max_age = 86400;
  return t;
}

Status StoredSettings::SaveTLSMaterial(std::string_view certificate_pem,
                                       std::string_view private_key_pem) {
  // Checked before the transaction, so without a key file not even the certificate is stored.
  if (s_.SecretBox() == nullptr) {
    return Fail(
        "this server has no secret key file, so a private key cannot be stored safely; check "
        "secret_key_file in the configuration");
  }
  // One transaction for both rows, so a failure cannot leave a new certificate beside an old key.
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"tls_certificate", certificate_pem}, {"tls_private_key", private_key_pem}};
    for (const auto& [key, value] : rows) QF_TRY(writeSetting(tx.conn(), key, value));
    return {};
  });
}

}  // namespace quillfern::store
