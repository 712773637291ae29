/*
 * Checks flag parsing from the caller's side: each case builds a new FlagSet over fresh variables,
 * parses a list of arguments, and compares the variables, the remaining arguments or the error
 * text. Help output is compared as whole strings, so its spacing and order are fixed here too.
 * Durations are also written out and read back, and a mutation test feeds altered command lines to
 * the parser.
 */
#include "internal/platform/flag/flag.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/platform/mutation/mutation.h"
#include "internal/platform/text/text.h"

namespace quillfern::flag {
namespace {

using namespace std::chrono_literals;

// The members start out different from the defaults for config, n and wait, so a case without
// arguments shows that defining a flag already sets its target.
struct Vals {
  std::string config;
  bool no_tls = false;
  int64_t n = 0;
  std::chrono::nanoseconds wait{};
};

// The flag set keeps pointers into v, so v must stay in place until Parse has returned.
void defineAll(FlagSet& fs, Vals& v) {
  fs.StringVar(v.config, "config", "/etc/x.conf", "path to config file");
  fs.BoolVar(v.no_tls, "no-tls", false, "serve plain HTTP");
  fs.Int64Var(v.n, "n", 3, "how many");
  fs.DurationVar(v.wait, "wait", 5s, "how long");
}

TEST(FlagSet, ParsesForms) {
  struct {
    std::vector<std::string> args;
    std::string config;
    bool no_tls;
    int64_t n;
    std::chrono::nanoseconds wait;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/etc/x.conf", false, 3, 5s, {}},
      {{"-config", "/a"}, "/a", false, 3, 5s, {}},
      {{"--config=/b=c"}, "/b=c", false, 3, 5s, {}},
      {{"-no-tls"}, "/etc/x.conf", true, 3, 5s, {}},
      {{"--no-tls=false"}, "/etc/x.conf", false, 3, 5s, {}},
      {{"-no-tls=1", "-n", "-7", "-wait=1m30s"}, "/etc/x.conf", true, -7, 90s, {}},
      // A bool flag never takes the next argument; parsing stops at the first non-flag.
      {{"-no-tls", "serve", "-n", "9"}, "/etc/x.conf", true, 3, 5s, {"serve", "-n", "9"}},
      {{"-n", "4", "--", "-config", "x"}, "/etc/x.conf", false, 4, 5s, {"-config", "x"}},
      {{"-", "-n", "4"}, "/etc/x.conf", false, 3, 5s, {"-", "-n", "4"}},
      // A value flag takes the next argument even when it looks like a flag; the last wins.
      {{"-config", "-no-tls", "-config", "/z"}, "/z", false, 3, 5s, {}},
      {{"-config="}, "", false, 3, 5s, {}},
  };
  for (const auto& c : cases) {
    // A new set and new variables per case keep values parsed in one case from showing up in the
    // next.
    FlagSet fs("t");
    Vals v;
    defineAll(fs, v);
    Status s = fs.Parse(c.args);
    // The message after << is evaluated only when the assertion fails. That matters because
    // error() may not be called on a successful Status.
    ASSERT_TRUE(s) << testing::PrintToString(c.args) << ": " << s.error().text();
    EXPECT_EQ(v.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(v.no_tls, c.no_tls) << testing::PrintToString(c.args);
    EXPECT_EQ(v.n, c.n) << testing::PrintToString(c.args);
    EXPECT_EQ(v.wait, c.wait) << testing::PrintToString(c.args);
    EXPECT_EQ(fs.Args(), c.rest) << testing::PrintToString(c.args);
  }
}

// The texts are compared in full since users see them. A bad duration carries the parser's own
// reason behind the flag's prefix, whereas a bad integer gets one of two fixed reasons.
TEST(FlagSet, Errors) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-n", "4x"}, "invalid value \"4x\" for flag -n: invalid syntax"},
      {{"-n=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: missing unit in duration \"5\""},
      {{"-no-tls=maybe"}, "invalid boolean value \"maybe\" for -no-tls: invalid syntax"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet fs("t");
    Vals v;
    defineAll(fs, v);
    Status s = fs.Parse(c.args);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
    // An ordinary mistake must not look like a help request, or the caller would end with status
    // 0.
    EXPECT_FALSE(s.error().Is(kHelp));
  }
}

TEST(FlagSet, HelpIsDistinct) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    FlagSet fs("t");
    Vals v;
    defineAll(fs, v);
    // A valid flag comes first, so help must be recognized in a later position as well. defineAll
    // defines neither h nor help, which is what makes the lookup fail and kHelp come back.
    std::vector<std::string> args = {"-no-tls", arg};
    Status s = fs.Parse(args);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kHelp)) << arg;
  }
  // After the flags end, "-h" is an ordinary argument.
  FlagSet fs("t");
  Vals v;
  defineAll(fs, v);
  // "run" ends the flags, so "-h" is never looked up and goes to Args().
  std::vector<std::string> args = {"run", "-h"};
  ASSERT_TRUE(fs.Parse(args));
}

TEST(FlagSet, DefaultsListsFlagsInNameOrder) {
  FlagSet fs("quillfern-server");
  Vals v;
  defineAll(fs, v);
  bool b = false;
  // Defined last but listed before "wait", which shows the sorting. "  -v" is four characters
  // long, so its usage follows on the same line, and the newline inside the usage turns into an
  // indented second line.
  fs.BoolVar(b, "v", false, "verbose\noutput");
  EXPECT_EQ(fs.Usage(),
            "Usage of quillfern-server:\n"
            "  -config string\n"
            "    \tpath to config file (default \"/etc/x.conf\")\n"
            "  -n int\n"
            "    \thow many (default 3)\n"
            "  -no-tls\n"
            "    \tserve plain HTTP\n"
            "  -v\tverbose\n"
            "    \toutput\n"
            "  -wait duration\n"
            "    \thow long (default 5s)\n");
}

TEST(FlagSet, Float64) {
  struct {
    const char* in;
    double want;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"0.5", 0.5, nullptr},
      {"+2", 2, nullptr},
      {"-1e3", -1000, nullptr},
      {".25", 0.25, nullptr},
      {"", 0, "invalid syntax"},
      {"1,5", 0, "invalid syntax"},
      {"0.5d", 0, "invalid syntax"},
      {"+-1", 0, "invalid syntax"},
      {"1e999", 0, "value out of range"},
      {"inf", 0, "value out of range"},
      {"nan", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    FlagSet fs("t");
    double days = 0;
    fs.Float64Var(days, "days", 1, "how many days");
    ASSERT_EQ(days, 1);
    // Joined with "=" so that the empty input counts as an empty value. As two arguments it would
    // test the same conversion, but leaving it out would give "flag needs an argument" instead.
    std::vector<std::string> args = {std::string("-days=") + c.in};
    Status s = fs.Parse(args);
    if (c.err == nullptr) {
      ASSERT_TRUE(s) << c.in << ": " << s.error().text();
      EXPECT_EQ(days, c.want) << c.in;
    } else {
      ASSERT_FALSE(s) << c.in;
      // Plain quotes around the input are enough here because none of the inputs has a character
      // that Quote would escape.
      EXPECT_EQ(s.error().text(),
                fmt::format("invalid value \"{}\" for flag -days: {}", c.in, c.err));
    }
  }
  FlagSet fs("t");
  double a = 0, b = 0;
  // The default 1 is shown in its shortest form, without a decimal point, and the zero default of
  // b is not shown at all.
  fs.Float64Var(a, "a", 1, "one");
  fs.Float64Var(b, "b", 0, "zero");
  EXPECT_EQ(fs.Defaults(), "  -a float\n    \tone (default 1)\n  -b float\n    \tzero\n");
}

// The cases cover a missing whole part, both signs and several units in one text. In "+2h45m10.5s"
// only the last number has a fraction, since each number is read with its own.
TEST(Duration, ParseAndReadBack) {
  struct {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},        {"999ns", 999ns},
      {"1.5us", 1500ns}, {"1.5\u00b5s", 1500ns},
      {"350ms", 350ms},  {"1.204s", 1204ms},
      {".5s", 500ms},    {"5s", 5s},
      {"2m", 2min},      {"1h30m", 90min},
      {"-1.5h", -90min}, {"+2h45m10.5s", 2h + 45min + 10500ms},
  };
  for (const auto& c : cases) {
    Result<std::chrono::nanoseconds> r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
    // What text::FormatDuration writes reads back as the same duration.
    EXPECT_EQ(*ParseDuration(text::FormatDuration(c.want)), c.want) << c.in;
  }
  // In "1.s5" the part "1.s" reads as one second, and it is the final 5 without a unit that fails.
  // "..5s" has no digit on either side of its first point, and "3000000h" is more than 64-bit
  // nanoseconds can hold.
  for (const char* bad : {"", "-", "s", "5", "1.s5", "5x", "..5s", "3000000h"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("5x").error().text(), "unknown unit \"x\" in duration \"5x\"");
}

// Command lines as the seed command takes them, mutated: parsed or refused, and a number that is
// taken is within what its type says (a float is finite).
TEST(FlagSet, MalformedArgumentsAreRefusedOrRead) {
  mutation::ForEach(
      {"-hosts 10 -days 1.5 -interval=30 -prefix seed -seed -7 --cores=16",
       "-data-dir /tmp/x -mounts 3 -disks 3 -interfaces 2 -- extra",
       "-timeout 1h30m -verbose=false -days=2e-3"},
      {" ", "-", "--", "=", "-days", "-timeout", "1e308", "nan", "inf", "-0", "0x10",
       "9223372036854775808"},
      [](const std::string& line) {
        std::vector<std::string> args;
        // Splits at spaces and drops empty pieces, so two spaces in a row do not produce an empty
        // argument. Without a further space, substr takes the rest of the line and the loop ends.
        for (std::string_view rest = line; !rest.empty();) {
          const size_t sp = rest.find(' ');
          if (sp != 0) args.emplace_back(rest.substr(0, sp));
          rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
        // The set and its targets live inside the callback, so no value carries over between
        // lines. Every flag named in the sample lines is defined, which lets their values reach
        // the conversions instead of stopping at the lookup.
        FlagSet fs("seed");
        std::string data_dir, prefix;
        int64_t hosts = 0, seed = 0, cores = 0, mounts = 0, disks = 0, interfaces = 0, interval = 0;
        double days = 0;
        bool verbose = false;
        std::chrono::nanoseconds timeout{};
        fs.StringVar(data_dir, "data-dir", "", "");
        fs.StringVar(prefix, "prefix", "seed", "");
        fs.Int64Var(hosts, "hosts", 10, "");
        fs.Int64Var(interval, "interval", 30, "");
        fs.Int64Var(cores, "cores", 16, "");
        fs.Int64Var(mounts, "mounts", 3, "");
        fs.Int64Var(disks, "disks", 3, "");
        fs.Int64Var(interfaces, "interfaces", 2, "");
        fs.Int64Var(seed, "seed", 1, "");
        fs.Float64Var(days, "days", 1, "");
        fs.BoolVar(verbose, "verbose", false, "");
        fs.DurationVar(timeout, "timeout", {}, "");
        // A refusal is a valid outcome and needs no check. After success days must be finite:
        // "1e308" may be stored, while "inf" and "nan" have to be refused.
        if (fs.Parse(args)) {
          EXPECT_TRUE(std::isfinite(days)) << mutation::Escape(line);
        }
      });
}

}  // namespace
}  // namespace quillfern::flag
