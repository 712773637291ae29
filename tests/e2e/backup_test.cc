// "backup" of the real binary: its refusals, a backup taken while the server takes agent pushes
// (the archive read header by header, unpacked with tar and every database checked with the
// sqlite3 shell), and a run that fails while the archive is written.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/cli_testing.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

namespace fs = std::filesystem;
using cmd::testing::Outcome;
using cmd::testing::slurp;

// One member header of a tar stream, as its ustar block holds it.
struct Member {
  // The name is the full path, with the header's prefix already joined on.
  std::string name, magic, version, uname, gname;
  // The ustar type flag: '0' is a regular file, '5' a directory.
  char type = 0;
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
};

// Reads the ASCII octal digits of a header field and stops at the first other byte, normally the
// closing NUL or space. "0000600" gives 6 * 64 = 384, which is mode 0600; a field without leading
// digits gives 0.
uint64_t octal(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}
// A ustar text field that fills its whole width has no closing NUL, so the length is bounded by n.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The members of an uncompressed tar stream, extended (PAX) headers left out.
std::vector<Member> members(const std::string& tar) {
  std::vector<Member> out;
  // Goes on only while a whole 512-byte header is left, so the fixed offsets below stay inside the
  // buffer.
  for (size_t off = 0; off + 512 <= tar.size();) {
    const char* h = tar.data() + off;
    // A tar stream ends with zero blocks, and a real header has a name in its first byte.
    if (h[0] == 0) break;
    const uint64_t size = octal(h + 124, 12);
    // Content is padded to whole blocks: 600 bytes take (600 + 511) / 512 = 2 blocks, so off moves
    // by 512 + 1024 = 1536. This comes before the skip below, so that an extended header is passed
    // together with its content; h still points at the current header.
    off += 512 + (size + 511) / 512 * 512;
    if (h[156] == 'x' || h[156] == 'g') continue;
    Member m;
    // ustar splits a long path into a prefix at offset 345 and a name at offset 0. The slash
    // between them isn't stored, so it is added here, but only when there is a prefix.
    m.name = field(h + 345, 155);
    m.name = (m.name.empty() ? "" : m.name + "/") + field(h, 100);
    m.mode = static_cast<unsigned>(octal(h + 100, 8));
    m.uid = static_cast<unsigned>(octal(h + 108, 8));
    m.gid = static_cast<unsigned>(octal(h + 116, 8));
    m.type = h[156];
    m.magic = field(h + 257, 6);
    // The version is two characters with no closing NUL, so it is taken at its fixed length.
    m.version = std::string(h + 263, 2);
    m.uname = field(h + 265, 32);
    m.gname = field(h + 297, 32);
    out.push_back(m);
  }
  return out;
}

// An archive that can't be unpacked records a failure and gives an empty list, so callers check
// the size or the names before they index into it.
std::vector<Member> archiveMembers(const std::string& path) {
  Result<std::string> tar = Gunzip(slurp(path));
  EXPECT_TRUE(tar) << (tar ? "" : tar.error().text());
  return tar ? members(*tar) : std::vector<Member>{};
}

// Entries of dir (names only), sorted.
std::vector<std::string> listing(const fs::path& dir) {
  // directory_iterator gives no particular order; sorting makes the result comparable.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The member names the live data directory should give: the directory, then each directory
// holding a database and each ".db" file, walked in name order.
std::vector<std::string> expectedDataMembers(const std::string& data_dir) {
  // Member names have no leading slash, so data_dir must be absolute for substr(1) to be right. A
  // trailing slash marks a directory.
  std::vector<std::string> out = {data_dir.substr(1) + "/"};
  // A std::function, because the lambda has to call itself through a name it can capture.
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                      const std::string& rel) {
    std::vector<std::string> names = listing(dir);
    for (const std::string& n : names) {
      const fs::path p = dir / n;
      const std::string r = rel.empty() ? n : rel + "/" + n;
      if (fs::is_directory(p)) {
        // A directory goes in ahead of its contents, without a check for databases in it, so the
        // data tree should have one in each directory.
        out.push_back(data_dir.substr(1) + "/" + r + "/");
        walk(p, r);
      } else if (n.ends_with(".db")) {
        // The suffix test leaves out SQLite's side files, such as "fleet.db-wal", and the key
        // file, which the caller adds itself.
        out.push_back(data_dir.substr(1) + "/" + r);
      }
    }
  };
  walk(data_dir, "");
  return out;
}

class Backup : public cmd::testing::ServerCLI {
 protected:
  // Fills data_dir with a small generated fleet through the binary's own "seed" command. The
  // caller checks the status.
  Outcome seedInto(const std::string& data_dir) {
    return run({"seed", "-data-dir", data_dir, "-hosts", "2", "-days", "1", "-interval", "120",
                "-cores", "2", "-mounts", "1", "-disks", "1", "-interfaces", "1"});
  }
};

TEST_F(Backup, HelpAndRefusals) {
  // Each call ends with status 2 and the usage text on standard error, a request for help
  // included. The one with -config is refused because --to is missing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"backup"},
                                               {"backup", "-h"},
                                               {"backup", "-config", "x"},
                                               {"backup", "--bogus"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("quillfern-server backup --to FILE [-config PATH]\n\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  --to FILE        where to write the archive. Required.\n"),
              std::string::npos);
  }
  // The message names the flag with one dash, however many were typed.
  EXPECT_TRUE(
      run({"backup", "--bogus"}).err.starts_with("flag provided but not defined: -bogus\n"));
}

TEST_F(Backup, NoDatabases) {
  fs::create_directories(dir_ / "empty");
  const std::string conf = writeConfig("data_dir=" + (dir_ / "empty").string() + "\n");
  fs::create_directories(dir_ / "out");
  Outcome r = run({"backup", "--to", (dir_ / "out" / "a.tar.gz").string(), "-config", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillfern-server: no databases under " + (dir_ / "empty").string() +
                       "; is data_dir right?\n");
  // The refusal leaves neither an archive nor a temporary file beside it.
  EXPECT_TRUE(listing(dir_ / "out").empty());
}

// Copies made at once still report in the order of the databases, and the first failure in
// that order ends the run: a link to a missing file stands for a partition pruned after the
// walk, a file of text for a copy that fails.
TEST_F(Backup, LinesInOrderAndTheFirstFailureStops) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  // c.db is left out here because each case below writes its own.
  for (const char* name : {"a.db", "d.db", "e.db"}) {
    sqlite::Conn c = sideConn((data / name).string());
    ASSERT_TRUE(c.ExecScript("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  }
  // The link's target is never created. The link still counts among the five databases, but its
  // copy is skipped without failing the run.
  fs::create_symlink(dir_ / "pruned.db", data / "b.db");
  const std::string conf = writeConfig("data_dir=" + data.string() + "\n");
  fs::create_directories(dir_ / "out");
  const std::string archive = (dir_ / "out" / "a.tar.gz").string();
  // These lines come before c.db in name order, so both cases must print them. 8.0 KiB is two
  // SQLite pages of 4096 bytes, one for the schema and one for the table.
  const std::string head =
      "Backing up 5 databases from " + data.string() +
      " while the server runs.\n"
      "  a.db                               8.0 KiB\n"
      "  b.db                               expired while backing up, skipped\n";
  // The failing case has to come first: it expects an empty output directory, and the good case
  // leaves an archive there.
  struct {
    const char* c_db;  // the content of c.db
    int status;
    std::string out_after_head;
    std::string err;
  } cases[] = {
      {"not a database, just some words of text", 1, "",
       "quillfern-server: c.db: snapshot: file is not a database\n"},
      {nullptr, 0,
       "  c.db                               8.0 KiB\n"
       "  d.db                               8.0 KiB\n"
       "  e.db                               8.0 KiB\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.c_db != nullptr) {
      WriteFile((data / "c.db").string(), c.c_db);
    } else {
      // The text from the first case must go, or SQLite would open it and refuse it as no
      // database.
      fs::remove(data / "c.db");
      sqlite::Conn db = sideConn((data / "c.db").string());
      ASSERT_TRUE(db.ExecScript("CREATE TABLE t (x);"));
    }
    Outcome r = run({"backup", "--to", archive, "-config", conf});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    ASSERT_TRUE(r.out.starts_with(head)) << r.out;
    if (c.status != 0) {
      // Nothing is printed for d.db and e.db, even if their copies were already made.
      EXPECT_EQ(r.out, head);
      EXPECT_TRUE(listing(dir_ / "out").empty());
      continue;
    }
    EXPECT_TRUE(r.out.substr(head.size()).starts_with(c.out_after_head + "\nWrote ")) << r.out;
    std::vector<std::string> names;
    for (const Member& m : archiveMembers(archive)) names.push_back(m.name);
    const std::string d = data.string().substr(1) + "/";
    // b.db is missing since its copy was skipped. The configuration's directory and file follow
    // the databases, and there is no key file to add.
    EXPECT_EQ(names, (std::vector<std::string>{d, d + "a.db", d + "c.db", d + "d.db", d + "e.db",
                                               dir_.string().substr(1) + "/", conf.substr(1)}));
  }
}

TEST_F(Backup, WhileTheServerTakesPushes) {
  ServerProcess server;
  server.WriteConfig();
  // The database is seeded and the settings saved before the server starts, so it comes up with
  // both in place.
  ASSERT_EQ(seedInto(server.DataDir()).status, 0);
  withStore(server, [&](store::Store& s) {
    // Together these let the agent below enrol with the token alone.
    ASSERT_TRUE(store::StoredSettings(s).SaveSetting("enrollment_token", "backup-e2e-token"));
    ASSERT_TRUE(store::StoredSettings(s).SaveSetting("auto_register", "1"));
  });
  // A file owned by another account keeps that owner in the archive.
  ASSERT_EQ(::chown(server.ConfigPath().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(server.StartAndWait()) << server.Log();

  HTTPClient client;
  Result<HTTPResponse> enrolled =
      client.Post(server.BaseURL() + "/api/v1/agents/register", "{\"hostname\":\"live-01\"}",
                  jsonWith({{"X-Enrolment-Token", "backup-e2e-token"}}));
  ASSERT_TRUE(enrolled && enrolled->status == 201) << (enrolled ? enrolled->body : "");
  const std::string key(parseJSON(enrolled->body).at("api_key").as_string());
  // Shared with the pushing thread: this thread sets stop, the other one counts the accepted
  // pushes.
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::thread pusher([&] {
    HTTPClient agent;
    // Starts a minute back and moves 10 ms a push, so that no two snapshots carry the same time.
    for (int64_t ts = nowMillis() - 60'000; !stop; ts += 10) {
      Result<HTTPResponse> r = agent.Post(server.BaseURL() + "/api/v1/metrics", snapshotAt(ts),
                                          jsonWith({{"X-API-Key", key}}));
      if (r && r->status == 204) ++pushed;
    }
  });

  fs::create_directories(dir_ / "out");
  const fs::path archive = dir_ / "out" / "quillfern.tar.gz";
  // An existing file with wider permissions, so that the checks below can tell a replaced file
  // from one written over.
  WriteFile(archive.string(), "an older archive", 0644);
  struct stat old {};
  ASSERT_EQ(::stat(archive.c_str(), &old), 0);
  while (pushed < 20) std::this_thread::sleep_for(10ms);
  Outcome r = run({"backup", "--to", archive.string(), "-config", server.ConfigPath()});
  // The thread is joined before the result is asserted: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the process.
  stop = true;
  pusher.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Backing up ")) << r.out;
  EXPECT_NE(r.out.find(" databases from " + server.DataDir() + " while the server runs.\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nWrote " + archive.string() + " ("), std::string::npos) << r.out;
  EXPECT_EQ(listing(dir_ / "out"), std::vector<std::string>{"quillfern.tar.gz"});
  struct stat ast {};
  ASSERT_EQ(::stat(archive.c_str(), &ast), 0);
  EXPECT_EQ(ast.st_mode & 07777, 0600u);
  // A new inode means that a new file took the place of the old one, whose content was not
  // overwritten. The mode is 0600, not the 0644 of the old file.
  EXPECT_NE(ast.st_ino, old.st_ino);
  EXPECT_TRUE(server.Stop());

  // Built once the server has stopped, so the directory no longer changes. After the databases
  // come the configuration's directory, the configuration and, last, the key.
  std::vector<std::string> want = expectedDataMembers(server.DataDir());
  const std::string conf_dir = fs::path(server.ConfigPath()).parent_path().string();
  want.push_back(conf_dir.substr(1) + "/");
  want.push_back(server.ConfigPath().substr(1));
  want.push_back(server.DataDir().substr(1) + "/secret.key");
  std::vector<Member> got = archiveMembers(archive.string());
  std::vector<std::string> names;
  names.reserve(got.size());
  for (const Member& m : got) names.push_back(m.name);
  EXPECT_EQ(names, want);

  for (const Member& m : got) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.magic, "ustar");
    EXPECT_EQ(m.version, "00");
    EXPECT_EQ(m.type, m.name.ends_with('/') ? '5' : '0');
    struct stat st {};
    // The slash cut from the member name is put back to find the live file, whose mode and owner
    // the header must repeat.
    ASSERT_EQ(::stat(("/" + m.name).c_str(), &st), 0);
    EXPECT_EQ(m.mode, st.st_mode & 07777);
    EXPECT_EQ(m.uid, st.st_uid);
    EXPECT_EQ(m.gid, st.st_gid);
    const passwd* pw = ::getpwuid(st.st_uid);
    const group* gr = ::getgrgid(st.st_gid);
    // An id without an account or group entry is stored with an empty name.
    EXPECT_EQ(m.uname, pw ? pw->pw_name : "");
    EXPECT_EQ(m.gname, gr ? gr->gr_name : "");
  }
  ASSERT_FALSE(got.empty());
  // The last member is the key, so the one before it is the configuration that was given to 65534.
  EXPECT_EQ(got[got.size() - 2].uid, 65534u);

  // Unpacked into a fresh directory: every database passes SQLite's own check, and the
  // configuration and key come back byte for byte.
  const fs::path restore = dir_ / "restore";
  fs::create_directories(restore);
  ASSERT_EQ(
      std::system(("tar xzf '" + archive.string() + "' -C '" + restore.string() + "'").c_str()), 0);
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(restore)) {
    if (e.path().extension() != ".db") continue;
    const std::string out = (dir_ / "qc.txt").string();
    // std::system returns just a status, so the shell's answer goes through a file, which each
    // round overwrites.
    ASSERT_EQ(
        std::system(
            ("sqlite3 '" + e.path().string() + "' 'PRAGMA quick_check' > '" + out + "'").c_str()),
        0);
    // quick_check reports damage as rows of text, so the output is compared as well as the exit
    // status.
    EXPECT_EQ(slurp(out), "ok\n") << e.path();
    ++checked;
  }
  // Guards against a loop that found too few files: as many databases must be checked as the live
  // directory has.
  EXPECT_EQ(checked + 0u, std::count_if(want.begin(), want.end(),
                                        [](const std::string& n) { return n.ends_with(".db"); }));
  const fs::path back = restore / server.DataDir().substr(1);
  EXPECT_EQ(slurp(back / "secret.key"), slurp(server.DataDir() + "/secret.key"));
  EXPECT_EQ(slurp(restore / server.ConfigPath().substr(1)), slurp(server.ConfigPath()));
  sqlite::Conn fleet = sideConn((back / "fleet.db").string());
  // The host that enrolled over HTTP while the server ran has to be in the copy.
  EXPECT_EQ(fleet.QueryValue<int64_t>("SELECT count(*) FROM host WHERE hostname = 'live-01'"), 1);
}

TEST_F(Backup, AFailedRunLeavesTheEarlierArchive) {
  const std::string data = (dir_ / "data").string();
  ASSERT_EQ(seedInto(data).status, 0);
  writeConfig("data_dir=" + data + "\n");
  // A relative configuration path: the members "./" and "server.conf".
  const std::string cmd = "cd '" + dir_.string() +
                          "' && '" QF_SERVER_BIN
                          "' backup --to out/a.tar.gz -config server.conf >/dev/null";
  fs::create_directories(dir_ / "out");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const fs::path archive = dir_ / "out" / "a.tar.gz";
  std::vector<Member> got = archiveMembers(archive.string());
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2].name, "./");
  EXPECT_EQ(got.back().name, "server.conf");  // seed made no key
  // Kept to show that the failing run at the end doesn't alter the archive.
  const std::string before = slurp(archive);

  // A pipe is written straight into.
  const std::string piped = "cd '" + dir_.string() +
                            "' && mkfifo pipe && { '" QF_SERVER_BIN
                            "' backup --to pipe -config server.conf >/dev/null & "
                            "cat pipe > piped.tgz; wait $!; }";
  ASSERT_EQ(std::system(piped.c_str()), 0);
  std::vector<Member> through = archiveMembers((dir_ / "piped.tgz").string());
  ASSERT_EQ(through.size(), got.size());
  EXPECT_EQ(through.back().name, "server.conf");

  // Standard output as the archive, through a link to it (written straight into, like
  // /dev/stdout itself) into a file and into a pipe: the progress lines go to standard error
  // instead, so that the archive is all there is.
  fs::create_symlink("/dev/stdout", dir_ / "out" / "stdout");
  Outcome to_stdout = run({"backup", "--to", (dir_ / "out" / "stdout").string(), "-config",
                           (dir_ / "server.conf").string()});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_TRUE(to_stdout.err.starts_with("Backing up ")) << to_stdout.err;
  EXPECT_NE(to_stdout.err.find("\nWrote "), std::string::npos) << to_stdout.err;
  Result<std::string> from_file = Gunzip(to_stdout.out);
  ASSERT_TRUE(from_file) << from_file.error().text();
  EXPECT_EQ(members(*from_file).size(), got.size());
  // The shell reports the status of cat, the last command in the pipeline, so the backup itself is
  // judged by the members that arrive.
  const std::string into_pipe = "cd '" + dir_.string() +
                                "' && '" QF_SERVER_BIN
                                "' backup --to out/stdout -config server.conf 2>/dev/null "
                                "| cat > stdout.tgz";
  ASSERT_EQ(std::system(into_pipe.c_str()), 0);
  EXPECT_EQ(archiveMembers((dir_ / "stdout.tgz").string()).size(), got.size());
  // A reader that stops early fails the run, which still removes its staging directory.
  const std::string cut = "cd '" + dir_.string() +
                          "' && { '" QF_SERVER_BIN
                          "' backup --to out/stdout -config server.conf 2>/dev/null; "
                          "echo $? > status; } | head -c 10 > /dev/null";
  ASSERT_EQ(std::system(cut.c_str()), 0);
  EXPECT_EQ(slurp(dir_ / "status"), "1\n");
  // Removed so that the listing at the end can expect the archive alone; that listing also covers
  // what the cut run left behind.
  fs::remove(dir_ / "out" / "stdout");

  // A key file that is a directory fails after every database member is written.
  fs::create_directories(dir_ / "keydir");
  // The same data directory under a second configuration, so only the key file differs from the
  // run that worked.
  const std::string bad = (dir_ / "bad.conf").string();
  WriteFile(bad, "data_dir=" + data + "\nsecret_key_file=" + (dir_ / "keydir").string() + "\n");
  Outcome r = run({"backup", "--to", archive.string(), "-config", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillfern-server: read " + (dir_ / "keydir").string() + ": is a directory\n");
  // The earlier archive is unchanged byte for byte, although the failed run named the same path.
  EXPECT_EQ(slurp(archive), before);
  EXPECT_EQ(listing(dir_ / "out"), std::vector<std::string>{"a.tar.gz"});
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace quillfern::e2e
