// Configuration transfer over HTTP, for administrators: the bundle as a download
// ("/settings/config.json" and "/api/v1/config"), the import page that previews or applies an
// uploaded or pasted bundle and shows its plan at once ("/settings/import"), and the JSON
// import ("POST /api/v1/config[?apply=1]").
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/store/transfer.h"

namespace quillfern::store {

// Kind, Name, Action, Detail.
void TemplateMembers(tmpl::Members<ConfigChange>& m);
// Changes, Errors.
void TemplateMembers(tmpl::Members<ImportPlan>& m);

}  // namespace quillfern::store

namespace quillfern::api {

// The most of an upload or a request body an import reads: 8 MiB; a longer one is cut there.
inline constexpr size_t kMaxConfigUpload = 8 << 20;

// "config_import_content": Plan (nil before anything was read), Body (the uploaded text, put
// back into the paste box), Applied, Error.
struct ConfigImportData {
  std::optional<store::ImportPlan> plan;
  std::string body;
  bool applied = false;
  std::string error;
  static void TemplateMembers(tmpl::Members<ConfigImportData>& m);
};

// The uploaded file "file" of a multipart form (cut at kMaxConfigUpload), else the form's
// "config" trimmed. Errors: "could not read the upload: <cause>", the form parser's own,
// "choose a file or paste the configuration".
Result<std::string> configUpload(http::Request& r);

class ConfigTransferRoutes : public RouteModule {
 public:
  explicit ConfigTransferRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // 200 with the bundle as an indented attachment "quillfern-config-<UTC stamp>.json"; a
  // failed export answers 500 with its own text.
  void handleExportConfig(http::ResponseWriter& w, http::Request& r);
  // The empty import page.
  void handleImportConfigForm(http::ResponseWriter& w, http::Request& r);
  // The import page with the plan of a preview, or of the import when "apply" is sent.
  void handleImportConfigWeb(http::ResponseWriter& w, http::Request& r);
  // 200 {"applied","plan"}; applied only with "?apply=1". 400 for a body that cannot be read
  // or parsed, 500 with its text for an import that stopped.
  void handleImportConfigAPI(http::ResponseWriter& w, http::Request& r);

 private:
  Result<store::ImportPlan> importBundle(const store::ConfigBundle& b, bool apply);

  Web& web_;
};

}  // namespace quillfern::api
