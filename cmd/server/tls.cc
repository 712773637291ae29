// "tls status" and "tls import": the stored certificate that the server would serve, and the way
// to install one from PEM files when the HTTPS page cannot be reached.
#include <fcntl.h>
#include <fmt/chrono.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include "cmd/server/tools.h"
#include "internal/server/store/settings.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::cmd {
namespace {

// t in UTC with strftime's format.
std::string utc(tlsconf::TimePoint t, const char* format) {
  // Whole seconds are all the formats used here need. gmtime_r fills the local tm, so no static
  // buffer is shared, and the result doesn't depend on the machine's time zone.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The format is spliced into a replacement field, so "%Y-%m-%d" becomes "{:%Y-%m-%d}".
  // fmt::runtime is needed because that string is not known at compile time.
  return fmt::format(fmt::runtime(std::string("{:") + format + "}"), tm);
}

std::string join(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (const auto* list : {&a, &b}) {
    for (const std::string& s : *list) {
      // The separator depends on what has been written so far, not on the position in a list, so
      // an empty a leaves no leading comma.
      if (!out.empty()) out += ", ";
      out += s;
    }
  }
  return out;
}

// The whole file at path; "open <path>: <cause>" or "read <path>: <cause>" (a directory opens
// but does not read).
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError(errno).Wrap("open " + path));
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close, which may overwrite errno. It only has a meaning when n is negative; n
      // == 0 is the end of the file.
      const int err = errno;
      ::close(fd);
      if (n < 0) return Fail(SysError(err).Wrap("read " + path));
      return out;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// Prints e as a FAIL line and returns 1, so that a caller can report and leave in one statement.
int failed(const Error& e) {
  resultLine(Outcome::kFail, e.text());
  return 1;
}

// One line per finding, in order: "FAIL" (standard error) for an error, "warn" for a warning,
// "note" for anything else.
void printFindings(const tlsconf::Inspection& in) {
  for (const tlsconf::Finding& f : in.findings) {
    const bool error = f.severity == tlsconf::kSeverityError;
    std::string_view label = "note";
    if (error) label = "FAIL";
    if (f.severity == tlsconf::kSeverityWarning) label = "warn";
    // The label is padded to five characters and followed by a space, so the texts line up: "FAIL
    // text", "warn  text".
    fmt::print(error ? stderr : stdout, "{:<5} {}\n", label, f.text);
  }
}

// Loads the stored settings, closes the Store and prints from the loaded copy. Having no
// certificate is a normal state with status 0; with one, the status follows the inspection, so a
// script can test for a certificate with errors.
int runTLSStatus(std::span<const std::string> args) {
  flag::FlagSet fs("tls status");
  std::string config_path;
  fs.StringVar(config_path, "config", kDefaultConfig, "path to config file");
  if (std::optional<int> status = parseFlags(fs, args)) return *status;

  OpenedStore opened = openStore(config_path);
  if (!opened.tool) return opened.status;
  store::Store& st = *opened.tool->store;
  Result<store::TLSSettings> tls = store::StoredSettings(st).LoadTLS();
  if (!tls) {
    (void)st.Close();
    return failed(tls.error());
  }
  (void)st.Close();  // nothing is written
  if (!tls->Configured()) {
    fmt::print(
        "No certificate is installed. This server serves plain HTTP.\n"
        "Install one with:\n"
        "  quillfern-server tls import -cert fullchain.pem -key privkey.pem\n");
    return 0;
  }
  // Taken once, so that the findings and the days remaining are judged at the same moment.
  const auto now = std::chrono::system_clock::now();
  tlsconf::Inspection in =
      tlsconf::Inspect(tls->certificate_pem, tls->private_key_pem, tls->hostname, now);
  fmt::print("subject     {}\n", in.subject);
  fmt::print("issuer      {}\n", in.issuer);
  fmt::print("names       {}\n", join(in.dns_names, in.ips));
  fmt::print("key         {}\n", in.key_type);
  fmt::print("valid from  {}\n", utc(in.not_before, "%Y-%m-%dT%H:%M:%SZ"));
  fmt::print("expires     {} ({:.0f} days)\n", utc(in.not_after, "%Y-%m-%dT%H:%M:%SZ"),
             in.DaysRemaining(now));
  fmt::print("https       {} on {}\n", tls->enabled ? "on" : "off", tls->listen);
  // Findings may go to standard error, which is not buffered. Without the flush they could appear
  // ahead of the table when both streams share one terminal or file.
  std::fflush(stdout);
  printFindings(in);
  return in.OK() ? 0 : 1;
}

// Works from the harmless to the lasting: flags, the two files, the Store, the inspection, and
// only then the writes. A mistyped path therefore ends the command before the Store is opened, and
// a certificate with errors ends it before anything is saved.
int runTLSImport(std::span<const std::string> args) {
  flag::FlagSet fs("tls import");
  std::string config_path, cert_path, key_path, hostname;
  bool enable = false;
  fs.StringVar(config_path, "config", kDefaultConfig, "path to config file");
  fs.StringVar(cert_path, "cert", "", "PEM file: the leaf certificate, then any intermediates");
  fs.StringVar(key_path, "key", "", "PEM file: the private key");
  fs.StringVar(hostname, "hostname", "", "the name people use to reach this server");
  fs.BoolVar(enable, "enable", false, "switch HTTPS on as well as installing the certificate");
  if (std::optional<int> status = parseFlags(fs, args)) return *status;
  // The empty default stands for "not given", so an explicit empty path is refused in the same
  // way.
  if (cert_path.empty() || key_path.empty()) {
    resultLine(Outcome::kFail, "-cert and -key are both required");
    return 1;
  }
  Result<std::string> cert = readFile(cert_path);
  if (!cert) return failed(cert.error());
  Result<std::string> key = readFile(key_path);
  if (!key) return failed(key.error());

  OpenedStore opened = openStore(config_path);
  if (!opened.tool) return opened.status;
  store::Store& st = *opened.tool->store;
  // Closes the Store on the way out with status.
  auto done = [&st](int status) {
    (void)st.Close();
    return status;
  };
  store::StoredSettings settings(st);
  // The state before this import: it supplies the host name when -hostname is absent, and later
  // decides whether the name needs writing and whether the reminder is shown.
  const store::TLSSettings before = settings.LoadTLS().value_or(store::TLSSettings{});
  const std::string name = hostname.empty() ? before.hostname : hostname;

  const auto now = std::chrono::system_clock::now();
  tlsconf::Inspection in = tlsconf::Inspect(*cert, *key, name, now);
  std::fflush(stdout);
  printFindings(in);
  // Only errors stop the import. Warnings have been printed above and the installation goes on.
  if (!in.OK()) {
    resultLine(Outcome::kFail, "this certificate was not installed");
    return done(1);
  }
  // The normalised PEM from the inspection is stored, not the bytes of the files.
  if (Status saved = settings.SaveTLSMaterial(in.Normalised().certificate_pem,
                                              in.Normalised().private_key_pem);
      !saved) {
    return done(failed(saved.error()));
  }
  // Without -hostname the stored name stays as it is, and an unchanged name causes no write.
  if (!hostname.empty() && hostname != before.hostname) {
    if (Status saved = settings.SaveSetting("tls_hostname", hostname); !saved) {
      return done(failed(saved.error()));
    }
  }
  resultLine(Outcome::kOK, fmt::format("installed {}, expires {} ({:.0f} days)", in.subject,
                                       utc(in.not_after, "%Y-%m-%d"), in.DaysRemaining(now)));
  if (enable) {
    // Written last: a failed save of the certificate or the host name has returned by now, so
    // HTTPS is not switched on after one.
    if (Status saved = settings.SaveSetting("tls_enabled", "1"); !saved) {
      return done(failed(saved.error()));
    }
    // The reminder below is for an import without -enable while HTTPS was off; if it was already
    // on, neither message appears.
    resultLine(Outcome::kOK, "HTTPS switched on");
  } else if (!before.enabled) {
    fmt::print(
        "\nHTTPS is still switched off. Turn it on with -enable, or in\n"
        "Settings \u2192 HTTPS once you have checked the certificate above.\n");
  }
  fmt::print(
      "\nRestart the server for this to take effect:\n  systemctl restart quillfern-server\n");
  return done(0);
}

}  // namespace

// args starts after "tls". The subcommand must match exactly, case included, and subspan(1) hands
// over only what follows it, which may be empty.
int runTLS(std::span<const std::string> args) {
  if (args.empty()) {
    fmt::print(stderr, "usage: quillfern-server tls status|import\n");
    return 1;
  }
  if (args[0] == "status") return runTLSStatus(args.subspan(1));
  if (args[0] == "import") return runTLSImport(args.subspan(1));
  // Quote escapes what the user typed, so a"b is shown as "a\"b" and stays on one line.
  fmt::print(stderr, "quillfern-server tls: unknown command {}\n", Quote(args[0]));
  return 1;
}

}  // namespace quillfern::cmd
