// Password hashing: Argon2id (version 19) in the PHC string form
// "$argon2id$v=19$m=65536,t=9,p=4$<salt>$<key>" (salt and key in unpadded standard base64).
// Every key derivation, for hashing and verifying, holds one slot of a counting semaphore as
// large as the number of processors, which also bounds the memory sign-in can take at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::auth {

struct Params {
  uint32_t memory = 0;       // KiB
  uint32_t iterations = 0;   // passes
  uint8_t parallelism = 0;   // lanes
  uint32_t salt_length = 0;  // bytes
  uint32_t key_length = 0;   // bytes
};

// The parameters of every hash this system makes: 64 MiB, 9 passes, the processor count clamped
// to 1..4 lanes, a 16-byte salt and a 32-byte key. Read-only once the process serves.
Params DefaultParams();

// Tests only: replaces DefaultParams (and so what needs a rehash and what the dummy hash costs)
// with cheap parameters. Call before anything hashes, from one thread.
void SetDefaultParamsForTest(const Params& p);

// The default lane count and the semaphore size for a processor count.
uint8_t ParallelismFor(int cpus);  // cpus clamped to 1..4
int HashSlotsFor(int cpus);        // at least 1

// The bounds a hash must keep to be made or verified: anything outside them is refused before
// a key is derived, so a corrupt or hostile stored text cannot make sign-in allocate gigabytes
// or run for minutes.
inline constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
inline constexpr uint32_t kMaxIterations = 64;
inline constexpr uint64_t kMaxWork = uint64_t{65536} * 9 * 16;  // memory x passes: 16 defaults
inline constexpr uint8_t kMaxParallelism = 16;
inline constexpr uint32_t kMinSaltLength = 8, kMaxSaltLength = 64;
inline constexpr uint32_t kMinKeyLength = 16, kMaxKeyLength = 64;

// A fresh random salt and the hash text of password with p. Errors: "a password is required",
// "generate salt: %w", "argon2 parameters out of bounds: %s", "argon2: %s".
Result<std::string> HashPassword(std::string_view password, const Params& p);

struct Verification {
  bool ok = false;
  // Only together with ok: the stored memory, passes or key length is below DefaultParams.
  bool needs_rehash = false;
};

// Whether password matches the hash text. A mismatch is no error; an unreadable text or one
// outside the bounds is (callers treat it like a mismatch). The keys compare in constant time.
Result<Verification> VerifyPassword(std::string_view password, std::string_view encoded);

// The hash text of a fixed password no account uses, made once with DefaultParams; sign-in
// verifies against it when a name has no usable account, so a miss costs what a hit costs.
// Start-up makes it through PrepareDummyHash. Later calls return the first outcome.
const Result<std::string>& DummyHash();
// Makes DummyHash before the process serves; a failure stops the start, since without it an
// unknown name would answer faster than a wrong password. Errors: "sign-in timing hash: ...".
Status PrepareDummyHash();

// Internal; exposed for tests. Reads a hash text.
struct DecodedHash {
  Params params;
  std::string salt;
  std::string key;
};
Result<DecodedHash> decodeHash(std::string_view encoded);

}  // namespace quillfern::auth
