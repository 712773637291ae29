// Runs the quillfern-server executable as an operator would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/server/cli_testing.h"

namespace {

using quillfern::cmd::testing::Outcome;
using quillfern::cmd::testing::ServerCLI;
namespace fs = std::filesystem;

// The added "extra" shows that these commands ignore what follows their name: runVersion and
// runHelp never look at their span, so all spellings of one command must give identical output.
TEST_F(ServerCLI, VersionAndHelp) {
  const std::string version = versionLine();
  // The version number is spelled out, so this expectation has to change along with the program's
  // version. What stands between it and the platform is left open.
  EXPECT_TRUE(version.starts_with("quillfern-server 0.4.24 ")) << version;
  EXPECT_TRUE(version.ends_with(" linux/amd64\n")) << version;
  for (const char* arg : {"version", "-version", "--version"}) {
    Outcome r = run({arg, "extra"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, version) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
  // The whole text is repeated here, so an edit to helpText or its columns has to be made in both
  // places. The seed row shows the padded form, 29 characters and seven spaces up to column 36;
  // the check row has 39 and breaks.
  const std::string help =
      "quillfern-server \u2014 the Quillfern monitoring server\n"
      "\n"
      "Usage:\n"
      "  quillfern-server [-config PATH] [-no-tls]\n"
      "                                    run the server\n"
      "  quillfern-server check [-config PATH]\n"
      "                                    check the configuration, data directory and database\n"
      "  quillfern-server backup --to FILE [-config PATH]\n"
      "                                    consistent backup while the server keeps running\n"
      "  quillfern-server tls status [-config PATH]\n"
      "                                    show the installed certificate and when it expires\n"
      "  quillfern-server tls import -cert FILE -key FILE [-hostname NAME] [-enable]\n"
      "                                    install a certificate from files\n"
      "  quillfern-server seed  [-h]       generate a synthetic fleet, for testing\n"
      "  quillfern-server stats [-h]       print database and retention figures\n"
      "  quillfern-server bench [-h]       measure ingest and query throughput\n"
      "  quillfern-server version          print the version\n"
      "  quillfern-server help             print this\n"
      "\n"
      "Options:\n"
      "  -config PATH   configuration file (default /etc/quillfern/server.conf)\n"
      "  -no-tls        ignore the stored HTTPS configuration and serve plain HTTP.\n"
      "                 This is the way back in after installing a certificate that will not\n"
      "                 load, or after switching HTTPS on before DNS was ready.\n"
      "\n"
      "Exit status:\n"
      "  0  success\n"
      "  1  failure; the message says what failed and, where it can, what to do about it\n"
      "\n"
      "Files:\n"
      "  /etc/quillfern/server.conf   listen address, data directory, break-glass administrator\n"
      "  /var/lib/quillfern/          fleet.db, the daily metrics and rollup databases, and the\n"
      "                               secret key\n";
  for (const char* arg : {"help", "-h", "--help"}) {
    Outcome r = run({arg, "extra"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, help) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
}

// runServer parses its flags before it loads the configuration, so these cases end without needing
// a configuration file.
TEST_F(ServerCLI, Flags) {
  // "-help" is not a subcommand name; the server's flag parser answers it.
  Outcome help = run({"-help"});
  EXPECT_EQ(help.status, 0);
  // Usage that was asked for goes to standard output with status 0; the same usage after a mistake
  // goes to standard error, below the message.
  EXPECT_TRUE(help.out.starts_with("Usage of quillfern-server:\n  -config string\n")) << help.out;
  EXPECT_NE(help.out.find("  -no-tls\n    \tignore the stored HTTPS configuration and serve plain "
                          "HTTP, to recover from a bad certificate\n"),
            std::string::npos);

  // One case for each way parsing can fail here: an unknown flag, a value missing at the end of
  // the arguments, and a value that is not a boolean.
  struct {
    std::vector<std::string> args;
    const char* first_line;
  } bad[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-no-tls=perhaps"}, "invalid boolean value \"perhaps\" for -no-tls: invalid syntax"},
  };
  for (const auto& c : bad) {
    Outcome r = run(c.args);
    // Status 2 sets a usage error apart from the 1 with which stop() ends a failed start-up.
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_TRUE(r.err.starts_with(std::string(c.first_line) + "\nUsage of quillfern-server:\n"))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Loading the configuration comes before the Store is opened and the listeners are bound, so a
// failure here leaves no database behind and takes no port.
TEST_F(ServerCLI, ConfigErrorsStopStartUp) {
  const std::string missing = (dir_ / "missing.conf").string();
  // The cases fail at different steps. A missing file cannot be opened; a directory can be opened
  // but not read; the last file is one line of 70,007 bytes, "listen=" and 70,000 more, over the
  // limit of 65,536.
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-config", missing}, "open config " + missing + ": no such file or directory"},
      {{"-config", dir_.string()}, "read config: is a directory"},
      {{"-config", writeConfig("listen=" + std::string(70000, 'x'))},
       "read config: line 1 is 64 KiB or longer"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // "YYYY/MM/DD HH:MM:SS " then the message.
    ASSERT_GT(r.err.size(), 20u) << c.want;
    // The date takes ten characters and the time eight, each followed by a space, which makes the
    // 20 skipped here. The size check above comes first because substr throws when it starts past
    // the end.
    EXPECT_EQ(r.err.substr(20), "quillfern-server: config error: " + c.want + "\n");
  }
}

TEST_F(ServerCLI, OtherFirstArgumentsStartTheServer) {
  // With a configuration in place the server could really start and keep running, so the test
  // depends on the default path being absent: the resulting error is the sign that dispatch left
  // the arguments to the server.
  if (fs::exists("/etc/quillfern/server.conf")) GTEST_SKIP() << "a real configuration is installed";
  // None is a subcommand: too short ("v"), too long (ten bytes), not a name ("Help" and "status",
  // compared byte for byte), or a flag. Flag parsing stops at the first argument that is not
  // one, so -config after it is not read and the default configuration path is used.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"serve", "-no-tls"},
                                               {"versions"},
                                               {"v", "-config", "/x"},
                                               {"Help"},
                                               {"status"},
                                               {"-no-tls"},
                                               {"statistics"},
                                               {"benchmarks", "-h"}}) {
    // "versions" has eight characters and passes the length check, so only the table lookup turns
    // it down; "statistics" and "benchmarks" have ten and never reach the table. The "-h" after
    // "benchmarks" stays unread, otherwise the status would be 0.
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quillfern-server: config error: open config /etc/quillfern/server.conf: "
                         "no such file or directory\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
