// The secret key file and the secret box that seals stored credentials (the HTTPS private key,
// secret settings, the directory bind password, channel credentials) with AES-256-GCM under a
// key derived from that file, so that a copy of the database alone reveals none of them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::secret {

// Every failure to open a sealed value is this or wraps it: the key file was replaced, or the
// stored text was damaged. Readers treat the value as absent.
inline constexpr Sentinel kWrongKey{"this value was encrypted with a different key"};

// Seals and opens values. Immutable once made; Encrypt and Decrypt are safe from any number of
// threads at once.
class Box {
 public:
  Box(const Box&) = default;
  Box& operator=(const Box&) = default;
  ~Box();

  // "v1:" followed by standard padded base64 of a fresh 12-byte nonce and the GCM output;
  // the empty text stays empty. Two seals of one text differ. Error: "nonce: ...".
  Result<std::string> Encrypt(std::string_view plain) const;

  // The plain text of a sealed value; the empty text, and a text not beginning with "v1:"
  // (stored before sealing), come back unchanged. Errors, all kWrongKey: "...: it is not valid
  // base64", "...: it is truncated", and kWrongKey itself when the seal does not open.
  Result<std::string> Decrypt(std::string_view stored) const;

 private:
  friend Result<Box> newBox(std::string_view material, const std::string& path);
  explicit Box(const std::array<unsigned char, 32>& key) : key_(key) {}

  std::array<unsigned char, 32> key_;  // the AES-256 key derived from the key file
};

// Loads the key file at path, or creates it when missing: 32 random bytes as 64 lower-case hex
// characters and a newline, mode 600, its directory made with mode 750. A new file appears
// whole or not at all, and when several processes start at once they all end up with the one
// file that was placed first. The file's trimmed text is the key material. An existing file
// that others may use is narrowed (see KeyFileWarning). Errors: "generate key: ...",
// "create <dir or path>: ...", "write <path>: ...", "read <path>: ...",
// "<path> is empty; remove it and restart ...", "derive key: ...".
Result<Box> LoadOrCreate(const std::string& path);

// The warning left by the last LoadOrCreate that found the key file open to other accounts
// (narrowed, or not narrowable), or empty. The loader logs it right after loading.
std::string KeyFileWarning();

// Internal steps of LoadOrCreate: drops the other accounts' rights from an existing key file,
// and derives the box from key material (path only names the file in messages).
void narrowExisting(const std::string& path);
Result<Box> newBox(std::string_view material, const std::string& path);

}  // namespace quillfern::secret
