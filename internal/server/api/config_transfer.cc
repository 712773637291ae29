// The configuration download, the import page and the JSON import.
#include "internal/server/api/config_transfer.h"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/guard.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/notify/channel_store.h"

namespace quillfern::store {

// Binds the names templates use for a change to the struct's members. A template looks a field up
// by the quoted string, so renaming a C++ member is harmless to templates while changing a string
// is not.
void TemplateMembers(tmpl::Members<ConfigChange>& m) {
  m.Field("Kind", &ConfigChange::kind);
  m.Field("Name", &ConfigChange::name);
  m.Field("Action", &ConfigChange::action);
  m.Field("Detail", &ConfigChange::detail);
}

// Errors is part of the plan itself, so a plan that comes back successfully can still list
// problems beside its changes.
void TemplateMembers(tmpl::Members<ImportPlan>& m) {
  m.Field("Changes", &ImportPlan::changes);
  m.Field("Errors", &ImportPlan::errors);
}

}  // namespace quillfern::store

namespace quillfern::api {
namespace {

constexpr std::string_view kImportTitle = "Import configuration";

// 500 {"error": the failure's own text}, after logging its cause as every 500 does.
void failed(http::ResponseWriter& w, std::string_view context, const Error& err) {
  diag::Logf("quillfern-server: {}: {}", context, redactSecrets(err.text()));
  writeError(w, 500, err.text());
}

}  // namespace

void ConfigImportData::TemplateMembers(tmpl::Members<ConfigImportData>& m) {
  m.Field("Plan", &ConfigImportData::plan);
  m.Field("Body", &ConfigImportData::body);
  m.Field("Applied", &ConfigImportData::applied);
  m.Field("Error", &ConfigImportData::error);
}

// Picks the configuration text from either form of the import page. The result is an owned string,
// so it doesn't depend on the request's buffers.
Result<std::string> configUpload(http::Request& r) {
  // The comparison ignores case, so "Multipart/Form-Data" takes this branch too.
  if (text::StartsWithFold(r.header.Get("Content-Type"), "multipart/")) {
    QF_TRY(r.ParseMultipartForm(kFormBody), "could not read the upload");
    // A missing file part is not an error here: control falls through to the pasted text. When
    // both are sent, the file wins.
    if (Result<const http::FormFile*> f = r.GetFormFile("file"); f) {
      return std::string((*f)->content.substr(0, kMaxConfigUpload));
    }
  } else {
    QF_TRY(r.ParseForm());
  }
  // Whitespace alone counts as nothing pasted and gives the error below.
  std::string_view pasted = text::TrimSpace(r.FormValue("config"));
  if (pasted.empty()) return Fail("choose a file or paste the configuration");
  return std::string(pasted);
}

void ConfigTransferRoutes::Register(Routes& routes) {
  using auth::kAdmin;
  using T = ConfigTransferRoutes;
  // The page and API downloads share one handler; the two imports have their own, because one
  // answers with HTML and the other with JSON.
  static constexpr GuardedRoute<T> kRoutes[] = {
      {"GET /settings/config.json", kAdmin, kNoBody, &T::handleExportConfig},
      {"GET /settings/import", kAdmin, kNoBody, &T::handleImportConfigForm},
      {"POST /settings/import", kAdmin, kFormBody, &T::handleImportConfigWeb},
      {"GET /api/v1/config", kAdmin, kNoBody, &T::handleExportConfig},
      // A body past the upload limit still reaches the handler, which reads only the limit.
      {"POST /api/v1/config", kAdmin, kFormBody, &T::handleImportConfigAPI},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void ConfigTransferRoutes::handleExportConfig(http::ResponseWriter& w, http::Request& /*r*/) {
  Result<store::ConfigBundle> b = store::Transfer(web_.store).ExportConfig();
  if (!b) return failed(w, "export config", b.error());
  // The whole document is built in memory before any header is set, so a serialization failure can
  // still be answered with a 500.
  std::string body;
  json::Writer jw(body, {.indent = 2});
  WriteJSON(jw, *b);
  if (!jw.ok()) return writeError(w, 500, jw.status().error().text());
  body += '\n';
  w.header().Set("Content-Type", "application/json");
  // Flooring to whole seconds keeps %S from printing a fraction: 14:07:09.250 becomes 140709 in
  // the file name.
  w.header().Set("Content-Disposition",
                 fmt::format("attachment; filename=\"quillfern-config-{}.json\"",
                             date::format("%Y%m%d-%H%M%S", std::chrono::floor<std::chrono::seconds>(
                                                               web_.clock.Now()))));
  // Taken after the newline is appended, so the length counts it.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void ConfigTransferRoutes::handleImportConfigForm(http::ResponseWriter& w, http::Request& r) {
  const ConfigImportData d;
  web_.pages.renderPageFor(w, r, kImportTitle, "settings", "config_import_content", d);
}

// Shared by the web and API imports. The flag is inverted on the way down: apply=false passes true
// as the third argument. Channels are saved through the callback, which goes to the notify channel
// store.
Result<store::ImportPlan> ConfigTransferRoutes::importBundle(const store::ConfigBundle& b,
                                                             bool apply) {
  store::Store& s = web_.store;
  return store::Transfer(s).ImportConfig(
      b, web_.eval_tick_seconds, !apply,
      [&s](model::Channel& ch) { return notify::ChannelStore(s).SaveChannel(ch); });
}

void ConfigTransferRoutes::handleImportConfigWeb(http::ResponseWriter& w, http::Request& r) {
  ConfigImportData d;
  auto render = [&] {
    web_.pages.renderPageFor(w, r, kImportTitle, "settings", "config_import_content", d);
  };
  Result<std::string> upload = configUpload(r);
  if (!upload) {
    d.error = upload.error().text();
    return render();
  }
  // Stored before parsing, so the page rendered after a parse failure still has the submitted
  // text.
  d.body = std::move(*upload);
  Result<store::ConfigBundle> b = store::ParseConfig(d.body);
  if (!b) {
    d.error = b.error().text();
    return render();
  }
  // Any non-empty value applies the import, even "0"; the API accepts only "1".
  d.applied = !r.FormValue("apply").empty();
  Result<store::ImportPlan> plan = importBundle(*b, d.applied);
  if (plan) {
    d.plan = std::move(*plan);
  } else {
    d.error = plan.error().text();
  }
  render();
}

// Unreadable or unparsable input gives 400, and a failed import gives 500. A plan that carries its
// own errors is still sent with 200.
void ConfigTransferRoutes::handleImportConfigAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::string_view> body = r.ReadBody(kMaxConfigUpload);
  if (!body) return writeError(w, 400, body.error().text());
  Result<store::ConfigBundle> b = store::ParseConfig(*body);
  if (!b) return writeError(w, 400, b.error().text());
  const bool apply = r.Query().Get("apply") == "1";
  Result<store::ImportPlan> plan = importBundle(*b, apply);
  if (!plan) return failed(w, "import config", plan.error());
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("applied").Bool(apply);
    jw.Key("plan");
    WriteJSON(jw, *plan);
    jw.EndObject();
  });
}

}  // namespace quillfern::api
