// The page frame's data and renderers.
#include "internal/server/api/frame.h"

#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/signin.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/alerts.h"

namespace quillfern::api {
namespace {

// The name used whenever settings, stored value and catalogue default give nothing to show.
constexpr std::string_view kProduct = "Quillfern";

// Renders the content template into memory; on failure answers 500 and returns nullopt.
std::optional<std::string> renderContent(http::ResponseWriter& w, const tmpl::Set& set,
                                         std::string_view content, const tmpl::Value& data) {
  Result<std::string> body = set.Execute(content, data);
  if (!body) {
    diag::Logf("quillfern-server: template {}: {}", content, body.error().text());
    http::PlainError(w, 500, "template error: " + body.error().text());
    return std::nullopt;
  }
  return std::move(*body);
}

// The frame renders into memory as well, so a failing frame still leaves nothing sent and is
// answered like a failing content template rather than with an empty page.
void writeFrame(http::ResponseWriter& w, const tmpl::Set& set, std::string_view frame,
                const PageData& data) {
  Result<std::string> page = set.Execute(frame, data);
  if (!page) {
    diag::Logf("quillfern-server: template {}: {}", frame, page.error().text());
    http::PlainError(w, 500, "template error: " + page.error().text());
    return;
  }
  // Set before the first Write, because the headers go out with it; nothing has been sent up to
  // here.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(*page);
}

}  // namespace

// The names on the left are what the frame templates look up. One that is missing here makes the
// template fail when it runs, so a rename has to be made in both places.
void PageData::TemplateMembers(tmpl::Members<PageData>& m) {
  m.Field("Title", &PageData::title);
  m.Field("Nav", &PageData::nav);
  m.Field("Content", &PageData::content);
  m.Field("OpenAlerts", &PageData::open_alerts);
  m.Field("InstanceName", &PageData::instance_name);
  m.Field("ViewerName", &PageData::viewer_name);
  m.Field("ViewerRole", &PageData::viewer_role);
  m.Field("BreakGlass", &PageData::break_glass);
  m.Field("IsAdmin", &PageData::is_admin);
  m.Field("NotificationsOff", &PageData::notifications_off);
}

tmpl::JS ThemeScript() {
  // Typed as JS so that the template engine places it in the script element as code and not as a
  // quoted string.
  return tmpl::JS{
      "(function(){try{var d=document.documentElement,s=window.localStorage;"
      "if(s.getItem(\"quillfern-contrast\")===\"cvd\")d.setAttribute(\"data-contrast\",\"cvd\");"
      "if(s.getItem(\"quillfern-rail\")===\"collapsed\")d.setAttribute(\"data-rail\","
      "\"collapsed\");}catch(e){}})();"};
}

std::string instanceName(const store::Settings* settings) {
  if (settings == nullptr) return std::string(kProduct);
  // An absent row and an empty one both become "" here and go on to the catalogue default. A value
  // of spaces is not empty, skips that step and ends at the product name after trimming.
  std::string name = settings->Get("instance_name").value_or("");
  if (name.empty()) {
    const store::SettingDef* def = store::LookupSetting("instance_name");
    if (def != nullptr) name = std::string(def->default_value);
  }
  std::string_view trimmed = text::TrimASCII(name);
  // The trimmed view points into name, so it is copied into a new string before name goes away.
  return trimmed.empty() ? std::string(kProduct) : std::string(trimmed);
}

std::string agentBaseURLFrom(const std::optional<store::TLSSettings>& tls, const http::Request& r) {
  if (tls && tls->enabled && tls->Configured() && !tls->hostname.empty()) {
    std::string out = "https://";
    if (tls->hostname.find(':') != std::string::npos) {
      out += "[" + tls->hostname + "]";
    } else {
      out += tls->hostname;
    }
    std::string listen = tls->listen.empty() ? std::string(":443") : tls->listen;
    Result<http::HostPort> hp = http::SplitHostPort(listen);
    if (hp && !hp->port.empty() && hp->port != "443") out += ":" + hp->port;
    return out;
  }
  return std::string(isTLS(r) ? "https" : "http") + "://" + r.host;
}

std::string agentBaseURL(store::Store& store, const http::Request& r) {
  Result<store::TLSSettings> tls = store::StoredSettings(store).LoadTLS();
  // Unreadable settings are not reported; they become nullopt and the address is taken from the
  // request.
  return agentBaseURLFrom(tls ? std::optional<store::TLSSettings>(std::move(*tls)) : std::nullopt,
                          r);
}

PageData framePageData(std::string_view title, std::string_view nav, std::string content,
                       int64_t open_alerts, const store::Settings* settings, const Viewer* v) {
  PageData p;
  p.title = std::string(title);
  p.nav = std::string(nav);
  // The content is markup that has been rendered and escaped once, and the HTML type keeps the
  // frame from escaping it again. The title stays plain text and is escaped by the frame.
  p.content = tmpl::HTML{std::move(content)};
  p.open_alerts = open_alerts;
  p.instance_name = instanceName(settings);
  p.notifications_off = settings != nullptr && !settings->Bool("notifications_enabled");
  if (v != nullptr) {
    p.viewer_name = v->name();
    p.viewer_role = v->role();
    p.break_glass = v->break_glass;
    // Compared after the role is resolved, so the console, an admin token and an admin account all
    // pass the same test.
    p.is_admin = p.viewer_role == "admin";
  }
  return p;
}

void renderFramed(http::ResponseWriter& w, const tmpl::Set& set, store::Store& store,
                  const Viewer* v, std::string_view title, std::string_view nav,
                  std::string_view content, const tmpl::Value& data) {
  std::optional<std::string> body = renderContent(w, set, content, data);
  // The 500 has already been written, so going on would append a page to it.
  if (!body) return;
  Result<store::Settings> settings = store::StoredSettings(store).LoadSettings();
  PageData p = framePageData(title, nav, std::move(*body), store::Alerts(store).CountOpenAlerts(),
                             settings ? &*settings : nullptr, v);
  writeFrame(w, set, "layout", p);
}

void renderBareFrame(http::ResponseWriter& w, const tmpl::Set& set, std::string_view title,
                     std::string_view content, const tmpl::Value& data) {
  std::optional<std::string> body = renderContent(w, set, content, data);
  if (!body) return;
  // The other members keep their defaults, so this frame has no caller, instance name or alert
  // count to show.
  PageData p;
  p.title = std::string(title);
  p.content = tmpl::HTML{std::move(*body)};
  writeFrame(w, set, "bare_layout", p);
}

void Renderer::renderPageFor(http::ResponseWriter& w, const http::Request& r,
                             std::string_view title, std::string_view nav, std::string_view content,
                             const tmpl::Value& data) {
  renderFramed(w, set_, store_, viewerOf(r), title, nav, content, data);
}

void Renderer::renderBare(http::ResponseWriter& w, std::string_view title, std::string_view content,
                          const tmpl::Value& data) {
  renderBareFrame(w, set_, title, content, data);
}

// The "api::" is needed: inside the class the plain name finds this member, which hides the free
// function.
std::string Renderer::agentBaseURL(const http::Request& r) { return api::agentBaseURL(store_, r); }

}  // namespace quillfern::api
