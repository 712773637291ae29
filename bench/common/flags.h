// The command lines of the benchmark programs: flags parsed once, "-h" answered with the usage.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/flag/flag.h"

namespace quillfern::bench {

// Parses the arguments after the program name into fs. Prints the usage and ends the program
// with status 0 on -h or -help, and with status 1 after "<program>: <error>" and the usage on a
// flag that does not parse.
inline void ParseFlags(flag::FlagSet& fs, const char* program, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Status st = fs.Parse(args);
  if (st) return;
  if (st.error().Is(flag::kHelp)) {
    fmt::print("{}", fs.Usage());
    std::exit(0);
  }
  fmt::print(stderr, "{}: {}\n{}\n", program, st.error().text(), fs.Usage());
  std::exit(1);
}

}  // namespace quillfern::bench
