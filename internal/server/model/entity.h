// Entity identifiers ("h:12", "v:12:/var") that name what an alert, an episode or a report is
// about, and the status ranking that orders host and alert states from worst to best.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::model {

// Entity kind names; their letters are "h", "v", "i" and "c".
inline constexpr std::string_view kKindHost = "host";
inline constexpr std::string_view kKindVolume = "volume";            // subkey: the mount point
inline constexpr std::string_view kKindInterface = "interface";      // subkey: the interface name
inline constexpr std::string_view kKindCertificate = "certificate";  // of an endpoint host

// The rank of a host or alert state, worst first: "down" 0, "unreachable" 1, "critical" 2,
// "warning" 3, "no_data" 4, "maintenance" 5, "pending" 6, "up" and "ok" 7, "unknown" 8, and 9
// for any other text (exact, case-sensitive). Callers sort ascending and break ties themselves.
int SeverityRank(std::string_view state);

// "letter:host_id" or, with a subkey, "letter:host_id:escaped_subkey". A kind that is not one
// of the four gets the letter "?", which ParseEntityID refuses.
std::string EntityID(std::string_view kind, int64_t host_id, std::string_view subkey);

// The parts of an entity identifier.
struct Entity {
  std::string kind;  // kind name, "host", "volume", ...
  int64_t host_id = 0;
  std::string subkey;  // unescaped; empty for a host or certificate
};

// The parts of id. Errors: "entity id %q: expected at least kind:host",
// "entity id %q: unknown kind %q", "entity id %q: parsing ...: invalid syntax" (or out of
// range), and "entity id %q: " followed by the unescapeSubkey error.
Result<Entity> ParseEntityID(std::string_view id);
// The subkey of id; empty when it has none or does not parse.
std::string EntitySubkey(std::string_view id);

// "%" as "%25" and ":" as "%3A"; every other byte as it is.
std::string escapeSubkey(std::string_view subkey);

// Decodes every "%" followed by two hexadecimal digits (either case). Errors:
// "truncated escape at %d" (the position of the "%"), "bad escape %q" (the "%" and two bytes).
Result<std::string> unescapeSubkey(std::string_view escaped);

}  // namespace quillfern::model
