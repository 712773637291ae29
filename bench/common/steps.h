// What a benchmark program does when one of its steps fails: "<program>: <what>: <error>" on
// standard error, then the end of the program with status 1.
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

[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
  std::exit(1);
}

// The value of r, or the end of the program with what and the error.
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

inline void check(const Status& st, std::string_view what) {
  if (!st) die(std::string(what) + ": " + st.error().text());
}

// A fresh directory "/tmp/<prefix>-XXXXXX" for the program's files.
inline std::string tempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp " + tmpl + " failed");
  return tmpl;
}

}  // namespace quillfern::bench
