// Values of the web front fixed once when the program starts and read-only afterwards.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <string_view>

namespace quillfern::api {

// The wall-clock time the process started: fixed by the first call, which start-up makes
// before anything else. The settings page shows the uptime from it.
std::chrono::system_clock::time_point startedAt();

// Dashboard import: every run of these characters in a lower-cased title becomes "-".
const RE2& slugPattern();
// Dashboard import: the name a strict decoder's "unknown field" message quotes (captured).
const RE2& unknownFieldPattern();

// Dashboard-file fields that a file may not carry, with the reason.
struct ImportFieldNote {
  std::string_view field;
  std::string_view note;
};
inline constexpr ImportFieldNote kImportFieldNotes[] = {
    {"is_system", "whether a dashboard ships with Quillfern is not something a file can claim"},
    {"id", "row ids are local to an install"},
    {"owner_user_id", "ownership is assigned on import, not carried by the file"},
    {"folder_id", "folders are local to an install"},
    {"created_at", "timestamps are set on import"},
    {"updated_at", "timestamps are set on import"},
};

}  // namespace quillfern::api
