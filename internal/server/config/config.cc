/*
 * Load reads a key=value file in blocks, cuts it into lines and hands each to applyLine, which
 * finds the key in kKeys and writes the Config member it points to. Once the last line is in, Load
 * makes the console credential whole or empty. The two warning functions stand apart from this:
 * they inspect a file's mode or a password and only log. Short formats the build line from
 * buildinfo.
 */
#include "internal/server/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <variant>

#include "internal/platform/text/text.h"
#include "internal/server/diag/log.h"

namespace quillfern::config {
namespace {

// A line, without its LF, must be shorter than this.
constexpr size_t kMaxLine = size_t{64} * 1024;

using Field = std::variant<std::string Config::*, int64_t Config::*>;
// Ties a key in the file to the member it sets. The member's type decides how the value is read:
// text is stored as it is, an integer must parse.
struct Key {
  std::string_view name;
  Field field;
};
// Names match exactly, case included. A new key needs an entry here and a larger array size.
constexpr std::array<Key, 11> kKeys{{
    {"listen", &Config::listen},
    {"data_dir", &Config::data_dir},
    {"admin_username", &Config::admin_username},
    {"admin_password", &Config::admin_password},
    {"eval_tick_seconds", &Config::eval_tick_seconds},
    {"retention_raw_days", &Config::retention_raw_days},
    {"retention_1m_days", &Config::retention_1m_days},
    {"retention_5m_days", &Config::retention_5m_days},
    {"retention_1h_days", &Config::retention_1h_days},
    {"trusted_proxies", &Config::trusted_proxies},
    {"secret_key_file", &Config::secret_key_file},
}};

// Placeholder passwords, the default console user name, and the product's current and former
// names.
constexpr std::array<std::string_view, 7> kWellKnownPasswords = {
    "changeme", "change-me", "password", "admin", "secret", "quillfern", "ombra",
};

// Nothing is reported for a line that does not qualify; cfg keeps what it had. So
// eval_tick_seconds=15 followed by eval_tick_seconds=x leaves 15.
void applyLine(Config& cfg, std::string_view raw) {
  std::string_view line = text::TrimASCII(raw);
  if (line.empty() || line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = text::TrimASCII(line.substr(0, eq));
  std::string_view value = text::TrimASCII(line.substr(eq + 1));
  auto k = std::find_if(kKeys.begin(), kKeys.end(), [&](const Key& k) { return k.name == key; });
  if (k == kKeys.end()) return;
  if (auto* text = std::get_if<std::string Config::*>(&k->field)) {
    // text points at the member pointer in the table: one * fetches it, and .* applies it to cfg.
    // An empty value is stored as well.
    cfg.** text = std::string(value);
  } else if (Result<int64_t> n = text::ParseInt64(value); n && *n > 0) {
    cfg.*std::get<int64_t Config::*>(k->field) = *n;
  }
}

// Closes the descriptor on every return from Load. After a failed open it holds -1, for which
// close merely returns an error.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

}  // namespace

Result<Config> Load(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysError(errno).Wrap("open config " + path));

  Config cfg;
  std::string pending;  // the line read so far
  size_t line_no = 1;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did, so the read can simply be repeated.
      if (errno == EINTR) continue;
      return Fail(SysError(errno).Wrap("read config"));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without an LF, nl is npos and part is the rest of the chunk; pending then carries the line
      // over to the next read.
      std::string_view part = chunk.substr(0, nl);
      // Checked before appending, so pending stays below 64 KiB whatever the file holds: 65535
      // bytes pass, 65536 fail.
      if (pending.size() + part.size() >= kMaxLine) {
        return Fail(fmt::format("read config: line {} is 64 KiB or longer", line_no));
      }
      pending.append(part);
      if (nl == std::string_view::npos) break;
      applyLine(cfg, pending);
      pending.clear();
      ++line_no;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its LF. If it had one, pending is empty and this does nothing.
  applyLine(cfg, pending);

  // A password alone signs in as "admin"; a user name alone is no credential.
  if (cfg.admin_password.empty()) cfg.admin_username.clear();
  // Needed for a file that sets admin_username to nothing but gives a password.
  if (cfg.admin_username.empty()) cfg.admin_password.clear();
  return cfg;
}

std::string Short(std::string_view program) { return Short(program, buildinfo::Get()); }

std::string Short(std::string_view program, const buildinfo::Info& info) {
  std::string line = fmt::format("{} {}", program, info.version);
  if (!info.revision.empty()) {
    // substr takes a revision shorter than 12 characters whole.
    line += fmt::format(" ({}{})", info.revision.substr(0, 12), info.modified ? "-dirty" : "");
  }
  line += fmt::format(" {} {}/{}", info.toolchain, info.os, info.arch);
  return line;
}

void warnIfWorldReadable(const std::string& path, std::string_view reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const unsigned perm = st.st_mode & 0777;
  // The last octal digit holds the rights of others: 0640 gives 0 and stays silent, 0644 gives 4
  // and 0601 gives 1.
  if ((perm & 0007) == 0) return;
  diag::Logf(
      "quillfern-server: {} is mode {:04o} \u2014 readable by any user on this machine, and {}. "
      "chmod 640 {}",
      path, perm, reason, path);
}

void warnIfConsolePasswordIsWellKnown(std::string_view password) {
  std::string p(text::TrimASCII(password));
  // Lowers A to Z by hand, so the result does not depend on the locale.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // The whole password must match: "password1" passes without a warning.
  if (std::find(kWellKnownPasswords.begin(), kWellKnownPasswords.end(), p) ==
      kWellKnownPasswords.end()) {
    return;
  }
  diag::Log(
      "quillfern-server: admin_password is a well-known default, which means anyone can sign in "
      "to this server as an administrator. Change it in server.conf, or remove admin_username "
      "and admin_password entirely and create accounts through the setup link printed at first "
      "start.");
}

}  // namespace quillfern::config
