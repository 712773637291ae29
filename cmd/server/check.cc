// "check": what the server needs at start, walked through in order (configuration file, data
// directory, database, HTTPS state), stopping at the first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cmd/server/tools.h"
#include "internal/platform/clock/clock.h"
#include "internal/server/config/config.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/settings.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::cmd {
namespace {

// Goes through the server's start requirements in order, each step using what the one before
// established: the configuration names the data directory, which must exist and take a file before
// the database in it is opened. fail prints a line and supplies the exit status 1 that ends the
// walk, while warn prints and lets it go on. The check is not read-only: it can create the
// directory, and opening the store applies pending migrations.
constexpr char kCheckFile[] = ".quillfern-write-check";

// Returns the exit status so that a caller can print and leave in one statement. An empty hint is
// left out of the call altogether.
int fail(std::string_view text, std::string_view hint = {}) {
  if (hint.empty()) {
    resultLine(Outcome::kFail, text);
  } else {
    const std::string_view hints[] = {hint};
    resultLine(Outcome::kFail, text, hints);
  }
  return 1;
}

// Returns nothing: a warning does not change the exit status.
void warn(std::string_view text, std::string_view hint) {
  const std::string_view hints[] = {hint};
  resultLine(Outcome::kWarn, text, hints);
}

// Writes "ok" to path (created or truncated, mode 600).
Status writeCheckFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError(errno).Wrap("open " + path));
  // A short write counts as a failure, so a single byte written out of two is not accepted.
  const bool written = ::write(fd, "ok", 2) == 2;
  // Saved before close, which may overwrite errno.
  const int write_err = errno;
  // close runs whether or not the write succeeded, so the descriptor is released. Its own error is
  // reported only after a good write; otherwise the earlier write error is the one returned.
  if (::close(fd) != 0 && written) return Fail(SysError(errno).Wrap("close " + path));
  if (!written) return Fail(SysError(write_err).Wrap("write " + path));
  return {};
}

}  // namespace

int runServerCheck(std::span<const std::string> args) {
  flag::FlagSet fs("check");
  std::string config_path;
  fs.StringVar(config_path, "config", kDefaultConfig, "path to config file");
  if (std::optional<int> status = parseFlags(fs, args)) return *status;

  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg) {
    return fail(cfg.error().text(),
                "Check the path, and that the file is readable by the user the server runs as.");
  }
  resultLine(Outcome::kOK, "configuration " + config_path);
  resultLine(Outcome::kOK, "listening on " + cfg->listen);

  // The file holds the console password in the clear: readable by others is worth a warning.
  if (struct stat st{}; ::stat(config_path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    // The mask drops the file type bits, so a regular file with st_mode 0100644 is shown as 0644.
    warn(fmt::format("{} is mode {:04o} \u2014 readable by every user on this machine, and it "
                     "holds admin_password in plaintext",
                     config_path, st.st_mode & 0777),
         fmt::format("chmod 640 {} && chown root:quillfern {}", config_path, config_path));
  }

  // Must come before the paths are built: an empty directory joined with kCheckFile would name a
  // file in the current directory.
  if (cfg->data_dir.empty()) return fail("data_dir is not set");
  // On a new installation the directory does not exist yet, so it is made before the write is
  // tried.
  if (Status made = tsdb::makeDirs(cfg->data_dir); !made) {
    return fail("cannot create the data directory: " + made.error().text(),
                "Create it and make it writable by the user the server runs as.");
  }
  const std::string check_file = (std::filesystem::path(cfg->data_dir) / kCheckFile).string();
  if (Status wrote = writeCheckFile(check_file); !wrote) {
    return fail("the data directory is not writable: " + wrote.error().text(),
                "chown it to the user the server runs as.");
  }
  ::unlink(check_file.c_str());  // a file left behind is harmless
  resultLine(Outcome::kOK, "data directory " + cfg->data_dir + " is writable");

  // Without the key: the stored private key then counts as present by its sealed text.
  store::OpenOptions open;
  open.dir = cfg->data_dir;
  open.clock = &SystemClock();
  open.log = toolLog;
  Result<std::unique_ptr<store::Store>> st = store::Store::Open(std::move(open));
  if (!st) return fail("cannot open the database: " + st.error().text());
  resultLine(Outcome::kOK, "database opens and is up to date");
  resultLine(Outcome::kOK,
             fmt::format("{} host(s) registered", store::Hosts(**st).CountHosts().value_or(0)));

  // Active is asked first, so the second branch means a certificate that is installed but not in
  // use. Settings that fail to load print no line and do not stop the check.
  if (Result<store::TLSSettings> tls = store::StoredSettings(**st).LoadTLS(); tls) {
    if (tls->Active()) {
      resultLine(Outcome::kOK, "HTTPS on, serving on " + tls->listen);
    } else if (tls->Configured()) {
      warn("a certificate is installed but HTTPS is switched off",
           "Turn it on in Settings \u2192 HTTPS, or with `tls import -enable`.");
    } else {
      warn("no certificate installed \u2014 this server is serving plain HTTP",
           "Install one with `quillfern-server tls import -cert FILE -key FILE`.");
    }
  }
  // Also reached after warnings, such as a server on plain HTTP.
  fmt::print("\nThis server is configured correctly.\n");
  (void)(*st)->Close();
  return 0;
}

}  // namespace quillfern::cmd
