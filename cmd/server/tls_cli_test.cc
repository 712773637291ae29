// "tls status" and "tls import" run as an operator would, with certificates made by the openssl
// command: a good self-signed pair, and an expired one issued by a small CA with fixed dates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cmd/server/cli_testing.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"

namespace {

using quillfern::cmd::testing::Outcome;
using quillfern::cmd::testing::ServerCLI;
using quillfern::cmd::testing::slurp;
namespace fs = std::filesystem;
namespace sqlite = quillfern::sqlite;

// Fixture that gives each test its own configuration file and a data directory inside dir_. Tests
// create certificates with sh, run the commands through run or import, and then look at the output
// and, through setting, at the database rows themselves.
class TLSCLI : public ServerCLI {
 protected:
  void SetUp() override {
    ServerCLI::SetUp();
    // Must follow the base SetUp, which prepares what writeConfig uses. The data directory is only
    // named here, not created; several tests rely on its absence to show that the Store was not
    // opened.
    conf_ = writeConfig("data_dir=" + data().string() + "\n");
  }
  fs::path data() const { return dir_ / "data"; }

  // Runs a shell command in dir_; fails the test when it fails.
  void sh(const std::string& cmd) {
    // The parentheses make the redirection cover every command of a chain joined with &&, so
    // openssl.log holds the output of whichever step failed.
    const std::string full = "cd '" + dir_.string() + "' && (" + cmd + ") >openssl.log 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd << "\n" << slurp(dir_ / "openssl.log");
  }
  // good.pem and good.key: self-signed for qf.example.test and 127.0.0.1, 90 days.
  void goodPair() {
    // Both a DNS name and an IP address are included so that "tls status" has to join the two
    // lists in its names line.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout good.key "
       "-out good.pem -days 90 -subj /CN=qf.example.test "
       "-addext subjectAltName=DNS:qf.example.test,IP:127.0.0.1");
  }
  // old.pem and old.key: issued by a throwaway CA, valid only during 2020.
  void expiredPair() {
    // copy_extensions carries the subjectAltName from the request into the certificate; without it
    // old.pem would lack the name that the status test expects. The policy asks for nothing but a
    // common name.
    std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca = qf\n[qf]\ndir = .\n"
                                      "database = index.txt\nnew_certs_dir = .\nserial = serial\n"
                                      "default_md = sha256\npolicy = any\nunique_subject = no\n"
                                      "copy_extensions = copy\n[any]\ncommonName = supplied\n";
    // "openssl ca" is used for its explicit start and end dates, which put the validity in the
    // past whenever the test runs. It needs index.txt and serial to exist first, hence the touch
    // and echo.
    sh("touch index.txt && echo 01 > serial && "
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
       "-out ca.pem -days 3650 -subj /CN=QF-Test-CA && "
       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout old.key "
       "-out old.csr -subj /CN=old.example.test -addext subjectAltName=DNS:old.example.test && "
       "openssl ca -batch -config ca.cnf -startdate 20200101000000Z -enddate 20210101000000Z "
       "-keyfile ca.key -cert ca.pem -in old.csr -out old.pem -notext");
  }
  // Runs "tls import" with this test's configuration, followed by the flags in more.
  Outcome import(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"tls", "import", "-config", conf_};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
  // The stored value of a setting, "<none>" when there is no row.
  std::string setting(const std::string& key) {
    // Reads the row directly instead of through StoredSettings, so a sealed value is seen as it is
    // stored.
    auto c = sqlite::Conn::Open((data() / "fleet.db").string());
    EXPECT_TRUE(c);
    auto v = c->QueryValue<std::string>("SELECT value FROM setting WHERE key = ?", key);
    return v ? *v : "<none>";
  }

  // What the tests pass to -config.
  std::string conf_;
};

// Covers a missing subcommand, a difference in case, an unknown word and a quote that has to be
// escaped. Each ends with status 1, and its message goes to standard error alone.
TEST_F(TLSCLI, SubcommandIsExact) {
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"tls"}, "usage: quillfern-server tls status|import\n"},
      {{"tls", "Status"}, "quillfern-server tls: unknown command \"Status\"\n"},
      {{"tls", "foo"}, "quillfern-server tls: unknown command \"foo\"\n"},
      {{"tls", "a\"b"}, "quillfern-server tls: unknown command \"a\\\"b\"\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A missing certificate is reported as a normal state: status 0, with the hint on standard output.
TEST_F(TLSCLI, StatusOnAFreshInstallation) {
  Outcome r = run({"tls", "status", "-config", conf_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No certificate is installed. This server serves plain HTTP.\n"
            "Install one with:\n"
            "  quillfern-server tls import -cert fullchain.pem -key privkey.pem\n");
}

// Follows the order of the early checks: flags, certificate file, key file. After each failure the
// data directory must still be absent, which shows that the Store is opened only later.
TEST_F(TLSCLI, ImportNeedsBothFlagsBeforeReadingAnything) {
  // The file doesn't exist either, so getting the message about the flags proves that they are
  // checked before any file is opened.
  Outcome r = import({"-cert", (dir_ / "absent.pem").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "FAIL  -cert and -key are both required\n");
  EXPECT_FALSE(fs::exists(data()));

  // Neither path can be opened; the error names the certificate because it is read first.
  Outcome missing = import({"-cert", (dir_ / "absent.pem").string(), "-key", "k"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "FAIL  open " + (dir_ / "absent.pem").string() + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(data()));

  // A directory opens but does not read: the certificate file is read first, then the key.
  for (const auto& [cert, key] : {std::pair{dir_.string(), conf_}, {conf_, dir_.string()}}) {
    // conf_ serves as a file that reads without trouble. It is no PEM, but that doesn't matter, as
    // the contents are inspected only after both reads have succeeded.
    Outcome r = import({"-cert", cert, "-key", key});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FAIL  read " + dir_.string() + ": is a directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(data()));
  }
}

// One installation taken through several imports, each building on the rows left by the one
// before: first without -enable, then with it, then without it again, and finally a status.
TEST_F(TLSCLI, ImportThenStatus) {
  goodPair();
  const std::string cert = (dir_ / "good.pem").string(), key = (dir_ / "good.key").string();
  Outcome r = import({"-cert", cert, "-key", key, "-hostname", "qf.example.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("ok    installed CN=qf.example.test, expires "), std::string::npos) << r.out;
  // Slightly less than 90 days remain by the time of the import; the count is rounded to a whole
  // number, so 89.99 prints as 90.
  EXPECT_NE(r.out.find(" (90 days)\n"
                       "\n"
                       "HTTPS is still switched off. Turn it on with -enable, or in\n"
                       "Settings \u2192 HTTPS once you have checked the certificate above.\n"
                       "\n"
                       "Restart the server for this to take effect:\n"
                       "  systemctl restart quillfern-server\n"),
            std::string::npos)
      << r.out;
  // The key is sealed; the chain stored as normalised PEM.
  const std::string sealed = setting("tls_private_key");
  // The stored key must carry the sealed form's prefix and, checked next, no trace of the PEM
  // label.
  EXPECT_TRUE(sealed.starts_with("v1:")) << sealed;
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(setting("tls_certificate").starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(setting("tls_hostname"), "qf.example.test");
  // No row at all, rather than "0": import writes this setting only when -enable is given.
  EXPECT_EQ(setting("tls_enabled"), "<none>");
  Outcome check = run({"check", "-config", conf_});
  EXPECT_NE(check.out.find("warn  a certificate is installed but HTTPS is switched off\n"
                           "      Turn it on in Settings \u2192 HTTPS, or with `tls import "
                           "-enable`.\n"),
            std::string::npos)
      << check.out;

  // The same host name again is not written again; -enable switches HTTPS on.
  {
    // The triggers are added after the first import, so its own write of the host name is not
    // counted. Insert and update are both watched, since either could be the way a repeated save
    // reaches the table. The block closes this connection before the next command runs.
    auto c = sqlite::Conn::Open((data() / "fleet.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->ExecScript("CREATE TABLE hostname_writes (n INTEGER);"
                      "CREATE TRIGGER hw_i AFTER INSERT ON setting WHEN NEW.key = 'tls_hostname' "
                      "BEGIN INSERT INTO hostname_writes VALUES (1); END;"
                      "CREATE TRIGGER hw_u AFTER UPDATE ON setting WHEN NEW.key = 'tls_hostname' "
                      "BEGIN INSERT INTO hostname_writes VALUES (1); END;"));
  }
  Outcome again = import({"-cert", cert, "-key", key, "-hostname", "qf.example.test", "-enable"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The expected text runs from the installed line straight to the restart advice, so nothing else
  // can have been printed between them.
  EXPECT_NE(again.out.find(" days)\nok    HTTPS switched on\n\nRestart the server"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("still switched off"), std::string::npos);
  EXPECT_EQ(setting("tls_enabled"), "1");
  {
    auto c = sqlite::Conn::Open((data() / "fleet.db").string());
    ASSERT_TRUE(c);
    // The name given equals the stored one, so import skips the save and neither trigger fires.
    EXPECT_EQ(c->QueryValue<int64_t>("SELECT count(*) FROM hostname_writes"), 0);
  }
  // Already on: no reminder even without -enable.
  Outcome on = import({"-cert", cert, "-key", key});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out.find("still switched off"), std::string::npos) << on.out;
  Outcome check_on = run({"check", "-config", conf_});
  // No listen address was stored by this test, so :443 is the default.
  EXPECT_NE(check_on.out.find("ok    HTTPS on, serving on :443\n"), std::string::npos)
      << check_on.out;

  Outcome status = run({"tls", "status", "-config", conf_});
  ASSERT_EQ(status.status, 0) << status.err;
  std::istringstream lines(status.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Seven fixed lines come first; findings, if there are any, follow them.
  ASSERT_GE(got.size(), 7u) << status.out;
  EXPECT_EQ(got[0], "subject     CN=qf.example.test");
  EXPECT_EQ(got[1], "issuer      CN=qf.example.test");
  EXPECT_EQ(got[2], "names       qf.example.test, 127.0.0.1");
  EXPECT_EQ(got[3], "key         ECDSA 256-bit");
  EXPECT_TRUE(got[4].starts_with("valid from  20")) << got[4];
  // The label column takes 12 characters and the timestamp 20, which makes 32.
  EXPECT_EQ(got[4].size(), 32u) << got[4];  // RFC 3339 in UTC: "2025-01-02T03:04:05Z"
  EXPECT_TRUE(got[5].starts_with("expires     20")) << got[5];
  EXPECT_TRUE(got[5].ends_with("Z (90 days)")) << got[5];
  EXPECT_EQ(got[6], "https       on on :443");
  // Only warnings and notes can appear here, because errors are printed to standard error.
  for (size_t i = 7; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].starts_with("warn  ") || got[i].starts_with("note  ")) << got[i];
  }
}

// -hostname and -enable are passed as well, so the test shows that a refused certificate holds
// back every setting import could write, not just the certificate and key.
TEST_F(TLSCLI, ExpiredPairIsRefusedAndNothingStored) {
  expiredPair();
  Outcome r = import({"-cert", (dir_ / "old.pem").string(), "-key", (dir_ / "old.key").string(),
                      "-hostname", "old.example.test", "-enable"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("FAIL  this certificate expired on "), std::string::npos) << r.err;
  // The finding explains the reason first, and the refusal is the last line.
  EXPECT_TRUE(r.err.ends_with("FAIL  this certificate was not installed\n")) << r.err;
  // Neither "installed" nor "HTTPS switched on" may be reported, and both would begin with "ok".
  EXPECT_EQ(r.out.find("ok "), std::string::npos) << r.out;
  for (const char* key : {"tls_certificate", "tls_private_key", "tls_hostname", "tls_enabled"}) {
    EXPECT_EQ(setting(key), "<none>") << key;
  }
}

// Import refuses an expired pair, so this test stores one through StoredSettings, which doesn't
// stop it, and then checks that status prints the full table and still ends with 1.
TEST_F(TLSCLI, StatusOfAStoredPairWithAnError) {
  expiredPair();
  {
    quillfern::store::OpenOptions o;
    o.dir = data().string();
    o.log = [](std::string_view) {};
    auto st = quillfern::store::Store::Open(std::move(o));
    ASSERT_TRUE(st) << st.error().text();
    // The box comes from secret.key in the data directory so that the command run later can unseal
    // the private key with the same file. It is set on the Store before the save, which needs it
    // to seal the key.
    auto box = quillfern::secret::LoadOrCreate((data() / "secret.key").string());
    ASSERT_TRUE(box) << box.error().text();
    (*st)->SetSecretBox(&*box);
    quillfern::store::StoredSettings s(**st);
    ASSERT_TRUE(s.SaveTLSMaterial(slurp(dir_ / "old.pem"), slurp(dir_ / "old.key")));
    // Closed before the command opens the same data directory, and while box, to which the Store
    // was given a pointer, still exists.
    ASSERT_TRUE((*st)->Close());
  }
  Outcome r = run({"tls", "status", "-config", conf_});
  EXPECT_EQ(r.status, 1);
  // The text stops at "(-" because the number of days since the expiry grows with every day; only
  // its negative sign is fixed.
  EXPECT_TRUE(
      r.out.starts_with("subject     CN=old.example.test\n"
                        "issuer      CN=QF-Test-CA\n"
                        "names       old.example.test\n"
                        "key         ECDSA 256-bit\n"
                        "valid from  2020-01-01T00:00:00Z\n"
                        "expires     2021-01-01T00:00:00Z (-"))
      << r.out;
  // Only the certificate and key were saved, so HTTPS shows as off, with the default listen
  // address.
  EXPECT_NE(r.out.find(" days)\nhttps       off on :443\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("FAIL  this certificate expired on ")) << r.err;
}

}  // namespace
