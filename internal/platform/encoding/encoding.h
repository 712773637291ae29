// Byte encodings shared by the whole tree: base64 (standard with and without padding, URL-safe
// without padding), lower-case hexadecimal, and the SHA-256 digest written in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfern::encoding {

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, "=" padding
  kRawStd,  // the same alphabet, no padding
  kRawURL,  // A-Z a-z 0-9 - _, no padding
};

std::string Base64Encode(std::string_view in, Base64 kind = Base64::kStd);
// Strict decoding: the kind's alphabet only, no white space, padding exactly as the kind
// demands, and zero trailing bits (so every text has one decoding). nullopt on any fault.
std::optional<std::string> Base64Decode(std::string_view in, Base64 kind = Base64::kStd);

std::string HexEncode(std::string_view in);
// Upper- or lower-case digits, even length; nullopt otherwise.
std::optional<std::string> HexDecode(std::string_view in);

// The SHA-256 digest of in as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view in);

}  // namespace quillfern::encoding
