// Dashboard export and import: the download, the strict reading of a file with its explained
// failures, and the web and JSON import handlers.
#include "internal/server/api/dashboardio.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/process.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/dashboards.h"

namespace quillfern::api {
namespace {

constexpr size_t kMaxSlug = 60;
constexpr std::string_view kTooLarge = "that file is too large to be a dashboard";
constexpr std::string_view kListPage = "/dashboards";

}  // namespace

std::string slugify(std::string_view title) {
  // Folding comes before the replace because the pattern keeps lower-case letters and digits:
  // "CPU" must already be "cpu", or its letters would turn into "-".
  std::string slug = text::FoldCase(title);
  RE2::GlobalReplace(&slug, slugPattern(), "-");
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "dashboard";
  // "--Fleet  health--" is "-fleet-health-" by now, so first is 1, the last kept index is 12, and
  // 12 - 1 + 1 = 12 characters remain.
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // Only ASCII is left at this point, so a cut at a byte count cannot split a character.
  if (slug.size() > kMaxSlug) slug.resize(kMaxSlug);
  return slug;
}

Error explainDecodeError(const Error& err) {
  std::string name;
  // The kind of failure is told by the decoder's wording alone. The match is partial, so the
  // phrase is also found behind a path such as 'field "variables": index 0:'. If that wording
  // changes, these errors fall through to the general sentence at the end.
  if (RE2::PartialMatch(err.text(), unknownFieldPattern(), &name)) {
    for (const ImportFieldNote& n : kImportFieldNotes) {
      if (n.field == name) {
        return Error(
            fmt::format("remove {} from the file and import again: {}", Quote(n.field), n.note));
      }
    }
    return Error(
        fmt::format("this file has a field Quillfern does not know, {} — check it for a "
                    "typo",
                    Quote(name)));
  }
  return Error(fmt::format("this does not look like a dashboard file: {}", err.text()));
}

void DashboardIORoutes::Register(Routes& routes) {
  static constexpr GuardedRoute<DashboardIORoutes> kRoutes[] = {
      {"GET /dashboards/{uid}/export", auth::kViewer, kNoBody,
       &DashboardIORoutes::handleExportDashboard},
      {"GET /api/v1/dashboards/{uid}/export", auth::kViewer, kNoBody,
       &DashboardIORoutes::handleExportDashboard},
      {"POST /dashboards/import", auth::kEditor, kFormBody,
       &DashboardIORoutes::handleImportDashboardWeb},
      // One byte over the file limit reaches the handler, which answers 413 itself.
      {"POST /api/v1/dashboards/import", auth::kEditor, kMaxDashboardFile + 1,
       &DashboardIORoutes::handleImportDashboardAPI},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void DashboardIORoutes::handleExportDashboard(http::ResponseWriter& w, http::Request& r) {
  const std::string_view uid = r.PathValue("uid");
  Result<std::optional<model::Dashboard>> d = store::Dashboards(web_.store).GetDashboard(uid);
  if (!d) {
    diag::Logf("quillfern-server: export dashboard {}: {}", Quote(uid), d.error().text());
    return http::PlainError(w, 500, "db error");
  }
  // An empty optional inside a good Result means an unknown uid, while the failed Result above is
  // a store fault; hence 404 here and 500 there.
  if (!*d) return http::NotFound(w, r);
  std::string body;
  json::Writer jw(body, {.indent = 2});
  WriteJSON(jw, **d);
  // The file is built in memory before any header is set, so an encoding failure can still be
  // answered with a 500.
  if (!jw.ok()) {
    diag::Logf("quillfern-server: export dashboard {}: {}", Quote(uid), jw.status().error().text());
    return http::PlainError(w, 500, "encode error");
  }
  body += '\n';
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  // The slug holds only a-z, 0-9 and "-", so a quote in the title cannot end the quoted file name.
  w.header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}.quillfern-"
                                                    "dashboard.json\"",
                                                    slugify((*d)->title)));
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

Result<model::Dashboard> DashboardIORoutes::importDashboardJSON(std::string_view body,
                                                                bool overwrite) {
  // Text after the first JSON value is ignored: '{"title":"First"} {"title":"Second"}' imports
  // "First".
  Result<json::FirstValue> first = json::ParseFirst(body);
  if (!first) return Fail(explainDecodeError(first.error()));
  model::Dashboard d;
  if (Status st = model::DecodeDashboardFile(first->value, d); !st)
    return Fail(explainDecodeError(st.error()));
  if (text::TrimSpace(d.title).empty()) return Fail("this file has no dashboard title");
  // The store's error is returned unchanged, because the API handler tests its kind to choose
  // between 409 and 400.
  return store::Dashboards(web_.store).ImportDashboard(std::move(d), overwrite);
}

void DashboardIORoutes::handleImportDashboardAPI(http::ResponseWriter& w, http::Request& r) {
  const bool overwrite = r.Query().Get("overwrite") == "1";
  Result<std::string_view> body = r.ReadBody(kMaxDashboardFile + 1);
  // A body of exactly 1,048,576 bytes passes. One byte more is still read and then refused on its
  // size, and a failed read gets the same 413.
  if (!body || body->size() > kMaxDashboardFile) return writeError(w, 413, kTooLarge);
  Result<model::Dashboard> d = importDashboardJSON(*body, overwrite);
  if (!d) {
    const int status = d.error().Is(store::kDashboardShipped) ? 409 : 400;
    return writeError(w, status, d.error().text());
  }
  writeJSON(w, 201, *d);
}

void DashboardIORoutes::handleImportDashboardWeb(http::ResponseWriter& w, http::Request& r) {
  // An upload arrives as multipart and a plain form does not, so the second parser is tried when
  // the first fails.
  if (!r.ParseMultipartForm(kFormBody) && !r.ParseForm())
    return redirectWithError(w, r, kListPage, "could not read the form");
  std::string_view doc = text::TrimSpace(r.FormValue("document"));
  if (doc.empty()) {
    Result<const http::FormFile*> file = r.GetFormFile("file");
    if (!file) {
      if (file.error().Is(http::kMissingFile))
        return redirectWithError(w, r, kListPage, "choose a file or paste a dashboard");
      return redirectWithError(w, r, kListPage, "could not read that file");
    }
    doc = (*file)->content;
  }
  if (doc.size() > kMaxDashboardFile) return redirectWithError(w, r, kListPage, kTooLarge);
  const bool overwrite = r.FormValue("overwrite") == "1";
  Result<model::Dashboard> d = importDashboardJSON(doc, overwrite);
  if (!d) return redirectWithError(w, r, kListPage, d.error().text());
  // The uid comes from the saved dashboard, since an import without overwrite may be stored under
  // a new one.
  http::Redirect(w, r, fmt::format("/dashboards/{}/edit", http::PathEscape(d->uid)), 303);
}

}  // namespace quillfern::api
