// "check" run as an operator would, on temporary installations: a good one, a configuration
// file others can read, a missing one, a data directory that cannot be made, an older database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/server/cli_testing.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/store.h"

namespace {

using quillfern::cmd::testing::Outcome;
using quillfern::cmd::testing::ServerCLI;
namespace fs = std::filesystem;
namespace sqlite = quillfern::sqlite;

// Runs the built executable's check on a temporary installation and compares its exit status,
// standard output and standard error. config() writes a configuration whose data_dir is data(),
// and the tests use data() again to look at or prepare what the executable finds there. Passed
// steps and warnings are expected on standard output, FAIL lines with their hints on standard
// error. Because run waits for the process to end, files and output can be examined as soon as it
// returns.
class CheckCLI : public ServerCLI {
 protected:
  std::string config(unsigned mode = 0640) {
    return writeConfig("listen=127.0.0.1:8099\ndata_dir=" + data().string() + "\n", mode);
  }
  fs::path data() const { return dir_ / "data"; }
};

// Lines printed once the database is open, on a fresh installation.
constexpr char kDatabaseLines[] =
    "ok    database opens and is up to date\n"
    "ok    0 host(s) registered\n"
    "warn  no certificate installed \u2014 this server is serving plain HTTP\n"
    "      Install one with `quillfern-server tls import -cert FILE -key FILE`.\n"
    "\n"
    "This server is configured correctly.\n";

// The whole output is compared, so a line added, dropped or moved in the check fails here. The
// data directory does not exist beforehand; the check makes it.
TEST_F(CheckCLI, AGoodInstallation) {
  const std::string conf = config();
  Outcome r = run({"check", "-config", conf});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok    configuration " + conf +
                       "\n"
                       "ok    listening on 127.0.0.1:8099\n"
                       "ok    data directory " +
                       data().string() + " is writable\n" + kDatabaseLines);
  EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
  // The database must remain and the trial file must be gone. That file's name repeats kCheckFile
  // in check.cc, and the two have to change together, or this expectation would pass without
  // testing anything.
  EXPECT_TRUE(fs::exists(data() / "fleet.db"));
  EXPECT_FALSE(fs::exists(data() / ".quillfern-write-check"));
}

TEST_F(CheckCLI, ModeWarningOnlyWhenOthersCanRead) {
  // The bit for other users decides: 0604 has it and warns although the group has no access, while
  // 0640 lets the group read and stays quiet.
  struct {
    unsigned mode;
    bool warns;
  } cases[] = {{0644, true}, {0604, true}, {0640, false}, {0600, false}};
  for (const auto& c : cases) {
    // Each pass rewrites the same configuration file and keeps the data directory, so later passes
    // open a database that already exists.
    const std::string conf = config(c.mode);
    Outcome r = run({"check", "-config", conf});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string listen = "ok    listening on 127.0.0.1:8099\n";
    const std::string warning = fmt::format(
        "warn  {} is mode {:04o} \u2014 readable by every user on this machine, and it holds "
        "admin_password in plaintext\n"
        "      chmod 640 {} && chown root:quillfern {}\n",
        conf, c.mode, conf, conf);
    // Joining the neighbouring lines also proves absence: with no warning expected, the text
    // matches only if the data directory line directly follows the listening line.
    const std::string after = listen + (c.warns ? warning : "") + "ok    data directory ";
    EXPECT_NE(r.out.find(after), std::string::npos) << fmt::format("{:o}\n", c.mode) << r.out;
  }
}

TEST_F(CheckCLI, MissingConfigFile) {
  const std::string conf = (dir_ / "absent.conf").string();
  Outcome r = run({"check", "-config", conf});
  EXPECT_EQ(r.status, 1);
  // Loading comes before the first ok line, so nothing has been printed yet.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "FAIL  open config " + conf +
                       ": no such file or directory\n"
                       "      Check the path, and that the file is readable by the user the "
                       "server runs as.\n");
}

TEST_F(CheckCLI, DataDirectoryUnderARegularFile) {
  // Runs as root in CI, so a path through a regular file is what cannot be made.
  std::ofstream(dir_ / "plain") << "x";
  const fs::path data = dir_ / "plain" / "data";
  // Without a listen key, the expected output shows the default address, :8080.
  const std::string conf = writeConfig("data_dir=" + data.string() + "\n");
  Outcome r = run({"check", "-config", conf});
  EXPECT_EQ(r.status, 1);
  // Two passed steps remain visible, which fixes the point at which the walk stops.
  EXPECT_EQ(r.out, "ok    configuration " + conf + "\nok    listening on :8080\n");
  EXPECT_EQ(r.err, "FAIL  cannot create the data directory: mkdir " + (dir_ / "plain").string() +
                       ": not a directory\n"
                       "      Create it and make it writable by the user the server runs as.\n");
}

TEST_F(CheckCLI, DataDirNotSet) {
  // The key is present but empty: loading succeeds, and the refusal comes from the check itself.
  const std::string conf = writeConfig("data_dir=\n");
  Outcome r = run({"check", "-config", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "FAIL  data_dir is not set\n");
}

TEST_F(CheckCLI, BringsAnOlderDatabaseUpToDate) {
  {
    // Opening the store here builds a database with every migration applied, which is then set
    // back by one.
    quillfern::store::OpenOptions o;
    o.dir = data().string();
    o.log = [](std::string_view) {};
    auto st = quillfern::store::Store::Open(std::move(o));
    ASSERT_TRUE(st) << st.error().text();
    // Closed before the file is edited directly and before the executable opens it.
    ASSERT_TRUE((*st)->Close());
  }
  // Undo the newest migration: its three built-in rules and its record.
  const fs::path fleet = data() / "fleet.db";
  {
    auto c = sqlite::Conn::Open(fleet.string());
    ASSERT_TRUE(c);
    // The rules go as well as the record, so that finding one again later proves the migration
    // really ran.
    ASSERT_TRUE(
        c->Exec("DELETE FROM alert_rule WHERE builtin = 1 AND metric IN "
                "('http.up', 'tcp.up', 'tls.days_remaining')"));
    ASSERT_TRUE(c->Exec("DELETE FROM schema_migration WHERE version = 29"));
  }
  // config() names the directory prepared above, so the executable opens the set-back database.
  Outcome r = run({"check", "-config", config()});
  ASSERT_EQ(r.status, 0) << r.err;
  // A search rather than a full comparison: the configuration and directory lines come first. The
  // ending is the same as on a fresh installation.
  EXPECT_NE(r.out.find(kDatabaseLines), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("store: applied migration 0029_endpoint_and_certificate_rules.sql"),
            std::string::npos)
      << r.err;
  auto c = sqlite::Conn::Open(fleet.string());
  ASSERT_TRUE(c);
  // Exactly 1 in both counts: the migration is recorded again, and the rule is back without a
  // duplicate.
  EXPECT_EQ(c->QueryValue<int64_t>("SELECT count(*) FROM schema_migration WHERE version = 29"), 1);
  EXPECT_EQ(c->QueryValue<int64_t>("SELECT count(*) FROM alert_rule WHERE metric = 'tcp.up'"), 1);
}

}  // namespace
