// The operator tools "stats", "seed" and "bench" run as an operator would, on data directories
// of their own, read back with SQLite.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/server/cli_testing.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"

namespace {

using quillfern::cmd::testing::Outcome;
using quillfern::cmd::testing::ServerCLI;
using quillfern::cmd::testing::slurp;
namespace fs = std::filesystem;
namespace sqlite = quillfern::sqlite;

// Blank lines are kept as empty strings, which the tests count as lines. The newline that ends the
// text adds no extra entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The message of the last log line, without its "YYYY/MM/DD HH:MM:SS " stamp. The lines before
// it are the Store's own (migrations applied to a new fleet.db).
std::string message(const std::string& log) {
  // The stamp is 10 characters of date, a space, 8 of time and a space, so the message starts at
  // index 20. A newline is put back so that callers compare a whole line; an empty log, or a last
  // line with nothing after the stamp, gives "".
  std::vector<std::string> all = lines(log);
  return all.empty() || all.back().size() <= 20 ? "" : all.back().substr(20) + "\n";
}

// Every line of log is stamped and none is the tool's complaint.
void expectOnlyStoreLines(const std::string& log) {
  for (const std::string& l : lines(log)) {
    // Index 4 is the slash after the four-digit year, a cheap sign that the line has a stamp.
    EXPECT_EQ(l[4], '/') << l;
    EXPECT_EQ(l.find("quillfern-server: stats"), std::string::npos) << l;
    EXPECT_EQ(l.find("quillfern-server: seed"), std::string::npos) << l;
    EXPECT_EQ(l.find("quillfern-server: bench"), std::string::npos) << l;
  }
}

// Returns -1 after a recorded failure, a value no row count can have, so the caller's comparison
// fails as well instead of crashing the test.
int64_t queryInt(const fs::path& db, const std::string& sql) {
  quillfern::Result<sqlite::Conn> c = sqlite::Conn::Open(db.string());
  EXPECT_TRUE(c) << db;
  if (!c) return -1;
  quillfern::Result<int64_t> n = c->QueryValue<int64_t>(sql);
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().text());
  return n ? *n : -1;
}

// SQLite answers "ok" for a sound database. Any error text is returned in its place, so a
// comparison with "ok" fails and shows the cause.
std::string integrity(const fs::path& db) {
  quillfern::Result<sqlite::Conn> c = sqlite::Conn::Open(db.string());
  if (!c) return c.error().text();
  quillfern::Result<std::string> r = c->QueryValue<std::string>("PRAGMA integrity_check");
  return r ? *r : r.error().text();
}

// Raw samples of every partition file of the raw tier.
int64_t rawSamples(const fs::path& data) {
  int64_t n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(data / "metrics")) {
    // Only names ending in exactly ".db" are opened, which passes over SQLite's side files such as
    // those ending in ".db-wal".
    if (e.path().extension() == ".db")
      n += queryInt(e.path(), "SELECT count(*) FROM metric_sample");
  }
  return n;
}

class ToolsCLI : public ServerCLI {
 protected:
  // The small fleet of the tests: 21 series a host from the generators, 22 with the ingest's
  // fs.free_bytes.
  Outcome seedSmall(const fs::path& data, const std::string& seed = "1") {
    // Half a day at 60 seconds is 720 intervals, and with both ends counted 721 ticks. With 2
    // hosts of 21 generated series that makes 721 * 42 = 30282 samples, the number the tests below
    // expect. Changing any of these flags changes those numbers.
    return run({"seed", "-data-dir", data.string(), "-hosts", "2", "-days", "0.5", "-interval",
                "60", "-cores", "2", "-mounts", "1", "-disks", "1", "-interfaces", "1", "-seed",
                seed});
  }
};

TEST_F(ToolsCLI, FlagsOfEachTool) {
  for (const char* tool : {"stats", "seed", "bench"}) {
    Outcome help = run({tool, "-h"});
    EXPECT_EQ(help.status, 0) << tool;
    // Help is checked on standard output and with status 0, since it was asked for; refusals go to
    // standard error with status 2.
    EXPECT_TRUE(help.out.starts_with(std::string("Usage of ") + tool + ":\n  -config string\n"))
        << help.out;
    EXPECT_NE(help.out.find("\tpath to config file (default \"/etc/quillfern/server.conf\")"),
              std::string::npos)
        << help.out;

    // The first flag is valid and written with two dashes and "=", so the message must name the
    // second one alone.
    Outcome bad = run({tool, "--data-dir=/x", "-bogus"});
    EXPECT_EQ(bad.status, 2) << tool;
    EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of ")) << bad.err;
    EXPECT_EQ(bad.out, "") << tool;
  }
  Outcome seed = run({"seed", "-h"});
  EXPECT_NE(
      seed.out.find("  -days float\n    \thow many days of history to generate (default 1)\n"),
      std::string::npos)
      << seed.out;
  Outcome days = run({"seed", "-days", "half"});
  EXPECT_EQ(days.status, 2);
  EXPECT_TRUE(days.err.starts_with("invalid value \"half\" for flag -days: invalid syntax\n"))
      << days.err;

  // Fewer than one tick or query run is refused before any Store is opened.
  const fs::path data = dir_ / "never";
  // Both values are well-formed integers, so the parser accepts them and the refusal comes from
  // the tool's own range check. The wording still has to match that of a parse failure.
  struct {
    std::vector<std::string> args;
    const char* first_line;
  } refused[] = {
      {{"-ticks", "0"}, "invalid value \"0\" for flag -ticks: must be at least 1"},
      {{"-query-runs=-1"}, "invalid value \"-1\" for flag -query-runs: must be at least 1"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"bench", "-data-dir", data.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_TRUE(r.err.starts_with(std::string(c.first_line) + "\nUsage of bench:\n")) << r.err;
    // Opening a Store creates its directory, so a directory that is still absent shows that the
    // refusal came first.
    EXPECT_FALSE(fs::exists(data));
  }
}

TEST_F(ToolsCLI, StatsOnAnEmptyDirectory) {
  // The directory does not exist yet: stats has to create it, with fleet.db and a directory for
  // each of the four tiers.
  const fs::path data = dir_ / "empty";
  Outcome r = run({"stats", "-data-dir", data.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  expectOnlyStoreLines(r.err);
  EXPECT_TRUE(fs::exists(data / "fleet.db"));
  for (const char* tier : {"metrics", "rollups/1m", "rollups/5m", "rollups/1h"}) {
    EXPECT_TRUE(fs::is_directory(data / tier)) << tier;
  }
  std::vector<std::string> got = lines(r.out);
  // Nine lines: a blank one, the counts, the heading, fleet.db, four tiers and the total.
  ASSERT_EQ(got.size(), 9u) << r.out;
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "0 hosts, 0 series");
  EXPECT_EQ(got[2], "tier       files         size  retention  range");
  // fleet.db's size depends on the schema: only its form is fixed.
  EXPECT_TRUE(got[3].starts_with("fleet.db       1 ")) << got[3];
  EXPECT_TRUE(got[3].ends_with("iB          -")) << got[3];
  // 8 + 7 + 12 + 10 columns and three spaces between them make 40; this row has no range column.
  EXPECT_EQ(got[3].size(), 40u) << got[3];
  // An empty tier has no range, so the row ends in the two spaces that come before that column.
  EXPECT_EQ(got[4], "raw            0          0 B        7d  ");
  EXPECT_EQ(got[5], "1m             0          0 B       30d  ");
  EXPECT_EQ(got[6], "5m             0          0 B       90d  ");
  EXPECT_EQ(got[7], "1h             0          0 B      730d  ");
  // The size column starts at 8 + 1 + 7 + 1 = 17 and is 12 wide. The tiers hold nothing, so the
  // total must equal the size of fleet.db.
  EXPECT_EQ(got[8], "total            " + got[3].substr(17, 12));
}

TEST_F(ToolsCLI, StatsShowsTheConfigFilesRetention) {
  const fs::path data = dir_ / "data";
  {
    // Stored settings that the server would apply; the tools do not.
    quillfern::store::OpenOptions o;
    o.dir = data.string();
    auto st = quillfern::store::Store::Open(std::move(o));
    ASSERT_TRUE(st) << st.error().text();
    quillfern::store::StoredSettings settings(**st);
    // The stored values 20 and 9 differ from the 3 and 365 written to the file below, so the
    // output shows which source was used.
    ASSERT_TRUE(settings.SaveSetting("retention_raw_days", "20"));
    ASSERT_TRUE(settings.SaveSetting("retention_1h_days", "9"));
    // Closed before the tool opens the same directory.
    ASSERT_TRUE((*st)->Close());
  }
  const std::string conf = writeConfig("data_dir=" + data.string() +
                                       "\nretention_raw_days=3\nretention_1m_days=14\n"
                                       "retention_5m_days=60\nretention_1h_days=365\n");
  Outcome r = run({"stats", "-config", conf});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 9u) << r.out;
  EXPECT_EQ(got[4], "raw            0          0 B        3d  ");
  EXPECT_EQ(got[5], "1m             0          0 B       14d  ");
  EXPECT_EQ(got[6], "5m             0          0 B       60d  ");
  EXPECT_EQ(got[7], "1h             0          0 B      365d  ");
  // Unlike -data-dir, the configuration file route also makes a key file, here under its default
  // name.
  EXPECT_TRUE(fs::exists(data / "secret.key"));

  Outcome missing = run({"stats", "-config", (dir_ / "nope.conf").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // stats reports a failed open as a log line with its own name in front, not as a FAIL result
  // line.
  EXPECT_EQ(message(missing.err), "quillfern-server: stats: open config " +
                                      (dir_ / "nope.conf").string() +
                                      ": no such file or directory\n");
}

TEST_F(ToolsCLI, SeedASmallFleet) {
  const fs::path data = dir_ / "data";
  Outcome r = seedSmall(data);
  ASSERT_EQ(r.status, 0) << r.err;
  expectOnlyStoreLines(r.err);
  std::vector<std::string> got = lines(r.out);
  ASSERT_GE(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0], "seed: 2 hosts, 42 series, 0.5 days at 60s");
  // One progress line per UTC day that the twelve hours touch: one or two.
  size_t days = 1;
  while (days < got.size() && got[days].find(" written (") != std::string::npos) ++days;
  // The loop starts after the heading and stops one past the last progress line. Stepping back
  // makes days both the number of progress lines and the index of the last one.
  --days;
  ASSERT_GE(days, 1u) << r.out;
  ASSERT_LE(days, 2u) << r.out;
  // The count is cumulative, so the last progress line must already show the full 721 * 42
  // samples, whether the run crossed midnight UTC or not.
  EXPECT_NE(got[days].find(" written (30282 samples so far, "), std::string::npos) << r.out;
  EXPECT_EQ(got[days + 1], "");
  EXPECT_TRUE(got[days + 2].starts_with("seeded 2 hosts, 42 series, 30282 samples in ")) << r.out;
  EXPECT_EQ(got[days + 3], "");
  // The heading counts the 42 generated series; the closing table counts 44, because the ingest
  // adds one for each host.
  EXPECT_EQ(got[days + 4], "2 hosts, 44 series");

  const fs::path db = data / "fleet.db";
  EXPECT_EQ(queryInt(db,
                     "SELECT count(*) FROM host WHERE hostname = 'seed-0001' AND tags = "
                     "'env:prod,role:web'"),
            1);
  EXPECT_EQ(queryInt(db,
                     "SELECT count(*) FROM host WHERE hostname = 'seed-0002' AND tags = "
                     "'env:staging,role:db'"),
            1);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM series"), 44);
  // The extra 44 are one more sample for each stored series, on top of the generated history.
  EXPECT_EQ(rawSamples(data), 30282 + 44);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM host_current WHERE uptime_seconds > 0"), 2);
  EXPECT_EQ(queryInt(db,
                     "SELECT count(*) FROM volume_current WHERE mount = '/' AND device = "
                     "'sda' AND size_bytes > 0"),
            2);

  // Seeding the same directory again must fail at the first host, whose name is already taken, and
  // not add to the data.
  Outcome again = seedSmall(data);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(message(again.err).starts_with("quillfern-server: seed: create host seed-0001: "))
      << again.err;
}

TEST_F(ToolsCLI, SameSeedSameFleet) {
  // Seeds a fresh directory and returns the uptimes of both hosts, a small fingerprint of what the
  // random seed produced.
  auto uptimes = [&](const fs::path& data, const std::string& seed) {
    Outcome r = seedSmall(data, seed);
    EXPECT_EQ(r.status, 0) << r.err;
    // The uptime generator is constant, so its current value is the drawn parameter.
    return std::make_pair(
        queryInt(data / "fleet.db",
                 "SELECT uptime_seconds FROM host_current JOIN host ON host.id = host_id WHERE "
                 "hostname = 'seed-0001'"),
        queryInt(data / "fleet.db",
                 "SELECT uptime_seconds FROM host_current JOIN host ON host.id = host_id WHERE "
                 "hostname = 'seed-0002'"));
  };
  const auto a = uptimes(dir_ / "a", "1");
  EXPECT_EQ(uptimes(dir_ / "b", "1"), a);
  // Pairs differ as soon as one host differs, so this does not require both uptimes to change.
  EXPECT_NE(uptimes(dir_ / "c", "2"), a);
}

TEST_F(ToolsCLI, SigintStopsSeedAndKeepsWhatWasWritten) {
  const fs::path data = dir_ / "data";
  // start is used in place of run because the test needs the process id while the tool is still
  // working. Forty hosts over seven days give it enough work to be caught halfway.
  pid_t pid = start({"seed", "-data-dir", data.string(), "-hosts", "40", "-days", "7"});
  // Interrupt once the history has begun.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls the captured output for the heading, which is printed before the history. The deadline
  // keeps a tool that never prints it from hanging the test.
  while (slurp(dir_ / "stdout").find("seed: 40 hosts") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaves time for some samples to reach the disk, which the last check of this test relies on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  Outcome r = finish(pid);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(message(r.err), "quillfern-server: seed: context canceled\n") << r.err;
  // The closing summary starts with "seeded ", so its absence shows that the run did not finish.
  // The heading says "seed:" and does not match.
  EXPECT_EQ(r.out.find("seeded "), std::string::npos);

  EXPECT_EQ(integrity(data / "fleet.db"), "ok");
  // All 40 hosts are present although the history is cut short, so they are created before it is
  // written.
  EXPECT_EQ(queryInt(data / "fleet.db", "SELECT count(*) FROM host"), 40);
  for (const fs::directory_entry& e : fs::directory_iterator(data / "metrics")) {
    if (e.path().extension() == ".db") {
      EXPECT_EQ(integrity(e.path()), "ok") << e.path();
    }
  }
  EXPECT_GT(rawSamples(data), 0);
}

TEST_F(ToolsCLI, BenchNeedsHosts) {
  Outcome r = run({"bench", "-data-dir", (dir_ / "empty").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The missing hosts are found after the Store has opened, so migration lines may come first in
  // the log; message looks at the last line alone.
  EXPECT_EQ(message(r.err),
            "quillfern-server: bench: no hosts to benchmark (none) \u2014 run `quillfern-server "
            "seed` first\n");
}

TEST_F(ToolsCLI, BenchOnASmallFleet) {
  const fs::path data = dir_ / "data";
  ASSERT_EQ(seedSmall(data).status, 0);
  Outcome r = run({"bench", "-data-dir", data.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Seeding has already applied the migrations, so this time the Store has nothing to log and
  // standard error must be wholly empty.
  EXPECT_EQ(r.err, "");
  std::vector<std::string> got = lines(r.out);
  ASSERT_GE(got.size(), 15u) << r.out;
  EXPECT_EQ(got[0], "fleet: 2 hosts, 44 series (22.0 per host)");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], "writing 3 fleet-wide ticks");
  for (int k = 0; k < 3; ++k) {
    // Each tick writes one sample to every series, hence 44. The lines are at indexes 3 to 5.
    EXPECT_TRUE(got[3 + k].starts_with(fmt::format("  tick {}:     44 samples in ", k + 1)))
        << got[3 + k];
  }
  EXPECT_TRUE(got[6].starts_with("  mean ")) << got[6];
  EXPECT_TRUE(got[6].ends_with(" samples/sec sustained")) << got[6];
  EXPECT_EQ(got[7], "");
  EXPECT_EQ(got[8], "range query for seed-0001 (22 series)");
  const char* windows[] = {
      "  1h   tier=raw  bucket=   10s  rows=", "  24h  tier=", "  7d   tier=", "  30d  tier="};
  // Only the 1h window has its tier and bucket fixed here; for the longer ones just the window's
  // name is checked.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(got[9 + i].starts_with(windows[i])) << got[9 + i];
  EXPECT_EQ(got[13], "");
  // The same counts as before the run: the ticks add samples to existing series and create none.
  EXPECT_EQ(got[14], "2 hosts, 44 series");
  // Three more samples in each series: the ticks follow the seeded current state, which lies
  // up to an interval ahead of now, instead of replacing it.
  EXPECT_EQ(rawSamples(data), 30282 + 44 + 3 * 44);
  // A second run follows the first one's ticks.
  ASSERT_EQ(run({"bench", "-data-dir", data.string()}).status, 0);
  // Two runs of three ticks add 6 * 44 = 264 samples. A tick that landed on an existing timestamp
  // and replaced its sample would leave the count short.
  EXPECT_EQ(rawSamples(data), 30282 + 44 + 6 * 44);
}

}  // namespace
