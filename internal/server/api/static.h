// The browser scripts, style sheets and icon built into the executable, served under
// "/static/" with content-hash versions: pages ask for "path?v=<hash>", which browsers keep for
// a year, while bare paths are kept for a minute.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/embed/embed.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// Served path ("/static/favicon.svg") to the first 10 lower-case hex digits of the SHA-256 of
// the file's bytes.
using AssetHashes = std::map<std::string, std::string, std::less<>>;

// The built-in static tree; its files are named relative to "static/".
const embed::FS& staticFiles();

// The hashes of every file of fs, each served under "/static/" and its name.
AssetHashes hashAssets(const embed::FS& fs);

// The process-wide table of the built-in tree, built once (at the first call, which the
// Handler's constructor makes before any request); read-only afterwards.
const AssetHashes& assetHashes();

// path with "?v=" and its hash when the table has it; otherwise path unchanged.
std::string assetURL(std::string_view path);

// Wraps a file server over the tree: the script and style types, the ETag of the hash (a 304
// when "If-None-Match" holds it), and "Cache-Control" by whether "v" is given.
http::Handler cacheAssets(const AssetHashes& hashes, http::Handler files);

// "GET /static/": the built-in tree with its content-hash versions, registered last.
class StaticRoutes : public RouteModule {
 public:
  void Register(Routes& routes) override;
};

}  // namespace quillfern::api
