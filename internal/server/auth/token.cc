// Session and personal access token texts, their digests and the bearer header.
#include "internal/server/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/text/text.h"
#include "internal/server/auth/roles.h"

namespace quillfern::auth {
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes its count as an int and answers 1 only on success. After any other answer the
  // buffer holds no usable randomness, so it is dropped.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(std::string(buf));
  }
  return out;
}

Result<std::string> RandomURLToken(size_t n) {
  QF_ASSIGN_OR_RETURN(std::string raw, RandomBytes(n));
  std::string token = encoding::Base64Encode(raw, encoding::Base64::kRawURL);
  // The raw bytes are as secret as the token made from them. OPENSSL_cleanse is used because a
  // compiler may drop a plain memset on a buffer about to be freed.
  OPENSSL_cleanse(raw.data(), raw.size());
  return token;
}

// There is no salt: equal texts give equal digests, so a presented token can be matched by its
// digest alone.
std::string HashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<SessionToken> NewSessionToken() {
  QF_ASSIGN_OR_RETURN(std::string token, RandomURLToken(32), "generate session token");
  // The digest has to be taken before the next line moves the token away.
  std::string digest = HashToken(token);
  return SessionToken{std::move(token), std::move(digest)};
}

Result<APITokenText> NewAPIToken() {
  QF_ASSIGN_OR_RETURN(std::string raw, RandomURLToken(32), "generate token");
  APITokenText t;
  t.token = std::string(kAPITokenPrefix) + raw;
  // The digest covers the prefix too, so a bearer text is hashed exactly as it arrived.
  t.digest = HashToken(t.token);
  t.hint = t.token.substr(t.token.size() - 6);
  return t;
}

bool IsAPIToken(std::string_view text) { return text.starts_with(kAPITokenPrefix); }

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size() ||
      !text::EqualFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  // This is a view into the header value, valid only as long as the caller's text.
  std::string_view rest = authorization.substr(kScheme.size());
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = rest.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For "Bearer   spaced  " rest is "  spaced  ", b is 2 and the last non-blank is at 7, so 6
  // characters are kept.
  return rest.substr(b, rest.find_last_not_of(kSpace) - b + 1);
}

Result<std::string> RoleForNewToken(std::string_view caller_role, bool caller_is_token,
                                    std::string_view requested) {
  // The role is tested first, so a viewer's token is told kNeedsEditor and not kTokenCannotMint.
  if (!Allows(caller_role, kEditor)) return Fail(kNeedsEditor);
  if (caller_is_token) return Fail(kTokenCannotMint);
  if (!ValidRole(requested)) return std::string(kViewer);
  return std::string(LowerRole(requested, caller_role));
}

}  // namespace quillfern::auth
