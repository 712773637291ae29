// Mail addresses as RFC 5322 writes them in From and To headers ("ops@example.org",
// "Ops <ops@example.org>", "\"Ops, West\" <ops@example.org>"), and the bare address an SMTP
// envelope carries. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::smtp {

// One mailbox.
struct Address {
  std::string name;     // the display name without quotes and comments; "" when none
  std::string address;  // local part, "@", domain, as written but without comments or blanks
};

// Parses text as exactly one mailbox: an address, or a display name (words and quoted strings)
// with the address in angle brackets; comments and blanks (space, tab) may stand around the
// parts. UTF-8 is allowed (RFC 6532); control characters, CR and LF included, are not. Groups
// and lists are refused. Fails with the reason: "no address", "missing @ in the address", ...
Result<Address> ParseAddress(std::string_view text);

}  // namespace quillfern::smtp
