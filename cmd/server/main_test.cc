// Runs the quillfern-server executable as an operator would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerCLI : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qf-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(const std::vector<std::string>& args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s = {QF_SERVER_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_s.size() + 1);
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome r;
    EXPECT_EQ(posix_spawn(&pid, QF_SERVER_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus));
    r.status = WEXITSTATUS(wstatus);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string writeConfig(const std::string& text, unsigned mode = 0640) {
    std::string path = (dir_ / "server.conf").string();
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, fs::perms(mode));
    return path;
  }

  // The line "version" prints.
  std::string versionLine() { return run({"version"}).out; }

  fs::path dir_;
};

TEST_F(ServerCLI, VersionAndHelp) {
  const std::string version = versionLine();
  EXPECT_TRUE(version.starts_with("quillfern-server 0.4.24 ")) << version;
  EXPECT_TRUE(version.ends_with(" linux/amd64\n")) << version;
  for (const char* arg : {"version", "-version", "--version"}) {
    Outcome r = run({arg, "-ignored"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, version) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
  for (const char* arg : {"help", "-h", "--help"}) {
    Outcome r = run({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_TRUE(r.out.starts_with("Usage: quillfern-server [-config PATH] [-no-tls]\n")) << r.out;
    EXPECT_NE(r.out.find("  version   print the build identification\n"), std::string::npos);
    EXPECT_NE(r.out.find("path to config file (default \"/etc/quillfern/server.conf\")"),
              std::string::npos);
    EXPECT_EQ(r.err, "") << arg;
  }
}

TEST_F(ServerCLI, Flags) {
  // "-help" is not a subcommand name; the server's flag parser answers it.
  Outcome help = run({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage of quillfern-server:\n  -config string\n")) << help.out;
  EXPECT_NE(help.out.find("  -no-tls\n    \tignore the stored HTTPS configuration and serve plain "
                          "HTTP, to recover from a bad certificate\n"),
            std::string::npos);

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
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_TRUE(r.err.starts_with(std::string(c.first_line) + "\nUsage of quillfern-server:\n"))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ServerCLI, ConfigErrorsStopStartUp) {
  const std::string missing = (dir_ / "missing.conf").string();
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
    EXPECT_EQ(r.err.substr(20), "quillfern-server: config error: " + c.want + "\n");
  }
}

TEST_F(ServerCLI, OtherFirstArgumentsStartTheServer) {
  if (fs::exists("/etc/quillfern/server.conf")) GTEST_SKIP() << "a real configuration is installed";
  // Neither is a subcommand: flag parsing stops at "serve", so -no-tls and -config are not read
  // and the default configuration path is used.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"serve", "-no-tls"}, {"versions"}, {"v", "-config", "/x"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quillfern-server: config error: open config /etc/quillfern/server.conf: "
                         "no such file or directory\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
