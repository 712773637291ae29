// The JSON forms of the series registry and host metric query records, written with the
// server's one JSON writer (keys in the documented order). The host's own form is with its
// record (model/host.h).
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/json/writer.h"
#include "internal/server/store/queries.h"
#include "internal/server/store/series.h"

namespace quillfern::store {

// {"id","host_id","metric","subkey","unit","created_at"}
void WriteJSON(json::Writer& w, const Series& s);
// {"ts","host_id","hostname" (left out when empty),"mount",...,"hours_to_full"}
void WriteJSON(json::Writer& w, const Volume& v);
// The volume's keys followed by "free_bytes".
void WriteJSON(json::Writer& w, const FillingVolume& v);
// {"ts","lo","hi","av","n"} with six significant digits, a value that is not finite as null.
void WriteJSON(json::Writer& w, const tsdb::Bucket& b);
// {"key","metric","subkey" (left out when empty),"label","unit" (left out when empty),"points"
// (null when the window held no sample)}
void WriteJSON(json::Writer& w, const SeriesPoints& s);
// {"host_id","from","to","bucket_ms","resolution","series" (null when empty)}
void WriteJSON(json::Writer& w, const SeriesChartData& d);
// {"host_id","from","to","bucket_ms","resolution","scalar","disk","io","network","volumes"};
// the point lists [] when empty, volumes null.
void WriteJSON(json::Writer& w, const ChartData& d);
// The chart points: {"ts","cpu_pct","mem_pct","swap_pct","load_1","load_5","load_15"},
// {"ts","mount","usage_pct"}, {"ts","device","read_bps","write_bps"},
// {"ts","interface","rx_bps","tx_bps"}.
void WriteJSON(json::Writer& w, const ScalarPoint& p);
void WriteJSON(json::Writer& w, const DiskPoint& p);
void WriteJSON(json::Writer& w, const IOPoint& p);
void WriteJSON(json::Writer& w, const NetPoint& p);
// {"ts","pid","name","state","cpu_pct","mem_bytes"}
void WriteJSON(json::Writer& w, const ProcessPoint& p);

// The member key with the list as an array of WriteJSON forms (those above, or found by
// argument-dependent lookup), or null when it is empty and null_when_empty.
template <class T>
void WriteListMember(json::Writer& w, std::string_view key, const std::vector<T>& items,
                     bool null_when_empty) {
  w.Key(key);
  if (items.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : items) WriteJSON(w, item);
  w.EndArray();
}

}  // namespace quillfern::store
