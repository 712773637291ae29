// The stored HTTPS settings: eight settings read as one record, and the certificate and private
// key stored together, the key sealed.
#include "internal/server/secret/secret.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

bool TLSSettings::Configured() const {
  return !TrimSpace(certificate_pem).empty() && !TrimSpace(private_key_pem).empty();
}

bool TLSSettings::Active() const { return enabled && Configured(); }

Result<TLSSettings> Store::LoadTLS() {
  QF_ASSIGN_OR_RETURN(Settings s, LoadSettings(), "");
  TLSSettings t;
  // Exact readings, not the looser word list of Settings::Bool.
  t.enabled = s.Str("tls_enabled") == "1";
  t.hostname = std::string(TrimSpace(s.Str("tls_hostname")));
  t.listen = std::string(TrimSpace(s.Str("tls_listen")));
  if (t.listen.empty()) t.listen = ":443";
  t.certificate_pem = s.Str("tls_certificate");
  t.private_key_pem = s.Str("tls_private_key");  // already opened by LoadSettings
  t.redirect_http = s.Str("tls_redirect_http") != "0";
  t.hsts = s.Str("tls_hsts") == "1";
  // Parsed without trimming: a leading blank makes it unreadable, hence the default.
  t.hsts_max_age = ParseInt64(s.Str("tls_hsts_max_age_seconds")).value_or(0);
  if (t.hsts_max_age < 1) t.hsts_max_age = 86400;
  return t;
}

Status Store::SaveTLSMaterial(std::string_view certificate_pem, std::string_view private_key_pem) {
  if (box() == nullptr) {
    return Fail(
        "this server has no secret key file, so a private key cannot be stored safely; check "
        "secret_key_file in the configuration");
  }
  return withWriteTx([&](sqlite::Tx& tx) -> Status {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"tls_certificate", certificate_pem}, {"tls_private_key", private_key_pem}};
    for (const auto& [key, value] : rows) QF_TRY(writeSetting(tx.conn(), key, value), "");
    return {};
  });
}

}  // namespace quillfern::store
