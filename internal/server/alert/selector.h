// Instance selectors: the short texts that narrow a volume or interface rule, or a threshold
// override, to some of a host's sub-entities (mount points, block devices, interfaces), such as
// "exact:/var", "glob:/data*" or "exclude_glob:/snap/*".
#pragma once

#include <string_view>

namespace quillfern::alert {

// Whether the sub-entity with key subject (a mount point or an interface name) and block device
// device (empty when unknown) passes selector. The selector is trimmed and split at ","; blank
// clauses are dropped; an empty selector passes everything. A clause that begins with
// "exclude_" excludes what the rest of it matches, every other clause includes. At least one
// inclusion must match when there is any, and no exclusion may.
//
// One clause is "kind:argument", cut at its first ":", or a bare text that must equal the
// subject:
//   exact:T        the subject is T
//   glob:P         the whole subject matches the pattern P, in which "*" is any run of
//                  characters but "/", "?" one character but "/", "[a-z]" or "[^a-z]" one
//                  character of a class and "\" escapes; a malformed pattern matches nothing
//   regex:E        the regular expression E (RE2 syntax) matches somewhere in the subject; an
//                  expression that does not compile matches nothing
//   device:T       the device is T
//   device_glob:P  the whole device matches the pattern P, as for glob
// Any other kind matches nothing; kinds are case-sensitive.
//
// Each regular expression is compiled once per text and kept (up to a bound on distinct texts,
// beyond which further ones are compiled on each use). Safe to call from any thread.
bool MatchesSelector(std::string_view selector, std::string_view subject, std::string_view device);

}  // namespace quillfern::alert
