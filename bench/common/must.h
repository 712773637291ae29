// How the benchmark programs fail: a line "<program>: <what>: <cause>" on standard error and
// exit status 1. A benchmark has nothing to recover; any failure ends the run.
#pragma once

#include <errno.h>   // program_invocation_short_name
#include <stdlib.h>  // mkdtemp

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/errors.h"

namespace quillfern::bench {

[[noreturn]] inline void Die(const std::string& msg) {
  std::fputs((std::string(program_invocation_short_name) + ": " + msg + "\n").c_str(), stderr);
  std::exit(1);
}

// The value of r, or Die with what and the error.
template <class T>
T Must(Result<T> r, std::string_view what) {
  if (!r) Die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

// Die with what and the error unless st succeeded.
inline void Check(const Status& st, std::string_view what) {
  if (!st) Die(std::string(what) + ": " + st.error().text());
}

// A fresh directory "/tmp/<prefix>-XXXXXX" for the program's files.
inline std::string TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp " + tmpl + " failed");
  return tmpl;
}

}  // namespace quillfern::bench
