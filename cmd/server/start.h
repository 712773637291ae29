// Start-up of the server process: flags, configuration and the checks run on it.
#pragma once

#include <span>
#include <string>

#include "internal/platform/flag/flag.h"

namespace quillfern::cmd {

// The server's own command-line flags.
struct ServerFlags {
  std::string config;   // -config
  bool no_tls = false;  // -no-tls
};

// Defines -config and -no-tls on fs, writing into f.
void defineServerFlags(flag::FlagSet& fs, ServerFlags& f);

// Starts the server with args (the arguments after the program name) and returns the exit
// status: 2 when a flag does not parse, 1 when start-up fails, 0 otherwise.
int runServer(std::span<const std::string> args);

}  // namespace quillfern::cmd
