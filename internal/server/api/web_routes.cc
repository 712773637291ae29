// The page route table: the pages of alerts, maintenance and settings and the
// form targets behind them, each behind the route guard with its minimum role; the redirects
// of the older "/servers" addresses; and placeholder pages inside the frame for the areas whose
// pages are not built yet.
#include "internal/server/api/web_routes.h"

#include <string>
#include <string_view>

#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"

namespace quillfern::api {
namespace {

using Method = void (PageRoutes::*)(http::ResponseWriter&, http::Request&);

// "pending_content": the page that stands in for one not built yet.
struct PendingData {
  std::string title;
  static void TemplateMembers(tmpl::Members<PendingData>& m) {
    m.Field("Title", &PendingData::title);
  }
};

// A route whose handler is nullptr is answered by a placeholder: a GET by a page inside the
// frame with the title and navigation key given, any other method by a plain 501.
struct WebRoute {
  std::string_view method;
  std::string_view path;
  std::string_view role;
  Method handle;
  std::string_view title;
  std::string_view nav;
};

// The placeholder page of a GET route whose page is not built yet.
http::Handler pendingPage(Renderer& pages, std::string_view title, std::string_view nav) {
  return [&pages, title, nav](http::ResponseWriter& w, http::Request& r) {
    pages.renderPageFor(w, r, title, nav, "pending_content", PendingData{std::string(title)});
  };
}

}  // namespace

void PageRoutes::Register(Routes& routes) {
  using auth::kEditor;
  using auth::kViewer;
  // In registration order. The page handlers join their rows with the areas that build them.
  static constexpr WebRoute kRoutes[] = {
      {"GET", "/servers/{id}", kViewer, &PageRoutes::redirectToHost, "", ""},
      {"GET", "/servers/new", kEditor, &PageRoutes::redirectToNewHost, "", ""},
  };
  for (const WebRoute& e : kRoutes) {
    http::Handler h;
    if (e.handle != nullptr) {
      h = member(this, e.handle);
    } else if (e.method == "GET") {
      h = pendingPage(web_.pages, e.title, e.nav);
    } else {
      h = [](http::ResponseWriter& w, http::Request&) {
        http::PlainError(w, 501, "this is not available yet");
      };
    }
    const size_t limit = e.method == "GET" ? kNoBody : kFormBody;
    routes.Guarded(std::string(e.method) + " " + std::string(e.path), e.role, limit, std::move(h));
  }
}

void PendingPages::Register(Routes& routes) {
  // The navigation targets of the frame, the palette and the account pages whose areas come
  // later. An address that a real page has taken by now is left to it.
  static constexpr WebRoute kPending[] = {
      {"GET", "/settings/directory", auth::kAdmin, nullptr, "Directory", "settings"},
      {"GET", "/profile", auth::kViewer, nullptr, "Profile", "settings"},
  };
  for (const WebRoute& e : kPending) {
    routes.GuardedUnlessTaken(std::string(e.method) + " " + std::string(e.path), e.role, kNoBody,
                              pendingPage(web_.pages, e.title, e.nav));
  }
}

void PageRoutes::redirectToHost(http::ResponseWriter& w, http::Request& r) {
  // The segment is escaped again, so a decoded CR or LF cannot reach the header.
  std::string location = "/hosts/" + http::PathEscape(r.PathValue("id"));
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  http::Redirect(w, r, location, 301);
}

void PageRoutes::redirectToNewHost(http::ResponseWriter& w, http::Request& r) {
  http::Redirect(w, r, "/hosts/new", 301);
}

}  // namespace quillfern::api
