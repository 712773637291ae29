// Session tokens and personal access tokens: how they are drawn, digested and read from a
// request header. Only digests are ever stored; the plain texts go to the cookie or are shown
// once, and never reach a log.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::auth {

// The cookie that carries a session token (account sessions and console sessions alike).
inline constexpr std::string_view kSessionCookie = "quillfern_session";
// Every personal access token begins with this.
inline constexpr std::string_view kAPITokenPrefix = "quillfern_pat_";

// n bytes from the cryptographically secure random source; the error is the source's own.
Result<std::string> RandomBytes(size_t n);
// n random bytes in unpadded base64url (32 bytes: 43 characters; 24 bytes: 32).
Result<std::string> RandomURLToken(size_t n);

// The SHA-256 of a token text as 64 lower-case hexadecimal digits: the digest stored for
// sessions and personal access tokens and kept for console sessions.
std::string HashToken(std::string_view token);

struct SessionToken {
  std::string token;   // 32 random bytes in unpadded base64url: 43 characters
  std::string digest;  // HashToken(token)
};
// Error: "generate session token: %w".
Result<SessionToken> NewSessionToken();

struct APITokenText {
  std::string token;   // kAPITokenPrefix and 32 random bytes in unpadded base64url: 57 characters
  std::string digest;  // HashToken(token)
  std::string hint;    // the last six characters
};
// Error: "generate token: %w".
Result<APITokenText> NewAPIToken();

// Whether text begins with kAPITokenPrefix; the route guard looks a bearer text up only then.
bool IsAPIToken(std::string_view text);

// The token of an "Authorization" header value: the text after "Bearer " (the scheme in any
// letter case) with blanks trimmed, when the value is longer than the scheme; else "".
std::string_view BearerToken(std::string_view authorization);

// Refusals of a new token, for the route that makes them.
inline constexpr Sentinel kTokenCannotMint{
    "a token cannot make further tokens; sign in with your account to make one"};
inline constexpr Sentinel kNeedsEditor{"this needs the editor role"};

// The role of a new personal access token asked for by a caller holding caller_role: the
// requested role when it is one of the four and ranks no higher than the caller's, the caller's
// role when it ranks higher, "viewer" when it is not a role. A caller below "editor" gets
// kNeedsEditor; a caller signed in with a token gets kTokenCannotMint, so a token can never
// outlive or outrank the account behind it by making an ownerless one.
Result<std::string> RoleForNewToken(std::string_view caller_role, bool caller_is_token,
                                    std::string_view requested);

}  // namespace quillfern::auth
