/*
 * Checks password hashing from both ends: texts made by HashPassword are read back with decodeHash
 * and verified, and hand-built texts are given to VerifyPassword to see which error stops them.
 * Cheap default parameters are installed before the tests run, and they are also what the rehash
 * and dummy hash cases compare against. Tables of cases cover the text format, the parameter
 * bounds and the sizing by processor count.
 */
#include "internal/server/auth/password.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/encoding/encoding.h"

namespace quillfern::auth {
namespace {

// Every test of this binary hashes with cheap parameters; the one test of the real defaults
// names them itself.
constexpr Params kCheap{256, 2, 1, 16, 32};
// Initializing this constant installs the parameters before main starts the tests. It has to
// happen before the first DummyHash call, which fixes its result for the whole process.
const bool kCheapDefaults = (SetDefaultParamsForTest(kCheap), true);

// A failure is reported here and gives an empty text, so the calling test goes on and fails at its
// next check.
std::string hashOf(std::string_view pw, Params p) {
  Result<std::string> h = HashPassword(pw, p);
  EXPECT_TRUE(h) << (h ? "" : h.error().text());
  return h ? *h : "";
}

TEST(PasswordTest, RealDefaultsGiveThePHCText) {
  ASSERT_TRUE(kCheapDefaults);
  std::string h = hashOf("correct horse battery", Params{65536, 9, 4, 16, 32});
  // 31 characters up to the '$' before the salt, 22 for the 16-byte salt, one '$' and 43 for the
  // 32-byte key make 97.
  EXPECT_EQ(h.size(), 97u);
  EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=65536,t=9,p=4$")) << h;
  Result<DecodedHash> d = decodeHash(h);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->params.memory, 65536u);
  EXPECT_EQ(d->params.iterations, 9u);
  EXPECT_EQ(d->params.parallelism, 4);
  EXPECT_EQ(d->params.salt_length, 16u);
  EXPECT_EQ(d->params.key_length, 32u);
}

TEST(PasswordTest, FreshSaltAndRoundTrip) {
  std::string a = hashOf("a long enough phrase", kCheap);
  std::string b = hashOf("a long enough phrase", kCheap);
  // The same password and parameters differ in text only through the random salt.
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b}) {
    Result<Verification> v = VerifyPassword("a long enough phrase", h);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->ok);
    EXPECT_FALSE(v->needs_rehash);
  }
  // Only the case of the last letter differs. The call itself succeeds, because a wrong password
  // is an answer and not an error.
  Result<Verification> wrong = VerifyPassword("a long enough phrasE", a);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ok);
  EXPECT_FALSE(wrong->needs_rehash);
}

TEST(PasswordTest, EmptyPasswordRefused) {
  Result<std::string> h = HashPassword("", kCheap);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "a password is required");
}

// Each text departs from a readable one in one place, so the expected error shows which step of
// decodeHash refused it. The refusal comes before the password matters, so any password will do.
TEST(PasswordTest, UnreadableTexts) {
  const std::string salt = encoding::Base64Encode(std::string(16, 's'), encoding::Base64::kRawStd);
  const std::string key = encoding::Base64Encode(std::string(32, 'k'), encoding::Base64::kRawStd);
  const std::string tail = "$" + salt + "$" + key;
  struct {
    std::string text;
    std::string want;  // the error text, or its beginning when it ends with ": "
  } cases[] = {
      {"$argon2id$v=16$m=256,t=2,p=1" + tail,
       "this hash was made with argon2 version 16; this build uses 19"},
      {"$argon2id$v=19$m=256,t=2,p=1$" + salt, "this is not an argon2id hash"},
      {"$argon2id$v=19$m=256,t=2,p=1" + tail + "$x", "this is not an argon2id hash"},
      {"$argon2i$v=19$m=256,t=2,p=1" + tail, "this is not an argon2id hash"},
      {"", "this is not an argon2id hash"},
      {"$argon2id$v=x$m=256,t=2,p=1" + tail, "unreadable argon2 version: "},
      {"$argon2id$19$m=256,t=2,p=1" + tail, "unreadable argon2 version: "},
      {"$argon2id$v=19$m=256,t=2" + tail, "unreadable argon2 parameters: "},
      {"$argon2id$v=19$m=256,t=-2,p=1" + tail, "unreadable argon2 parameters: "},
      {"$argon2id$v=19$m=256,t=2,p=1x" + tail, "unreadable argon2 parameters: "},
      {"$argon2id$v=19$m=4294967296,t=2,p=1" + tail, "unreadable argon2 parameters: "},
      {"$argon2id$v=19$m=256,t=2,p=256" + tail, "unreadable argon2 parameters: "},
      {"$argon2id$v=19$m=256,t=2,p=1$" + salt + "=$" + key, "unreadable salt: "},
      {"$argon2id$v=19$m=256,t=2,p=1$" + salt + "$" + key + "!", "unreadable hash: "},
  };
  for (const auto& c : cases) {
    Result<Verification> v = VerifyPassword("whatever it is", c.text);
    ASSERT_FALSE(v) << c.text;
    // The ending ": " marks a want that is only the start of the error, which leaves the detail
    // after it free to change.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(v.error().text().starts_with(c.want)) << c.text << " -> " << v.error().text();
    } else {
      EXPECT_EQ(v.error().text(), c.want) << c.text;
    }
  }
}

TEST(PasswordTest, NeedsRehashOnlyWhenWeakerThanDefaults) {
  // The defaults here are 256 KiB, 2 passes and a 32-byte key. Each of the first three cases
  // lowers one of those; the others change only what the rehash check ignores, or raise the cost.
  struct {
    Params p;
    bool want;
  } cases[] = {
      {{128, 2, 1, 16, 32}, true},   // less memory
      {{256, 1, 1, 16, 32}, true},   // fewer passes
      {{256, 2, 1, 16, 16}, true},   // shorter key
      {{256, 2, 2, 16, 32}, false},  // other lane count
      {{256, 2, 1, 8, 32}, false},   // other salt length
      {{512, 3, 1, 16, 64}, false},  // stronger
  };
  for (const auto& c : cases) {
    std::string h = hashOf("the same old words", c.p);
    Result<Verification> v = VerifyPassword("the same old words", h);
    ASSERT_TRUE(v) << h << ": " << v.error().text();
    EXPECT_TRUE(v->ok) << h;
    EXPECT_EQ(v->needs_rehash, c.want) << h;
    Result<Verification> wrong = VerifyPassword("other words entirely", h);
    ASSERT_TRUE(wrong);
    // A mismatch must leave needs_rehash false even for weak parameters, as only a password known
    // to be right can be hashed again.
    EXPECT_FALSE(wrong->ok || wrong->needs_rehash) << h;
  }
}

TEST(PasswordTest, ParametersOutOfBoundsAreNeverRun) {
  // Each entry breaks one rule. 7 KiB is under the 8 KiB for one lane, 64 KiB under the 128 KiB
  // for 16 lanes, and 1 GiB with 10 passes breaks only the limit on memory times passes.
  const Params bad[] = {
      {256, 2, 0, 16, 32},
      {256, 2, 17, 16, 32},
      {7, 1, 1, 16, 32},
      {64, 1, 16, 16, 32},
      {(1u << 20) + 1, 1, 1, 16, 32},
      {256, 0, 1, 16, 32},
      {256, 65, 1, 16, 32},
      {1u << 20, 10, 1, 16, 32},
      {256, 2, 1, 7, 32},
      {256, 2, 1, 65, 32},
      {256, 2, 1, 16, 15},
      {256, 2, 1, 16, 65},
  };
  for (const Params& p : bad) {
    Result<std::string> h = HashPassword("any password at all", p);
    ASSERT_FALSE(h) << p.memory << "/" << p.iterations << "/" << int(p.parallelism);
    EXPECT_TRUE(h.error().text().starts_with("argon2 parameters out of bounds: "))
        << h.error().text();
  }

  // Stored texts that would take gigabytes or hours are refused before any derivation.
  const std::string salt = encoding::Base64Encode(std::string(16, 's'), encoding::Base64::kRawStd);
  const std::string key = encoding::Base64Encode(std::string(32, 'k'), encoding::Base64::kRawStd);
  const std::string tail = "$" + salt + "$" + key;
  // These are well-formed, so decodeHash accepts them and checkBounds must do the refusing:
  // 4000000000 fits 32 bits, 255 lanes fit 8 bits, and "abcd" is valid base64 input but decodes to
  // 4 bytes where 16 are needed.
  const std::string stored[] = {
      "$argon2id$v=19$m=4194304,t=1,p=4" + tail,         // 4 GiB
      "$argon2id$v=19$m=65536,t=4000000000,p=4" + tail,  // endless passes
      "$argon2id$v=19$m=65536,t=9,p=255" + tail,         // 255 threads
      "$argon2id$v=19$m=65536,t=9,p=4$" + salt + "$" +
          encoding::Base64Encode("abcd", encoding::Base64::kRawStd),  // a 4-byte key
  };
  for (const std::string& s : stored) {
    Result<Verification> v = VerifyPassword("any password at all", s);
    ASSERT_FALSE(v) << s;
    EXPECT_TRUE(v.error().text().starts_with("argon2 parameters out of bounds: "))
        << v.error().text();
  }
}

TEST(PasswordTest, ProcessorCountSizesLanesAndSlots) {
  struct {
    int cpus;
    int lanes;
    int slots;
  } cases[] = {{-3, 1, 1}, {0, 1, 1}, {1, 1, 1}, {3, 3, 3}, {4, 4, 4}, {16, 4, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParallelismFor(c.cpus), c.lanes) << c.cpus;
    EXPECT_EQ(HashSlotsFor(c.cpus), c.slots) << c.cpus;
  }
}

TEST(PasswordTest, DummyHashUsesTheDefaults) {
  const Result<std::string>& d = DummyHash();
  ASSERT_TRUE(d) << d.error().text();
  Result<DecodedHash> dec = decodeHash(*d);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->params.memory, DefaultParams().memory);
  EXPECT_EQ(dec->params.iterations, DefaultParams().iterations);
  // The same address means that the second call returned the stored result and hashed nothing.
  EXPECT_EQ(&DummyHash(), &d);
}

}  // namespace
}  // namespace quillfern::auth
