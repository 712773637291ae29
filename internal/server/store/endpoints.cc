// The endpoint area: validation, the endpoint reads and writes, the lists of the background
// checkers, the recording of probes and the uptime windows, all endpoint rows read through the
// one row reader.
#include "internal/server/store/endpoints.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <limits>

#include "internal/platform/text/text.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/cert_state.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/series.h"

namespace quillfern::store {
namespace {

using model::Endpoint;

// The endpoint columns and the current-state columns through their defaults, so that a missing
// endpoint_current row reads as never probed. Aliases: e endpoint, h host, c endpoint_current.
constexpr std::string_view kEndpointSelect =
    "SELECT e.host_id, h.hostname, e.url, e.method, e.expect_status, e.keyword, "
    "e.keyword_absent, e.check_http, e.check_tcp, e.check_tls, e.tcp_port, e.interval_seconds, "
    "e.timeout_seconds, e.follow_redirects, e.verify_tls, e.enabled, e.created_at, "
    "e.cert_interval_seconds, e.allow_self_signed, e.ignore_expiry, e.info_days, e.warn_days, "
    "e.crit_days, e.emerg_days, e.warn_fraction, e.fresh_hours, e.ca_cert, e.server_name, "
    "e.check_domain, e.attached_host_id, "
    "COALESCE(c.up, 0), COALESCE(c.status, 0), COALESCE(c.latency_ms, 0), COALESCE(c.error, ''), "
    "COALESCE(c.keyword_ok, 1), COALESCE(c.tcp_up, 0), COALESCE(c.tls_days, 0), "
    "COALESCE(c.tls_issuer, ''), COALESCE(c.tls_error, ''), COALESCE(c.last_checked, 0), "
    "COALESCE(c.next_due, 0) "
    "FROM endpoint e JOIN host h ON h.id = e.host_id "
    "LEFT JOIN endpoint_current c ON c.host_id = e.host_id";

// The example of the full-URL message.
constexpr std::string_view kURLExample = "https://api.example.com/health";

// Checks the URL of an endpoint with the HTTP check on: it parses with a host, and its scheme
// is one the prober can request.
Status checkHTTPURL(std::string_view url) {
  // A URI needs a scheme, so in a bare "db.test:5432" the part before the colon is read as the
  // scheme and no host is left. The empty-host test is what turns that input away with the
  // full-URL message.
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) {
    return Fail(fmt::format("an HTTP check needs a full URL, like {}", kURLExample));
  }
  std::string scheme = text::ASCIILower(u->scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(
        fmt::format("{} is not a scheme this can request; use http or https", Quote(u->scheme())));
  }
  return {};
}

// The setting columns in table order, url to attached_host_id.
constexpr std::string_view kSettingColumns =
    "url, method, expect_status, keyword, keyword_absent, check_http, check_tcp, check_tls, "
    "tcp_port, interval_seconds, timeout_seconds, follow_redirects, verify_tls, enabled, "
    "created_at, cert_interval_seconds, allow_self_signed, ignore_expiry, info_days, warn_days, "
    "crit_days, emerg_days, warn_fraction, fresh_hours, ca_cert, server_name, check_domain, "
    "attached_host_id";

}  // namespace

// The rules run in a fixed order and the first one broken decides the message. The defaults are
// written into e along the way, so CreateEndpoint and UpdateEndpoint store what this function
// leaves behind and must call it before binding any column. A refusal can come after e.url was
// already trimmed.
Status ValidateEndpoint(Endpoint& e) {
  e.url = std::string(text::TrimSpace(e.url));
  if (e.url.empty()) return Fail("a URL or host:port is required");
  if (!e.check_http && !e.check_tcp && !e.check_tls) return Fail("pick at least one check to run");
  // The URL is parsed for the HTTP check alone; an endpoint with just the TCP or TLS check may
  // give a plain host:port.
  if (e.check_http) QF_TRY(checkHTTPURL(e.url));
  // This is a prefix test without regard to case, not a parse, because a TLS-only endpoint may
  // hold "shop.test:443", which has no scheme to look at.
  if (e.check_tls && text::StartsWithFold(e.url, "http://")) {
    return Fail(
        "a certificate check needs https, not http — there is no certificate on a plain HTTP "
        "URL");
  }
  if (e.interval_seconds < 10) return Fail("the interval has to be at least 10 seconds");
  // The range comes before the comparison with the interval: a timeout of 0 is not longer than any
  // interval and would pass the next rule.
  if (e.timeout_seconds < 1 || e.timeout_seconds > 120)
    return Fail("the timeout has to be between 1 and 120 seconds");
  // Equal values are allowed: an interval of 10 with a timeout of 10 passes, 11 does not.
  if (e.timeout_seconds > e.interval_seconds)
    return Fail("the timeout cannot be longer than the interval, or probes pile up");
  // Zero is let through here as the value for no particular status set; any other value has to lie
  // in 100 to 599.
  if (e.expect_status != 0 && (e.expect_status < 100 || e.expect_status > 599))
    return Fail("that is not an HTTP status code");
  if (e.method.empty()) e.method = "GET";
  if (e.warn_fraction < 0 || e.warn_fraction > 1) {
    return Fail("the lifetime fraction has to be between 0 and 1, got " +
                text::FormatFloat(e.warn_fraction));
  }
  if (e.check_tls) {
    // A value below the floor is replaced by an hour, not raised to the floor: 59 becomes 3600,
    // while 60 stays 60.
    if (e.cert_interval_seconds < 60) e.cert_interval_seconds = 3600;
    // The four thresholds are filled as a set, and just when all of them are zero. With one set,
    // say warn_days 14, the zeros of the others are kept as the caller's choice.
    if (e.info_days == 0 && e.warn_days == 0 && e.crit_days == 0 && e.emerg_days == 0) {
      e.info_days = 30;
      e.warn_days = 14;
      e.crit_days = 7;
      e.emerg_days = 1;
    }
    // Zero passes the range rule above and is then read as not set, so with the TLS check on a
    // stored fraction cannot be 0.
    if (e.warn_fraction == 0) e.warn_fraction = 0.33;
  }
  return {};
}

// The branches are tried in order, which is what puts each endpoint in one bucket: a disabled
// endpoint counts as disabled even if its last probe was up, and one never probed is pending
// rather than down. The total therefore equals the sum of the other four counts.
model::EndpointSummary SummariseEndpoints(const std::vector<Endpoint>& endpoints) {
  model::EndpointSummary out;
  for (const Endpoint& e : endpoints) {
    ++out.total;
    if (!e.enabled) {
      ++out.disabled;
    } else if (e.state.last_checked == 0) {
      ++out.pending;
    } else if (e.state.up) {
      ++out.up;
    } else {
      ++out.down;
    }
  }
  return out;
}

// RecordProbe looks up each metric name here and uses the entry without testing that it was found,
// so a metric added there needs its unit here as well. std::less<> lets that lookup take a
// string_view without building a string.
const std::map<std::string, std::string, std::less<>>& probeMetricUnits() {
  // The map is allocated and not freed, so the returned reference stays valid even while other
  // static objects are destroyed at exit.
  static const auto* units = new std::map<std::string, std::string, std::less<>>{
      {"http.up", ""},
      {"http.status", ""},
      {"http.latency_ms", "ms"},
      {"http.keyword_ok", ""},
      {"tcp.up", ""},
      {"tcp.latency_ms", "ms"},
      {"tls.days_remaining", "days"},
  };
  return *units;
}

// Columns are read by position, so this order and the select list of kEndpointSelect have to
// change together; a column added to one of them shifts every later field. Indexes 0 to 29 fill
// the endpoint and 30 to 40 its state. The certificate state is not part of the row; GetEndpoint
// and ListCertEndpoints add it afterwards.
Endpoint scanEndpoint(const sqlite::Stmt& s) {
  Endpoint e;
  int i = 0;
  e.host_id = s.Int(i++);
  e.hostname = s.Text(i++);
  e.url = s.Text(i++);
  e.method = s.Text(i++);
  e.expect_status = s.Int(i++);
  e.keyword = s.Text(i++);
  e.keyword_absent = s.Get<bool>(i++);
  e.check_http = s.Get<bool>(i++);
  e.check_tcp = s.Get<bool>(i++);
  e.check_tls = s.Get<bool>(i++);
  e.tcp_port = s.Int(i++);
  e.interval_seconds = s.Int(i++);
  e.timeout_seconds = s.Int(i++);
  e.follow_redirects = s.Get<bool>(i++);
  e.verify_tls = s.Get<bool>(i++);
  e.enabled = s.Get<bool>(i++);
  e.created_at = s.Int(i++);
  e.cert_interval_seconds = s.Int(i++);
  e.allow_self_signed = s.Get<bool>(i++);
  e.ignore_expiry = s.Get<bool>(i++);
  e.info_days = s.Double(i++);
  e.warn_days = s.Double(i++);
  e.crit_days = s.Double(i++);
  e.emerg_days = s.Double(i++);
  e.warn_fraction = s.Double(i++);
  e.fresh_hours = s.Double(i++);
  e.ca_cert = s.Text(i++);
  e.server_name = s.Text(i++);
  e.check_domain = s.Get<bool>(i++);
  // Read as an optional so that a NULL column stays distinct from an id.
  e.attached_host_id = s.Get<std::optional<int64_t>>(i++);
  model::EndpointState& st = e.state;
  st.up = s.Get<bool>(i++);
  st.status = s.Int(i++);
  st.latency_ms = s.Double(i++);
  st.error = s.Text(i++);
  st.keyword_ok = s.Get<bool>(i++);
  st.tcp_up = s.Get<bool>(i++);
  st.tls_days = s.Double(i++);
  st.tls_issuer = s.Text(i++);
  st.tls_error = s.Text(i++);
  st.last_checked = s.Int(i++);
  st.next_due = s.Int(i++);
  return e;
}

std::string truncateText(std::string_view text, size_t limit) {
  // Returning here also guarantees that text[limit] exists when the loop below reads it.
  if (text.size() <= limit) return std::string(text);
  // A UTF-8 continuation byte has the top bits 10. While the first byte to be dropped is one, the
  // cut lies inside a character and moves back to that character's lead byte, which is dropped
  // too. For "abé" (four bytes) and limit 3, byte 3 is a continuation and byte 2 the lead, so the
  // result is "ab".
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

namespace {

// at plus the interval, saturating: an interval may be any count of seconds from 10 up, and a
// next_due past the end of the 64-bit range reads as never due again rather than wrapping.
int64_t nextDue(int64_t at, int64_t interval_seconds) {
  // The interval is in seconds and at in milliseconds: a probe at 1000 with an interval of 60 is
  // due again at 61000. Both steps are checked, because the product can overflow by itself and the
  // sum can overflow with a product that still fits.
  int64_t ms = 0;
  int64_t due = 0;
  if (__builtin_mul_overflow(interval_seconds, int64_t{1000}, &ms) ||
      __builtin_add_overflow(at, ms, &due)) {
    return std::numeric_limits<int64_t>::max();
  }
  return due;
}

}  // namespace

// Works in two stages: it collects the values and writes them as samples, then it updates
// endpoint_current. The row comes last because next_due lives there; any earlier return leaves the
// old due time, and EndpointsDue hands the endpoint out again. The interval is taken from e as the
// caller holds it, not read again from the table.
Status Endpoints::RecordProbe(std::stop_token stop, const Endpoint& e, const model::ProbeResult& r,
                              int64_t at) {
  std::vector<std::pair<std::string_view, double>> values;
  // The HTTP values depend on the endpoint's setting, while the TCP and TLS values below depend on
  // the flags of the result.
  if (e.check_http) {
    values.emplace_back("http.up", r.up ? 1 : 0);
    values.emplace_back("http.latency_ms", r.latency_ms);
    // Without an answer there is no status, so the series gets no sample instead of a zero.
    // http.up is still written as 0, which is what EndpointUptime counts as downtime.
    if (r.status > 0) values.emplace_back("http.status", static_cast<double>(r.status));
    if (r.keyword_checked) values.emplace_back("http.keyword_ok", r.keyword_ok ? 1 : 0);
  }
  if (r.tcp_checked) {
    values.emplace_back("tcp.up", r.tcp_up ? 1 : 0);
    // A failed connection has no meaningful latency and would distort the averages of the series.
    if (r.tcp_up) values.emplace_back("tcp.latency_ms", r.tcp_latency);
  }
  // With a certificate error the days go to the current row below but not into the series.
  if (r.tls_checked && r.tls_error.empty()) values.emplace_back("tls.days_remaining", r.tls_days);

  std::vector<tsdb::Sample> samples;
  for (const auto& [metric, value] : values) {
    // The id belongs to this host, metric and an empty third key; EndpointUptime looks the series
    // up with the same empty key, so the two have to agree.
    QF_ASSIGN_OR_RETURN(int64_t id,
                        SeriesRegistry(s_).SeriesID(e.host_id, metric, "",
                                                    probeMetricUnits().find(metric)->second));
    samples.push_back(tsdb::Sample{.series_id = id, .ts = at, .value = value});
  }
  QF_TRY(s_.Samples().Write(std::move(samples), stop), "write endpoint samples");

  // The stop is tested again before the writer connection is asked for, so a probe cancelled by
  // now does not move next_due.
  if (stop.stop_requested()) return Fail(Error(tsdb::kCanceled).Wrap("record probe"));
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "record probe");
  // An upsert, because the current-state row may not exist yet. A keyword that was not checked is
  // stored as ok, matching the default kEndpointSelect uses for a missing row. The texts are cut
  // to 300, 120 and 200 bytes so that a long remote message cannot swell the row.
  QF_TRY(conn->Exec("INSERT INTO endpoint_current (host_id, up, status, latency_ms, error, "
                    "keyword_ok, tcp_up, tls_days, tls_issuer, tls_error, last_checked, next_due) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (host_id) DO UPDATE SET up = excluded.up, "
                    "status = excluded.status, latency_ms = excluded.latency_ms, "
                    "error = excluded.error, keyword_ok = excluded.keyword_ok, "
                    "tcp_up = excluded.tcp_up, tls_days = excluded.tls_days, "
                    "tls_issuer = excluded.tls_issuer, tls_error = excluded.tls_error, "
                    "last_checked = excluded.last_checked, next_due = excluded.next_due",
                    e.host_id, r.up, r.status, r.latency_ms, truncateText(r.error, 300),
                    r.keyword_checked ? r.keyword_ok : true, r.tcp_up, r.tls_days,
                    truncateText(r.tls_issuer, 120), truncateText(r.tls_error, 200), at,
                    nextDue(at, e.interval_seconds)),
         "record probe");
  return {};
}

// The tail is pasted into the SQL as it stands, so it has to be constant text with a ? for each
// value, and the values go through args. It follows the last join of kEndpointSelect, so it may
// begin with a further join, as in CertChecksDue. The reader connection is given back on return,
// before a caller goes on to load certificate states.
template <class... A>
Result<std::vector<Endpoint>> Endpoints::queryEndpoints(std::string_view tail, const A&... args) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<Endpoint> out;
  QF_TRY(conn->Query(
      std::string(kEndpointSelect) + " " + std::string(tail),
      [&](const sqlite::Stmt& s) { out.push_back(scanEndpoint(s)); }, args...));
  return out;
}

// In the ascending order an up of 0 comes first, and a missing current-state row counts as 0, so
// unprobed endpoints stand among those that are down. The host id settles equal names and keeps
// the order stable.
Result<std::vector<Endpoint>> Endpoints::ListEndpoints() {
  QF_ASSIGN_OR_RETURN(
      std::vector<Endpoint> all,
      queryEndpoints("ORDER BY COALESCE(c.up, 0), e.enabled DESC, h.hostname COLLATE NOCASE, "
                     "e.host_id"),
      "list endpoints");
  return all;
}

Result<Endpoint> Endpoints::GetEndpoint(int64_t host_id) {
  QF_ASSIGN_OR_RETURN(std::vector<Endpoint> found, queryEndpoints("WHERE e.host_id = ?", host_id));
  // The select starts from the endpoint table, so the id of a machine finds no row either.
  if (found.empty()) return Fail(kNotFound);
  Endpoint e = std::move(found.front());
  if (e.check_tls) {
    QF_ASSIGN_OR_RETURN(e.cert, CertStates(s_).CertState(host_id));
  }
  return e;
}

// Validation comes first so that refused settings do not leave a host behind. The host has to
// exist before the endpoint row, which is keyed by its id; that id is also written into the
// caller's e.
Result<Endpoint> Endpoints::CreateEndpoint(std::string_view name, Endpoint& e) {
  QF_TRY(ValidateEndpoint(e));
  Hosts hosts(s_);
  QF_ASSIGN_OR_RETURN(model::CreatedHost host, hosts.createHost(name, model::kKindEndpoint));
  e.host_id = host.host.id;
  // The lambda gives the writer connection a scope of its own: it is released on every way out,
  // before DeleteHost or GetEndpoint below needs a connection.
  Status st = [&]() -> Status {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "create endpoint");
    // 29 values: the host id, then the 28 settings in the order of kSettingColumns. The creation
    // time comes from the store's clock, not from e.
    QF_TRY(conn->Exec(fmt::format("INSERT INTO endpoint (host_id, {}) VALUES (?, ?, ?, ?, ?, "
                                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                  "?, ?, ?, ?)",
                                  kSettingColumns),
                      e.host_id, e.url, e.method, e.expect_status, e.keyword, e.keyword_absent,
                      e.check_http, e.check_tcp, e.check_tls, e.tcp_port, e.interval_seconds,
                      e.timeout_seconds, e.follow_redirects, e.verify_tls, e.enabled, s_.NowMS(),
                      e.cert_interval_seconds, e.allow_self_signed, e.ignore_expiry, e.info_days,
                      e.warn_days, e.crit_days, e.emerg_days, e.warn_fraction, e.fresh_hours,
                      e.ca_cert, e.server_name, e.check_domain, e.attached_host_id),
           "create endpoint");
    // A next_due of 0 lies before any current time, so the first probe runs as soon as the checker
    // looks.
    QF_TRY(
        conn->Exec("INSERT INTO endpoint_current (host_id, next_due) VALUES (?, 0) "
                   "ON CONFLICT (host_id) DO NOTHING",
                   e.host_id));
    return {};
  }();
  // The result of the clean-up is dropped on purpose, so that the caller gets the error that
  // caused it.
  if (!st) {
    (void)hosts.DeleteHost(e.host_id);
    return Fail(std::move(st).error());
  }
  return GetEndpoint(e.host_id);
}

// Both the settings and the new name are checked before the writer connection is taken, so a
// refusal by either leaves the database as it was.
Status Endpoints::UpdateEndpoint(Endpoint& e, std::string_view name) {
  QF_TRY(ValidateEndpoint(e));
  std::string_view trimmed = text::TrimSpace(name);
  std::optional<std::string> rename;
  if (!trimmed.empty()) {
    QF_ASSIGN_OR_RETURN(rename, CleanHostname(trimmed));
  }
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "update endpoint");
  if (rename) {
    // Only an endpoint's host: an id of a machine must not rename the machine.
    QF_TRY(conn->Exec("UPDATE host SET hostname = ? WHERE id = ? AND kind = 'endpoint'", *rename,
                      e.host_id),
           "rename endpoint");
  }
  // created_at is missing from the list on purpose: the creation time outlives an edit, whatever e
  // holds. The host id is bound last, for the WHERE clause.
  QF_TRY(conn->Exec("UPDATE endpoint SET url = ?, method = ?, expect_status = ?, keyword = ?, "
                    "keyword_absent = ?, check_http = ?, check_tcp = ?, check_tls = ?, "
                    "tcp_port = ?, interval_seconds = ?, timeout_seconds = ?, "
                    "follow_redirects = ?, verify_tls = ?, enabled = ?, "
                    "cert_interval_seconds = ?, allow_self_signed = ?, ignore_expiry = ?, "
                    "info_days = ?, warn_days = ?, crit_days = ?, emerg_days = ?, "
                    "warn_fraction = ?, fresh_hours = ?, ca_cert = ?, server_name = ?, "
                    "check_domain = ?, attached_host_id = ? WHERE host_id = ?",
                    e.url, e.method, e.expect_status, e.keyword, e.keyword_absent, e.check_http,
                    e.check_tcp, e.check_tls, e.tcp_port, e.interval_seconds, e.timeout_seconds,
                    e.follow_redirects, e.verify_tls, e.enabled, e.cert_interval_seconds,
                    e.allow_self_signed, e.ignore_expiry, e.info_days, e.warn_days, e.crit_days,
                    e.emerg_days, e.warn_fraction, e.fresh_hours, e.ca_cert, e.server_name,
                    e.check_domain, e.attached_host_id, e.host_id),
         "update endpoint");
  // The new settings are tried at the next look of the checker instead of after the old interval.
  // The other state columns keep the last result until then. An endpoint without this row needs no
  // change, since it reads as due anyway.
  QF_TRY(conn->Exec("UPDATE endpoint_current SET next_due = 0 WHERE host_id = ?", e.host_id));
  return {};
}

Status Endpoints::DeleteEndpoint(int64_t host_id) { return Hosts(s_).DeleteHost(host_id); }

Result<std::vector<model::UptimeWindow>> Endpoints::EndpointUptime(std::stop_token stop,
                                                                   int64_t host_id) {
  constexpr int64_t kDay = 24LL * 3600 * 1000;
  const struct {
    std::string_view label;
    int64_t width;
  } kWindows[] = {{"24 hours", kDay}, {"7 days", 7 * kDay}, {"30 days", 30 * kDay}};

  std::optional<int64_t> series;
  AlertQueries queries(s_);
  // The first series found wins, so "tcp.up" serves endpoints without a "http.up" series.
  for (std::string_view metric : {"http.up", "tcp.up"}) {
    Result<std::optional<Series>> found = queries.SeriesFor(host_id, metric, "");
    if (found && *found) {
      series = (*found)->id;
      break;
    }
  }
  // Read once, so that all three windows end at the same moment.
  const int64_t now = s_.NowMS();
  std::vector<model::UptimeWindow> out;
  for (const auto& w : kWindows) {
    model::UptimeWindow u{.label = std::string(w.label), .since = now - w.width};
    if (series) {
      const int64_t ids[] = {*series};
      // The bucket width equals the window, but the samples may still arrive in more than one
      // bucket, so the loop below weights each average by its count.
      QF_ASSIGN_OR_RETURN(tsdb::RangeResult r,
                          s_.Samples().Range(ids, u.since, now, w.width, stop));
      for (const auto& [id, buckets] : r.series) {
        for (const tsdb::Bucket& b : buckets) {
          if (b.n <= 0) continue;
          // The samples are 0 or 1, so count times average is the number of successful probes. pct
          // holds that sum until it is divided below: buckets of 3 at 1.0 and 1 at 0.0 give 3 of
          // 4, so 75.
          u.pct += static_cast<double>(b.n) * b.av;
          u.samples += b.n;
        }
      }
      // Without samples the window stays unknown, which keeps "no data" apart from 0 percent, and
      // the division by zero is avoided.
      if (u.samples > 0) {
        u.pct = u.pct / static_cast<double>(u.samples) * 100;
        u.known = true;
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

// The comparison includes now_ms itself. A missing current-state row counts as due at 0 and so
// sorts to the front.
Result<std::vector<Endpoint>> Endpoints::EndpointsDue(int64_t now_ms) {
  QF_ASSIGN_OR_RETURN(std::vector<Endpoint> due,
                      queryEndpoints("WHERE e.enabled = 1 AND COALESCE(c.next_due, 0) <= ? "
                                     "ORDER BY COALESCE(c.next_due, 0)",
                                     now_ms),
                      "endpoints due");
  return due;
}

Result<std::vector<Endpoint>> Endpoints::ListCertEndpoints() {
  QF_ASSIGN_OR_RETURN(std::vector<Endpoint> all,
                      queryEndpoints("WHERE e.check_tls = 1 ORDER BY h.hostname COLLATE NOCASE"),
                      "list certificate endpoints");
  CertStates states(s_);
  for (Endpoint& e : all) {
    // One state that cannot be read fails the whole list.
    QF_ASSIGN_OR_RETURN(e.cert, states.CertState(e.host_id));
  }
  return all;
}

// The tail joins cert_state under an alias of its own; the selected columns stay the same, so
// scanEndpoint still fits, and the certificate state is not filled in. The interval is in seconds:
// with 3600, a check at 6,400,000 is due again from 10,000,000 on.
Result<std::vector<Endpoint>> Endpoints::CertChecksDue(int64_t now_ms) {
  QF_ASSIGN_OR_RETURN(
      std::vector<Endpoint> due,
      queryEndpoints("LEFT JOIN cert_state cs ON cs.host_id = e.host_id "
                     "WHERE e.enabled = 1 AND e.check_tls = 1 AND (cs.host_id IS NULL OR "
                     "cs.last_checked IS NULL OR "
                     "cs.last_checked + e.cert_interval_seconds * 1000 <= ?)",
                     now_ms),
      "due certificate checks");
  return due;
}

}  // namespace quillfern::store
