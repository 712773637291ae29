// Static files with content-hash versions.
#include "internal/server/api/static.h"

#include <openssl/evp.h>

#include <utility>

#include "embedded/static_files.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/http/fileserver.h"

namespace quillfern::api {
namespace {

constexpr std::string_view kPrefix = "/static/";
// 10 hex digits are the first 5 bytes of the digest: 40 bits, enough to tell versions of one file
// apart in an address.
constexpr size_t kHashDigits = 10;

std::string contentHash(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n))
      .substr(0, kHashDigits);
}

}  // namespace

const embed::FS& staticFiles() { return embedded::static_files(); }

AssetHashes hashAssets(const embed::FS& fs) {
  AssetHashes out;
  for (const embed::File& f : fs.Files()) {
    std::string hash = contentHash(f.data);
    if (hash.empty()) continue;  // unreadable: left out
    // The key is the full served path, so cacheAssets can look up r.path as it arrives.
    out.emplace(std::string(kPrefix) + std::string(f.name), std::move(hash));
  }
  return out;
}

const AssetHashes& assetHashes() {
  // A local static is built once even when threads arrive together.
  static const AssetHashes table = hashAssets(staticFiles());
  return table;
}

std::string assetURL(std::string_view path) {
  const AssetHashes& t = assetHashes();
  auto it = t.find(path);
  if (it == t.end()) return std::string(path);
  return std::string(path) + "?v=" + it->second;
}

http::Handler cacheAssets(const AssetHashes& hashes, http::Handler files) {
  // hashes is held by reference and must outlive the handler; Register passes the process-wide
  // table, which does. files is owned by the handler.
  return [&hashes, files = std::move(files)](http::ResponseWriter& w, http::Request& r) {
    http::Header& h = w.header();
    if (r.path.ends_with(".js")) {
      h.Set("Content-Type", "application/javascript; charset=utf-8");
    } else if (r.path.ends_with(".css")) {
      h.Set("Content-Type", "text/css; charset=utf-8");
    }
    if (auto it = hashes.find(r.path); it != hashes.end()) {
      h.Set("ETag", "\"" + it->second + "\"");
      // A substring search, so the hash is also found in a list of tags or behind a weak "W/"
      // prefix.
      if (r.header.Get("If-None-Match").find(it->second) != std::string_view::npos) {
        w.WriteHeader(304);
        return;
      }
    }
    // 31,536,000 seconds are 365 days. So long a life works because changed bytes give a new hash
    // and thereby a new address; a bare path keeps its address, so it gets a minute.
    h.Set("Cache-Control", r.Query().Get("v").empty() ? "public, max-age=60"
                                                      : "public, max-age=31536000, immutable");
    files(w, r);
  };
}

void StaticRoutes::Register(Routes& routes) {
  routes.Open("GET /static/", kNoBody,
              cacheAssets(assetHashes(), http::FileServer(staticFiles(), "/static/")));
}

}  // namespace quillfern::api
