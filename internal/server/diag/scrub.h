// The scrubber: redacts the credential-bearing parts of text (user information in URLs,
// key=value credentials, URL paths and queries, authorisation tokens) before log lines or
// settings leave the process, leaving host names and the rest readable.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::diag {

// text with each secret replaced by "[redacted]". Safe from any thread.
std::string Scrub(std::string_view text);

// Scrub of each line, in order.
std::vector<std::string> ScrubLines(std::span<const std::string> lines);

}  // namespace quillfern::diag
