// Deterministic mutation of valid inputs, for tests that feed malformed input to a parser and
// assert only what must hold: no crash, no sanitizer report, an error or a valid result. The same
// seed gives the same inputs on every run, so a failure repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::mutation {

// The number of inputs a test runs: QF_MUTATIONS from the environment when it reads as a positive
// number (to hunt with millions locally), else fallback.
size_t Count(size_t fallback = 3000);

// Makes inputs from valid examples: each is one example (or a splice of two) with one to four
// edits: byte flips, replaced, inserted and deleted bytes, truncation, repeated runs, deeply nested
// brackets, huge and non-finite numbers, invalid UTF-8, NUL bytes, very long runs, and the tokens
// of the parser's own language (dictionary). Not thread-safe; one per test.
class Mutator {
 public:
  Mutator(std::vector<std::string> examples, std::vector<std::string> dictionary = {},
          uint64_t seed = 1);

  // The next input.
  std::string Next();

 private:
  size_t below(size_t n);  // uniform in [0, n); 0 for n == 0
  void edit(std::string& s);
  void insertToken(std::string& s, std::string_view token);

  std::vector<std::string> examples_;
  std::vector<std::string> dictionary_;
  std::mt19937_64 rng_;
};

// Runs fn on the examples themselves and then on Count(fallback) mutated inputs (another sequence
// when QF_MUTATION_SEED is set, for hunting). While fn runs, the
// input is kept where a sanitizer's report ends by printing it (escaped) to stderr, so a crash
// found by a long hunt can be made a named case.
void ForEach(std::vector<std::string> examples, std::vector<std::string> dictionary,
             const std::function<void(const std::string&)>& fn, size_t fallback = 3000);

// s with bytes outside printable ASCII written as \xNN (for messages and the crash print).
std::string Escape(std::string_view s);

}  // namespace quillfern::mutation
