// The HTTPS settings page and its forms.
#include "internal/server/api/tls_pages.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/funcs.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/tlsconf/manager.h"

namespace quillfern::store {

void TemplateMembers(tmpl::Members<TLSSettings>& m) {
  m.Field("Enabled", &TLSSettings::enabled);
  m.Field("Hostname", &TLSSettings::hostname);
  m.Field("Listen", &TLSSettings::listen);
  m.Field("RedirectHTTP", &TLSSettings::redirect_http);
  m.Field("HSTS", &TLSSettings::hsts);
  m.Field("HSTSMaxAge", &TLSSettings::hsts_max_age);
  m.Method("Configured", &TLSSettings::Configured);
}

}  // namespace quillfern::store

namespace quillfern::tlsconf {
namespace {

// Templates get times as whole Unix milliseconds; the cast drops anything finer.
int64_t unixMS(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void TemplateMembers(tmpl::Members<Finding>& m) {
  m.Field("Severity", &Finding::severity);
  m.Field("Text", &Finding::text);
}

void TemplateMembers(tmpl::Members<Inspection>& m) {
  m.Field("Subject", &Inspection::subject);
  m.Field("Issuer", &Inspection::issuer);
  m.Method("NotBefore", [](const Inspection& in) { return unixMS(in.not_before); });
  m.Method("NotAfter", [](const Inspection& in) { return unixMS(in.not_after); });
  m.Field("DNSNames", &Inspection::dns_names);
  m.Field("IPs", &Inspection::ips);
  m.Field("KeyType", &Inspection::key_type);
  m.Field("SelfSigned", &Inspection::self_signed);
  m.Field("ChainTrusted", &Inspection::chain_trusted);
  m.Method("Intermediates", [](const Inspection& in) { return int64_t{in.intermediates}; });
  m.Field("Findings", &Inspection::findings);
  m.Method("OK", &Inspection::OK);
  // Rounded to the nearest day rather than cut down: 29.6 days left gives 30 and 0.4 gives 0. The
  // clock is read on each call, so the number is as of the moment the page is rendered.
  m.Method("DaysLeft", [](const Inspection& in) {
    return static_cast<int64_t>(std::lround(in.DaysRemaining(std::chrono::system_clock::now())));
  });
}

}  // namespace quillfern::tlsconf

namespace quillfern::api {
namespace {

constexpr std::string_view kTLSPage = "/settings/tls";
// 1,048,576 bytes, applied to each file by itself. The rest of a longer file is dropped; the
// upload is not refused for it.
constexpr size_t kMaxUploadFile = 1 << 20;
// 24 * 825 = 19,800 hours, which is 825 days.
constexpr auto kSelfSignedValidity = std::chrono::hours(24 * 825);

// One finding of error severity is enough to keep a pair from being stored; findings of other
// severities are shown but do not block it. Uploaded and generated pairs both go through this
// check.
bool hasErrorFinding(const tlsconf::Inspection& in) {
  for (const tlsconf::Finding& f : in.findings) {
    if (f.severity == tlsconf::kSeverityError) return true;
  }
  return false;
}

// Status 303 makes the browser fetch the page with GET, so a reload does not post the form again.
// The message travels in the "ok" query value, which tlsPage turns back into the notice.
void redirectOK(http::ResponseWriter& w, http::Request& r, std::string_view message) {
  http::Redirect(w, r, addQuery(kTLSPage, "ok", message), 303);
}

}  // namespace

std::string httpsURL(const store::TLSSettings& settings) {
  std::string host = settings.hostname.empty() ? "this-server" : settings.hostname;
  Result<http::HostPort> hp = http::SplitHostPort(settings.listen);
  if (!hp || hp->port.empty() || hp->port == "443") return "https://" + host + "/";
  return "https://" + http::JoinHostPort(host, hp->port) + "/";
}

bool TLSPageData::Privileged() const {
  Result<http::HostPort> hp = http::SplitHostPort(settings.listen);
  if (!hp) return false;
  Result<int64_t> port = text::ParseInt64(hp->port);
  // Unix-like systems usually ask for extra rights to bind these ports. Port 0 is outside the
  // range, and a named port such as ":https" does not parse as a number, so both give false.
  return port && *port >= 1 && *port <= 1023;
}

void TLSPageData::TemplateMembers(tmpl::Members<TLSPageData>& m) {
  m.Field("Settings", &TLSPageData::settings);
  m.Field("Current", &TLSPageData::current);
  m.Field("Preview", &TLSPageData::preview);
  m.Field("Serving", &TLSPageData::serving);
  m.Field("PastedCert", &TLSPageData::pasted_cert);
  m.Field("Notice", &TLSPageData::notice);
  m.Field("Error", &TLSPageData::error);
  m.Method("HTTPSURL", &TLSPageData::HTTPSURL);
  m.Method("Privileged", &TLSPageData::Privileged);
}

// Parses the request's form as a side effect, so handleTLSUpload must call this before it reads
// "hostname" or "apply" from the same request.
Result<tlsconf::PEMPair> tlsUpload(http::Request& r) {
  tlsconf::PEMPair p;
  // Compared without regard to case, as media types are case-insensitive.
  if (text::StartsWithFold(r.header.Get("Content-Type"), "multipart/")) {
    QF_TRY(r.ParseMultipartForm(kFormBody), "could not read the upload");
    const std::pair<std::string_view, std::string*> files[] = {{"cert_file", &p.certificate_pem},
                                                               {"key_file", &p.private_key_pem}};
    for (const auto& [name, out] : files) {
      Result<const http::FormFile*> f = r.GetFormFile(name);
      // A file field that is absent is not an error: its text stays empty, and the pasted value
      // gets its turn below.
      if (f) *out = std::string((*f)->content.substr(0, kMaxUploadFile));
    }
  } else {
    QF_TRY(r.ParseForm());
  }
  // The two texts fall back separately, so a certificate file can go with a pasted key.
  if (p.certificate_pem.empty()) p.certificate_pem = std::string(r.FormValue("certificate"));
  if (p.private_key_pem.empty()) p.private_key_pem = std::string(r.FormValue("private_key"));
  // Refused only when both are blank, because one text alone may hold the certificate and the key
  // together. Trimming makes a lone space count as blank.
  if (text::TrimSpace(p.certificate_pem).empty() && text::TrimSpace(p.private_key_pem).empty()) {
    return Fail("choose a certificate and a key, or paste them below");
  }
  return p;
}

void TLSRoutes::Register(Routes& routes) {
  using auth::kAdmin;
  using T = TLSRoutes;
  // Static, so the table is still there after Register returns.
  static constexpr GuardedRoute<T> kRoutes[] = {
      {"GET /settings/tls", kAdmin, kNoBody, &T::handleTLSPage},
      {"POST /settings/tls/certificate", kAdmin, kFormBody, &T::handleTLSUpload},
      {"POST /settings/tls/generate", kAdmin, kFormBody, &T::handleTLSGenerate},
      {"POST /settings/tls/options", kAdmin, kFormBody, &T::handleTLSOptions},
      {"POST /settings/tls/watch", kAdmin, kFormBody, &T::handleTLSWatch},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// The plain page view and the upload both start from this model; the upload then adds its preview,
// pasted text and error on top.
TLSPageData TLSRoutes::tlsPage(http::Request& r) {
  TLSPageData d;
  if (Result<store::TLSSettings> s = store::StoredSettings(web_.store).LoadTLS(); s) {
    d.settings = std::move(*s);
  }
  d.notice = std::string(r.Query().Get("ok"));
  d.error = std::string(r.Query().Get("err"));
  // Inspected anew for each page against the present time, so a pair that was good when stored
  // shows up as expired once it is.
  if (d.settings.Configured()) {
    d.current = tlsconf::Inspect(d.settings.certificate_pem, d.settings.private_key_pem,
                                 d.settings.hostname, std::chrono::system_clock::now());
  }
  d.serving = serving();
  return d;
}

// Both halves are needed. A certificate can be loaded into a process that runs no HTTPS listener,
// for example right after the first one is stored.
bool TLSRoutes::serving() const { return web_.certificates.Loaded() && web_.https_listening; }

void TLSRoutes::render(http::ResponseWriter& w, http::Request& r, const TLSPageData& d) {
  web_.pages.renderPageFor(w, r, "HTTPS", "tls", "tls_content", d);
}

// Runs after the pair is stored, so a failure here must not turn the upload into an error. An
// empty field leaves the stored name alone, unlike in handleTLSOptions, where it clears the name.
void TLSRoutes::saveTLSHostname(http::Request& r) {
  const std::string_view host = text::TrimSpace(r.FormValue("hostname"));
  if (host.empty()) return;
  if (Status st = store::StoredSettings(web_.store).SaveSetting("tls_hostname", host); !st) {
    diag::Logf("quillfern-server: could not save the TLS hostname: {}", st.error().text());
  }
}

void TLSRoutes::handleTLSPage(http::ResponseWriter& w, http::Request& r) {
  render(w, r, tlsPage(r));
}

// Inspects what was sent and stores it only when "apply" has a value. Problems are rendered
// directly instead of through a redirect, because the findings and the pasted certificate exist
// only in this request. The order on success is store, host name, audit entry, and last the swap
// into the served holder.
void TLSRoutes::handleTLSUpload(http::ResponseWriter& w, http::Request& r) {
  TLSPageData d = tlsPage(r);
  Result<tlsconf::PEMPair> material = tlsUpload(r);
  if (!material) {
    d.error = material.error().text();
    return render(w, r, d);
  }
  // A typed name counts for this inspection at once, but is saved only if the pair is stored. A
  // blank one means the stored name.
  std::string hostname = d.settings.hostname;
  if (std::string_view h = text::TrimSpace(r.FormValue("hostname")); !h.empty()) {
    hostname = std::string(h);
  }
  tlsconf::Inspection in = tlsconf::Inspect(material->certificate_pem, material->private_key_pem,
                                            hostname, std::chrono::system_clock::now());
  // A key never travels back to the browser.
  if (material->certificate_pem.find("PRIVATE KEY") == std::string::npos) {
    // Text that holds a certificate together with its key is left out whole, not cut down to the
    // certificate.
    d.pasted_cert = material->certificate_pem;
  }
  // Set before the "apply" test, so a refused pair is shown with its findings too.
  d.preview = in;
  if (r.FormValue("apply").empty()) return render(w, r, d);
  // Certificate() is tested as well as the findings, because the holder needs an actual
  // certificate to take over below.
  if (hasErrorFinding(in) || !in.Certificate()) {
    d.error = "This certificate was not stored \u2014 see below.";
    return render(w, r, d);
  }
  // What gets stored is the inspection's own form of the pair, not the posted texts, which may
  // have the certificate and key in one box.
  const tlsconf::PEMPair& normal = in.Normalised();
  if (Status st = store::StoredSettings(web_.store)
                      .SaveTLSMaterial(normal.certificate_pem, normal.private_key_pem);
      !st) {
    d.error = st.error().text();
    return render(w, r, d);
  }
  saveTLSHostname(r);
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::milliseconds>(in.not_after.time_since_epoch())
          .count();
  // The entry names the subject and the expiry day and leaves out the PEM texts.
  web_.audit.audit(r, "tls.certificate", "",
                   fmt::format("{}, expires {}", in.subject, fmtDay(expires)));
  // Swapped in only once the store has accepted the pair, so a failed save leaves the served
  // certificate as it was.
  web_.certificates.Set(in.Certificate());
  redirectOK(w, r, "Certificate stored.");
}

// Makes a pair for the posted host name, then takes it through the same inspection, storing and
// swapping as an upload. It has nothing to preview, so failures go back by redirect.
void TLSRoutes::handleTLSGenerate(http::ResponseWriter& w, http::Request& r) {
  (void)r.ParseForm();  // a form that does not parse counts as empty values
  const std::string hostname(text::TrimSpace(r.FormValue("hostname")));
  if (hostname.empty()) {
    return redirectWithError(w, r, kTLSPage,
                             "a hostname is needed before a certificate can be generated for it");
  }
  // One reading of the clock is used for making and for inspecting, so both agree on the time.
  const auto now = std::chrono::system_clock::now();
  Result<tlsconf::PEMPair> made = tlsconf::SelfSigned(hostname, kSelfSignedValidity, now);
  if (!made) return redirectWithError(w, r, kTLSPage, made.error().text());
  tlsconf::Inspection in =
      tlsconf::Inspect(made->certificate_pem, made->private_key_pem, hostname, now);
  if (hasErrorFinding(in) || !in.Certificate()) {
    return redirectWithError(w, r, kTLSPage, "the generated certificate did not validate");
  }
  store::StoredSettings stored(web_.store);
  const tlsconf::PEMPair& normal = in.Normalised();
  if (Status st = stored.SaveTLSMaterial(normal.certificate_pem, normal.private_key_pem); !st) {
    return redirectWithError(w, r, kTLSPage, st.error().text());
  }
  (void)stored.SaveSetting("tls_hostname", hostname);  // the certificate stands without it
  web_.audit.audit(r, "tls.certificate", "", "generated a self-signed certificate for " + hostname);
  web_.certificates.Set(in.Certificate());
  redirectOK(w, r, "Generated a self-signed certificate for " + hostname + ".");
}

// Every refusal comes before the first write, so a refused form changes nothing. A failing write
// ends the loop at that key, before the audit entry and the policy change.
void TLSRoutes::handleTLSOptions(http::ResponseWriter& w, http::Request& r) {
  (void)r.ParseForm();  // a form that does not parse counts as empty values
  store::StoredSettings stored(web_.store);
  store::TLSSettings current = stored.LoadTLS().value_or(store::TLSSettings{});

  // Browsers send a checkbox only when it is ticked, so a missing value means off.
  const bool enabled = !r.FormValue("tls_enabled").empty();
  if (enabled && !current.Configured()) {
    return redirectWithError(w, r, kTLSPage, "there is no certificate to serve with yet");
  }
  std::string listen(text::TrimSpace(r.FormValue("tls_listen")));
  // An empty field goes back to the default port; it does not keep the stored address.
  if (listen.empty()) listen = ":443";
  // Only the form of the address is checked, and nothing is bound here. "8443" has no colon and is
  // refused; ":8443" passes.
  if (!http::SplitHostPort(listen)) {
    return redirectWithError(
        w, r, kTLSPage,
        fmt::format("{} is not an address to listen on; it should look like :443", Quote(listen)));
  }

  // Writes "0" for an unticked box, as skipping the key would leave an earlier "1" in place.
  auto flag = [&r](std::string_view key) { return r.FormValue(key).empty() ? "0" : "1"; };
  // The host name is written even when empty, which clears it. The keys are views of string
  // literals and the values are owned, so neither depends on the request.
  std::vector<std::pair<std::string_view, std::string>> writes = {
      {"tls_hostname", std::string(text::TrimSpace(r.FormValue("hostname")))},
      {"tls_listen", listen},
      {"tls_enabled", enabled ? "1" : "0"},
      {"tls_redirect_http", flag("tls_redirect_http")},
      {"tls_hsts", flag("tls_hsts")},
  };
  // An empty max-age keeps the stored one; no bound is checked (LoadTLS reads an unusable one
  // as 86400).
  if (std::string_view age = text::TrimSpace(r.FormValue("tls_hsts_max_age_seconds"));
      !age.empty()) {
    writes.emplace_back("tls_hsts_max_age_seconds", std::string(age));
  }
  for (const auto& [key, value] : writes) {
    if (Status st = stored.SaveSetting(key, value); !st) {
      return redirectWithError(w, r, kTLSPage, st.error().text());
    }
  }
  web_.audit.audit(r, "tls.options", "",
                   fmt::format("https {} on {}", enabled ? "on" : "off", listen));

  // Redirect and HSTS change at once; the listener itself follows at the next start.
  if (Result<store::TLSSettings> now = stored.LoadTLS(); now) {
    // Uses the settings as LoadTLS reads them back, not as typed: a max-age of "abc" is stored but
    // arrives here as 86400. The redirect also needs serving(), or visitors would be sent to an
    // HTTPS address that nothing answers.
    web_.set_https_policy(serving() && now->redirect_http, *now);
  }
  redirectOK(w, r,
             enabled ? "Saved. Restart the server for a listen-address change to take effect."
                     : "HTTPS switched off. Restart the server to stop the TLS listener.");
}

// Works from the stored settings, so options typed but not yet saved have no part in it.
void TLSRoutes::handleTLSWatch(http::ResponseWriter& w, http::Request& r) {
  const store::TLSSettings tls =
      store::StoredSettings(web_.store).LoadTLS().value_or(store::TLSSettings{});
  // The name becomes the endpoint's name and the host of its URL; without one, httpsURL would put
  // "this-server" there.
  if (tls.hostname.empty()) return redirectWithError(w, r, kTLSPage, "set a hostname first");
  // Every field not set here keeps its default, as the endpoint form would leave it.
  model::Endpoint e;
  e.url = httpsURL(tls);
  e.method = "GET";
  e.check_http = true;
  e.check_tls = true;
  e.check_tcp = false;
  e.interval_seconds = 60;
  e.timeout_seconds = 10;
  e.follow_redirects = true;
  e.verify_tls = true;
  e.enabled = true;
  e.cert_interval_seconds = 3600;
  // A self-signed certificate has no issuer to verify it against, so the probe would keep failing
  // with verification on. The choice is made once, when the endpoint is created; storing another
  // certificate later does not revisit it.
  if (tls.Configured() && tlsconf::Inspect(tls.certificate_pem, tls.private_key_pem, tls.hostname,
                                           std::chrono::system_clock::now())
                              .self_signed) {
    e.verify_tls = false;
    e.allow_self_signed = true;
  }
  // Fails when the name is already taken, so asking twice does not add a second endpoint.
  if (Result<model::Endpoint> made = store::Endpoints(web_.store).CreateEndpoint(tls.hostname, e);
      !made) {
    return redirectWithError(w, r, kTLSPage, made.error().text());
  }
  redirectOK(w, r, "Quillfern is now watching its own certificate.");
}

}  // namespace quillfern::api
