// The subcommand dispatcher: the first step of start-up, which decides whether the first
// argument names a subcommand (or the help or version forms) rather than starting the server.
#pragma once

#include <span>
#include <string>

namespace quillfern::cmd {

struct Dispatched {
  int status = 0;      // the exit status of what ran
  bool taken = false;  // false: start the server
};

// Runs the subcommand named by args[0] (the arguments after the program name) and returns its
// exit status. Only a first argument of two to nine characters that is exactly a known name is
// taken: "help", "-h", "--help", "version", "-version", "--version", and the operator tools
// "check", "tls", "backup", "seed", "stats" and "bench", each called with the arguments after
// its name. Anything else, a flag included, is left to the server.
Dispatched dispatch(std::span<const std::string> args);

}  // namespace quillfern::cmd
