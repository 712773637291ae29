// Endpoint reads for the background checkers: the endpoints due for a probe and those due for
// a certificate check, both read through the one endpoint row reader.
#include "internal/server/store/endpoints.h"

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

}  // namespace

const std::map<std::string, std::string, std::less<>>& probeMetricUnits() {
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
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

Status Endpoints::RecordProbe(std::stop_token stop, const Endpoint& e, const model::ProbeResult& r,
                              int64_t at) {
  std::vector<std::pair<std::string_view, double>> values;
  if (e.check_http) {
    values.emplace_back("http.up", r.up ? 1 : 0);
    values.emplace_back("http.latency_ms", r.latency_ms);
    if (r.status > 0) values.emplace_back("http.status", static_cast<double>(r.status));
    if (r.keyword_checked) values.emplace_back("http.keyword_ok", r.keyword_ok ? 1 : 0);
  }
  if (r.tcp_checked) {
    values.emplace_back("tcp.up", r.tcp_up ? 1 : 0);
    if (r.tcp_up) values.emplace_back("tcp.latency_ms", r.tcp_latency);
  }
  if (r.tls_checked && r.tls_error.empty()) values.emplace_back("tls.days_remaining", r.tls_days);

  std::vector<tsdb::Sample> samples;
  for (const auto& [metric, value] : values) {
    QF_ASSIGN_OR_RETURN(int64_t id,
                        SeriesRegistry(s_).SeriesID(e.host_id, metric, "",
                                                    probeMetricUnits().find(metric)->second));
    samples.push_back(tsdb::Sample{.series_id = id, .ts = at, .value = value});
  }
  QF_TRY(s_.Samples().Write(std::move(samples), stop), "write endpoint samples");

  if (stop.stop_requested()) return Fail(Error(tsdb::kCanceled).Wrap("record probe"));
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "record probe");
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
                    at + e.interval_seconds * 1000),
         "record probe");
  return {};
}

Result<std::vector<Endpoint>> Endpoints::queryEndpoints(std::string_view tail, int64_t arg) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<Endpoint> out;
  QF_TRY(conn->Query(
      std::string(kEndpointSelect) + " " + std::string(tail),
      [&](const sqlite::Stmt& s) { out.push_back(scanEndpoint(s)); }, arg));
  return out;
}

Result<std::vector<Endpoint>> Endpoints::EndpointsDue(int64_t now_ms) {
  QF_ASSIGN_OR_RETURN(std::vector<Endpoint> due,
                      queryEndpoints("WHERE e.enabled = 1 AND COALESCE(c.next_due, 0) <= ? "
                                     "ORDER BY COALESCE(c.next_due, 0)",
                                     now_ms),
                      "endpoints due");
  return due;
}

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
