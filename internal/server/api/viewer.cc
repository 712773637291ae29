// The caller of a request, carried as a value attached to the request.
#include "internal/server/api/viewer.h"

#include <utility>

namespace quillfern::api {

// The flags are tested before user, in the same order as in name(), so both describe the same
// caller. Keep the two in step when adding a form.
std::string Viewer::role() const {
  if (break_glass) return "admin";
  if (token) return token_role;
  if (user) return user->role;
  return "";
}

std::string Viewer::name() const {
  if (break_glass) return "console admin";
  if (token) return "api token";
  if (user) return user->username;
  return "";
}

void withViewer(http::Request& r, Viewer v) { r.SetValue(std::move(v)); }

const Viewer* viewerOf(const http::Request& r) { return r.Value<Viewer>(); }

std::string actor(const http::Request& r) {
  const Viewer* v = viewerOf(r);
  if (v == nullptr) return "unknown";
  return v->name();
}

// The path decides first, whatever "Accept" says. For other paths, "application/json" gives true,
// but "text/html, application/json" gives false.
bool wantsJSON(const http::Request& r) {
  if (r.path.starts_with("/api/")) return true;
  std::string_view accept = r.header.Get("Accept");
  return accept.find("application/json") != std::string_view::npos &&
         accept.find("text/html") == std::string_view::npos;
}

}  // namespace quillfern::api
