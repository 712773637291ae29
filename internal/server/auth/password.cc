// Argon2id hashing in the PHC string form, bounded by the hashing semaphore.
#include "internal/server/auth/password.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <semaphore>
#include <thread>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/auth/token.h"

namespace quillfern::auth {
namespace {

constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19
// 21 characters; no account can use it, since sign-in only verifies against it on a miss.
constexpr std::string_view kDummyPassword = "not an account: dummy";
static_assert(kDummyPassword.size() == 21);

// Counts the processors this process may run on, which can be fewer than the machine has. The
// fallback may return 0 when the number is unknown; ParallelismFor and HashSlotsFor both raise
// that to 1.
int processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

// A local static is built on first use, so a namespace-scope initializer in another source file
// can already call SetDefaultParamsForTest. It hands out a mutable reference for that one writer
// and has no lock, hence the rule that it is only read once the process serves.
Params& defaults() {
  static Params p{65536, 9, ParallelismFor(processorCount()), 16, 32};
  return p;
}

// Sized once, on first use; SetDefaultParamsForTest does not change it.
std::counting_semaphore<>& hashSlots() {
  static std::counting_semaphore<> slots(HashSlotsFor(processorCount()));
  return slots;
}

// Holds one hashing slot for the lifetime of the object.
class Slot {
 public:
  // Blocks until a slot is free. Copying is deleted because a copy would release a slot it never
  // acquired.
  Slot() { hashSlots().acquire(); }
  ~Slot() { hashSlots().release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Run by HashPassword on the caller's parameters and by VerifyPassword on those read from a stored
// text, each time before derive. The lanes are checked first because the lower memory limit
// depends on them.
Status checkBounds(const Params& p) {
  auto refuse = [](const std::string& detail) {
    return Fail("argon2 parameters out of bounds: " + detail);
  };
  if (p.parallelism < 1 || p.parallelism > kMaxParallelism) {
    return refuse(fmt::format("{} lanes (1 to {})", p.parallelism, kMaxParallelism));
  }
  // Argon2 needs at least 8 KiB per lane, so 16 lanes need 128 KiB.
  if (p.memory < 8u * p.parallelism || p.memory > kMaxMemoryKiB) {
    return refuse(
        fmt::format("memory {} KiB ({} to {})", p.memory, 8u * p.parallelism, kMaxMemoryKiB));
  }
  if (p.iterations < 1 || p.iterations > kMaxIterations) {
    return refuse(fmt::format("{} passes (1 to {})", p.iterations, kMaxIterations));
  }
  // Bounds the product, since memory and passes can each be within their limit and still cost too
  // much together. The limit is 9437184: 1 GiB (1048576 KiB) with 9 passes just reaches it, with
  // 10 it is refused.
  if (uint64_t{p.memory} * p.iterations > kMaxWork) {
    return refuse(
        fmt::format("memory {} KiB with {} passes is too costly", p.memory, p.iterations));
  }
  if (p.salt_length < kMinSaltLength || p.salt_length > kMaxSaltLength) {
    return refuse(
        fmt::format("salt of {} bytes ({} to {})", p.salt_length, kMinSaltLength, kMaxSaltLength));
  }
  if (p.key_length < kMinKeyLength || p.key_length > kMaxKeyLength) {
    return refuse(
        fmt::format("key of {} bytes ({} to {})", p.key_length, kMinKeyLength, kMaxKeyLength));
  }
  return {};
}

// Derives p.key_length bytes under one hashing slot. The bounds are checked by the caller.
Result<std::string> derive(std::string_view password, std::string_view salt, const Params& p) {
  std::string key(p.key_length, '\0');
  int rc;
  {
    // The inner scope gives the slot back as soon as the derivation ends, before the result is
    // looked at.
    Slot slot;
    rc = argon2id_hash_raw(p.iterations, p.memory, p.parallelism, password.data(), password.size(),
                           salt.data(), salt.size(), key.data(), key.size());
  }
  if (rc != ARGON2_OK) return Fail(fmt::format("argon2: {}", argon2_error_message(rc)));
  return key;
}

// A decimal number of at most 32 bits, digits only.
std::optional<uint32_t> parseU32(std::string_view s) {
  uint32_t v = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Text after the digits, as in "1x", leaves end short of the end of s; a value over 32 bits,
  // such as 4294967296, sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "$a$b" gives "", "a" and "b", and an empty text gives one empty piece. The
// pieces are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

uint8_t ParallelismFor(int cpus) { return static_cast<uint8_t>(std::clamp(cpus, 1, 4)); }

int HashSlotsFor(int cpus) { return std::max(1, cpus); }

Params DefaultParams() { return defaults(); }

void SetDefaultParamsForTest(const Params& p) { defaults() = p; }

Result<std::string> HashPassword(std::string_view password, const Params& p) {
  if (password.empty()) return Fail("a password is required");
  QF_TRY(checkBounds(p));
  QF_ASSIGN_OR_RETURN(std::string salt, RandomBytes(p.salt_length), "generate salt");
  QF_ASSIGN_OR_RETURN(std::string key, derive(password, salt, p));
  std::string text =
      fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, p.memory, p.iterations,
                  p.parallelism, encoding::Base64Encode(salt, encoding::Base64::kRawStd),
                  encoding::Base64Encode(key, encoding::Base64::kRawStd));
  // The text now holds the encoded key, so the raw copy is wiped; unlike a plain memset, this call
  // is not optimized away.
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

// Checks only the form of the text, not whether the numbers are reasonable: a caller must run
// checkBounds before deriving with the result.
Result<DecodedHash> decodeHash(std::string_view encoded) {
  std::vector<std::string_view> parts = split(encoded, '$');
  // The leading '$' makes an empty first piece, so the algorithm is piece 1, followed by version,
  // parameters, salt and key.
  if (parts.size() != 6 || parts[1] != "argon2id") return Fail("this is not an argon2id hash");

  if (!parts[2].starts_with("v=")) {
    return Fail("unreadable argon2 version: expected v= and a number");
  }
  std::optional<uint32_t> version = parseU32(parts[2].substr(2));
  if (!version) return Fail("unreadable argon2 version: expected a decimal number");
  if (*version != kVersion) {
    return Fail(fmt::format("this hash was made with argon2 version {}; this build uses {}",
                            *version, kVersion));
  }

  DecodedHash d;
  std::vector<std::string_view> fields = split(parts[3], ',');
  static constexpr std::string_view kNames[3] = {"m=", "t=", "p="};
  uint32_t values[3] = {};
  if (fields.size() != 3) {
    return Fail("unreadable argon2 parameters: expected m=%d,t=%d,p=%d");
  }
  // The three fields must come in exactly this order.
  for (int i = 0; i < 3; ++i) {
    if (!fields[i].starts_with(kNames[i])) {
      return Fail(fmt::format("unreadable argon2 parameters: expected {}", kNames[i]));
    }
    std::optional<uint32_t> v = parseU32(fields[i].substr(2));
    if (!v) {
      return Fail(fmt::format("unreadable argon2 parameters: {} is not a 32-bit number",
                              Quote(fields[i].substr(2))));
    }
    values[i] = *v;
  }
  // Must come before the cast below, which would turn 256 into 0 and 257 into 1.
  if (values[2] > 255) {
    return Fail(
        fmt::format("unreadable argon2 parameters: parallelism {} does not fit 8 bits", values[2]));
  }
  d.params.memory = values[0];
  d.params.iterations = values[1];
  d.params.parallelism = static_cast<uint8_t>(values[2]);

  std::optional<std::string> salt = encoding::Base64Decode(parts[4], encoding::Base64::kRawStd);
  if (!salt) return Fail("unreadable salt: not unpadded standard base64");
  std::optional<std::string> key = encoding::Base64Decode(parts[5], encoding::Base64::kRawStd);
  if (!key) return Fail("unreadable hash: not unpadded standard base64");
  d.salt = std::move(*salt);
  d.key = std::move(*key);
  // The text does not state these lengths, so they come from the decoded bytes. That puts them
  // under checkBounds and makes derive produce a key as long as the stored one.
  d.params.salt_length = static_cast<uint32_t>(d.salt.size());
  d.params.key_length = static_cast<uint32_t>(d.key.size());
  return d;
}

Result<Verification> VerifyPassword(std::string_view password, std::string_view encoded) {
  QF_ASSIGN_OR_RETURN(DecodedHash d, decodeHash(encoded));
  QF_TRY(checkBounds(d.params));
  QF_ASSIGN_OR_RETURN(std::string got, derive(password, d.salt, d.params));
  // CRYPTO_memcmp reads the same number of bytes from both keys, so the sizes are compared first.
  bool match =
      got.size() == d.key.size() && CRYPTO_memcmp(got.data(), d.key.data(), got.size()) == 0;
  OPENSSL_cleanse(got.data(), got.size());
  if (!match) return Verification{};
  const Params want = DefaultParams();
  // Lane count and salt length are left out: lanes follow the processor count, so comparing them
  // could ask for a rehash just because the machine differs.
  return Verification{
      .ok = true,
      .needs_rehash = d.params.memory < want.memory || d.params.iterations < want.iterations ||
                      d.params.key_length < want.key_length,
  };
}

const Result<std::string>& DummyHash() {
  // Initialized once even when threads race for it. A failure is kept too and is not tried again.
  static const Result<std::string> hash = HashPassword(kDummyPassword, DefaultParams());
  return hash;
}

Status PrepareDummyHash() {
  const Result<std::string>& hash = DummyHash();
  if (!hash) return Fail(Error(hash.error()).Wrap("sign-in timing hash"));
  return {};
}

}  // namespace quillfern::auth
