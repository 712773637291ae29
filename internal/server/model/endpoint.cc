// The endpoint record's page findings and its JSON and template forms.
#include "internal/server/model/endpoint.h"

#include <fmt/format.h>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {

// Starts from the certificate's own tier and lets the chain and then the domain replace it only
// when strictly worse. For example "warning", "info", "critical" keeps "warning" past the chain
// and ends at "critical".
std::string Endpoint::WorstTier() const {
  if (!cert) return "";
  std::string worst = cert->tier;
  for (const std::string* t : {&cert->chain_tier, &cert->domain_tier}) {
    if (WorseTier(*t, worst)) worst = *t;
  }
  // A higher rank is worse here. The error acts as a floor, not an override: "ok" with an error
  // becomes "critical", but "emergency" and "expired" already rank at least as high and keep their
  // word. It runs after the loop so that it sees the worst of all three tiers.
  if (!cert->last_error.empty() && TierRank(worst) < TierRank("critical")) worst = "critical";
  return worst;
}

// The order of the checks decides the answer: a day count wins over an error text, and an error is
// shown as the finding only when the endpoint is up.
TLSFinding Endpoint::TLSStatus() const {
  if (!check_tls || state.last_checked == 0) return {};
  // Zero days stands for no reading, so both positive and negative counts are shown here. The text
  // is rounded but the threshold is not: 13.6 shows as "14 days" and is bad, while 14 shows the
  // same text and is not. An expired certificate at -2 reads "-2 days" and is bad.
  if (state.tls_days != 0) {
    return {.text = fmt::format("{:.0f} days", state.tls_days),
            .bad = state.tls_days < 14,
            .known = true};
  }
  if (state.tls_error.empty()) return {};
  // While the endpoint is down, the TLS error says nothing certain about the certificate, so the
  // finding is left neither bad nor known. This has to come before the error text is returned
  // below, or an outage would also show as a certificate problem.
  if (!state.up) return {.text = "not reached", .bad = false, .known = false};
  return {.text = state.tls_error, .bad = true, .known = true};
}

// The branches go from the most specific verdict to the least. Text and class are settled first,
// and the note about the chain's tier is added only when there is a verdict for it to go with.
ChainFinding Endpoint::ChainStatus() const {
  if (!cert) return {};
  ChainFinding f;
  // Tested before chain_valid and chain_error because a permitted self-signed certificate may well
  // carry a chain error. It gets no css_class, so it appears as neither good nor critical.
  if (cert->self_signed && allow_self_signed) {
    f.text = "self-signed, as configured";
  } else if (cert->chain_valid) {
    // This reflects chain validity alone; a trusted chain can still carry the note below, for
    // instance when chain_tier is "warning".
    f.text = "trusted";
    f.css_class = "ok";
  } else if (!cert->chain_error.empty() || cert->self_signed) {
    // Being self-signed without permission is enough to end up here, even when chain_error is
    // empty.
    f.text = "untrusted";
    f.css_class = "crit";
  } else {
    // Neither valid, failed nor self-signed means there is no chain verdict yet. Returning at once
    // also drops the note, so a chain_tier of "critical" alone yields an empty row.
    return {};
  }
  if (!cert->chain_tier.empty() && cert->chain_tier != "ok")
    f.note = "an issuer above this one is " + cert->chain_tier;
  return f;
}

// An endpoint never probed is written with its defaults, such as up false but keyword_ok true.
// Readers need last_checked, 0 in that case, to tell those from a real result.
void WriteJSON(json::Writer& w, const EndpointState& s) {
  w.BeginObject();
  w.Key("up").Bool(s.up);
  w.Key("status").Int(s.status);
  w.Key("latency_ms").Double(s.latency_ms);
  w.Key("error").String(s.error);
  w.Key("keyword_ok").Bool(s.keyword_ok);
  w.Key("tcp_up").Bool(s.tcp_up);
  w.Key("tls_days").Double(s.tls_days);
  w.Key("tls_issuer").String(s.tls_issuer);
  w.Key("tls_error").String(s.tls_error);
  w.Key("last_checked").Int(s.last_checked);
  w.Key("next_due").Int(s.next_due);
  w.EndObject();
}

// Keys come out in the order of the calls. The setting names match those Decode reads, so a name
// changed in one place must be changed in the other for a written endpoint to be read back.
void WriteJSON(json::Writer& w, const Endpoint& e) {
  w.BeginObject();
  w.Key("host_id").Int(e.host_id);
  w.Key("hostname").String(e.hostname);
  w.Key("url").String(e.url);
  w.Key("method").String(e.method);
  w.Key("expect_status").Int(e.expect_status);
  w.Key("keyword").String(e.keyword);
  w.Key("keyword_absent").Bool(e.keyword_absent);
  w.Key("check_http").Bool(e.check_http);
  w.Key("check_tcp").Bool(e.check_tcp);
  w.Key("check_tls").Bool(e.check_tls);
  w.Key("tcp_port").Int(e.tcp_port);
  w.Key("interval_seconds").Int(e.interval_seconds);
  w.Key("timeout_seconds").Int(e.timeout_seconds);
  w.Key("follow_redirects").Bool(e.follow_redirects);
  w.Key("verify_tls").Bool(e.verify_tls);
  w.Key("enabled").Bool(e.enabled);
  w.Key("created_at").Int(e.created_at);
  w.Key("cert_interval_seconds").Int(e.cert_interval_seconds);
  w.Key("allow_self_signed").Bool(e.allow_self_signed);
  w.Key("ignore_expiry").Bool(e.ignore_expiry);
  w.Key("info_days").Double(e.info_days);
  w.Key("warn_days").Double(e.warn_days);
  w.Key("crit_days").Double(e.crit_days);
  w.Key("emerg_days").Double(e.emerg_days);
  w.Key("warn_fraction").Double(e.warn_fraction);
  w.Key("fresh_hours").Double(e.fresh_hours);
  w.Key("server_name").String(e.server_name);
  w.Key("check_domain").Bool(e.check_domain);
  // A detached endpoint writes an explicit null instead of dropping the key, which is also the
  // form Decode takes to detach one.
  w.Key("attached_host_id").Optional(e.attached_host_id);
  // The key is written here and the nested call supplies its value, so the two must stay together.
  w.Key("state");
  WriteJSON(w, e.state);
  // Without certificate state the key is absent, not null, so readers should test for its
  // presence.
  if (e.cert) {
    w.Key("certificate");
    WriteJSON(w, *e.cert);
  }
  w.EndObject();
}

// Fields are read straight into e one after another. If one fails, those before it have already
// been changed, so a caller that needs all or nothing should decode onto a copy.
Status Decode(const boost::json::value& v, Endpoint& e) {
  // o points into v, which must stay alive and unmodified until the last field is read.
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "hostname", e.hostname));
  QF_TRY(json::ReadField(*o, "url", e.url));
  QF_TRY(json::ReadField(*o, "method", e.method));
  QF_TRY(json::ReadField(*o, "expect_status", e.expect_status));
  QF_TRY(json::ReadField(*o, "keyword", e.keyword));
  QF_TRY(json::ReadField(*o, "keyword_absent", e.keyword_absent));
  QF_TRY(json::ReadField(*o, "check_http", e.check_http));
  QF_TRY(json::ReadField(*o, "check_tcp", e.check_tcp));
  QF_TRY(json::ReadField(*o, "check_tls", e.check_tls));
  QF_TRY(json::ReadField(*o, "tcp_port", e.tcp_port));
  QF_TRY(json::ReadField(*o, "interval_seconds", e.interval_seconds));
  QF_TRY(json::ReadField(*o, "timeout_seconds", e.timeout_seconds));
  QF_TRY(json::ReadField(*o, "follow_redirects", e.follow_redirects));
  QF_TRY(json::ReadField(*o, "verify_tls", e.verify_tls));
  QF_TRY(json::ReadField(*o, "enabled", e.enabled));
  QF_TRY(json::ReadField(*o, "created_at", e.created_at));
  QF_TRY(json::ReadField(*o, "cert_interval_seconds", e.cert_interval_seconds));
  QF_TRY(json::ReadField(*o, "allow_self_signed", e.allow_self_signed));
  QF_TRY(json::ReadField(*o, "ignore_expiry", e.ignore_expiry));
  QF_TRY(json::ReadField(*o, "info_days", e.info_days));
  QF_TRY(json::ReadField(*o, "warn_days", e.warn_days));
  QF_TRY(json::ReadField(*o, "crit_days", e.crit_days));
  QF_TRY(json::ReadField(*o, "emerg_days", e.emerg_days));
  QF_TRY(json::ReadField(*o, "warn_fraction", e.warn_fraction));
  QF_TRY(json::ReadField(*o, "fresh_hours", e.fresh_hours));
  QF_TRY(json::ReadField(*o, "server_name", e.server_name));
  QF_TRY(json::ReadField(*o, "check_domain", e.check_domain));
  // The optional has three outcomes: an absent key keeps the current host, null clears it, and a
  // number such as 4 replaces it.
  QF_TRY(json::ReadField(*o, "attached_host_id", e.attached_host_id));
  return {};
}

// pct is written even when known is false, so a reader must look at known before taking 0 as a
// full outage.
void WriteJSON(json::Writer& w, const UptimeWindow& u) {
  w.BeginObject();
  w.Key("label").String(u.label);
  w.Key("since").Int(u.since);
  w.Key("pct").Double(u.pct);
  w.Key("samples").Int(u.samples);
  w.Key("known").Bool(u.known);
  w.EndObject();
}

// The counts are written as held; total is not recomputed from the other four here.
void WriteJSON(json::Writer& w, const EndpointSummary& s) {
  w.BeginObject();
  w.Key("total").Int(s.total);
  w.Key("up").Int(s.up);
  w.Key("down").Int(s.down);
  w.Key("disabled").Int(s.disabled);
  w.Key("pending").Int(s.pending);
  w.EndObject();
}

void TemplateMembers(tmpl::Members<Endpoint>& m) {
  m.Field("HostID", &Endpoint::host_id);
  m.Field("Hostname", &Endpoint::hostname);
  m.Field("URL", &Endpoint::url);
  m.Field("Method", &Endpoint::method);
  m.Field("ExpectStatus", &Endpoint::expect_status);
  m.Field("Keyword", &Endpoint::keyword);
  m.Field("KeywordAbsent", &Endpoint::keyword_absent);
  m.Field("CheckHTTP", &Endpoint::check_http);
  m.Field("CheckTCP", &Endpoint::check_tcp);
  m.Field("CheckTLS", &Endpoint::check_tls);
  m.Field("TCPPort", &Endpoint::tcp_port);
  m.Field("IntervalSeconds", &Endpoint::interval_seconds);
  m.Field("TimeoutSeconds", &Endpoint::timeout_seconds);
  m.Field("FollowRedirects", &Endpoint::follow_redirects);
  m.Field("VerifyTLS", &Endpoint::verify_tls);
  m.Field("Enabled", &Endpoint::enabled);
  m.Field("CreatedAt", &Endpoint::created_at);
  m.Field("CertIntervalSeconds", &Endpoint::cert_interval_seconds);
  m.Field("AllowSelfSigned", &Endpoint::allow_self_signed);
  m.Field("IgnoreExpiry", &Endpoint::ignore_expiry);
  m.Field("InfoDays", &Endpoint::info_days);
  m.Field("WarnDays", &Endpoint::warn_days);
  m.Field("CritDays", &Endpoint::crit_days);
  m.Field("EmergDays", &Endpoint::emerg_days);
  m.Field("WarnFraction", &Endpoint::warn_fraction);
  m.Field("FreshHours", &Endpoint::fresh_hours);
  // Templates can reach the CA certificate, unlike readers of the JSON form.
  m.Field("CACert", &Endpoint::ca_cert);
  m.Field("ServerName", &Endpoint::server_name);
  m.Field("CheckDomain", &Endpoint::check_domain);
  m.Field("AttachedHostID", &Endpoint::attached_host_id);
  m.Field("State", &Endpoint::state);
  m.Field("Cert", &Endpoint::cert);
  // The three findings have no field of their own; they are derived from the settings, state and
  // cert, so there is nothing to keep in step when those change.
  m.Method("WorstTier", &Endpoint::WorstTier);
  m.Method("TLSStatus", &Endpoint::TLSStatus);
  m.Method("ChainStatus", &Endpoint::ChainStatus);
}

void TemplateMembers(tmpl::Members<EndpointState>& m) {
  m.Field("Up", &EndpointState::up);
  m.Field("Status", &EndpointState::status);
  m.Field("LatencyMS", &EndpointState::latency_ms);
  m.Field("Error", &EndpointState::error);
  m.Field("KeywordOK", &EndpointState::keyword_ok);
  m.Field("TCPUp", &EndpointState::tcp_up);
  m.Field("TLSDays", &EndpointState::tls_days);
  m.Field("TLSIssuer", &EndpointState::tls_issuer);
  m.Field("TLSError", &EndpointState::tls_error);
  m.Field("LastChecked", &EndpointState::last_checked);
  m.Field("NextDue", &EndpointState::next_due);
}

void TemplateMembers(tmpl::Members<TLSFinding>& m) {
  m.Field("Text", &TLSFinding::text);
  m.Field("Bad", &TLSFinding::bad);
  m.Field("Known", &TLSFinding::known);
}

void TemplateMembers(tmpl::Members<ChainFinding>& m) {
  m.Field("Text", &ChainFinding::text);
  // The template name differs from the C++ one because class is a reserved word in C++.
  m.Field("Class", &ChainFinding::css_class);
  m.Field("Note", &ChainFinding::note);
}

void TemplateMembers(tmpl::Members<UptimeWindow>& m) {
  m.Field("Label", &UptimeWindow::label);
  m.Field("Since", &UptimeWindow::since);
  m.Field("Pct", &UptimeWindow::pct);
  m.Field("Samples", &UptimeWindow::samples);
  m.Field("Known", &UptimeWindow::known);
}

void TemplateMembers(tmpl::Members<EndpointSummary>& m) {
  m.Field("Total", &EndpointSummary::total);
  m.Field("Up", &EndpointSummary::up);
  m.Field("Down", &EndpointSummary::down);
  m.Field("Disabled", &EndpointSummary::disabled);
  m.Field("Pending", &EndpointSummary::pending);
}

}  // namespace quillfern::model
