// The availability page, the target form and deletion, and "GET /api/v1/sla".
#include "internal/server/api/sla_pages.h"

#include <charconv>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/availability.h"

namespace quillfern::api {
namespace {

constexpr std::string_view kAvailability = "/availability";

// The enabled targets in name order, each evaluated by eval.
template <class Eval>
Result<std::vector<sla::SLAStatus>> evaluateEnabled(store::Store& st, Eval eval) {
  QF_ASSIGN_OR_RETURN(std::vector<model::SLA> targets, store::Availability(st).ListSLAs());
  std::vector<sla::SLAStatus> out;
  for (const model::SLA& t : targets) {
    // Skipped before eval, so a disabled target costs no evaluation and cannot fail the list.
    if (!t.enabled) continue;
    // The first failure drops what was gathered so far: callers get the full list or an error.
    QF_ASSIGN_OR_RETURN(sla::SLAStatus s, eval(t));
    out.push_back(std::move(s));
  }
  return out;
}

// text trimmed as a decimal floating-point number; 0 when it does not parse.
double parseDouble(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The number must use up the whole trimmed text: " 99.5 " gives 99.5, but "99.5%" stops at the
  // sign and gives 0, as does a value out of range. The store refuses a target of 0, so such input
  // comes back as a form error.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

}  // namespace

Result<std::vector<sla::SLAStatus>> slaStatuses(store::Store& st, int64_t now_ms) {
  // Looked up once and used with the same now_ms for each target, so the windows on one page line
  // up.
  const date::time_zone* zone = sla::LocalZone();
  return evaluateEnabled(
      st, [&](const model::SLA& t) { return sla::SLAStatusFor(st, t, now_ms, zone); });
}

Result<std::vector<sla::SLAStatus>> slaStatusesOver(store::Store& st, const sla::Interval& span) {
  return evaluateEnabled(st, [&](const model::SLA& t) { return sla::SLAStatusOver(st, t, span); });
}

void AvailabilityData::TemplateMembers(tmpl::Members<AvailabilityData>& m) {
  m.Field("Statuses", &AvailabilityData::statuses);
}

void SLAFormData::TemplateMembers(tmpl::Members<SLAFormData>& m) {
  m.Field("SLA", &SLAFormData::sla);
  m.Field("IsNew", &SLAFormData::is_new);
  m.Field("Error", &SLAFormData::error);
  m.Field("Tags", &SLAFormData::tags);
}

model::SLA slaFromForm(http::Request& r) {
  model::SLA s;
  s.target_pct = parseDouble(r.FormValue("target_pct"));
  s.window_days = atoiDefault(r.FormValue("window_days"), 0);
  s.name = std::string(r.FormValue("name"));
  s.scope_kind = std::string(r.FormValue("scope_kind"));
  s.scope_value = std::string(r.FormValue("scope_value"));
  s.window_kind = std::string(r.FormValue("window_kind"));
  s.counts = std::string(r.FormValue("counts"));
  // A browser leaves an unticked checkbox out of the form, so a missing field reads as off.
  s.enabled = r.FormValue("enabled") == "1";
  s.exclude_maintenance = r.FormValue("exclude_maintenance") == "1";
  return s;
}

void SLARoutes::Register(Routes& routes) {
  // In registration order; the literal "/availability/new" beats "/availability/{id}".
  static constexpr GuardedRoute<SLARoutes> kRoutes[] = {
      {"GET /availability", auth::kViewer, kNoBody, &SLARoutes::handleAvailability},
      {"GET /availability/new", auth::kEditor, kNoBody, &SLARoutes::handleSLANew},
      {"POST /availability/new", auth::kEditor, kFormBody, &SLARoutes::handleSLACreate},
      {"GET /availability/{id}", auth::kEditor, kNoBody, &SLARoutes::handleSLAEdit},
      {"POST /availability/{id}", auth::kEditor, kFormBody, &SLARoutes::handleSLASave},
      {"POST /availability/{id}/delete", auth::kEditor, kFormBody, &SLARoutes::handleSLADelete},
      {"GET /api/v1/sla", auth::kViewer, kNoBody, &SLARoutes::handleListSLAs},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void SLARoutes::handleAvailability(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<sla::SLAStatus>> statuses = slaStatuses(web_.store, web_.clock.NowMS());
  if (!statuses) {
    // The cause goes to the log; the browser gets a fixed text.
    diag::Logf("quillfern-server: availability: {}", statuses.error().text());
    return http::PlainError(w, 500, "db error");
  }
  const AvailabilityData d{std::move(*statuses)};
  web_.pages.renderPageFor(w, r, "Availability", "availability", "availability_content", d);
}

// The shared end of the new, edit and refused-save paths. Callers hand over their record by value
// and leave the tags empty for this method to fill.
void SLARoutes::slaForm(http::ResponseWriter& w, const http::Request& r, SLAFormData d) {
  // A failed read of the tags is passed over: they are just suggestions, and the form works
  // without them.
  if (Result<std::vector<std::string>> tags = store::Availability(web_.store).HostTags()) {
    d.tags = std::move(*tags);
  }
  const std::string_view title = d.is_new ? "New availability target" : "Edit availability target";
  web_.pages.renderPageFor(w, r, title, "availability", "sla_form_content", d);
}

void SLARoutes::handleSLANew(http::ResponseWriter& w, http::Request& r) {
  SLAFormData d;  // the record's defaults are those of a new target
  d.is_new = true;
  slaForm(w, r, std::move(d));
}

void SLARoutes::handleSLACreate(http::ResponseWriter& w, http::Request& r) {
  model::SLA s = slaFromForm(r);
  if (Status st = store::Availability(web_.store).CreateSLA(s); !st) {
    // A refusal draws the form again with the submitted record and the store's message, and leaves
    // no audit entry.
    return slaForm(w, r, SLAFormData{std::move(s), true, st.error().text(), {}});
  }
  // Audited after the store has accepted the target. The name is the new value and the old one is
  // empty; a delete has them the other way round.
  web_.audit.audit(r, "sla.created", "", s.name);
  // 303 makes the browser fetch the list with GET, so reloading it does not post the form again.
  http::Redirect(w, r, std::string(kAvailability), 303);
}

void SLARoutes::handleSLAEdit(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  // An id that is no number stops here, before the store is asked: "/availability/x" gives 400,
  // while "/availability/999" goes on and gives 404 when there is no such target.
  if (!id) return http::PlainError(w, 400, "invalid id");
  Result<model::SLA> s = store::Availability(web_.store).GetSLA(*id);
  if (!s) return http::PlainError(w, 404, "not found");
  slaForm(w, r, SLAFormData{std::move(*s), false, "", {}});
}

void SLARoutes::handleSLASave(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  model::SLA s = slaFromForm(r);
  // slaFromForm leaves the id 0; the one in the path decides which target is updated, so it must
  // be set before UpdateSLA.
  s.id = *id;
  if (Status st = store::Availability(web_.store).UpdateSLA(s); !st) {
    // An id without a target lands here too, so saving one that was deleted meanwhile answers with
    // the form and "not found", not a 404.
    return slaForm(w, r, SLAFormData{std::move(s), false, st.error().text(), {}});
  }
  web_.audit.audit(r, "sla.updated", "", s.name);
  http::Redirect(w, r, std::string(kAvailability), 303);
}

void SLARoutes::handleSLADelete(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  store::Availability area(web_.store);
  // Read before the delete, since the name for the audit entry is gone afterwards. A failed read
  // does not stop the handler: DeleteSLA decides the outcome, and for a missing target the answer
  // is 500.
  Result<model::SLA> before = area.GetSLA(*id);
  if (Status st = area.DeleteSLA(*id); !st) {
    return serverError(w, r, "delete availability target", st.error(), "could not delete");
  }
  if (before) web_.audit.audit(r, "sla.deleted", before->name, "");
  http::Redirect(w, r, std::string(kAvailability), 303);
}

void SLARoutes::handleListSLAs(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<sla::SLAStatus>> statuses = slaStatuses(web_.store, web_.clock.NowMS());
  if (!statuses) return serverError(w, r, "availability", statuses.error());
  writeJSON(w, 200, [&](json::Writer& jw) {
    // With no enabled target the body is null, not an empty array, so clients must accept null as
    // well as an array.
    if (statuses->empty()) {
      jw.Null();
      return;
    }
    jw.BeginArray();
    for (const sla::SLAStatus& s : *statuses) sla::WriteJSON(jw, s);
    jw.EndArray();
  });
}

}  // namespace quillfern::api
