// The dashboard query engine: series targets resolved to series ids and read in one range read,
// row targets built by one row builder per kind.
#include "internal/server/query/engine.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/alert/phrases.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/sla/status.h"
#include "internal/server/store/alert_list.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/availability.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/overview.h"
#include "internal/server/store/panel_reads.h"
#include "internal/server/store/series.h"
#include "internal/server/store/variables.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::query {
namespace {

// One series that a target wants read.
struct seriesRequest {
  // The id may occur in several requests when targets overlap; the other fields are what the
  // response shows beside the points.
  int64_t id = 0;
  std::string label{};
  std::string metric{};
  std::string subkey{};
  std::string unit{};
};

// The row count of a row kind: limit when it is 1 to 100, else 10.
size_t rowLimit(int64_t limit) {
  // A value out of range is replaced, not clamped: 100 gives 100, but 101, 0 and -5 all give 10.
  return limit >= 1 && limit <= 100 ? static_cast<size_t>(limit) : 10;
}

// The host a "host_series" target names: its host_id as it stands, else the host of exactly
// that (trimmed) name.
Result<int64_t> hostIDFor(store::Store& st, const model::QuerySpec& spec) {
  // An id of 0 means that none was given. An id is not looked up here, so one that matches no host
  // surfaces later as a target without series.
  if (spec.host_id != 0) return spec.host_id;
  const std::string_view name = text::TrimSpace(spec.host);
  if (name.empty()) return Fail("host_series needs host_id or host");
  // Variables are filled in before this runs, so a leading '$' means the name was never replaced.
  // Saying so is more useful than a search for a host called "$host".
  if (name.front() == '$') return Fail(fmt::format("variable {} has no value", name));
  Result<std::optional<int64_t>> id = store::PanelReads(st).HostIDNamed(name);
  // A failed lookup and a name nobody has end in the same message.
  if (!id || !id->has_value()) return Fail(fmt::format("no host named {}", Quote(name)));
  return **id;
}

// The host as a message names it: the target's host quoted, else the id.
std::string hostLabel(int64_t id, const model::QuerySpec& spec) {
  return spec.host.empty() ? std::to_string(id) : Quote(spec.host);
}

// Takes each series of the host that carries the metric. An empty subkey matches all subkeys, so
// one target can turn into several series, for example one per mount.
Result<std::vector<seriesRequest>> hostSeries(store::Store& st, const model::QuerySpec& spec) {
  QF_ASSIGN_OR_RETURN(int64_t id, hostIDFor(st, spec));
  if (spec.metric.empty()) return Fail("host_series needs a metric");
  QF_ASSIGN_OR_RETURN(std::vector<store::Series> all, store::SeriesRegistry(st).ListSeries(id));
  std::vector<seriesRequest> out;
  for (store::Series& s : all) {
    if (s.metric != spec.metric || (!spec.subkey.empty() && s.subkey != spec.subkey)) continue;
    // Braced initializers run in order, so the label is built from metric and subkey before the
    // lines below move them away. Keep label ahead of both.
    out.push_back({.id = s.id,
                   .label = alert::SeriesLabel(s.metric, s.subkey),
                   .metric = std::move(s.metric),
                   .subkey = std::move(s.subkey),
                   .unit = std::move(s.unit)});
  }
  // Finding nothing is an error here because the target named one host, while topHostSeries
  // returns an empty list.
  if (out.empty()) {
    return Fail(fmt::format("no {} series on host {}", spec.metric, hostLabel(id, spec)));
  }
  return out;
}

// The metric's series of the top hosts by their current value of it, in rank order: per host
// the series with the smallest subkey; hosts without one are skipped.
Result<std::vector<seriesRequest>> topHostSeries(store::Store& st, const model::QuerySpec& spec) {
  // Ranking uses the current value kept on the host record, so only metrics that currentColumnFor
  // knows can be ranked; any other name is an error for this target.
  const RankingValue rank = currentColumnFor(spec.metric);
  if (rank == nullptr)
    return Fail(fmt::format("top_hosts does not rank by {}", Quote(spec.metric)));
  QF_ASSIGN_OR_RETURN(std::vector<model::Host> hosts,
                      store::Hosts(st).ListHostsFiltered(store::HostQuery{}, st.NowMS()));
  // A narrower rule than rowLimit, since each host becomes a line of its own: 1 to 20 is taken as
  // given, anything else becomes 5.
  const size_t n = spec.limit >= 1 && spec.limit <= 20 ? static_cast<size_t>(spec.limit) : 5;
  const std::vector<model::Host> ranked = store::topBy(hosts, n, rank);
  std::vector<seriesRequest> out;
  // Without hosts there is nothing to look up, and the series query is not run with an empty id
  // list.
  if (ranked.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(ranked.size());
  for (const model::Host& h : ranked) ids.push_back(h.id);
  QF_ASSIGN_OR_RETURN(std::vector<store::HostSeriesRow> rows,
                      store::PanelReads(st).SeriesOfHosts(spec.metric, ids));
  std::map<int64_t, store::HostSeriesRow> first;
  // try_emplace keeps the first row seen for a host and ignores later ones. That this is the
  // smallest subkey depends on SeriesOfHosts returning its rows in subkey order.
  for (store::HostSeriesRow& r : rows) first.try_emplace(r.host_id, std::move(r));
  // Walks the ranking and not the map, because the map is ordered by host id and would lose the
  // rank.
  for (const model::Host& h : ranked) {
    auto it = first.find(h.id);
    if (it == first.end()) continue;
    out.push_back({.id = it->second.id,
                   .label = h.hostname,
                   .metric = spec.metric,
                   .subkey = it->second.subkey,
                   .unit = it->second.unit});
  }
  return out;
}

std::string volumeLink(const store::Volume& v) {
  return fmt::format("/hosts/{}?tab=volumes&highlight={}", v.host_id, v.mount);
}

// Rows keep the order TopVolumes gives. The empty value_text is left out of the JSON by WriteJSON,
// so the reader gets the bare percentage.
Result<std::vector<QueryRow>> topVolumeRows(store::Store& st, int64_t limit) {
  QF_ASSIGN_OR_RETURN(std::vector<store::Volume> vols,
                      store::HostQueries(st).TopVolumes(static_cast<int64_t>(rowLimit(limit))));
  std::vector<QueryRow> rows;
  rows.reserve(vols.size());
  for (const store::Volume& v : vols) {
    rows.push_back({.label = v.mount,
                    .sublabel = v.hostname,
                    .value = v.usage_pct,
                    .value_text = {},
                    .status = volumeStatus(v.usage_pct),
                    .link = volumeLink(v)});
  }
  return rows;
}

Result<std::vector<QueryRow>> volumeGrowthRows(store::Store& st, int64_t limit) {
  // Asks for 100 volumes whatever the limit is, because the filter and the new order below decide
  // which ones remain. Growth is ranked only among these 100.
  QF_ASSIGN_OR_RETURN(std::vector<store::Volume> vols, store::HostQueries(st).TopVolumes(100));
  std::erase_if(vols, [](const store::Volume& v) {
    // Written as a negated comparison so that a NaN is dropped together with zero and shrinking
    // volumes; a NaN left in would break the ordering the sort needs. Afterwards each volume has a
    // growth value, and the code below dereferences it without asking again.
    return !v.growth_bytes_per_day || !(*v.growth_bytes_per_day > 0);
  });
  // Stable, so volumes that grow equally fast stay in the order TopVolumes returned them.
  std::stable_sort(vols.begin(), vols.end(), [](const store::Volume& a, const store::Volume& b) {
    return *a.growth_bytes_per_day > *b.growth_bytes_per_day;
  });
  if (vols.size() > rowLimit(limit)) vols.resize(rowLimit(limit));
  std::vector<QueryRow> rows;
  rows.reserve(vols.size());
  for (const store::Volume& v : vols) {
    std::string sub = v.hostname;
    // The forecast is shown only when there is one and it lies ahead: 72 hours gives "full in 3d".
    if (v.hours_to_full && *v.hours_to_full > 0) {
      sub = fmt::format("{} · full in {}", v.hostname, roundDays(*v.hours_to_full));
    }
    // The status follows how full the volume is, not how fast it grows, so a quick riser at 40%
    // still shows as up.
    rows.push_back({.label = v.mount,
                    .sublabel = std::move(sub),
                    .value = *v.growth_bytes_per_day,
                    .value_text = growthText(*v.growth_bytes_per_day),
                    .status = volumeStatus(v.usage_pct),
                    .link = volumeLink(v)});
  }
  return rows;
}

Result<std::vector<QueryRow>> openAlertRows(store::Store& st, int64_t limit) {
  QF_ASSIGN_OR_RETURN(
      std::vector<model::AlertInstance> open,
      store::AlertQueries(st).ListOpenInstances(static_cast<int64_t>(rowLimit(limit))));
  std::vector<QueryRow> rows;
  rows.reserve(open.size());
  for (const model::AlertInstance& a : open) {
    // The status is the alert's own state passed through unchanged, unlike the volume and
    // certificate rows, which map theirs to up, warning or critical.
    rows.push_back(
        {.label = a.rule_name,
         .sublabel = a.entity_label.empty() ? a.hostname : a.hostname + " · " + a.entity_label,
         .value = a.last_value,
         .value_text = {},
         .status = a.state,
         .link = fmt::format("/alerts/{}", a.id)});
  }
  return rows;
}

Result<std::vector<QueryRow>> ruleSummaryRows(store::Store& st, int64_t limit) {
  QF_ASSIGN_OR_RETURN(std::vector<store::RuleAlertSummary> rules,
                      store::AlertList(st).ListAlertsByRule());
  // The store call takes no limit, so the list is cut here and the rules that stay are the first
  // ones in its order.
  if (rules.size() > rowLimit(limit)) rules.resize(rowLimit(limit));
  std::vector<QueryRow> rows;
  rows.reserve(rules.size());
  for (const store::RuleAlertSummary& r : rules) {
    // Reads as "cpu.usage_pct · 1 entity" or "cpu.usage_pct · 3 entities". The total is given both
    // as a number and as text.
    rows.push_back({.label = r.rule_name,
                    .sublabel = fmt::format("{} · {} {}", r.metric, r.total,
                                            r.total == 1 ? "entity" : "entities"),
                    .value = static_cast<double>(r.total),
                    .value_text = std::to_string(r.total),
                    .status = r.worst_state,
                    .link = fmt::format("/alerts/rules/{}", r.rule_id)});
  }
  return rows;
}

// The server's local time zone, UTC when it cannot be told.
const date::time_zone* localZone() {
  // The date library reports a zone it cannot determine by throwing. The null returned then is
  // passed on to SLAStatusFor as it is.
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

Result<std::vector<QueryRow>> slaStatusRows(store::Store& st, int64_t limit) {
  QF_ASSIGN_OR_RETURN(std::vector<model::SLA> slas, store::Availability(st).ListSLAs());
  const size_t n = rowLimit(limit);
  const date::time_zone* zone = localZone();
  // Read once, so that the targets are all judged at the same instant.
  const int64_t now = st.NowMS();
  std::vector<QueryRow> rows;
  for (const model::SLA& s : slas) {
    // The limit counts rows made, so disabled targets and those that fail to evaluate do not use
    // it up. Checking first also avoids evaluating a target that would not be shown.
    if (rows.size() >= n) break;
    if (!s.enabled) continue;
    // A target that cannot be evaluated is left out.
    Result<sla::SLAStatus> status = sla::SLAStatusFor(st, s, now, zone);
    if (!status) continue;
    const sla::Result& r = status->overall;
    rows.push_back({.label = s.name,
                    .sublabel = fmt::format("target {} · {:.0f}% of budget spent",
                                            trimPct(s.target_pct), r.budget_used_pct),
                    .value = r.available_pct,
                    .value_text = trimPct(r.available_pct),
                    .status = budgetStatus(r),
                    .link = {}});
  }
  return rows;
}

Result<std::vector<QueryRow>> certExpiryRows(store::Store& st, int64_t limit) {
  QF_ASSIGN_OR_RETURN(std::vector<model::Endpoint> eps, store::Endpoints(st).ListCertEndpoints());
  // Gives no value in two cases: the endpoint has no certificate record, or the record has no day
  // count.
  auto days = [](const model::Endpoint& e) -> std::optional<double> {
    return e.cert ? e.cert->days_left : std::nullopt;
  };
  // Known days first, fewest first; the others keep their order after them.
  std::stable_sort(eps.begin(), eps.end(), [&](const model::Endpoint& a, const model::Endpoint& b) {
    const std::optional<double> da = days(a);
    const std::optional<double> db = days(b);
    // Two unknowns compare as equal, which keeps the order strict and lets the stable sort leave
    // them as they were: unknown, 30, unknown, 5 becomes 5, 30, unknown, unknown.
    return da.has_value() && (!db.has_value() || *da < *db);
  });
  // Cut after sorting, so the endpoints dropped first are those with unknown days and then those
  // with the most days left.
  if (eps.size() > rowLimit(limit)) eps.resize(rowLimit(limit));
  std::vector<QueryRow> rows;
  rows.reserve(eps.size());
  for (const model::Endpoint& e : eps) {
    const std::optional<double> d = days(e);
    std::string text;
    // A known day count wins even if the last check failed. Without one, a recorded error reads as
    // "unreachable" and its absence as "not checked".
    if (d) {
      text = fmt::format("{:.0f} days", *d);
    } else if (e.cert && !e.cert->last_error.empty()) {
      text = "unreachable";
    } else {
      text = "not checked";
    }
    // With no day count, value is empty and its JSON key is left out, so an unknown is not
    // mistaken for 0 days.
    rows.push_back({.label = e.hostname,
                    .sublabel = e.url,
                    .value = d,
                    .value_text = std::move(text),
                    .status = certTierStatus(e.WorstTier()),
                    .link = fmt::format("/certificates/{}", e.host_id)});
  }
  return rows;
}

// The kinds and what each makes: series requests (the series kinds) or rows.
struct Kind {
  std::string_view name;
  // Exactly one of the two functions is set in each entry. RunQueries relies on it: a null series
  // function means nothing to read, and a null rows function sends the target to the series
  // branch.
  Result<std::vector<seriesRequest>> (*series)(store::Store&, const model::QuerySpec&);
  // Receives only the limit, so the host, metric and subkey of a row target have no effect.
  Result<std::vector<QueryRow>> (*rows)(store::Store&, int64_t limit);
};
constexpr Kind kKinds[] = {
    {"top_hosts", &topHostSeries, nullptr},   {"host_series", &hostSeries, nullptr},
    {"top_volumes", nullptr, &topVolumeRows}, {"volume_growth", nullptr, &volumeGrowthRows},
    {"open_alerts", nullptr, &openAlertRows}, {"rule_summary", nullptr, &ruleSummaryRows},
    {"sla_status", nullptr, &slaStatusRows},  {"cert_expiry", nullptr, &certExpiryRows},
};

// The pointer leads into the constant table and stays valid. Null means the kind is unknown.
const Kind* kindNamed(std::string_view name) {
  for (const Kind& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// The series a target needs: none for the row kinds.
Result<std::vector<seriesRequest>> resolveSeries(store::Store& st, const model::QuerySpec& spec) {
  // The one place where an unknown kind is turned into an error; the second pass of RunQueries
  // counts on this.
  const Kind* k = kindNamed(spec.kind);
  if (k == nullptr) return Fail(fmt::format("unknown query kind {}", Quote(spec.kind)));
  if (k->series == nullptr) return std::vector<seriesRequest>{};
  return k->series(st, spec);
}

}  // namespace

// The metrics that top_hosts can rank by, each mapped to a reader of the host record; null for any
// other name. A host without load_per_core counts as 0 and so ranks level with an idle one.
RankingValue currentColumnFor(std::string_view metric) {
  if (metric == "cpu.usage_pct") return [](const model::Host& h) { return h.last_cpu_pct; };
  if (metric == "mem.used_pct") return [](const model::Host& h) { return h.last_mem_pct; };
  if (metric == "swap.used_pct") return [](const model::Host& h) { return h.last_swap_pct; };
  if (metric == "load.per_core") {
    return [](const model::Host& h) { return h.load_per_core.value_or(0); };
  }
  return nullptr;
}

// Works in two passes. The first resolves every target to series requests and gathers their ids;
// one range read then serves them all; the second builds each result from that read or from its
// row builder. A target that fails carries its own error and leaves the others alone, whereas a
// failed range read fails the whole call.
Result<QueryResponse> RunQueries(store::Store& st, std::stop_token stop,
                                 const std::vector<model::QuerySpec>& specs,
                                 const std::map<std::string, std::string>& vars, int64_t from_ms,
                                 int64_t to_ms, int64_t points) {
  const int64_t started = st.NowMS();
  std::vector<model::QuerySpec> substituted;
  if (!vars.empty()) {
    substituted.reserve(specs.size());
    for (const model::QuerySpec& s : specs) substituted.push_back(store::Substitute(vars, s));
  }
  // Without variables the caller's specs are used directly and nothing is copied. Otherwise this
  // refers to the local vector, which has to live as long as targets does.
  const std::vector<model::QuerySpec>& targets = vars.empty() ? specs : substituted;

  QueryResponse resp{.from = from_ms, .to = to_ms};
  // results, wants and targets share one index, so the answers come back in the order of the
  // request.
  resp.results.resize(targets.size());
  std::vector<std::vector<seriesRequest>> wants(targets.size());
  std::vector<int64_t> ids;
  for (size_t i = 0; i < targets.size(); ++i) {
    resp.results[i].ref = targets[i].ref;
    resp.results[i].kind = targets[i].kind;
    Result<std::vector<seriesRequest>> want = resolveSeries(st, targets[i]);
    if (!want) {
      resp.results[i].error = want.error().text();
      continue;
    }
    // The ids are copied out before the list is moved into wants on the next line.
    for (const seriesRequest& r : *want) ids.push_back(r.id);
    wants[i] = std::move(*want);
  }
  // unique removes only neighbours that are equal, hence the sort: 7, 3, 7 becomes 3, 7, 7 and
  // then 3, 7. A series that two targets want is read once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  tsdb::RangeResult range;
  // With row targets alone there is nothing to read, and bucket_ms and resolution keep their
  // initial values.
  if (!ids.empty()) {
    // The bucket is worked out once from the range and the wanted number of points, so the series
    // in the response share one time grid.
    Result<tsdb::RangeResult> read = st.Samples().Range(
        ids, from_ms, to_ms, tsdb::BucketFor(from_ms, to_ms, points), std::move(stop));
    if (!read) return Fail(std::move(read).error().Wrap("range"));
    range = std::move(*read);
    resp.bucket_ms = range.bucket;
    resp.resolution = range.tier;
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    QueryResult& res = resp.results[i];
    if (!res.error.empty()) continue;
    // Cannot be null here: an unknown kind got an error in the first pass and was skipped just
    // above.
    const Kind* k = kindNamed(targets[i].kind);
    if (k->rows != nullptr) {
      Result<std::vector<QueryRow>> rows = k->rows(st, targets[i].limit);
      if (rows) {
        res.rows = std::move(*rows);
      } else {
        res.error = rows.error().text();
      }
      continue;
    }
    for (seriesRequest& r : wants[i]) {
      store::SeriesPoints sp{.key = std::to_string(r.id),
                             .metric = std::move(r.metric),
                             .subkey = std::move(r.subkey),
                             .label = std::move(r.label),
                             .unit = std::move(r.unit),
                             .points = {}};
      // The points are copied and not moved because another target may want the same id. A series
      // without samples in the range is still listed, with an empty point list.
      if (auto it = range.series.find(r.id); it != range.series.end()) sp.points = it->second;
      res.series.push_back(std::move(sp));
    }
  }
  // Covers the substitution, the range read and the row builders together.
  resp.query_ms = st.NowMS() - started;
  return resp;
}

// The bounds belong to the higher level: 90 is critical, 89.9 and 80 are warning, 79.9 is up.
std::string volumeStatus(double pct) {
  if (pct >= 90) return "critical";
  if (pct >= 80) return "warning";
  return "up";
}

std::string growthText(double bytes_per_day) {
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  constexpr double kMiB = 1024.0 * 1024;
  // The unit is chosen by size without the sign, so shrinking is scaled like growth. Units are
  // steps of 1024: 5242880 gives "+5 MB/day" and -2048 gives "-2 KB/day".
  const double mag = std::fabs(bytes_per_day);
  if (mag >= kGiB) return fmt::format("{:+.1f} GB/day", bytes_per_day / kGiB);
  if (mag >= kMiB) return fmt::format("{:+.0f} MB/day", bytes_per_day / kMiB);
  return fmt::format("{:+.0f} KB/day", bytes_per_day / 1024);
}

std::string roundDays(double hours) {
  // Below two days hours are clearer, so 47 gives "47h" while 48 gives "2d" and 72 gives "3d".
  if (hours < 48) return fmt::format("{:.0f}h", hours);
  return fmt::format("{:.0f}d", hours / 24);
}

std::string budgetStatus(const sla::Result& r) {
  // A missed target is critical however little of the budget the figure says is spent. Otherwise
  // half the budget gives a warning and all of it is critical.
  if (!r.meeting || r.budget_used_pct >= 100) return "critical";
  if (r.budget_used_pct >= 50) return "warning";
  return "up";
}

std::string trimPct(double pct) {
  // Precision grows close to 100, where small differences matter: 98.5 gives "98.50%", 99.95 gives
  // "99.950%" and 99.995 gives "99.995%". Only this top range has its trailing zeros removed.
  if (pct >= 99.99) {
    std::string s = fmt::format("{:.4f}", pct);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // Done after the zeros, so that the point stops the loop: "100.0000" shrinks to "100." and
    // then to "100", keeping the zeros that belong to the number.
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + "%";
  }
  if (pct >= 99) return fmt::format("{:.3f}%", pct);
  return fmt::format("{:.2f}%", pct);
}

// Several tiers fold into each status. A tier not listed here, an empty one included, gives
// "unknown" rather than passing for healthy.
std::string certTierStatus(std::string_view tier) {
  if (tier == "ok") return "up";
  if (tier == "info" || tier == "warning") return "warning";
  if (tier == "critical" || tier == "emergency" || tier == "expired") return "critical";
  return "unknown";
}

void WriteJSON(json::Writer& w, const QueryRow& r) {
  w.BeginObject();
  w.Key("label").String(r.label);
  w.NonEmptyMember("sublabel", r.sublabel);
  // Tests whether a value is present, not whether it is nonzero, so a real 0 is still written.
  if (r.value) w.Key("value").Double(*r.value);
  w.NonEmptyMember("value_text", r.value_text);
  w.NonEmptyMember("status", r.status);
  w.NonEmptyMember("link", r.link);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const QueryResult& r) {
  w.BeginObject();
  w.Key("ref").String(r.ref);
  w.Key("kind").String(r.kind);
  // A result has either an error or its data, never both. A target that found nothing writes just
  // ref and kind, as the empty lists are left out.
  if (!r.error.empty()) {
    w.Key("error").String(r.error);
  } else {
    if (!r.series.empty()) store::WriteListMember(w, "series", r.series, false);
    if (!r.rows.empty()) store::WriteListMember(w, "rows", r.rows, false);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const QueryResponse& r) {
  w.BeginObject();
  w.Key("from").Int(r.from);
  w.Key("to").Int(r.to);
  // Written even when no series was read, so the reader finds the key whatever the targets were.
  w.Key("bucket_ms").Int(r.bucket_ms);
  w.Key("resolution").String(r.resolution);
  store::WriteListMember(w, "results", r.results, false);
  w.Key("query_ms").Int(r.query_ms);
  w.EndObject();
}

}  // namespace quillfern::query
