// The start-up repairs that Store::Open runs on the writer connection at every start: the
// agent-key hash backfill and the removal of the old entity-type check from alert_instance. Each
// changes a database at most once and afterwards only looks.
#pragma once

#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/platform/sqlite/sqlite.h"

namespace quillfern::store {

// Both repairs in order; the first failure is returned.
Status runRepairs(sqlite::Conn& w, const Logger& log);

// Replaces every agent key still stored in the clear by its digest (HashAPIKey), then rewrites
// the database so no freed page keeps an old key (a failure of that rewrite is logged, not
// returned).
Status backfillAPIKeyHashes(sqlite::Conn& w, const Logger& log);

// Rebuilds alert_instance without its old CHECK on entity_type, keeping every row, index and id.
Status relaxEntityTypeCheck(sqlite::Conn& w, const Logger& log);

}  // namespace quillfern::store
