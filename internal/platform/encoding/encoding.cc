/*
 * Converts bytes to and from text by regrouping bits: base64 in units of six, hexadecimal in units
 * of four. The base64 variants share one encoder and one decoder, which differ by alphabet and
 * padding only. The decoders check as they go and drop their partial output at the first fault.
 * SHA256Hex hashes with OpenSSL and passes the raw digest through HexEncode.
 */
#include "internal/platform/encoding/encoding.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace quillfern::encoding {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet(Base64 kind) {
  return kind == Base64::kRawURL ? kURLAlphabet : kStdAlphabet;
}

// Inverts an alphabet into a table indexed by byte value. -1 marks bytes outside it; 0 would not
// do, as it is the value of 'A'.
std::array<int8_t, 256> reverse(std::string_view alpha) {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (size_t i = 0; i < alpha.size(); ++i)
    r[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view in, Base64 kind) {
  std::string_view a = alphabet(kind);
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes reserve 8 characters. Unpadded kinds may use
  // fewer.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two bytes remain; the missing low bits stay zero. For "f" (0x66) the two characters
    // have the values 25 and 32, "Zg".
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (kind == Base64::kStd) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in, Base64 kind) {
  static const std::array<int8_t, 256> kStdRev = reverse(kStdAlphabet);
  static const std::array<int8_t, 256> kURLRev = reverse(kURLAlphabet);
  const auto& rev = kind == Base64::kRawURL ? kURLRev : kStdRev;

  if (kind == Base64::kStd) {
    if (in.size() % 4 != 0) return std::nullopt;
    // Strips at most two "="; a third stays in the text and fails the alphabet lookup below.
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    in.remove_suffix(pad);
  }
  // A lone last character carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bytes already written stay in the upper bits of acc and are shifted out in time. This is
    // harmless: acc is unsigned, and at most its low 12 bits are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "Zg", 25 * 64 + 32 = 1632 holds 12 bits: the upper eight give 102, "f", and the lower
    // four are left over as zero. "Zh" leaves 1 and is refused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so a text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string HexEncode(std::string_view in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view in) {
  if (in.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    // An even length, checked above, keeps i + 1 in range.
    int hi = hexValue(in[i]), lo = hexValue(in[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string SHA256Hex(std::string_view in) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace quillfern::encoding
