/*
 * Fills a store with made-up hosts and a history of samples for them. Run settles the options and
 * refuses sizes that its arithmetic or memory could not hold. It then creates the hosts with their
 * generators, writes the samples day by day through one buffer, and ends with a current snapshot
 * for each host. A generator holds the shape of one series, and its at method turns a time into a
 * value for both the history and the snapshot. A single Rand passes through all of this, so the
 * order of draws decides the values: adding, removing or moving a draw changes what follows it for
 * the same seed.
 */
#include "internal/server/seed/seed.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/ingest.h"
#include "internal/server/store/series.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::seed {
namespace {

constexpr int64_t kDayMS = 86'400'000;
constexpr double kGiB = 1024.0 * 1024 * 1024;
// The time-series store's batch size: the buffer is written once it holds this many.
constexpr size_t kBatch = 20'000;
// Bounds far above any real fleet: the generators of every host are held at once, and device
// names stay clear of the surrogate code points.
constexpr int64_t kMaxHostSeries = 10'000;
// Caps hosts times series per host. The default host has 9 + 16 + 6 + 12 + 8 = 51 series, which
// allows 1,960,784 hosts.
constexpr int64_t kMaxSeries = 100'000'000;

// Rounds down to a multiple of step, also below zero, where integer division would round up:
// floorTo(-1, 1000) is -1000, not 0. The step must be positive.
int64_t floorTo(int64_t t, int64_t step) {
  int64_t q = t / step;
  if (t % step != 0 && t < 0) --q;
  return q * step;
}

// The two tags cycle with periods 2 and 5, so the pairs repeat every ten hosts; i = 7 gives
// env:staging,role:cache.
std::string hostTags(int64_t i) {
  static constexpr std::string_view kRoles[] = {"web", "db", "cache", "app", "build"};
  return fmt::format("env:{},role:{}", i % 2 == 0 ? "prod" : "staging", kRoles[i % 5]);
}

std::string utcDate(int64_t ms) {
  std::chrono::sys_days d{std::chrono::days(floorTo(ms, kDayMS) / kDayMS)};
  std::chrono::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

double secondsSince(const Clock& c, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(c.Monotonic() - start).count();
}

// The bytes of a floating-point value, the fraction dropped; negative values as 0.
uint64_t bytes(double v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// The values of one evaluation, by metric and subkey, and each metric's subkeys in order.
struct Values {
  std::map<std::string, std::map<std::string, double>, std::less<>> by_metric;
  std::map<std::string, std::vector<std::string>, std::less<>> subkeys;

  // A metric or subkey that was not generated reads as 0. The inner map has no transparent
  // comparison, so the subkey is turned into a string for the lookup.
  double get(std::string_view metric, std::string_view subkey = "") const {
    auto m = by_metric.find(metric);
    if (m == by_metric.end()) return 0;
    auto v = m->second.find(std::string(subkey));
    return v == m->second.end() ? 0 : v->second;
  }
  // Sorts a copy as text, so "/mnt/disk10" comes before "/mnt/disk2".
  std::vector<std::string> sorted(std::string_view metric) const {
    auto it = subkeys.find(metric);
    if (it == subkeys.end()) return {};
    std::vector<std::string> keys = it->second;
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

}  // namespace

// One SplitMix64 step: the state moves on by a fixed amount and a mixed copy of it is returned.
// The unsigned arithmetic is meant to wrap, and any seed will do, 0 included.
uint64_t Rand::Next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, and scales them to at least 0 and below 1.
double Rand::Float64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

// Returns 0 to n - 1 with equal chance; n must be positive, as it is the divisor. For n = 10 the
// threshold is 6, so the draws 0 to 5 are repeated and the number of accepted draws divides evenly
// by 10.
int64_t Rand::Intn(int64_t n) {
  const auto un = static_cast<uint64_t>(n);
  const uint64_t threshold = (0 - un) % un;  // 2^64 mod n: the draws below it are biased
  uint64_t x = Next();
  while (x < threshold) x = Next();
  return static_cast<int64_t>(x % un);
}

// Adds a daily sine wave, drift since day0 and noise of up to half its width either way, then
// clamps. With base 40, amp 12, noise 6, wave 1, u1 0.75 and no drift the value is 40 + 12 + 1.5 =
// 53.5; a spike adds 48, and a max of 100 cuts the 101.5 down.
double Generator::at(int64_t t_ms, Rand& r) const {
  const double d = static_cast<double>(t_ms) / 1000 / 86400;
  const double wave = std::sin(2 * std::numbers::pi * (d + phase));
  const double u1 = r.Float64();
  double v = base + amp * wave + (d - day0) * drift + (u1 - 0.5) * noise;
  // A series without spikes takes no second draw, so changing spike_p between zero and non-zero
  // shifts the values that come after it.
  if (spike_p > 0 && r.Float64() < spike_p) v += 4 * amp;
  return std::max(min, std::min(max, v));
}

// Replaces counts below 1 and lengths of 0 or less. Run depends on this: it divides by the
// interval and reads the first host's generators without checking that there is one.
Options applyDefaults(Options o) {
  if (o.hosts < 1) o.hosts = 10;
  if (o.days <= 0) o.days = 1;
  if (o.interval < 1) o.interval = 30;
  if (o.cores < 1) o.cores = 16;
  if (o.mounts < 1) o.mounts = 3;
  if (o.disks < 1) o.disks = 3;
  if (o.interfaces < 1) o.interfaces = 2;
  if (o.prefix.empty()) o.prefix = "seed";
  return o;
}

std::string mountName(int64_t k) {
  switch (k) {
    case 0:
      return "/";
    case 1:
      return "/var";
    case 2:
      return "/data";
    default:
      return fmt::format("/mnt/disk{}", k - 2);
  }
}

// Goes on by code point after "sdz". A host may have fewer than 2,500 devices under
// kMaxHostSeries, so the last character stays far below the surrogates.
std::string deviceName(int64_t k) {
  std::string name = "sd";
  text::AppendRune(name, static_cast<char32_t>('a' + k));
  return name;
}

// The series of one host: 9 + cores + 2 x filesystems + 4 x devices + 4 x interfaces, or -1
// when that passes kMaxHostSeries (the sum would overflow long before memory ran out).
int64_t hostSeries(const Options& o) {
  const int64_t counts[] = {o.cores, o.mounts, o.disks, o.interfaces};
  const int64_t weights[] = {1, 2, 4, 4};
  int64_t n = 9;
  for (size_t i = 0; i < std::size(counts); ++i) {
    // Divides the limit instead of multiplying the count, which could overflow. 2,501 disks fail
    // here, as 10,000 / 4 is 2,500; exactly 2,500 pass, and the sum of at least 10,009 fails
    // below.
    if (counts[i] > kMaxHostSeries / weights[i]) return -1;
    n += weights[i] * counts[i];
    if (n > kMaxHostSeries) return -1;
  }
  return n;
}

std::vector<Generator> makeGenerators(const Options& o, Rand& r) {
  std::vector<Generator> g;
  // The options must have passed hostSeries already: its -1 would turn into an enormous size here.
  // Run checks this before it creates a host.
  g.reserve(static_cast<size_t>(hostSeries(o)));
  // Each generator's phase is drawn right after the draws of its base.
  auto add = [&](std::string metric, std::string subkey, std::string unit, double base, double amp,
                 double noise, double min, double max, double drift, double spike_p) {
    Generator x;
    x.metric = std::move(metric);
    x.subkey = std::move(subkey);
    x.unit = std::move(unit);
    x.base = base;
    x.amp = amp;
    x.phase = r.Float64();
    x.noise = noise;
    x.min = min;
    x.max = max;
    x.drift = drift;
    x.spike_p = spike_p;
    g.push_back(std::move(x));
  };
  const auto cores = static_cast<double>(o.cores);

  add("cpu.usage_pct", "", "percent", 25 + 30 * r.Float64(), 12, 6, 0, 100, 0, 0.001);
  for (int64_t c = 0; c < o.cores; ++c) {
    add("cpu.core_pct", std::to_string(c), "percent", 25 + 35 * r.Float64(), 18, 9, 0, 100, 0,
        0.001);
  }
  // One draw serves both memory series, so their bases agree: m = 0.2 gives 47 percent, and 7.52
  // GiB of 16. Their phases and noise are drawn separately, so the two still move apart.
  const double m = r.Float64();
  add("mem.used_pct", "", "percent", 40 + 35 * m, 6, 3, 0, 100, 0, 0.001);
  const double mem = static_cast<double>(8 + r.Intn(56)) * kGiB;
  add("mem.used_bytes", "", "bytes", (40 + 35 * m) * mem / 100, 0.05 * mem, 0.01 * mem, 0, mem, 0,
      0);
  add("swap.used_pct", "", "percent", 10 * r.Float64(), 2, 1, 0, 100, 0, 0.001);
  // The three load series and load.per_core share this base, which for 16 cores lies between 0.5
  // and 6.9.
  const double load = 0.5 + 0.4 * cores * r.Float64();
  for (const char* metric : {"load.1", "load.5", "load.15"}) {
    add(metric, "", "", load, load / 3, load / 5, 0, 4 * cores, 0, 0.0005);
  }
  add("load.per_core", "", "", load / cores, 0.2, 0.05, 0, 8, 0, 0);
  // The uptime stays at its base: no wave, noise or drift, and no phase draw.
  Generator uptime;
  uptime.metric = "host.uptime_seconds";
  uptime.unit = "seconds";
  // Between 30 and 329 days in seconds, at most 28,425,600. The max set next is far above that, so
  // the clamp in at does not lower it.
  uptime.base = static_cast<double>(30 + r.Intn(300)) * 86400;
  uptime.max = std::numeric_limits<float>::max();
  g.push_back(std::move(uptime));

  for (int64_t k = 0; k < o.mounts; ++k) {
    const double size = static_cast<double>(50 + r.Intn(950)) * kGiB;
    const double c = r.Float64();
    add("fs.used_pct", mountName(k), "percent", 30 + 55 * c, 0.4, 0.2, 0, 100, 0, 0);
    // Passed as an argument to add, this draw would come before the phase and change both.
    g.back().drift = 0.4 * r.Float64();  // drawn after the phase
    add("fs.used_bytes", mountName(k), "bytes", (30 + 55 * c) * size / 100, 0.004 * size,
        0.002 * size, 0, size, 0, 0);
  }
  for (int64_t k = 0; k < o.disks; ++k) {
    const std::string dev = deviceName(k);
    for (const char* metric : {"disk.read_bps", "disk.write_bps"}) {
      add(metric, dev, "bytes/s", 2e6 + 2e7 * r.Float64(), 1e7, 5e6, 0, 1e9, 0, 0.002);
    }
    for (const char* metric : {"disk.read_iops", "disk.write_iops"}) {
      add(metric, dev, "ops/s", 50 + 400 * r.Float64(), 200, 100, 0, 100000, 0, 0.002);
    }
  }
  for (int64_t k = 0; k < o.interfaces; ++k) {
    const std::string ifc = fmt::format("eth{}", k);
    for (const char* metric : {"net.rx_bps", "net.tx_bps"}) {
      add(metric, ifc, "bytes/s", 1e6 + 5e7 * r.Float64(), 2e7, 1e7, 0, 1.25e9, 0, 0.002);
    }
    for (const char* metric : {"net.rx_pps", "net.tx_pps"}) {
      add(metric, ifc, "packets/s", 1000 + 20000 * r.Float64(), 8000, 4000, 0, 2e6, 0, 0);
    }
  }
  return g;
}

quillfern::Result<std::vector<Generator>> buildGenerators(store::Store& st, int64_t host_id,
                                                          const Options& o, double day0, Rand& r) {
  std::vector<Generator> g = makeGenerators(o, r);
  std::vector<store::SeriesRef> refs;
  refs.reserve(g.size());
  for (const Generator& x : g) refs.push_back({x.metric, x.subkey, x.unit});
  // The ids are matched to the generators by position below, so refs must keep the order of g.
  QF_ASSIGN_OR_RETURN(std::vector<int64_t> ids, store::SeriesRegistry(st).SeriesIDs(host_id, refs));
  for (size_t i = 0; i < g.size(); ++i) {
    g[i].series_id = ids[i];
    g[i].day0 = day0;
  }
  return g;
}

// Evaluates each generator once, in the order it was made, and builds the snapshot from the stored
// values. Fields that share a metric therefore agree, and no further draws are made until the
// processes.
metrics::Snapshot snapshotFrom(const std::vector<Generator>& gens, Rand& r, int64_t t_ms) {
  Values v;
  for (const Generator& x : gens) {
    v.by_metric[x.metric][x.subkey] = x.at(t_ms, r);
    if (!x.subkey.empty()) v.subkeys[x.metric].push_back(x.subkey);
  }

  metrics::Snapshot s;
  // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 and 500,000,000.
  // Rounding down keeps the second part from going negative.
  s.timestamp = metrics::Time{floorTo(t_ms, 1000) / 1000,
                              static_cast<int32_t>((t_ms - floorTo(t_ms, 1000)) * 1'000'000)};
  s.cpu.usage_pct = v.get("cpu.usage_pct");
  if (auto it = v.subkeys.find("cpu.core_pct"); it != v.subkeys.end()) {
    // Core numbers are parsed before sorting, because as text "10" would come before "2" and the
    // loads would land at the wrong index.
    std::vector<std::pair<int64_t, double>> cores;
    for (const std::string& k : it->second) {
      int64_t n = 0;
      std::from_chars(k.data(), k.data() + k.size(), n);
      cores.emplace_back(n, v.get("cpu.core_pct", k));
    }
    std::sort(cores.begin(), cores.end());
    for (const auto& c : cores) s.cpu.cores_pct.push_back(c.second);
  }

  const double p = v.get("mem.used_pct");
  const double b = v.get("mem.used_bytes");
  // Works the total back from used bytes and percentage: 8 GiB at 40 percent gives 20 GiB. At 0
  // percent the used figure stands in, which avoids a division by zero.
  const double total = p > 0 ? b / (p / 100) : b;
  const double available = total - b;
  constexpr double kSwap = 8589934592;  // 8 GiB
  s.memory = {.total_bytes = bytes(total),
              .used_bytes = bytes(b),
              .free_bytes = bytes(0.6 * available),
              .buffers_bytes = bytes(0.02 * total),
              .cached_bytes = bytes(0.35 * available),
              .available_bytes = bytes(available),
              .swap_total_bytes = bytes(kSwap),
              .swap_used_bytes = bytes(kSwap * v.get("swap.used_pct") / 100)};
  s.load = metrics::Load{v.get("load.1"), v.get("load.5"), v.get("load.15")};
  s.uptime_sec = v.get("host.uptime_seconds");

  // Mounts and devices are paired in text order; a mount past the last device has none.
  const std::vector<std::string> mounts = v.sorted("fs.used_pct");
  const std::vector<std::string> devices = v.sorted("disk.read_bps");
  for (size_t i = 0; i < mounts.size(); ++i) {
    const double pct = v.get("fs.used_pct", mounts[i]);
    const double used = v.get("fs.used_bytes", mounts[i]);
    const double size = pct > 0 ? used / (pct / 100) : used;
    metrics::Disk d;
    d.mount = mounts[i];
    d.fstype = "ext4";
    d.total_bytes = bytes(size);
    d.used_bytes = bytes(used);
    d.free_bytes = bytes(size - used);
    d.usage_pct = pct;
    if (i < devices.size()) {
      const std::string& dev = devices[i];
      d.device = dev;
      d.read_bytes_per_sec = v.get("disk.read_bps", dev);
      d.write_bytes_per_sec = v.get("disk.write_bps", dev);
      d.read_iops = v.get("disk.read_iops", dev);
      d.write_iops = v.get("disk.write_iops", dev);
    }
    s.disks.push_back(std::move(d));
  }
  for (const std::string& ifc : v.sorted("net.rx_bps")) {
    s.network.push_back({ifc, v.get("net.rx_bps", ifc), v.get("net.tx_bps", ifc),
                         v.get("net.rx_pps", ifc), v.get("net.tx_pps", ifc)});
  }

  const double mem_used = v.get("mem.used_bytes");
  for (const char* name :
       {"postgres", "nginx", "node", "java", "python3", "redis-server", "containerd", "sshd"}) {
    metrics::Process proc;
    proc.pid = 1000 + r.Intn(30000);
    // Separate statements fix the order of the two draws; inside one expression the compiler could
    // choose it.
    const double u1 = r.Float64();
    const double u2 = r.Float64();
    proc.name = name;
    proc.state = "S";
    proc.cpu_pct = s.cpu.usage_pct * u1;
    // A process gets at most a quarter of the used memory, and above, at most the host's whole
    // processor percentage.
    proc.mem_bytes = bytes(u2 * mem_used * 0.25);
    s.processes.push_back(std::move(proc));
  }
  return s;
}

// Cuts the range from start to end, both included, into UTC days, so that each tick falls in
// exactly one span. A day without a tick has first_tick after last_tick: with a two-day step, day
// 86,400,000 gets first 172,800,000 and last 0, and the loop in Run passes over it.
std::vector<DaySpan> daySpans(int64_t start, int64_t end, int64_t step) {
  std::vector<DaySpan> out;
  for (int64_t day = floorTo(start, kDayMS); day <= end; day += kDayMS) {
    const int64_t lo = std::max(start, day);
    const int64_t hi = std::min(end, day + kDayMS - 1);
    const int64_t first = floorTo(lo + step - 1, step);  // the first multiple of step >= lo
    out.push_back({day, first, floorTo(hi, step)});
  }
  return out;
}

quillfern::Result<Result> Run(std::stop_token stop, store::Store& st, Options opts) {
  const Options o = applyDefaults(std::move(opts));
  Rand r(o.seed);
  const auto started = st.clock().Monotonic();
  auto progress = [&](const std::string& line) {
    if (o.progress) o.progress(line);
  };

  // An end left at its default value means now, by the store's clock.
  const int64_t end_ms =
      o.end == std::chrono::system_clock::time_point{}
          ? st.NowMS()
          : std::chrono::floor<std::chrono::milliseconds>(o.end).time_since_epoch().count();
  // The history's length in whole seconds; beyond the end's distance from 1970 it could not
  // be written (and would not fit the arithmetic below).
  const double history_sec = std::trunc(o.days * 86400);
  // Compared as floating point before the conversion to integer below, since converting a value
  // out of range is undefined.
  if (history_sec * 1000 > static_cast<double>(end_ms)) {
    return Fail(fmt::format("{} days of history would begin before 1970", o.days));
  }
  // A step longer than the time since 1970 has no tick after it to end the history on (and
  // beyond the range of milliseconds it would not fit the arithmetic either).
  if (o.interval > end_ms / 1000) {
    return Fail(fmt::format("an interval of {}s is longer than the time since 1970", o.interval));
  }
  const int64_t per_host = hostSeries(o);
  if (per_host < 0) {
    return Fail(fmt::format("more than {} series per host", kMaxHostSeries));
  }
  // A division, so that a huge host count cannot overflow the product.
  if (o.hosts > kMaxSeries / per_host) {
    return Fail(fmt::format("{} hosts of {} series are more than {} series", o.hosts, per_host,
                            kMaxSeries));
  }
  const int64_t step = o.interval * 1000;
  const auto history_ms = static_cast<int64_t>(history_sec) * 1000;
  // Both ends lie on multiples of the step. An end of 100,000,000 with a 30 s interval and one day
  // gives e = 99,990,000 and s = 13,590,000, which is 2,881 ticks counting both.
  const int64_t e = floorTo(end_ms, step);
  const int64_t s = floorTo(e - history_ms, step);
  // Rounding can carry the start below zero after the first check has passed: an end of 90,000,000
  // with one day and a 50,000 s interval gives e = 50,000,000 and s = -50,000,000.
  if (s < 0) return Fail(fmt::format("{} days of history would begin before 1970", o.days));
  const int64_t start_sec = floorTo(end_ms - history_ms, 1000) / 1000;  // whole seconds
  const double day0 = static_cast<double>(start_sec) / 86400;

  Result res;
  std::vector<int64_t> host_ids;
  std::vector<std::vector<Generator>> gens;
  host_ids.reserve(static_cast<size_t>(o.hosts));
  gens.reserve(static_cast<size_t>(o.hosts));
  store::Hosts hosts(st);
  for (int64_t i = 0; i < o.hosts; ++i) {
    const std::string name = fmt::format("{}-{:04d}", o.prefix, i + 1);
    QF_ASSIGN_OR_RETURN(model::CreatedHost h, hosts.CreateHost(name), "create host " + name);
    QF_TRY(hosts.UpdateHostTags(h.host.id, hostTags(i)));
    QF_ASSIGN_OR_RETURN(std::vector<Generator> g, buildGenerators(st, h.host.id, o, day0, r));
    res.series += static_cast<int64_t>(g.size());
    host_ids.push_back(h.host.id);
    gens.push_back(std::move(g));
  }
  res.hosts = o.hosts;
  progress(fmt::format("seed: {} hosts, {} series, {:.1f} days at {}s", o.hosts, res.series, o.days,
                       o.interval));

  tsdb::DB& samples = st.Samples();
  std::vector<tsdb::Sample> buf;
  // The size is checked only after a whole tick of one host, so the buffer can pass kBatch by
  // nearly one host's series. The hosts share one set of options, so the first stands for the
  // rest.
  buf.reserve(kBatch + gens.front().size());
  // Counts and clears only after the write has succeeded, so res.samples holds written samples
  // alone.
  auto flush = [&]() -> Status {
    if (buf.empty()) return {};
    QF_TRY(samples.Write(buf, stop));  // a copy, so that buf keeps its room
    res.samples += static_cast<int64_t>(buf.size());
    buf.clear();
    return {};
  };
  // Goes by day, then host, then tick, then series. This nesting is also the order of the draws,
  // so swapping two loops would change the values.
  for (const DaySpan& day : daySpans(s, e, step)) {
    for (const std::vector<Generator>& g : gens) {
      for (int64_t t = day.first_tick; t <= day.last_tick; t += step) {
        for (const Generator& x : g) buf.push_back({x.series_id, t, x.at(t, r)});
        if (buf.size() >= kBatch) QF_TRY(flush());
      }
      // Checked once for each host and day; in between, a stop is noticed only through the token
      // given to Write.
      if (stop.stop_requested()) return Fail(tsdb::kCanceled);
    }
    // Writes the remainder before the progress line, so that its count includes the whole day.
    QF_TRY(flush());
    progress(fmt::format("seed: {} written ({} samples so far, {:.0f}/s)", utcDate(day.day_start),
                         res.samples,
                         static_cast<double>(res.samples) / secondsSince(st.clock(), started)));
  }

  // The current state, as an agent's push would store it.
  store::Ingest ingest(st);
  // Stamped one step after the last history tick, so the snapshot follows the written samples and
  // does not share a time with them.
  for (size_t i = 0; i < host_ids.size(); ++i) {
    QF_TRY(ingest.InsertSnapshot(stop, host_ids[i], snapshotFrom(gens[i], r, e + step)),
           fmt::format("seed current state for host {}", host_ids[i]));
  }

  // The time runs from the start of Run, host creation and snapshots included, while the sample
  // count covers the history only.
  res.elapsed = st.clock().Monotonic() - started;
  res.samples_per_sec =
      static_cast<double>(res.samples) / std::chrono::duration<double>(res.elapsed).count();
  return res;
}

}  // namespace quillfern::seed
