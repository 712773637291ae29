// The certificate pages and JSON routes: every endpoint that runs a certificate check, sorted
// into four bands by how urgent its certificate is ("/certificates"), one endpoint's
// certificate in a drawer over the list ("/certificates/{id}"), the "Check now" form target and
// its JSON twin, which evaluate an endpoint at once, and the JSON list
// ("/api/v1/certificates").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/certs/checker.h"
#include "internal/server/model/endpoint.h"

namespace quillfern::api {

// One band of the list: Title, Note, Class (the band's style suffix), Dot (its status dot's
// style), Endpoints.
struct CertGroup {
  std::string title;
  std::string note;
  std::string klass;
  std::string dot;
  std::vector<model::Endpoint> endpoints;
  static void TemplateMembers(tmpl::Members<CertGroup>& m);
};

// The endpoint of the drawer: Endpoint, and the method Cert (its certificate state, none when
// never checked).
struct CertDetail {
  model::Endpoint endpoint;
  const std::optional<model::CertState>& Cert() const { return endpoint.cert; }
  static void TemplateMembers(tmpl::Members<CertDetail>& m);
};

// "certs_content": Endpoints, Error, Notice, Detail, and the methods Expiring and Groups.
struct CertListData {
  std::vector<model::Endpoint> endpoints;
  std::string error;
  std::string notice;
  std::optional<CertDetail> detail;

  // The endpoints whose worst tier is set and not "ok".
  int64_t Expiring() const;
  // The bands in their fixed order ("Needs attention", "Expiring soon", "Healthy", "Not
  // evaluated"), each with its endpoints in list order; empty bands are left out.
  std::vector<CertGroup> Groups() const;
  static void TemplateMembers(tmpl::Members<CertListData>& m);
};

// The routes of the certificate pages. Every check-now request evaluates with a checker and an
// RDAP client of its own; safe from any number of request threads.
class CertRoutes : public RouteModule {
 public:
  explicit CertRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleCertList(http::ResponseWriter& w, http::Request& r);
  void handleCertDetail(http::ResponseWriter& w, http::Request& r);
  void handleCertNew(http::ResponseWriter& w, http::Request& r);
  void handleCertCheck(http::ResponseWriter& w, http::Request& r);
  void handleCertListAPI(http::ResponseWriter& w, http::Request& r);
  void handleCertCheckAPI(http::ResponseWriter& w, http::Request& r);

 private:
  // The endpoint of the "{id}" segment; none for an id that is not a number, no endpoint, a
  // read error or an endpoint without the TLS check.
  std::optional<model::Endpoint> certEndpointFromPath(const http::Request& r);
  Web& web_;
};

// Evaluates and stores e's certificate within a 45-second deadline, with a checker of its own
// over an RDAP client with the stored bootstrap address (read now), logging nothing. The
// certificate routes and the endpoint forms call it.
std::pair<certs::Check, Status> checkCertNow(Web& web, const model::Endpoint& e);

}  // namespace quillfern::api
