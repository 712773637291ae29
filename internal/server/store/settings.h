// The stored settings: the setting rows over the catalogue's defaults, the audit log in
// setting_audit, sealing of secret settings, the stored HTTPS settings, and the effective base
// URL for links.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/catalogue.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// One audited settings change, as UpdateSettings and SettingHistory report it. Values of secret
// settings are kMaskedSecret.
struct SettingChange {
  std::string key;
  std::string label;                     // the definition's label; the key itself for audit events
  std::optional<std::string> old_value;  // nullopt: there was no row (or no old value)
  std::string new_value;
  std::string changed_by;
  int64_t changed_at = 0;  // Unix ms
};

// The stored HTTPS settings, read from the eight tls_ settings.
struct TLSSettings {
  bool enabled = false;         // tls_enabled is exactly "1"
  std::string hostname;         // trimmed
  std::string listen;           // trimmed; ":443" when empty
  std::string certificate_pem;  // as stored
  std::string private_key_pem;  // opened with the secret box; empty when it cannot be opened
  bool redirect_http = false;   // unless tls_redirect_http is exactly "0"
  bool hsts = false;            // tls_hsts is exactly "1"
  int64_t hsts_max_age = 0;     // seconds; 86400 when below 1

  // Both PEM texts are non-blank.
  bool Configured() const;
  // Enabled and Configured.
  bool Active() const;
};

// The settings operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class StoredSettings {
 public:
  explicit StoredSettings(Store& s) : s_(s) {}

  // Every stored row, secrets still sealed, without defaults.
  Result<std::map<std::string, std::string>> GetSettings();
  // The defaults overlaid by every stored row; secret values opened.
  Result<Settings> LoadSettings();
  // Stores one row as given, without validation or audit; a non-empty secret is sealed first
  // (and refused without a secret box).
  Status SaveSetting(std::string_view key, std::string_view value);
  // Validates every value (the first failure is returned and nothing is written), then in one
  // transaction stores each changed value with one setting_audit row; returns the changes in key
  // order. Errors: validation texts, "save <key>: <cause>", "audit <key>: <cause>".
  Result<std::vector<SettingChange>> UpdateSettings(
      const std::map<std::string, std::string>& values, std::string_view changed_by);
  // The newest audit rows, newest first; a limit of 0 or less means 50.
  Result<std::vector<SettingChange>> SettingHistory(int limit);
  // Adds one audit row; an empty old value is stored as NULL.
  Status RecordAudit(std::string_view key, std::string_view old_value, std::string_view new_value,
                     std::string_view changed_by);
  // The base URL for links ("" when there is none); never fails.
  std::string EffectiveBaseURL();

  // The eight tls_ settings as one record.
  Result<TLSSettings> LoadTLS();
  // Stores the certificate chain in the clear and the private key sealed, in one transaction.
  // Refused without a secret box.
  Status SaveTLSMaterial(std::string_view certificate_pem, std::string_view private_key_pem);

 private:
  // A stored secret opened; unchanged without a box or the "v1:" prefix; "" (and a log line)
  // when it cannot be opened.
  std::string decryptSetting(std::string_view stored) const;
  // value sealed for the setting key when its kind is "secret" (an empty value stays empty);
  // other keys unchanged. Fails without a box.
  Result<std::string> sealSetting(std::string_view key, std::string_view value) const;
  // Upserts one setting row on c, sealing a secret first.
  Status writeSetting(sqlite::Conn& c, std::string_view key, std::string_view value) const;

  Store& s_;
};

}  // namespace quillfern::store
