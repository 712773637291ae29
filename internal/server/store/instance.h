// The server's instance identifier: a random name for this installation, made once and kept in
// the setting row "instance_id" for the life of the database.
#pragma once

#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The setting row that holds the identifier; it has no catalogue definition.
inline constexpr std::string_view kInstanceIDKey = "instance_id";

// The stored identifier, or, when there is none yet, 16 fresh lower-case hexadecimal digits
// stored first. Errors: the settings read's, "generate instance id: <cause>", the write's. Two
// first calls at once may each make one; the later write wins. Safe from any thread.
Result<std::string> InstanceID(Store& s);

}  // namespace quillfern::store
