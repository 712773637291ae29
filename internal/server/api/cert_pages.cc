// The certificate list with its drawer, check now, and the certificate JSON routes.
#include "internal/server/api/cert_pages.h"

#include <array>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {
namespace {

// Where a detail link goes when its endpoint cannot be shown.
constexpr std::string_view kCertList = "/certificates";
// A check-now request holds its answer until the evaluation ends, and no longer than this.
constexpr std::chrono::seconds kCheckNowLimit{45};

// The fixed texts of one section of the list. Groups copies them into a CertGroup for the
// template.
struct Band {
  std::string_view title;
  std::string_view note;
  std::string_view klass;
  std::string_view dot;
};
// The order matters twice: bandOf returns positions in this array, and the page shows its sections
// in this order. A band added or moved here needs the same change there.
constexpr std::array<Band, 4> kBands = {{
    {"Needs attention", "expired, or inside the emergency window", "crit", "status-critical"},
    {"Expiring soon", "renew these before the next cycle", "warn", "status-warning"},
    {"Healthy", "valid, chained, and not close to expiry", "ok", "status-ok"},
    {"Not evaluated", "waiting for the first check", "unknown", "status-offline"},
}};

// The band of a worst tier: 0 to 3 in the order of kBands.
size_t bandOf(std::string_view tier) {
  // Tiers are matched by exact name. An empty tier, or one not named here, falls through to "Not
  // evaluated".
  if (tier == "expired" || tier == "critical" || tier == "emergency") return 0;
  if (tier == "warning" || tier == "info") return 1;
  if (tier == "ok") return 2;
  return 3;
}

// The check-now answer: "tier", "summary", and "result" in its JSON form.
struct CertVerdict {
  // Borrowed: the check has to live until the JSON is written.
  const certs::Check* check;
};

void WriteJSON(json::Writer& w, const CertVerdict& v) {
  w.BeginObject();
  w.Key("tier").String(v.check->Worst());
  w.Key("summary").String(v.check->Summary());
  // The key is written in both cases, with null when the check holds no result, so a client can
  // rely on its being there.
  w.Key("result");
  if (v.check->result) {
    certs::WriteJSON(w, *v.check->result);
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

// The names in quotes are what the page templates use; renaming one means changing the templates
// as well. klass is offered as "Class", a word that C++ reserves in lower case.
void CertGroup::TemplateMembers(tmpl::Members<CertGroup>& m) {
  m.Field("Title", &CertGroup::title);
  m.Field("Note", &CertGroup::note);
  m.Field("Class", &CertGroup::klass);
  m.Field("Dot", &CertGroup::dot);
  m.Field("Endpoints", &CertGroup::endpoints);
}

void CertDetail::TemplateMembers(tmpl::Members<CertDetail>& m) {
  m.Field("Endpoint", &CertDetail::endpoint);
  m.Method("Cert", &CertDetail::Cert);
}

int64_t CertListData::Expiring() const {
  int64_t n = 0;
  for (const model::Endpoint& e : endpoints) {
    const std::string worst = e.WorstTier();
    // Counts what has been evaluated and is not "ok", expired ones included. Tiers of "expired",
    // "info", "ok" and "" give 2.
    if (!worst.empty() && worst != "ok") ++n;
  }
  return n;
}

std::vector<CertGroup> CertListData::Groups() const {
  std::array<std::vector<model::Endpoint>, kBands.size()> in;
  // Each endpoint is copied into one band and keeps its place relative to the others there. The
  // data itself is unchanged, so the template may call this more than once.
  for (const model::Endpoint& e : endpoints) in[bandOf(e.WorstTier())].push_back(e);
  std::vector<CertGroup> out;
  for (size_t i = 0; i < kBands.size(); ++i) {
    // Empty bands are left out, so a position in the result is not a position in kBands. With only
    // healthy endpoints the list has one group.
    if (in[i].empty()) continue;
    out.push_back(CertGroup{std::string(kBands[i].title), std::string(kBands[i].note),
                            std::string(kBands[i].klass), std::string(kBands[i].dot),
                            std::move(in[i])});
  }
  return out;
}

void CertListData::TemplateMembers(tmpl::Members<CertListData>& m) {
  m.Field("Endpoints", &CertListData::endpoints);
  m.Field("Error", &CertListData::error);
  m.Field("Notice", &CertListData::notice);
  m.Field("Detail", &CertListData::detail);
  m.Method("Expiring", &CertListData::Expiring);
  m.Method("Groups", &CertListData::Groups);
}

void CertRoutes::Register(Routes& routes) {
  using auth::kEditor;
  using auth::kOperator;
  using auth::kViewer;
  // Reading needs a viewer, starting a check an operator, and the form for a new one an editor.
  // The page's check posts a form; its API twin takes no body.
  static constexpr GuardedRoute<CertRoutes> kRoutes[] = {
      {"GET /certificates", kViewer, kNoBody, &CertRoutes::handleCertList},
      {"GET /certificates/new", kEditor, kNoBody, &CertRoutes::handleCertNew},
      {"GET /certificates/{id}", kViewer, kNoBody, &CertRoutes::handleCertDetail},
      {"POST /certificates/{id}/check", kOperator, kFormBody, &CertRoutes::handleCertCheck},
      {"GET /api/v1/certificates", kViewer, kNoBody, &CertRoutes::handleCertListAPI},
      {"POST /api/v1/certificates/{id}/check", kOperator, kNoBody, &CertRoutes::handleCertCheckAPI},
  };
  RegisterGuarded(routes, this, kRoutes);
}

std::optional<model::Endpoint> CertRoutes::certEndpointFromPath(const http::Request& r) {
  // A malformed id, an endpoint that could not be loaded and one without the certificate check all
  // give nullopt. Callers cannot tell them apart and answer as if it did not exist.
  Result<int64_t> id = pathID(r, "id");
  if (!id) return std::nullopt;
  Result<model::Endpoint> e = store::Endpoints(web_.store).GetEndpoint(*id);
  if (!e || !e->check_tls) return std::nullopt;
  return std::move(*e);
}

std::pair<certs::Check, Status> checkCertNow(Web& web, const model::Endpoint& e) {
  // Unreadable settings leave the address empty: the client's built-in default.
  std::string bootstrap;
  if (Result<store::Settings> s = store::StoredSettings(web.store).LoadSettings(); s)
    bootstrap = s->Str("rdap_bootstrap_url");
  std::unique_ptr<certs::CertChecker> checker =
      certs::NewCertChecker(web.store, certs::NewRDAPClient(bootstrap), nullptr);
  // The limit starts once the settings are read and the checker is built, so it covers the
  // evaluation alone. The steady clock keeps it from moving when the system time is changed.
  certs::Context ctx{.deadline = std::chrono::steady_clock::now() + kCheckNowLimit};
  return checker->CheckOne(ctx, e);
}

void CertRoutes::handleCertList(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::Endpoint>> list = store::Endpoints(web_.store).ListCertEndpoints();
  if (!list) return serverError(w, r, "list certificate endpoints", list.error());
  CertListData d;
  d.endpoints = std::move(*list);
  // Messages handed over in the query by a redirect or link, shown on the page with the list.
  d.error = std::string(r.Query().Get("err"));
  d.notice = std::string(r.Query().Get("notice"));
  web_.pages.renderPageFor(w, r, "Certificates", "certificates", "certs_content", d);
}

void CertRoutes::handleCertDetail(http::ResponseWriter& w, http::Request& r) {
  std::optional<model::Endpoint> e = certEndpointFromPath(r);
  if (!e) return http::Redirect(w, r, kCertList, 303);
  // The drawer opens over the full list, so the list is loaded here too and rendered by the same
  // template; only detail and the title differ.
  Result<std::vector<model::Endpoint>> list = store::Endpoints(web_.store).ListCertEndpoints();
  if (!list) return serverError(w, r, "list certificate endpoints", list.error());
  CertListData d;
  d.endpoints = std::move(*list);
  // Copied before the endpoint is moved into detail on the next line, after which its hostname can
  // no longer be relied on.
  const std::string title = e->hostname;
  d.detail = CertDetail{std::move(*e)};
  web_.pages.renderPageFor(w, r, title, "certificates", "certs_content", d);
}

void CertRoutes::handleCertNew(http::ResponseWriter& w, http::Request& r) {
  // A certificate is watched as part of an endpoint, so adding one is left to the endpoint form.
  http::Redirect(w, r, "/endpoints/new?check=tls", 303);
}

void CertRoutes::handleCertCheck(http::ResponseWriter& w, http::Request& r) {
  std::optional<model::Endpoint> e = certEndpointFromPath(r);
  if (!e) return http::PlainError(w, 404, "404 page not found");
  // What the evaluation found, or that it could not be stored, shows on the endpoint page.
  (void)checkCertNow(web_, *e);
  // The 303 makes the browser fetch the page with GET, so reloading it does not start another
  // check. The address takes the host's id, not the endpoint id from the path.
  http::Redirect(w, r, "/endpoints/" + std::to_string(e->host_id) + "?ok=Checked", 303);
}

void CertRoutes::handleCertListAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::Endpoint>> list = store::Endpoints(web_.store).ListCertEndpoints();
  if (!list) return serverError(w, r, "list certificate endpoints", list.error());
  writeJSON(w, 200, *list);
}

void CertRoutes::handleCertCheckAPI(http::ResponseWriter& w, http::Request& r) {
  std::optional<model::Endpoint> e = certEndpointFromPath(r);
  if (!e) return writeError(w, 404, "no endpoint with a certificate check by that id");
  // check is a local of this handler, which keeps the pointer in CertVerdict valid through
  // writeJSON below.
  auto [check, stored] = checkCertNow(web_, *e);
  // A check whose state was not stored is an error here, even though a verdict exists. A bad
  // certificate is not: it answers 200, with the tier saying what is wrong.
  if (!stored) {
    return serverError(w, r, "store certificate state", stored.error(), stored.error().text());
  }
  writeJSON(w, 200, CertVerdict{&check});
}

}  // namespace quillfern::api
