// The dashboard store: dashboards with their panels, query targets and variables in the tables
// dashboard, panel, panel_query and dashboard_variable, saved whole. Every save normalises and
// checks the record, then rewrites the dashboard row (an update only from the revision it was
// loaded at, never of a shipped dashboard) and replaces all of its panels, targets and
// variables, in one transaction. A dashboard's row id stays in this installation; its uid is
// its portable identity across export and import.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/dashboard.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// A save from a revision that has moved on (or of a dashboard that is gone).
inline constexpr Sentinel kDashboardStale{"dashboard changed since it was loaded"};
// An update or delete of a shipped dashboard, or an import of its uid.
inline constexpr Sentinel kDashboardShipped{"shipped dashboards are read-only — use Save as"};

// The dashboard operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it. Writes go through the writer connection (so they are serialised and
// the revision condition detects a concurrent save); reads run on the readers, the dashboard,
// its panels, targets and variables in separate queries.
class Dashboards {
 public:
  explicit Dashboards(Store& s) : s_(s) {}

  // Every dashboard, shipped ones first, then by title without regard to ASCII case.
  // Error: "list dashboards: <cause>".
  Result<std::vector<model::DashboardSummary>> ListDashboards();
  // The dashboard with exactly that uid, with its panels in reading order, their targets and
  // its variables; nullopt (and no error) when there is none. Unreadable tags read as none.
  // Errors: "get dashboard %q: <cause>", "load panels: <cause>", "load panel queries: <cause>",
  // "panel query <row id>: <cause>" (a stored target that does not read fails the whole read),
  // "load variables: <cause>".
  Result<std::optional<model::Dashboard>> GetDashboard(std::string_view uid);
  // Normalises and checks d in place (prepareForSave), then inserts it (no row id) or updates
  // it (a row id) and replaces its panels, targets and variables, in one transaction. On
  // success d carries its row id, revision, times, and the row ids and positions of its parts;
  // a failure writes nothing. Errors: the check's messages, kDashboardShipped, kDashboardStale,
  // "update dashboard: <cause>", "create dashboard: <cause>" (a uid that exists), "clear
  // panels: <cause>", "clear variables: <cause>", "insert panel <key>: <cause>", "insert query
  // <ref> on panel <key>: <cause>", "insert variable %q: <cause>".
  Status SaveDashboard(model::Dashboard& d);
  // Saves a copy of the dashboard as a new one of the user's: a new uid, not shipped, revision
  // 1, lineage pointing at the source and its revision; title trimmed, or the source's title
  // followed by " copy" when empty. Errors: "no dashboard %q", those of GetDashboard and
  // SaveDashboard.
  Result<model::Dashboard> CloneDashboard(std::string_view uid, std::string_view title);
  // Saves a dashboard read from a file: never shipped, no row id, owner or folder. A uid that a
  // dashboard here has: a shipped one fails ("%q is a shipped dashboard: <kDashboardShipped>");
  // with overwrite the stored one is replaced whatever revision the file carries, else the file
  // gets a new uid and is saved beside it. A new uid stays. Errors: those of GetDashboard and
  // NewUID, "import: <cause>" around those of SaveDashboard.
  Result<model::Dashboard> ImportDashboard(model::Dashboard d, bool overwrite);
  // Deletes the dashboard with its panels, targets and variables. Errors: kDashboardShipped,
  // "no dashboard %q", "delete dashboard %q: <cause>".
  Status DeleteDashboard(std::string_view uid);

 private:
  Store& s_;
};

// A fresh uid: 9 random bytes as 18 lower-case hexadecimal characters. Error: "generate uid:
// <cause>".
Result<std::string> NewUID();

// The normalisation and checks of every save, stopping at the first failure: title trimmed
// ("a dashboard needs a title"), a uid drawn when empty, format version 0 made 2 (above 2
// fails), revision 0 made 1, the default time range filled in, crosshair_sync 0..2, a refresh
// of at least 5 seconds; per panel its type, options and field configuration, at least one
// target where the type needs one, a unique positive key, the type's minimum size, compacted
// documents and target references ("A", "B", ... by position, unique within the panel); the
// layout packed; variable names trimmed, present and unique, their resolver and documents.
Status prepareForSave(model::Dashboard& d);

// The reference of the target at position k: "A".."Z", then "AA", "AB", ... as spreadsheet
// columns are named.
std::string refLetter(size_t k);

// doc without insignificant white space; def when doc is empty. A document that is not
// exactly one JSON value fails with "invalid JSON: <cause>".
Result<std::string> compactJSON(std::string_view doc, std::string_view def);

}  // namespace quillfern::store
