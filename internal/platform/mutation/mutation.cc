/*
 * Turns valid examples into a repeatable stream of damaged inputs and runs a callback on each.
 * ForEach runs the examples untouched, then pulls inputs from a Mutator, which copies a random
 * example and edits it in place. Its random choices all draw on one generator through below(), so
 * adding, dropping or reordering a draw changes the inputs that follow for the same seed. A
 * file-level pointer names the input in use for the crash print, so two ForEach runs must not
 * overlap in one process.
 */
#include "internal/platform/mutation/mutation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace quillfern::mutation {
namespace {

// Byte sequences that parsers most often get wrong.
constexpr std::array<std::string_view, 34> kNasty = {
    std::string_view("\0", 1),
    "\xff",
    "\xc3",              // a lead byte without its continuation
    "\xc0\xaf",          // an overlong "/"
    "\xed\xa0\x80",      // a UTF-16 surrogate
    "\xf4\x90\x80\x80",  // beyond U+10FFFF
    "\xe2\x80\xae",      // right-to-left override
    "\\u0000",
    "\\ud800",
    "\\",
    "\"",
    "'",
    "%",
    "%00",
    "%zz",
    "%ff",
    "+",
    "&",
    "=",
    ";",
    ",",
    ":",
    "\r\n",
    "\n",
    "-",
    "NaN",
    "Infinity",
    "-Infinity",
    "1e999999",
    "-1e-999999",
    "18446744073709551616",
    "-9223372036854775809",
    "99999999999999999999999999999999999999",
    "0x7fffffff",
};

// The openings repeated to make deep nesting.
constexpr std::array<std::string_view, 7> kOpenings = {"[",  "{",  "{\"a\":", "(",
                                                       "{{", "[[", "{{if 1}}"};

// Not owned: the string it points to must live for as long as fn runs on it.
const std::string* current = nullptr;  // the input fn is running on, for the crash print

#if defined(__SANITIZE_ADDRESS__)
void printCurrent() {
  if (current == nullptr) return;
  std::string e = Escape(*current);
  // The cut counts escaped characters but the note gives the input's own size: 2000 NUL bytes
  // escape to 8000 characters, of which 4000 are printed, followed by "(2000 bytes)".
  if (e.size() > 4000) e = e.substr(0, 4000) + "...(" + std::to_string(current->size()) + " bytes)";
  std::fprintf(stderr, "\nmutation input that failed: \"%s\"\n", e.c_str());
}
#endif

// The positive number in the environment variable name, else fallback.
size_t envNumber(const char* name, size_t fallback) {
  const char* env = std::getenv(name);
  if (env == nullptr) return fallback;
  size_t n = 0;
  std::string_view s(env);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number that fits: "12x", "-3", "0", an empty value or an overflow
  // gives the fallback.
  if (ec != std::errc() || end != s.data() + s.size() || n == 0) return fallback;
  return n;
}

}  // namespace

size_t Count(size_t fallback) { return envNumber("QF_MUTATIONS", fallback); }

Mutator::Mutator(std::vector<std::string> examples, std::vector<std::string> dictionary,
                 uint64_t seed)
    : examples_(std::move(examples)), dictionary_(std::move(dictionary)), rng_(seed) {
  // Next indexes examples_ without a check, so an empty list gets one empty string to start from.
  if (examples_.empty()) examples_.emplace_back();
}

size_t Mutator::below(size_t n) {
  // Without this, n - 1 would wrap to the largest size_t and the result could index anywhere.
  if (n == 0) return 0;
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
}

void Mutator::insertToken(std::string& s, std::string_view token) {
  // The + 1 allows the very end as a place, and makes an empty string work.
  s.insert(below(s.size() + 1), token);
}

// Applies one of 14 equally likely outcomes. Nasty sequences and dictionary tokens hold two of
// them each, the other kinds one.
void Mutator::edit(std::string& s) {
  // This is 0 for an empty string, where s[pos] is no byte to edit, so the cases that change or
  // take bytes at pos test for empty first.
  const size_t pos = below(s.size());
  switch (below(14)) {
    case 0:  // flip a bit
      if (!s.empty()) s[pos] = static_cast<char>(s[pos] ^ (1 << below(8)));
      break;
    case 1:  // replace a byte
      if (!s.empty()) s[pos] = static_cast<char>(below(256));
      break;
    case 2:  // insert a byte
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)),
               static_cast<char>(below(256)));
      break;
    case 3:  // delete a run
      // Removes 1 to 16 bytes, but no more than remain: with 5 left, at most 5.
      if (!s.empty()) s.erase(pos, 1 + below(std::min<size_t>(s.size() - pos, 16)));
      break;
    case 4:  // truncate
      s.resize(below(s.size() + 1));
      break;
    case 5: {  // repeat a run
      if (s.empty()) break;
      const std::string run = s.substr(pos, 1 + below(std::min<size_t>(s.size() - pos, 32)));
      std::string rep;
      // Usually 1 to 8 copies, but one time in eight up to 2000, which with a 32-byte run adds
      // 64000 bytes.
      for (size_t n = 1 + below(below(8) == 0 ? 2000 : 8); n > 0; --n) rep += run;
      s.insert(pos, rep);
      break;
    }
    case 6: {  // nest deeply
      const std::string_view open = kOpenings[below(kOpenings.size())];
      static constexpr std::array<size_t, 3> kDepths = {65, 300, 3000};
      std::string rep;
      // The openings are never closed here. One time in sixteen there are 100000 of them, up to
      // 800000 bytes for the longest.
      for (size_t n = below(16) == 0 ? 100000 : kDepths[below(kDepths.size())]; n > 0; --n)
        rep += open;
      insertToken(s, rep);
      break;
    }
    case 7:  // a nasty sequence
    case 8:
      insertToken(s, kNasty[below(kNasty.size())]);
      break;
    case 9: {  // replace a run of digits by a nasty number
      // The search starts at pos, so a number may lose only its tail: "12345" with pos 2 keeps
      // "12" before the replacement.
      const size_t d = s.find_first_of("0123456789", pos);
      if (d == std::string::npos) break;
      // A run that reaches the end gives npos, which min turns into the size.
      const size_t e = std::min(s.find_first_not_of("0123456789", d), s.size());
      // Entries from index 25, "NaN", to the end are the number-like ones. An entry added before
      // them must move this 25 along.
      s.replace(d, e - d, kNasty[25 + below(kNasty.size() - 25)]);
      break;
    }
    case 10: {  // a very long run
      // One time in sixteen 131072 characters, else 300 or 5000 with equal chance, all of one
      // character from the six in the literal.
      const size_t length = below(16) == 0 ? 1 << 17 : below(2) == 0 ? 300 : 5000;
      insertToken(s, std::string(length, "a0 \"<%"[below(6)]));
      break;
    }
    case 11:  // splice in part of another example
    {
      const std::string& other = examples_[below(examples_.size())];
      const size_t from = below(other.size() + 1);
      // Keeps the bytes before pos and appends a tail of the chosen example, which may be the same
      // one. Either part can be empty.
      s = s.substr(0, pos) + other.substr(from);
      break;
    }
    default:  // a token of the parser's language
      if (!dictionary_.empty()) insertToken(s, dictionary_[below(dictionary_.size())]);
      break;
  }
}

std::string Mutator::Next() {
  std::string s = examples_[below(examples_.size())];
  // The edits build on each other, so a later one may cut away what an earlier one added. The
  // example itself stays whole because s is a copy.
  for (size_t n = 1 + below(4); n > 0; --n) edit(s);
  return s;
}

void ForEach(std::vector<std::string> examples, std::vector<std::string> dictionary,
             const std::function<void(const std::string&)>& fn, size_t fallback) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(printCurrent);
#endif
  // Must come before the move into the Mutator below, which takes the strings away.
  for (const std::string& e : examples) {
    current = &e;
    fn(e);
  }
  // QF_MUTATION_SEED picks another sequence for a hunt; the tests run the first.
  Mutator m(std::move(examples), std::move(dictionary), envNumber("QF_MUTATION_SEED", 1));
  for (size_t i = Count(fallback); i > 0; --i) {
    // A named local, so that the input outlives the call while current points to it.
    const std::string in = m.Next();
    current = &in;
    fn(in);
  }
  // Keeps a later crash outside this run from being blamed on the last input.
  current = nullptr;
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // Where char is signed, 0xff would be -1 and index outside kHex; as unsigned it gives "ff".
    const auto u = static_cast<unsigned char>(c);
    if (u == '\\' || u == '"') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace quillfern::mutation
