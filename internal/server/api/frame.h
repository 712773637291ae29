// The page frame: the data of the "layout" and "bare_layout" frames, the page renderer with its
// two passes (content template into memory, then the frame around it), the pre-paint theme
// script, the instance's display name and the address that agents are told to use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/tmpl.h"
#include "internal/server/api/viewer.h"
#include "internal/server/store/catalogue.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"

namespace quillfern::api {

// The data of both frames. renderBare fills title and content only.
struct PageData {
  std::string title;        // after "Quillfern — " in the document title, and in the top bar
  std::string nav;          // the key of the active navigation entry
  tmpl::HTML content;       // the rendered content template
  int64_t open_alerts = 0;  // the badge on "Alerts"
  std::string instance_name;
  std::string viewer_name;   // "console admin", "api token", the username; "" without a caller
  std::string viewer_role;   // "admin" for the console, the token's role, the account's role
  bool break_glass = false;  // the caller is the console credential
  bool is_admin = false;     // viewer_role is exactly "admin"
  bool notifications_off = false;

  static void TemplateMembers(tmpl::Members<PageData>& m);
};

// The pre-paint script of both frames: inside a guard that swallows every error (storage may be
// unavailable), sets "data-contrast" "cvd" on the root element when local storage holds "cvd"
// under "quillfern-contrast", and "data-rail" "collapsed" when "quillfern-rail" holds
// "collapsed". The template function "themeScript".
tmpl::JS ThemeScript();

// The instance's display name: "Quillfern" without a settings map; otherwise the stored
// instance_name (its catalogue default when absent or empty), trimmed, or "Quillfern" when
// that leaves nothing.
std::string instanceName(const store::Settings* settings);

// The base address that agents are told to use, from the stored HTTPS settings (nullopt when
// they could not be read) and the request: "https://" and the hostname (bracketed when it holds
// ":"), with ":" and the port of the HTTPS listen address unless that is empty or "443", while
// HTTPS is enabled, configured and has a hostname; else the request's scheme ("https" over TLS
// or with "X-Forwarded-Proto" "https" in any case), "://" and its "Host" header as received.
std::string agentBaseURLFrom(const std::optional<store::TLSSettings>& tls, const http::Request& r);
// The same, reading the HTTPS settings from the store (LoadTLS).
std::string agentBaseURL(store::Store& store, const http::Request& r);

// The frame data of a framed page: title, navigation key and rendered content as given, the
// open-alert count, the instance name and the notifications-off flag from settings (nullptr
// when they could not be read: no banner), and the caller's name, role and flags (nullptr for
// a request without a caller).
PageData framePageData(std::string_view title, std::string_view nav, std::string content,
                       int64_t open_alerts, const store::Settings* settings, const Viewer* v);

// Renderer::renderPageFor's work: renders the content template `content` with data into memory (a
// failure answers 500 "template error: " and the error, and nothing else is written), then "layout"
// around it with framePageData over the store's settings (LoadSettings; unreadable ones leave no
// map) and open-alert count, as "text/html; charset=utf-8". The frame renders into memory too:
// when it fails, nothing has been sent and the answer is the same 500. Every failing template
// is logged first as "quillfern-server: template <name>: <cause>".
void renderFramed(http::ResponseWriter& w, const tmpl::Set& set, store::Store& store,
                  const Viewer* v, std::string_view title, std::string_view nav,
                  std::string_view content, const tmpl::Value& data);

// Renderer::renderBare's work: the same with "bare_layout" and only the title and the content,
// without a caller or settings; a failing template is logged the same way.
void renderBareFrame(http::ResponseWriter& w, const tmpl::Set& set, std::string_view title,
                     std::string_view content, const tmpl::Value& data);

// The page renderer of every page handler. The template set (parsed by start-up) and the store
// must outlive it; safe from any number of request threads.
class Renderer {
 public:
  Renderer(const tmpl::Set& set, store::Store& store) : set_(set), store_(store) {}

  // Renders the content template with data, then the "layout" frame around it with the title,
  // the navigation key, the open-alert count, the settings and the caller on r; a failing
  // template answers 500 "template error: ..." (see renderFramed).
  void renderPageFor(http::ResponseWriter& w, const http::Request& r, std::string_view title,
                     std::string_view nav, std::string_view content, const tmpl::Value& data);
  template <class T>
  void renderPageFor(http::ResponseWriter& w, const http::Request& r, std::string_view title,
                     std::string_view nav, std::string_view content, const T& data) {
    renderPageFor(w, r, title, nav, content, tmpl::Ref(data));
  }
  // The same inside "bare_layout" (sign-in and setup), with the title and the content only.
  void renderBare(http::ResponseWriter& w, std::string_view title, std::string_view content,
                  const tmpl::Value& data);
  template <class T>
  void renderBare(http::ResponseWriter& w, std::string_view title, std::string_view content,
                  const T& data) {
    renderBare(w, title, content, tmpl::Ref(data));
  }
  // The base address that agents are told to use (agentBaseURL above).
  std::string agentBaseURL(const http::Request& r);

  const tmpl::Set& templates() const { return set_; }

 private:
  const tmpl::Set& set_;
  store::Store& store_;
};

}  // namespace quillfern::api
