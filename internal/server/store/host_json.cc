// JSON forms of the series, volume and chart records.
#include "internal/server/store/host_json.h"

#include <optional>
#include <vector>

namespace quillfern::store {
namespace {

// Writes the members of an object that the caller has opened and will close. The forms of Volume
// and FillingVolume share it, so a key added or moved here changes both, and a caller's own keys
// come after these.
void volumeMembers(json::Writer& w, const Volume& v) {
  w.Key("ts").Int(v.ts);
  w.Key("host_id").Int(v.host_id);
  // Only the hostname can be left out: mount, device and fstype are written even when empty.
  w.NonEmptyMember("hostname", v.hostname);
  w.Key("mount").String(v.mount);
  w.Key("device").String(v.device);
  w.Key("fstype").String(v.fstype);
  w.Key("used_bytes").Int(v.used_bytes);
  w.Key("total_bytes").Int(v.total_bytes);
  w.Key("usage_pct").Double(v.usage_pct);
  // The key is written before the optional is looked at, so it is there whether or not a value is
  // set; the same goes for growth_bytes_per_day and hours_to_full below.
  w.Key("inodes_free_pct").Optional(v.inodes_free_pct);
  w.Key("read_bps").Double(v.read_bps);
  w.Key("write_bps").Double(v.write_bps);
  w.Key("growth_bytes_per_day").Optional(v.growth_bytes_per_day);
  w.Key("hours_to_full").Optional(v.hours_to_full);
}

// The common start of both chart forms, called directly after BeginObject so that these keys come
// first. The four integers share one type, so arguments in a wrong order would still compile.
void rangeHead(json::Writer& w, int64_t host_id, int64_t from, int64_t to, int64_t bucket_ms,
               std::string_view resolution) {
  w.Key("host_id").Int(host_id);
  w.Key("from").Int(from);
  w.Key("to").Int(to);
  w.Key("bucket_ms").Int(bucket_ms);
  w.Key("resolution").String(resolution);
}

}  // namespace

void WriteJSON(json::Writer& w, const ScalarPoint& p) {
  w.BeginObject();
  w.IntMember("ts", p.ts);
  w.DoubleMember("cpu_pct", p.cpu_pct);
  w.DoubleMember("mem_pct", p.mem_pct);
  w.DoubleMember("swap_pct", p.swap_pct);
  w.DoubleMember("load_1", p.load_1);
  w.DoubleMember("load_5", p.load_5);
  w.DoubleMember("load_15", p.load_15);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DiskPoint& p) {
  w.BeginObject();
  w.IntMember("ts", p.ts);
  w.StringMember("mount", p.mount);
  w.DoubleMember("usage_pct", p.usage_pct);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const IOPoint& p) {
  w.BeginObject();
  w.IntMember("ts", p.ts);
  w.StringMember("device", p.device);
  w.DoubleMember("read_bps", p.read_bps);
  w.DoubleMember("write_bps", p.write_bps);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const NetPoint& p) {
  w.BeginObject();
  w.IntMember("ts", p.ts);
  w.StringMember("interface", p.interface);
  w.DoubleMember("rx_bps", p.rx_bps);
  w.DoubleMember("tx_bps", p.tx_bps);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Series& s) {
  w.BeginObject();
  w.Key("id").Int(s.id);
  w.Key("host_id").Int(s.host_id);
  w.Key("metric").String(s.metric);
  w.Key("subkey").String(s.subkey);
  w.Key("unit").String(s.unit);
  w.Key("created_at").Int(s.created_at);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Volume& v) {
  w.BeginObject();
  volumeMembers(w, v);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const FillingVolume& v) {
  w.BeginObject();
  volumeMembers(w, v);
  w.Key("free_bytes").Int(v.free_bytes);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const tsdb::Bucket& b) {
  w.BeginObject();
  w.Key("ts").Int(b.ts);
  w.Key("lo").Double6(b.lo);
  w.Key("hi").Double6(b.hi);
  w.Key("av").Double6(b.av);
  w.Key("n").Int(b.n);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SeriesPoints& s) {
  w.BeginObject();
  w.Key("key").String(s.key);
  w.Key("metric").String(s.metric);
  w.NonEmptyMember("subkey", s.subkey);
  w.Key("label").String(s.label);
  w.NonEmptyMember("unit", s.unit);
  // The true makes an empty list null rather than [], so a series without samples still appears
  // with its key and label.
  WriteListMember(w, "points", s.points, true);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SeriesChartData& d) {
  w.BeginObject();
  rangeHead(w, d.host_id, d.from, d.to, d.bucket_ms, d.resolution);
  WriteListMember(w, "series", d.series, true);
  w.EndObject();
}

// The reservation comes before the first write and is estimated from the element counts: 1000
// scalar points, 500 disk points and 2 volumes give 512 + 128 * 1500 + 320 * 2 = 193152.
void WriteJSON(json::Writer& w, const ChartData& d) {
  // About what a point and a volume take, so that the text of a long window is not copied
  // again and again as it grows.
  w.Reserve(512 + 128 * (d.scalar.size() + d.disk.size() + d.io.size() + d.network.size()) +
            320 * d.volumes.size());
  w.BeginObject();
  rangeHead(w, d.host_id, d.from, d.to, d.bucket_ms, d.resolution);
  WriteListMember(w, "scalar", d.scalar, false);
  WriteListMember(w, "disk", d.disk, false);
  WriteListMember(w, "io", d.io, false);
  WriteListMember(w, "network", d.network, false);
  // Volumes alone pass true here: with none the member is null, while the four point lists above
  // become []. Clients see that difference, so the flags are part of the format.
  WriteListMember(w, "volumes", d.volumes, true);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ProcessPoint& p) {
  w.BeginObject();
  w.Key("ts").Int(p.ts);
  w.Key("pid").Int(p.pid);
  w.Key("name").String(p.name);
  w.Key("state").String(p.state);
  w.Key("cpu_pct").Double(p.cpu_pct);
  w.Key("mem_bytes").Int(p.mem_bytes);
  w.EndObject();
}

}  // namespace quillfern::store
