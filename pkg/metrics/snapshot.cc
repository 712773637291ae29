/*
 * Converts metric snapshots between JSON and the Snapshot record, and times between RFC 3339 text
 * and Unix seconds with nanoseconds. Reading goes from ParseSnapshot into the Decode overload for
 * Snapshot, which hands its parts to field(); the first error ends the decoding. Writing is done
 * by AppendJSON, with the same key names. A missing timestamp is the zero time in JSON and an
 * empty optional in memory, and both directions have to keep that mapping. The calendar helpers
 * use integer arithmetic alone, so neither the time zone nor the locale of the host matters.
 */
#include "pkg/metrics/snapshot.h"

#include <fmt/format.h>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::metrics {
namespace {

// Seconds from 0001-01-01T00:00:00Z, the zero time, to the Unix epoch.
constexpr int64_t kZeroTimeUnixSec = -62135596800;
// 9999-12-31T23:59:59Z: with the zero time, the bounds of a time the store can keep.
constexpr int64_t kLastTimeUnixSec = 253402300799;

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the very end of a year. January and
  // February therefore belong to the year before: 1970-01-01 is treated as a day of 1969.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, where plain division would round towards zero. Year 0000
  // passes the parser, and its January becomes year -1, which must land in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The term (153 * mp + 2) / 5 is the number of days before month mp counted from March: 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A calendar date as civilFromDays returns it, with the month from 1 to 12 and the day from 1.
struct Civil {
  int64_t y;
  unsigned m;
  unsigned d;
};

// The inverse of daysFromCivil, using the same March-based years. Day 11016 gives era 4, doe
// 146096, yoe 399, doy 365 and mp 11, which is 2000-02-29, the last day of its era.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. Without the last one, the final
  // day of an era would come out as year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous year, so they get the year back here.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The month must be from 1 to 12, as it indexes the table. ParseRFC3339 checks the month before it
// calls this.
unsigned daysIn(unsigned m, int64_t y) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// The decimal number of s[pos, pos+n) when it is all digits and within [lo, hi].
bool number(std::string_view s, size_t pos, size_t n, int lo, int hi, int& out) {
  // The caller must make sure that pos + n lies within s. Fields here have at most four digits, so
  // v cannot overflow, and out is left alone on failure.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Takes the whole input, so the message shows what was sent and not the part left to parse.
Error badTime(std::string_view text) {
  return Error("parsing time " + Quote(text) + " as RFC 3339");
}

template <class T>
Status field(const boost::json::object& o, std::string_view key, T& out) {
  return json::ReadField(o, key, out);
}

// Runs fn on v's object; null leaves the record unchanged, anything else but an object fails.
template <class F>
Status object(const boost::json::value& v, F&& fn) {
  // Success without calling fn means that a null body or part counts as one with no fields.
  if (v.is_null()) return {};
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  return fn(*o);
}

// Null leaves out as it was. Errors are marked json::kInvalid, so that callers can tell bad input
// from other failures.
Status decodeTimestamp(const boost::json::value& v, std::optional<Time>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(json::detail::typeError("a string", v));
  std::string_view text(v.get_string().data(), v.get_string().size());
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(std::move(t).error().Mark(json::kInvalid));
  // Year 0000, or a zone offset that moves the time out of the years 1 to 9999.
  if (t->unix_sec < kZeroTimeUnixSec || t->unix_sec > kLastTimeUnixSec) {
    return Fail(Error(Quote(text) + " lies outside the years 1 to 9999").Mark(json::kInvalid));
  }
  // The zero time stands for no timestamp, matching what AppendJSON writes for an empty one. A
  // nanosecond later is a real time and is kept.
  if (t->unix_sec == kZeroTimeUnixSec && t->nsec == 0) {
    out.reset();
  } else {
    out = *t;
  }
  return {};
}

// A number of v's field key outside [lo, hi] fails like a value of the wrong type.
template <class T>
Status inRange(std::string_view key, T v, T lo, T hi) {
  // Both bounds are included. A NaN fails both comparisons and is refused, which the opposite
  // test, v < lo || v > hi, would let through.
  if (v >= lo && v <= hi) return {};
  return Fail(Error(fmt::format("field \"{}\": {} is out of range [{}, {}]", key, v, lo, hi))
                  .Mark(json::kInvalid));
}

// Leaves the key out for an empty string, so a reader cannot tell empty from absent.
void stringIfSet(json::Writer& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}
void uintIfSet(json::Writer& w, std::string_view key, uint64_t v) {
  if (v != 0) w.Key(key).Uint(v);
}

}  // namespace

// Accepts a strict form: capital T and Z, a zone that must be present, seconds up to 59 and no
// text after the zone. The result is in UTC, and the year may be 0000; decodeTimestamp narrows the
// range further.
Result<Time> ParseRFC3339(std::string_view s) {
  const std::string_view text = s;
  int year, month, day, hour, min, sec;
  // The order matters. The length test comes first because the rest index into s: 19 characters of
  // date and time plus at least one for the zone. The day is compared with its month last, once
  // month and year are known to be valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      !number(s, 0, 4, 0, 9999, year) || !number(s, 5, 2, 1, 12, month) ||
      !number(s, 8, 2, 1, 31, day) || !number(s, 11, 2, 0, 23, hour) ||
      !number(s, 14, 2, 0, 59, min) || !number(s, 17, 2, 0, 59, sec) ||
      static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year)) {
    return Fail(badTime(text));
  }
  s.remove_prefix(19);
  int32_t nsec = 0;
  // A point needs at least one digit after it. Otherwise it stays in s and fails the zone check
  // below.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int32_t scale = 100'000'000;
    // Each digit is worth a tenth of the one before, so .5 gives 500000000. After nine digits
    // scale is 0, and further digits are accepted but cut off without rounding.
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      nsec += (s[n] - '0') * scale;
      scale /= 10;
    }
    s.remove_prefix(n);
  }
  int64_t offset = 0;
  if (s != "Z") {
    int oh, om;
    // Exactly six characters, such as +01:00, so trailing text is refused here.
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' ||
        !number(s, 1, 2, 0, 23, oh) || !number(s, 4, 2, 0, 59, om)) {
      return Fail(badTime(text));
    }
    offset = (int64_t{oh} * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is ahead of UTC by the offset, so the offset is subtracted:
  // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  return Time{((days * 24 + hour) * 60 + min) * 60 + sec - offset, nsec};
}

std::string FormatRFC3339(Time t) {
  int64_t days = t.unix_sec / 86400;
  int64_t rem = t.unix_sec % 86400;
  // Division rounds towards zero, so times before 1970 leave a negative remainder. Second -1
  // becomes day -1 with 86399 seconds, which is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (t.nsec != 0) {
    // Pads to nine digits before cutting trailing zeros, so the leading zeros survive: 1000 ns
    // becomes .000001. As nsec is not zero here, at least one digit remains.
    std::string frac = fmt::format("{:09}", t.nsec);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  out += "Z";
  return out;
}

// Fields are stored as they are read, so after an error the record may be partly filled.
Status Decode(const boost::json::value& v, Meta& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "os", out.os));
    QF_TRY(field(o, "kernel", out.kernel));
    QF_TRY(field(o, "ip_address", out.ip_address));
    QF_TRY(field(o, "agent_version", out.agent_version));
    QF_TRY(field(o, "interval_sec", out.interval_sec));
    // Checked after reading, since field() knows nothing of the limits. Zero is allowed, and
    // AppendJSON leaves it out.
    return inRange<int64_t>("interval_sec", out.interval_sec, 0, kMaxIntervalSec);
  });
}

Status Decode(const boost::json::value& v, CPU& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "usage_pct", out.usage_pct));
    QF_TRY(field(o, "cores_pct", out.cores_pct));
    return {};
  });
}

Status Decode(const boost::json::value& v, Memory& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "total_bytes", out.total_bytes));
    QF_TRY(field(o, "used_bytes", out.used_bytes));
    QF_TRY(field(o, "free_bytes", out.free_bytes));
    QF_TRY(field(o, "buffers_bytes", out.buffers_bytes));
    QF_TRY(field(o, "cached_bytes", out.cached_bytes));
    QF_TRY(field(o, "available_bytes", out.available_bytes));
    QF_TRY(field(o, "swap_total_bytes", out.swap_total_bytes));
    QF_TRY(field(o, "swap_used_bytes", out.swap_used_bytes));
    return {};
  });
}

Status Decode(const boost::json::value& v, Disk& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "mount", out.mount));
    QF_TRY(field(o, "device", out.device));
    QF_TRY(field(o, "fstype", out.fstype));
    QF_TRY(field(o, "total_bytes", out.total_bytes));
    QF_TRY(field(o, "used_bytes", out.used_bytes));
    QF_TRY(field(o, "free_bytes", out.free_bytes));
    QF_TRY(field(o, "usage_pct", out.usage_pct));
    QF_TRY(field(o, "inodes_total", out.inodes_total));
    QF_TRY(field(o, "inodes_free", out.inodes_free));
    QF_TRY(field(o, "inodes_free_pct", out.inodes_free_pct));
    QF_TRY(field(o, "read_bytes_per_sec", out.read_bytes_per_sec));
    QF_TRY(field(o, "write_bytes_per_sec", out.write_bytes_per_sec));
    QF_TRY(field(o, "read_iops", out.read_iops));
    QF_TRY(field(o, "write_iops", out.write_iops));
    return {};
  });
}

Status Decode(const boost::json::value& v, Network& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "interface", out.interface));
    QF_TRY(field(o, "rx_bytes_per_sec", out.rx_bytes_per_sec));
    QF_TRY(field(o, "tx_bytes_per_sec", out.tx_bytes_per_sec));
    QF_TRY(field(o, "rx_packets_per_sec", out.rx_packets_per_sec));
    QF_TRY(field(o, "tx_packets_per_sec", out.tx_packets_per_sec));
    return {};
  });
}

Status Decode(const boost::json::value& v, Load& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "one", out.one));
    QF_TRY(field(o, "five", out.five));
    QF_TRY(field(o, "fifteen", out.fifteen));
    return {};
  });
}

Status Decode(const boost::json::value& v, Process& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "pid", out.pid));
    QF_TRY(field(o, "name", out.name));
    QF_TRY(field(o, "state", out.state));
    QF_TRY(field(o, "cpu_pct", out.cpu_pct));
    QF_TRY(field(o, "mem_bytes", out.mem_bytes));
    return {};
  });
}

// Handles the top level. An error in a nested part ends the whole decoding, so later keys are not
// looked at.
Status Decode(const boost::json::value& v, Snapshot& out) {
  return object(v, [&](const boost::json::object& o) -> Status {
    QF_TRY(field(o, "hostname", out.hostname));
    // Read apart from the other fields because the zero time has to become an empty optional.
    // Without the key, the timestamp stays as it was.
    if (const boost::json::value* ts = json::Find(o, "timestamp")) {
      QF_TRY(decodeTimestamp(*ts, out.timestamp), "field \"timestamp\"");
    }
    QF_TRY(field(o, "meta", out.meta));
    QF_TRY(field(o, "cpu", out.cpu));
    QF_TRY(field(o, "memory", out.memory));
    QF_TRY(field(o, "disks", out.disks));
    QF_TRY(field(o, "network", out.network));
    QF_TRY(field(o, "load", out.load));
    QF_TRY(field(o, "uptime_sec", out.uptime_sec));
    QF_TRY(inRange("uptime_sec", out.uptime_sec, 0.0, kMaxUptimeSec));
    QF_TRY(field(o, "processes", out.processes));
    return {};
  });
}

// Decodes the first JSON value of the body. A partly filled record never reaches the caller, as an
// error is returned in its place. A body of null yields a Snapshot with its initial values.
Result<Snapshot> ParseSnapshot(std::string_view body) {
  QF_ASSIGN_OR_RETURN(json::FirstValue first, json::ParseFirst(body));
  Snapshot s;
  QF_TRY(Decode(first.value, s));
  return s;
}

// Key names must stay in step with the Decode overloads above, or a written snapshot would not
// read back. Some keys are left out when empty or zero; lists are written even when they have no
// elements.
void AppendJSON(std::string& out, const Snapshot& s) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("hostname").String(s.hostname);
  // An absent timestamp is written as 0001-01-01T00:00:00Z, which decodeTimestamp turns back into
  // an empty optional.
  w.Key("timestamp").String(FormatRFC3339(s.timestamp.value_or(Time{kZeroTimeUnixSec, 0})));

  w.Key("meta").BeginObject();
  stringIfSet(w, "os", s.meta.os);
  stringIfSet(w, "kernel", s.meta.kernel);
  stringIfSet(w, "ip_address", s.meta.ip_address);
  stringIfSet(w, "agent_version", s.meta.agent_version);
  // Signed, so it does not go through uintIfSet.
  if (s.meta.interval_sec != 0) w.Key("interval_sec").Int(s.meta.interval_sec);
  w.EndObject();

  w.Key("cpu").BeginObject();
  w.Key("usage_pct").Double(s.cpu.usage_pct);
  w.Key("cores_pct").BeginArray();
  for (double c : s.cpu.cores_pct) w.Double(c);
  w.EndArray().EndObject();

  const Memory& m = s.memory;
  w.Key("memory").BeginObject();
  w.Key("total_bytes").Uint(m.total_bytes);
  w.Key("used_bytes").Uint(m.used_bytes);
  w.Key("free_bytes").Uint(m.free_bytes);
  w.Key("buffers_bytes").Uint(m.buffers_bytes);
  w.Key("cached_bytes").Uint(m.cached_bytes);
  w.Key("available_bytes").Uint(m.available_bytes);
  w.Key("swap_total_bytes").Uint(m.swap_total_bytes);
  w.Key("swap_used_bytes").Uint(m.swap_used_bytes);
  w.EndObject();

  w.Key("disks").BeginArray();
  for (const Disk& d : s.disks) {
    w.BeginObject();
    w.Key("mount").String(d.mount);
    w.Key("device").String(d.device);
    w.Key("fstype").String(d.fstype);
    w.Key("total_bytes").Uint(d.total_bytes);
    w.Key("used_bytes").Uint(d.used_bytes);
    w.Key("free_bytes").Uint(d.free_bytes);
    w.Key("usage_pct").Double(d.usage_pct);
    uintIfSet(w, "inodes_total", d.inodes_total);
    uintIfSet(w, "inodes_free", d.inodes_free);
    // The inode figures are left out at zero, unlike the byte counts and rates, where zero is
    // written as a measurement.
    if (d.inodes_free_pct != 0) w.Key("inodes_free_pct").Double(d.inodes_free_pct);
    w.Key("read_bytes_per_sec").Double(d.read_bytes_per_sec);
    w.Key("write_bytes_per_sec").Double(d.write_bytes_per_sec);
    w.Key("read_iops").Double(d.read_iops);
    w.Key("write_iops").Double(d.write_iops);
    w.EndObject();
  }
  w.EndArray();

  w.Key("network").BeginArray();
  for (const Network& n : s.network) {
    w.BeginObject();
    w.Key("interface").String(n.interface);
    w.Key("rx_bytes_per_sec").Double(n.rx_bytes_per_sec);
    w.Key("tx_bytes_per_sec").Double(n.tx_bytes_per_sec);
    w.Key("rx_packets_per_sec").Double(n.rx_packets_per_sec);
    w.Key("tx_packets_per_sec").Double(n.tx_packets_per_sec);
    w.EndObject();
  }
  w.EndArray();

  // Without load figures the key is missing altogether, so a reader can tell that apart from a
  // load of zero.
  if (s.load) {
    w.Key("load").BeginObject();
    w.Key("one").Double(s.load->one);
    w.Key("five").Double(s.load->five);
    w.Key("fifteen").Double(s.load->fifteen);
    w.EndObject();
  }
  w.Key("uptime_sec").Double(s.uptime_sec);

  w.Key("processes").BeginArray();
  for (const Process& p : s.processes) {
    w.BeginObject();
    w.Key("pid").Int(p.pid);
    w.Key("name").String(p.name);
    w.Key("state").String(p.state);
    w.Key("cpu_pct").Double(p.cpu_pct);
    w.Key("mem_bytes").Uint(p.mem_bytes);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace quillfern::metrics
