// The synthetic fleet: machine hosts with the series real agents produce, days of plausible
// history for each at a fixed interval, and a current state delivered through the ingest, so
// that every page, rule and tool has data. Every value is a small signal (a daily sine wave
// with noise, optional drift and rare spikes, clamped); every random choice comes from one
// seeded source, so the same seed and options describe the same fleet on every machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/store.h"
#include "pkg/metrics/snapshot.h"

namespace quillfern::seed {

// What to generate; applyDefaults fills what is missing.
struct Options {
  int64_t hosts = 0;       // 10 when below 1
  double days = 0;         // of history; 1 when 0 or negative
  int64_t interval = 0;    // seconds between samples; 30 when below 1
  int64_t cores = 0;       // per host; 16 when below 1
  int64_t mounts = 0;      // filesystems per host; 3 when below 1
  int64_t disks = 0;       // block devices per host; 3 when below 1
  int64_t interfaces = 0;  // network interfaces per host; 2 when below 1
  std::string prefix;      // of host names; "seed" when empty
  int64_t seed = 0;        // of the random source, used as given
  // The end of the history; the store clock's now when zero.
  std::chrono::system_clock::time_point end{};
  // Receives each progress line (without newline); none: nothing is told.
  std::function<void(std::string_view)> progress;
};

// What a run did.
struct Result {
  int64_t hosts = 0;    // created
  int64_t series = 0;   // registered by the generators, all hosts
  int64_t samples = 0;  // written by the history
  std::chrono::nanoseconds elapsed{};
  double samples_per_sec = 0;
};

// Creates the hosts "<prefix>-0001" on, with their tags and series, writes the history day by
// day and host by host through the time-series store in batches of 20,000 samples or more,
// then stores one snapshot per host through the ingest at the history's end plus one interval.
// stop is looked at after each host of each day and inside the writes; what was written stays.
// Errors: "create host <name>: <cause>" (a name that exists already stops the first run that
// meets it), those of UpdateHostTags, SeriesIDs and Write unchanged (tsdb::kCanceled on stop),
// "seed current state for host <id>: <cause>", and, before anything is written, a history that
// would begin before 1970 or an interval longer than the time since then.
quillfern::Result<Result> Run(std::stop_token stop, store::Store& st, Options opts);

// ---- Internal, for the package's tests ----

// A small seeded pseudo-random source (SplitMix64) with fixed mappings, so that a seed gives
// the same draws everywhere (the standard distributions differ between library versions).
class Rand {
 public:
  explicit Rand(int64_t seed) : state_(static_cast<uint64_t>(seed)) {}
  uint64_t Next();
  // Uniform in [0, 1): the top 53 bits of one draw.
  double Float64();
  // Uniform in [0, n) for n >= 1, by rejection of the draws that would bias the remainder.
  int64_t Intn(int64_t n);

 private:
  uint64_t state_;
};

// One series' signal.
struct Generator {
  int64_t series_id = 0;
  std::string metric;
  std::string subkey;
  std::string unit;
  double base = 0;
  double amp = 0;    // of the daily wave
  double phase = 0;  // of the wave, a fraction of a day
  double noise = 0;  // width of the uniform noise
  double min = 0;
  double max = 0;
  double drift = 0;    // per day
  double day0 = 0;     // the history's start in days since 1970, the origin of the drift
  double spike_p = 0;  // chance of a spike of four amplitudes per value

  // The value at t (Unix ms): one draw for the noise, one more for the spike when spike_p > 0.
  double at(int64_t t_ms, Rand& r) const;
};

Options applyDefaults(Options o);
// "/", "/var", "/data", then "/mnt/disk1" on.
std::string mountName(int64_t k);
// "sda", "sdb", ...: the letter 'a' advanced by k, past "z" as the next Unicode characters, so
// that every device keeps a name of its own in valid UTF-8.
std::string deviceName(int64_t k);
// The host's generators in catalogue order, without series ids or day0.
std::vector<Generator> makeGenerators(const Options& o, Rand& r);
// makeGenerators with each series registered for the host (its id filled in) and day0 set.
quillfern::Result<std::vector<Generator>> buildGenerators(store::Store& st, int64_t host_id,
                                                          const Options& o, double day0, Rand& r);
// The agent snapshot of the host at t: every generator evaluated in order, then the eight
// processes' draws.
metrics::Snapshot snapshotFrom(const std::vector<Generator>& gens, Rand& r, int64_t t_ms);

// The part of one UTC day that [start, end] covers and its first and last tick (multiples of
// step); first_tick > last_tick when no tick falls in it.
struct DaySpan {
  int64_t day_start = 0;
  int64_t first_tick = 0;
  int64_t last_tick = 0;
};
std::vector<DaySpan> daySpans(int64_t start, int64_t end, int64_t step);

}  // namespace quillfern::seed
