/*
 * Tests Load, the two warnings and the build line. The ConfigTest fixture gives each test its own
 * temporary directory and collects the log in memory; write() puts a server.conf there, and
 * messages() returns what was logged without the stamps. Most tests walk a table of cases, so a
 * new case is usually one more entry. The log sink is process-wide, which is why the fixture has
 * to hand it back after each test.
 */
#include "internal/server/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/mutation/mutation.h"
#include "internal/server/diag/log.h"

namespace quillfern::config {
namespace {

namespace fs = std::filesystem;

// logged_ grows over a whole test; tests that check several cases clear it between them.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qf-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl must be writable and afterwards holds
    // the real name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    diag::SetLogSinkForTest([this](std::string_view line) { logged_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed; an empty
    // one restores standard error.
    diag::SetLogSinkForTest(nullptr);
    fs::remove_all(dir_);
  }

  // Replaces the same server.conf on each call. The stream is a temporary, closed at the end of
  // its statement, so the text is in the file before Load opens it. The mode is set afterwards and
  // explicitly, which keeps the umask out of it.
  std::string write(const std::string& text, fs::perms mode = fs::perms(0640)) {
    std::string path = (dir_ / "server.conf").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
    return path;
  }

  // The logged messages without their time stamps and newlines.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // The stamp and its blank take 20 characters and the final newline one more, so a line of 30
    // characters leaves a message of 9.
    for (const std::string& l : logged_) out.push_back(l.substr(20, l.size() - 21));
    return out;
  }

  fs::path dir_;
  std::vector<std::string> logged_;
};

// What Load returns for an empty file: the default user name is dropped because no password goes
// with it.
Config defaults() {
  Config c;
  c.admin_username.clear();
  return c;
}

// Each case states only how the result differs from defaults(). The whole Config is compared, so a
// line that changes some other member by mistake fails as well.
TEST_F(ConfigTest, Load) {
  struct {
    const char* name;
    std::string text;
    std::function<void(Config&)> want;  // applied to defaults()
  } cases[] = {
      {"empty file: defaults, no console credential", "", [](Config&) {}},
      {"password alone signs in as admin", "admin_password=s3cret\n",
       [](Config& c) {
         // Set again here because defaults() cleared it; in Load the built-in name survives once a
         // password is given.
         c.admin_username = "admin";
         c.admin_password = "s3cret";
       }},
      {"user name alone is no credential", "admin_username=ops\n", [](Config&) {}},
      {"empty user name clears the password", "admin_username=\nadmin_password=pw\n",
       [](Config&) {}},
      {"every key, trimmed, CRLF",
       " listen = 127.0.0.1:9000 \r\ndata_dir=/srv/q\r\nadmin_username= ops\r\n"
       "admin_password =pw \r\neval_tick_seconds=10\nretention_raw_days=1\n"
       "retention_1m_days=2\nretention_5m_days=3\nretention_1h_days=4\n"
       "trusted_proxies=10.0.0.0/8, 127.0.0.1\nsecret_key_file=/etc/q/key\n",
       [](Config& c) {
         c.listen = "127.0.0.1:9000";
         c.data_dir = "/srv/q";
         c.admin_username = "ops";
         c.admin_password = "pw";
         c.eval_tick_seconds = 10;
         c.retention_raw_days = 1;
         c.retention_1m_days = 2;
         c.retention_5m_days = 3;
         c.retention_1h_days = 4;
         // Only the ends of a value are trimmed; the blank inside the list stays.
         c.trusted_proxies = "10.0.0.0/8, 127.0.0.1";
         c.secret_key_file = "/etc/q/key";
       }},
      {"integers that do not qualify are skipped",
       "eval_tick_seconds=0\nretention_raw_days=-3\nretention_1h_days=week\n"
       "retention_5m_days=1.5\nretention_raw_days=9223372036854775808\n",
       [](Config&) {}},
      {"plus sign and leading zero", "retention_1m_days=+45\nretention_5m_days=045\n",
       [](Config& c) {
         // Both are read as decimal: 045 is 45, not the octal 37.
         c.retention_1m_days = 45;
         c.retention_5m_days = 45;
       }},
      {"no trailing comments", "listen=:9090 # public\n",
       [](Config& c) { c.listen = ":9090 # public"; }},
      {"comments, bare keys and other case are skipped",
       "   # listen=:1\nlisten\nLISTEN=:2\nunknown=3\n=4\n", [](Config&) {}},
      {"split at the first =", "data_dir=/srv/a=b\n", [](Config& c) { c.data_dir = "/srv/a=b"; }},
      {"last line wins; an invalid last integer keeps the earlier one",
       "listen=:1\nlisten=:2\neval_tick_seconds=15\neval_tick_seconds=x\n",
       [](Config& c) {
         // The invalid x is skipped, so the 15 from the line before it stands.
         c.listen = ":2";
         c.eval_tick_seconds = 15;
       }},
      {"empty text value is taken", "listen=\n", [](Config& c) { c.listen = ""; }},
      {"last line without newline", "listen=:7", [](Config& c) { c.listen = ":7"; }},
  };
  for (const auto& c : cases) {
    Result<Config> got = Load(write(c.text));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    Config want = defaults();
    c.want(want);
    EXPECT_EQ(*got, want) << c.name;
  }
  // Skipped lines and rejected integers are passed over without a log message.
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ConfigTest, LoadErrors) {
  std::string missing = (dir_ / "nope.conf").string();
  Result<Config> r = Load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open config " + missing + ": no such file or directory");
  // The kind of the error survives the wrapping that adds the path, so a caller can recognise a
  // missing file without comparing text.
  EXPECT_TRUE(r.error().Is(kNotExist));

  r = Load(dir_.string());  // opens, but reading a directory fails
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read config: is a directory");

  // A line must be shorter than 64 KiB, CR included; the limit holds on any line.
  std::string just_fits = "listen=" + std::string(65535 - 7, 'x');
  // "listen=" is 7 characters, so just_fits has 7 + 65528 = 65535 bytes, the longest line
  // accepted. The LF does not count, so it loads with and without one.
  ASSERT_TRUE(Load(write(just_fits + "\n")));
  ASSERT_TRUE(Load(write(just_fits)));
  struct {
    std::string text;
    const char* want;
  } too_long[] = {
      {just_fits + "y\n", "read config: line 1 is 64 KiB or longer"},
      {just_fits + "\r\n", "read config: line 1 is 64 KiB or longer"},
      {"# ok\n" + just_fits + "y", "read config: line 2 is 64 KiB or longer"},
      {"listen=:1\n" + std::string(200000, '#'), "read config: line 2 is 64 KiB or longer"},
  };
  for (const auto& c : too_long) {
    r = Load(write(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// A malformed file loads as a configuration that keeps the promises of Config, or fails.
TEST_F(ConfigTest, MalformedFilesLoadOrFail) {
  mutation::ForEach(
      {" listen = 127.0.0.1:9000 \r\ndata_dir=/srv/q\r\nadmin_username= ops\r\n"
       "admin_password=pw\r\neval_tick_seconds=15\r\nretention_raw_days=+045\r\n"
       "# comment\r\ntrusted_proxies=10.0.0.0/8, 127.0.0.1\r\nsecret_key_file=/etc/q/k\r\n"},
      {"=", "\n", "#", " ", "-", "+", "0", "retention_1h_days=", "admin_password="},
      [&](const std::string& text) {
        Result<Config> c = Load(write(text));
        if (!c) {
          // The file has just been written and can be opened, so an overlong line is the one
          // failure expected here.
          EXPECT_NE(c.error().text().find("64 KiB"), std::string::npos) << c.error().text();
          return;
        }
        // Whatever happened to the two credential lines, both values are set or both are empty.
        EXPECT_EQ(c->admin_username.empty(), c->admin_password.empty());
        for (int64_t n : {c->eval_tick_seconds, c->retention_raw_days, c->retention_1m_days,
                          c->retention_5m_days, c->retention_1h_days}) {
          // Values of 0 or below never replace a default, and the defaults are above 0.
          EXPECT_GT(n, 0) << mutation::Escape(text);
        }
        // Load cuts lines at LF, so no value can contain one.
        EXPECT_EQ(c->listen.find('\n'), std::string::npos);
      },
      1000);
}

// Any right for others triggers the warning, not just reading: 0602 grants only writing and 0601
// only execution.
TEST_F(ConfigTest, WorldReadableWarning) {
  struct {
    unsigned mode;
    bool warns;
  } cases[] = {{0640, false}, {0600, false}, {0644, true}, {0602, true}, {0601, true}};
  for (const auto& c : cases) {
    logged_.clear();
    std::string path = write("", fs::perms(c.mode));
    warnIfWorldReadable(path, "it holds admin_password in plaintext");
    if (!c.warns) {
      EXPECT_TRUE(logged_.empty()) << std::oct << c.mode;
      continue;
    }
    char mode[8];
    // Four octal digits with a leading zero, the same form the warning uses: 0644 prints as
    // "0644".
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    // Comparing the whole list also proves that exactly one message was logged.
    EXPECT_EQ(messages(),
              std::vector<std::string>{"quillfern-server: " + path + " is mode " + mode +
                                       " \u2014 readable by any user on this machine, "
                                       "and it holds admin_password in plaintext. "
                                       "chmod 640 " +
                                       path});
  }
  logged_.clear();
  // A symbolic link is followed to its target; a missing file is silent.
  std::string target = write("", fs::perms(0644));
  fs::create_symlink(target, dir_ / "link.conf");
  warnIfWorldReadable((dir_ / "link.conf").string(), "r");
  // The target's 0644 decides, not the mode of the link itself.
  EXPECT_EQ(logged_.size(), 1u);
  warnIfWorldReadable((dir_ / "missing.conf").string(), "r");
  // Still one: the missing file added nothing.
  EXPECT_EQ(logged_.size(), 1u);
}

// The cases with blanks and capitals show that the password is trimmed and lowered first;
// "password1" and "my secret" show that containing a listed word is not enough.
TEST_F(ConfigTest, WellKnownPasswordWarning) {
  struct {
    const char* password;
    bool warns;
  } cases[] = {
      {"changeme", true},
      {"change-me", true},
      {"password", true},
      {"admin", true},
      {"secret", true},
      {"quillfern", true},
      {"ombra", true},
      {"  ChangeMe\t", true},
      {"PASSWORD", true},
      {"", false},
      {"password1", false},
      {"my secret", false},
      {"correct horse battery", false},
  };
  for (const auto& c : cases) {
    logged_.clear();
    warnIfConsolePasswordIsWellKnown(c.password);
    // ASSERT rather than EXPECT: on a mismatch the test stops before messages()[0] could index an
    // empty list.
    ASSERT_EQ(logged_.size(), c.warns ? 1u : 0u) << c.password;
    if (c.warns) {
      EXPECT_TRUE(messages()[0].starts_with(
          "quillfern-server: admin_password is a well-known default, which means anyone can sign "
          "in to this server as an administrator."));
      EXPECT_TRUE(messages()[0].ends_with("through the setup link printed at first start."));
    }
  }
}

TEST(Short, BuildIdentification) {
  buildinfo::Info info{.version = "0.4.24",
                       .revision = "0123456789abcdef0123456789abcdef01234567",
                       .modified = true,
                       .toolchain = "gcc-12.2.0",
                       .os = "linux",
                       .arch = "amd64"};
  // The revision of 40 digits is cut to its first 12, and the dirty mark follows inside the
  // parentheses.
  EXPECT_EQ(Short("quillfern-server", info),
            "quillfern-server 0.4.24 (0123456789ab-dirty) gcc-12.2.0 linux/amd64");
  info.modified = false;
  EXPECT_EQ(Short("quillfern-server", info),
            "quillfern-server 0.4.24 (0123456789ab) gcc-12.2.0 linux/amd64");
  // Shorter than 12 characters, so it appears whole.
  info.revision = "abc";
  EXPECT_EQ(Short("x", info), "x 0.4.24 (abc) gcc-12.2.0 linux/amd64");
  info.revision = "";
  info.modified = true;  // no revision: no parentheses and no dirty mark
  EXPECT_EQ(Short("quillfern-server", info), "quillfern-server 0.4.24 gcc-12.2.0 linux/amd64");
  // This overload reports the running build, so the expected version must be kept in step with
  // buildinfo. The toolchain between the two checked ends is left open.
  EXPECT_TRUE(Short("quillfern-server").starts_with("quillfern-server 0.4.24 "));
  EXPECT_TRUE(Short("quillfern-server").ends_with(" linux/amd64"));
}

}  // namespace
}  // namespace quillfern::config
