// Serving bytes as files: content types by extension, byte ranges and conditional requests
// (If-None-Match, If-Modified-Since, If-Match, If-Unmodified-Since, If-Range).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/embed/embed.h"
#include "internal/platform/http/http.h"

namespace quillfern::http {

// The media type of a file name by its extension (".js", ".css", ".svg", ...); "" when unknown.
std::string_view TypeByExtension(std::string_view name);
// A media type guessed from the first bytes: HTML, a few image and font types, plain UTF-8
// text ("text/plain; charset=utf-8"), else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

// Answers r with data as the file name. Uses the "Content-Type" already set on w, else the
// type by extension, else one detected from the content; compares the "ETag" already set on w
// and modtime (when given) with the request's conditions (304, 412); honours "Range" (206 with
// one range or multipart/byteranges, 416 when none is satisfiable). HEAD gets no body.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data,
                  std::optional<std::chrono::system_clock::time_point> modtime = std::nullopt);

// A handler serving the files of fs: the request path less strip_prefix, less its leading "/",
// names the file. A path that names no file (a directory included) is answered 404. The tree
// must outlive the handler.
Handler FileServer(const embed::FS& fs, std::string strip_prefix = "");

}  // namespace quillfern::http
