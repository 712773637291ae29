// The configuration file: the few process-level values needed before the fleet database can be
// opened (listen address, data directory, console credential, evaluation tick, the retention
// days in force until the stored settings are read, trusted proxies, the secret key file).
// Everything else is a setting in the database. Also the build identification line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/errors/errors.h"

namespace quillfern::config {

// The configuration as Load read it; read-only afterwards. admin_username and admin_password
// are both set (a console credential exists) or both empty; every integer is above 0.
struct Config {
  std::string listen = ":8080";  // plain HTTP listener, host:port; empty host: every address
  std::string data_dir = "/var/lib/quillfern";
  std::string admin_username = "admin";
  std::string admin_password;  // in the clear
  int64_t eval_tick_seconds = 30;
  int64_t retention_raw_days = 7;
  int64_t retention_1m_days = 30;
  int64_t retention_5m_days = 90;
  int64_t retention_1h_days = 730;
  std::string trusted_proxies;  // addresses or CIDR blocks separated by commas, as written
  std::string secret_key_file;  // empty: "secret.key" in data_dir (joined by start-up)

  bool operator==(const Config&) const = default;
};

// Reads the key=value file at path over the defaults above. Lines are trimmed; empty lines,
// lines starting with "#", lines without "=" and unknown keys are skipped; a line splits at its
// first "=". Integer values count only when they are whole decimal numbers above 0. The last
// line of a key wins. Errors: "open config <path>: <cause>" (kNotExist when missing),
// "read config: <cause>" for an I/O error or a line of 64 KiB or more.
Result<Config> Load(const std::string& path);

// The build identification line, without a newline:
// "quillfern-server 0.4.24 (0123456789ab-dirty) gcc-12.2.0 linux/amd64"; the part in
// parentheses only when the build recorded a revision.
std::string Short(std::string_view program);
std::string Short(std::string_view program, const buildinfo::Info& info);

// Logs a warning when others have any permission on the file at path (symbolic links
// followed); reason completes the sentence ("it holds admin_password in plaintext"). Silent
// when the file cannot be examined.
void warnIfWorldReadable(const std::string& path, std::string_view reason);

// Logs a warning when password, trimmed and in lower case, is a well-known default.
void warnIfConsolePasswordIsWellKnown(std::string_view password);

}  // namespace quillfern::config
