// Runs a compiled template against data. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tmpl/escape.h"
#include "internal/platform/tmpl/value.h"

namespace quillfern::tmpl::internal {

struct ExecOptions {
  bool html = true;
  bool missing_key_error = false;
  size_t max_output = 0;
  uint64_t max_steps = 0;
};

// Appends the output of t with data as the dot to out. On failure out holds a partial output
// that the caller discards.
Status Execute(const Compiled& t, const Value& data, const ExecOptions& opts, std::string& out);

}  // namespace quillfern::tmpl::internal
