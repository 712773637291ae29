// The availability pages over HTTP: "/availability" (every enabled target evaluated as of now,
// with its hosts and their 30-day timelines), the target form "/availability/new" and
// "/availability/{id}", deletion, and the JSON twin "GET /api/v1/sla".
#pragma once

#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/model/sla.h"
#include "internal/server/sla/status.h"

namespace quillfern::api {

// Every enabled target, in name order, evaluated at now_ms over its own window (calendar months
// in the server's local zone); the first failure ends it.
Result<std::vector<sla::SLAStatus>> slaStatuses(store::Store& st, int64_t now_ms);
// The same, each target evaluated and budgeted over exactly span.
Result<std::vector<sla::SLAStatus>> slaStatusesOver(store::Store& st, const sla::Interval& span);

// "availability_content": Statuses.
struct AvailabilityData {
  std::vector<sla::SLAStatus> statuses;
  static void TemplateMembers(tmpl::Members<AvailabilityData>& m);
};

// "sla_form_content": SLA, IsNew, Error, Tags (the tags in use, as suggestions).
struct SLAFormData {
  model::SLA sla;
  bool is_new = false;
  std::string error;
  std::vector<std::string> tags;
  static void TemplateMembers(tmpl::Members<SLAFormData>& m);
};

// The target the form fields of r describe: "target_pct" and "window_days" trimmed and read as
// numbers (0 when they do not parse), the texts as sent, the two switches on for "1"; id and
// times 0.
model::SLA slaFromForm(http::Request& r);

// The availability routes (registerSLARoutes). Safe from any number of request threads.
class SLARoutes : public RouteModule {
 public:
  explicit SLARoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleAvailability(http::ResponseWriter& w, http::Request& r);
  void handleSLANew(http::ResponseWriter& w, http::Request& r);
  void handleSLACreate(http::ResponseWriter& w, http::Request& r);
  void handleSLAEdit(http::ResponseWriter& w, http::Request& r);
  void handleSLASave(http::ResponseWriter& w, http::Request& r);
  void handleSLADelete(http::ResponseWriter& w, http::Request& r);
  void handleListSLAs(http::ResponseWriter& w, http::Request& r);

 private:
  // Fills the tag suggestions and renders the form.
  void slaForm(http::ResponseWriter& w, const http::Request& r, SLAFormData d);

  Web& web_;
};

}  // namespace quillfern::api
