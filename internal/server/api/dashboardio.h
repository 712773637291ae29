// Dashboard files over HTTP: the download of one dashboard as a file ("/dashboards/{uid}/export"
// and the same under "/api/v1/"), and its import from the list page's form (upload or paste)
// and over the JSON API. A file is read strictly at the dashboard and variable level, and what
// a reading error means is told in words a user can act on; nothing is written unless the
// whole file reads, checks and saves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"
#include "internal/server/model/dashboard.h"

namespace quillfern::api {

// The largest dashboard file an import takes: 1 MiB.
inline constexpr size_t kMaxDashboardFile = 1 << 20;

// The file name of a dashboard's download without its extension: the title in lower case, every
// run of characters other than a-z and 0-9 as one "-", trimmed of "-", cut to 60 characters;
// "dashboard" when nothing is left.
std::string slugify(std::string_view title);

// The sentence a user reads for a failure to read a dashboard file: a key the file may not
// carry ("remove %q from the file and import again: <reason>"), a key unknown here ("this file
// has a field Quillfern does not know, %q — check it for a typo"), or anything else ("this
// does not look like a dashboard file: <cause>").
Error explainDecodeError(const Error& err);

// The export and import routes. Safe from any number of request threads.
class DashboardIORoutes : public RouteModule {
 public:
  explicit DashboardIORoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // 200 with the dashboard as an indented JSON file and an attachment name; plain-text 404
  // "404 page not found" for an unknown uid, 500 "db error" or "encode error".
  void handleExportDashboard(http::ResponseWriter& w, http::Request& r);
  // POST "/dashboards/import": the form's pasted "document", else its uploaded "file";
  // "overwrite" "1" replaces a dashboard of the same uid. 303 to the new dashboard's editor, or
  // to "/dashboards" with the failure in "err".
  void handleImportDashboardWeb(http::ResponseWriter& w, http::Request& r);
  // POST "/api/v1/dashboards/import[?overwrite=1]" with the file as the body: 201 with the
  // saved dashboard; 413 for a body over 1 MiB, 409 for a shipped uid, 400 for any other
  // failure.
  void handleImportDashboardAPI(http::ResponseWriter& w, http::Request& r);

 private:
  // Reads body strictly and imports it (the failure of a read explained).
  Result<model::Dashboard> importDashboardJSON(std::string_view body, bool overwrite);

  Web& web_;
};

}  // namespace quillfern::api
