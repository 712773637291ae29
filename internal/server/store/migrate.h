// The schema migration runner of the fleet database (used by Store::Open; exposed for tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/embed/embed.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/platform/sqlite/sqlite.h"

namespace quillfern::store {

// One embedded migration file, "NNNN_name.sql".
struct Migration {
  int64_t version = 0;  // the decimal part before the first "_"
  std::string name;     // the whole file name, ".sql" included
  std::string_view sql;
};

// The ".sql" files of fs in ascending version. Errors: "migration %q: expected NNNN_name.sql",
// "migration %q: <parse error>", "duplicate migration version %d".
Result<std::vector<Migration>> loadMigrations(const embed::FS& fs);

// Creates schema_migration when missing and applies, in version order, every migration of fs
// whose version it does not hold: each in its own transaction with its schema_migration row,
// logging "store: applied migration %s". Versions recorded without a file are ignored.
Status migrate(sqlite::Conn& w, const embed::FS& fs, const Logger& logf);

}  // namespace quillfern::store
