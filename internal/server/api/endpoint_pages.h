// The endpoint pages and JSON routes: the list ("/endpoints"), the new and edit forms with
// their form targets, the detail page, the delete target, and "/api/v1/endpoints" with its
// read, create, change and delete routes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/model/host.h"

namespace quillfern::api {

// One certificate evaluation of the endpoint, stored as its certificate state; its outcome is
// not looked at. Called after a create or change of an endpoint with the TLS check on.
using CertCheckNow = std::function<void(const model::Endpoint& e)>;

// "endpoints_content": Endpoints, Summary, Now, Notice, Error.
struct EndpointListData {
  std::vector<model::Endpoint> endpoints;
  model::EndpointSummary summary;
  int64_t now = 0;
  std::string notice;
  std::string error;
  static void TemplateMembers(tmpl::Members<EndpointListData>& m);
};

// "endpoint_form_content": Endpoint, Hosts (the machines to attach to), IsNew, Error,
// ForCertificate (opened from the certificates page).
struct EndpointFormData {
  model::Endpoint endpoint;
  std::vector<model::Host> hosts;
  bool is_new = false;
  std::string error;
  bool for_certificate = false;
  static void TemplateMembers(tmpl::Members<EndpointFormData>& m);
};

// "endpoint_detail_content": Endpoint, Uptime (none when it could not be read), Now.
struct EndpointDetailData {
  model::Endpoint endpoint;
  std::vector<model::UptimeWindow> uptime;
  int64_t now = 0;
  static void TemplateMembers(tmpl::Members<EndpointDetailData>& m);
};

// The name an endpoint takes from its URL: the text after "://" (when there is one) up to the
// first "/", "?" or "#"; the whole URL when that is empty.
std::string displayNameFor(std::string_view url);

// The endpoint form read into a fresh record (numbers that do not parse read as 0) and the
// name: the trimmed "name" field, else displayNameFor of the URL. The form must be parsed.
std::pair<model::Endpoint, std::string> endpointFromForm(http::Request& r);

// The endpoint routes. Safe from any number of request threads.
class EndpointRoutes : public RouteModule {
 public:
  // check_now may be empty: then no evaluation runs on a create or change.
  explicit EndpointRoutes(Web& web, CertCheckNow check_now = nullptr)
      : web_(web), check_now_(std::move(check_now)) {}
  void Register(Routes& routes) override;

  void handleEndpointList(http::ResponseWriter& w, http::Request& r);
  void handleEndpointNew(http::ResponseWriter& w, http::Request& r);
  void handleEndpointCreate(http::ResponseWriter& w, http::Request& r);
  void handleEndpointDetail(http::ResponseWriter& w, http::Request& r);
  void handleEndpointEdit(http::ResponseWriter& w, http::Request& r);
  void handleEndpointUpdate(http::ResponseWriter& w, http::Request& r);
  void handleEndpointDelete(http::ResponseWriter& w, http::Request& r);
  void handleEndpointListAPI(http::ResponseWriter& w, http::Request& r);
  void handleEndpointCreateAPI(http::ResponseWriter& w, http::Request& r);
  void handleEndpointGetAPI(http::ResponseWriter& w, http::Request& r);
  void handleEndpointPatchAPI(http::ResponseWriter& w, http::Request& r);
  void handleEndpointDeleteAPI(http::ResponseWriter& w, http::Request& r);

 private:
  // The machines an endpoint can be attached to; empty when they cannot be read.
  std::vector<model::Host> machineList();
  void checkCertNow(const model::Endpoint& e);

  Web& web_;
  CertCheckNow check_now_;
};

}  // namespace quillfern::api
