// The page frame: the data of the "layout" and "bare_layout" frames, the two-pass renderers
// (content template into memory, then the frame around it), the pre-paint theme script, the
// instance's display name and the address that agents are told to use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/tmpl.h"
#include "internal/server/api/viewer.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"

namespace quillfern::api {

// The data of both frames. renderBare fills title and content only.
struct pageData {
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

  // Title, Nav, Content, OpenAlerts, InstanceName, ViewerName, ViewerRole, BreakGlass,
  // IsAdmin, NotificationsOff.
  static void TemplateMembers(tmpl::Members<pageData>& m);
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
pageData framePageData(std::string_view title, std::string_view nav, std::string content,
                       int64_t open_alerts, const store::Settings* settings, const viewer* v);

// renderPageFor's work: renders the content template `content` with data into memory (a failure
// answers 500 "template error: " and the error, and nothing else is written), then "layout"
// around it with framePageData over the store's settings (LoadSettings; unreadable ones leave no
// map) and open-alert count, as "text/html; charset=utf-8". The frame renders into memory too:
// when it fails, nothing has been sent and the answer is the same 500.
void renderFramed(http::ResponseWriter& w, const tmpl::Set& set, store::Store& store,
                  const viewer* v, std::string_view title, std::string_view nav,
                  std::string_view content, const tmpl::Value& data);

// renderBare's work: the same with "bare_layout" and only the title and the content, without
// a caller or settings; a failing content template is also logged as
// "quillfern-server: template %s: %v".
void renderBareFrame(http::ResponseWriter& w, const tmpl::Set& set, std::string_view title,
                     std::string_view content, const tmpl::Value& data);

}  // namespace quillfern::api
