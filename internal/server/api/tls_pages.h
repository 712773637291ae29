// The HTTPS settings page "/settings/tls": the stored certificate, the options form (host name,
// listen address, redirect and HSTS), the upload that inspects a certificate and key and shows
// its outcome at once, and the self-signed generator. Every route is for the "admin" role; a
// stored pair is swapped into the served-certificate holder at once.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/store/settings.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::store {

// Enabled, Hostname, Listen, RedirectHTTP, HSTS, HSTSMaxAge, Configured (the PEM texts are not
// shown: the key must never reach a page).
void TemplateMembers(tmpl::Members<TLSSettings>& m);

}  // namespace quillfern::store

namespace quillfern::tlsconf {

// Severity, Text.
void TemplateMembers(tmpl::Members<Finding>& m);
// Subject, Issuer, NotBefore and NotAfter (Unix ms), DNSNames, IPs, KeyType, SelfSigned,
// ChainTrusted, Intermediates, Findings, OK, and DaysLeft (the whole days remaining now).
void TemplateMembers(tmpl::Members<Inspection>& m);

}  // namespace quillfern::tlsconf

namespace quillfern::api {

// "https://", the host name ("this-server" when none), ":" and the port of the listen address
// unless it is "443", empty or the address does not split; then "/".
std::string httpsURL(const store::TLSSettings& s);

// "tls_content": Settings, Current, Preview, Serving, PastedCert, Notice, Error, and the
// operations HTTPSURL and Privileged.
struct TLSPageData {
  store::TLSSettings settings;                 // empty when they could not be read
  std::optional<tlsconf::Inspection> current;  // the stored pair, when one is stored
  std::optional<tlsconf::Inspection> preview;  // what was just uploaded
  bool serving = false;                        // a certificate is held and the HTTPS listener runs
  std::string pasted_cert;  // echoed into the paste box; empty when it holds a private key
  std::string notice;
  std::string error;

  // httpsURL of the settings.
  std::string HTTPSURL() const { return httpsURL(settings); }
  // The listen address splits and its port is a number from 1 to 1023.
  bool Privileged() const;
  static void TemplateMembers(tmpl::Members<TLSPageData>& m);
};

// The certificate and key texts of an upload: the files "cert_file" and "key_file" (each cut at
// 1 MiB) of a multipart form, else (or where a file is empty) the form values "certificate" and
// "private_key"; either text may hold either thing. Errors: "could not read the upload: <cause>",
// the form parse failure, "choose a certificate and a key, or paste them below".
Result<tlsconf::PEMPair> tlsUpload(http::Request& r);

class TLSRoutes : public RouteModule {
 public:
  explicit TLSRoutes(Web& web) : web_(web) {}

  // GET "/settings/tls", POST "/settings/tls/certificate", "/settings/tls/generate",
  // "/settings/tls/options" and "/settings/tls/watch".
  void Register(Routes& routes) override;

  void handleTLSPage(http::ResponseWriter& w, http::Request& r);
  void handleTLSUpload(http::ResponseWriter& w, http::Request& r);
  void handleTLSGenerate(http::ResponseWriter& w, http::Request& r);
  void handleTLSOptions(http::ResponseWriter& w, http::Request& r);
  // Adds an endpoint that probes this server's own HTTPS address and watches its certificate.
  void handleTLSWatch(http::ResponseWriter& w, http::Request& r);

 private:
  // The page model: the stored settings (empty when unreadable), the query's "ok" and "err",
  // the inspection of the stored pair, and whether a certificate is served.
  TLSPageData tlsPage(http::Request& r);
  // Stores the form's trimmed "hostname" as tls_hostname when it is not empty; a failure is
  // only logged.
  void saveTLSHostname(http::Request& r);
  void render(http::ResponseWriter& w, http::Request& r, const TLSPageData& d);
  // A certificate is held and an HTTPS listener runs to serve it.
  bool serving() const;

  Web& web_;
};

}  // namespace quillfern::api
