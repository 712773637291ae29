// Command-line flags, one FlagSet per command: string, bool, integer, floating-point and duration
// flags with usage texts, read up to the first argument that is not a flag. Also the bool and
// duration syntaxes those flags use ("true", "1h30m", "350ms"), for other readers of text;
// integers are read with text::ParseInt64 and durations written with text::FormatDuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::flag {

// Parse met "-h" or "-help" (with no flag of that name defined): the caller prints its usage
// and ends with status 0 rather than treating it as a mistake.
inline constexpr Sentinel kHelp{"help requested"};

// A set of flags of one command. Not thread-safe; define, parse once, then read the targets.
class FlagSet {
 public:
  // name is the command as shown in Usage() ("quillfern-server", "quillfern-server backup").
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines the flag -name writing into target, which is set to def at once and must
  // outlive Parse. Defining a name twice is a programming error and aborts.
  void StringVar(std::string& target, std::string_view name, std::string def,
                 std::string_view usage);
  void BoolVar(bool& target, std::string_view name, bool def, std::string_view usage);
  void Int64Var(int64_t& target, std::string_view name, int64_t def, std::string_view usage);
  // A finite decimal floating-point number ("0.5", "+2", "-1e3"); the default is shown in its
  // shortest form. Infinities and NaN are refused as out of range.
  void Float64Var(double& target, std::string_view name, double def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds& target, std::string_view name,
                   std::chrono::nanoseconds def, std::string_view usage);

  // Reads args (the program or command name not included): "-name value", "-name=value", with
  // one or two hyphens; a bool flag is set by "-name" alone or "-name=false" and never takes
  // the next argument. Stops at the first argument that is not a flag ("-" alone is one such)
  // and after "--", which is consumed; the rest is Args(). A flag given twice keeps the last.
  // Fails with kHelp for -h / -help, else with "flag provided but not defined: -x",
  // "flag needs an argument: -x", "invalid value \"v\" for flag -x: ..." or
  // "bad flag syntax: ---x".
  Status Parse(std::span<const std::string> args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Every flag in name order, two lines each: "  -name type" and a tab-indented usage text with
  // the default when it is not the zero value.
  std::string Defaults() const;
  void PrintDefaults(std::FILE* out) const;
  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;

  const std::string& name() const { return name_; }

 private:
  using Target = std::variant<std::string*, bool*, int64_t*, double*, std::chrono::nanoseconds*>;
  struct Flag {
    std::string name;
    std::string usage;
    Target target;
    std::string default_text;  // empty for the zero value
  };

  void define(std::string_view name, std::string_view usage, Target target,
              std::string default_text);
  Flag* find(std::string_view name);
  // Parses one argument (and maybe the next); sets *done when args end here.
  Status parseOne(std::span<const std::string> args, size_t& i, bool& done);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

// "1", "t", "T", "TRUE", "true", "True" and the same for false; else
// "parsing \"x\": invalid syntax".
Result<bool> ParseBool(std::string_view s);

// A signed sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"): "300ms", "-1.5h", "2h45m"; "0" alone is zero. Errors:
// "invalid duration \"x\"", "unknown unit \"x\" in duration \"y\"", and out of range.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace quillfern::flag
