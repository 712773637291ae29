// JSON forms of the settings and storage records.
#include "internal/server/store/json.h"

namespace quillfern::store {

void WriteJSON(json::Writer& w, const SettingChange& c) {
  w.BeginObject();
  w.Key("key").String(c.key);
  w.Key("label").String(c.label);
  // The key is written before the branch, so each arm must supply exactly one value. An absent old
  // value becomes null while an empty one stays an empty string, which lets a reader tell a first
  // setting from a cleared one.
  w.Key("old_value");
  if (c.old_value) {
    w.String(*c.old_value);
  } else {
    w.Null();
  }
  w.Key("new_value").String(c.new_value);
  w.Key("changed_by").String(c.changed_by);
  w.Key("changed_at").Int(c.changed_at);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DiskUsage& u) {
  w.BeginObject();
  w.Key("fleet_bytes").Int(u.fleet_bytes);
  w.Key("tiers").BeginArray();
  for (const tsdb::TierStat& t : u.tiers) {
    // AppendJSON appends, so each tier needs a fresh string. Raw splices that text in as one
    // finished element, where String would quote and escape it.
    std::string text;
    tsdb::AppendJSON(text, t);
    w.Raw(text);
  }
  w.EndArray();
  w.Key("total_bytes").Int(u.total_bytes);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const RetentionPlan& p) {
  w.BeginObject();
  w.Key("tier").String(p.tier);
  w.Key("retention_days").Int(p.retention_days);
  w.Key("files").Int(p.files);
  w.Key("bytes").Int(p.bytes);
  w.Key("bytes_per_day").Int(p.bytes_per_day);
  w.Key("projected_bytes").Int(p.projected_bytes);
  w.Key("enabled").Bool(p.enabled);
  w.Key("days_covered").Int(p.days_covered);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const RetentionEstimate& e) {
  w.BeginObject();
  w.Key("tiers").BeginArray();
  // The RetentionPlan overload writes each plan as one whole object into the same writer, inside
  // the array opened above.
  for (const RetentionPlan& p : e.tiers) WriteJSON(w, p);
  w.EndArray();
  w.Key("fleet_bytes").Int(e.fleet_bytes);
  w.Key("current_bytes").Int(e.current_bytes);
  w.Key("projected_bytes").Int(e.projected_bytes);
  w.Key("confident").Bool(e.confident);
  w.EndObject();
}

}  // namespace quillfern::store
