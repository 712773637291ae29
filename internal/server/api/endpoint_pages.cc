// The endpoint pages and JSON routes over the endpoint store.
#include "internal/server/api/endpoint_pages.h"

#include <fmt/format.h>

#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/hosts.h"

namespace quillfern::api {
namespace {

constexpr std::string_view kEndpointsPage = "/endpoints";
// The JSON read and patch routes answer this with 404 for whatever reason GetEndpoint fails.
constexpr std::string_view kNoEndpoint = "no endpoint with that id";

// The body of "POST /api/v1/endpoints": the endpoint's keys and "name". The three switches
// that default to on read as on when absent or null.
struct CreateBody {
  // Must be seeded before decoding, which the create route does with blankEndpoint(): a key the
  // body leaves out keeps the value already here.
  model::Endpoint endpoint;
  // Empty when the body gives no name; the create route then derives one from the URL.
  std::string name;
};

// Both parts are read from the same object, so "name" sits beside the endpoint's own keys and not
// in a nested object. An error part way leaves b half filled; the create route then answers with
// the error and drops it.
Status Decode(const boost::json::value& v, CreateBody& b) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(model::Decode(v, b.endpoint));
  return json::ReadField(*o, "name", b.name);
}

// A record with no check on and no settings, for the create route to fill from its body.
model::Endpoint blankEndpoint() {
  // Zero stands for "not given". The create route looks for it after decoding and puts its
  // defaults in, so an interval of 0 sent on purpose becomes 60 just as a missing one does.
  model::Endpoint e;
  e.check_http = e.check_tls = false;
  e.interval_seconds = e.timeout_seconds = e.cert_interval_seconds = 0;
  e.info_days = e.warn_days = e.crit_days = e.emerg_days = e.warn_fraction = 0;
  return e;
}

std::string trimmed(http::Request& r, std::string_view key) {
  return std::string(text::TrimSpace(r.FormValue(key)));
}

}  // namespace

// The strings are the names by which the page template reaches these fields, so a change to one
// has to be made in the template as well.
void EndpointListData::TemplateMembers(tmpl::Members<EndpointListData>& m) {
  m.Field("Endpoints", &EndpointListData::endpoints);
  m.Field("Summary", &EndpointListData::summary);
  m.Field("Now", &EndpointListData::now);
  m.Field("Notice", &EndpointListData::notice);
  m.Field("Error", &EndpointListData::error);
}

// One set of names serves three uses of the form: a new endpoint, a new certificate watch and the
// editing of a stored endpoint.
void EndpointFormData::TemplateMembers(tmpl::Members<EndpointFormData>& m) {
  m.Field("Endpoint", &EndpointFormData::endpoint);
  m.Field("Hosts", &EndpointFormData::hosts);
  m.Field("IsNew", &EndpointFormData::is_new);
  m.Field("Error", &EndpointFormData::error);
  m.Field("ForCertificate", &EndpointFormData::for_certificate);
}

void EndpointDetailData::TemplateMembers(tmpl::Members<EndpointDetailData>& m) {
  m.Field("Endpoint", &EndpointDetailData::endpoint);
  m.Field("Uptime", &EndpointDetailData::uptime);
  m.Field("Now", &EndpointDetailData::now);
}

std::string displayNameFor(std::string_view url) {
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(rest.empty() ? url : rest);
}

// Builds a complete record from the form for both create and update, together with the name to
// store. Nothing is validated here; the store's create or update call may refuse the record, and
// its message is then shown on the form. The host id is not read from the form, so an update must
// set it from the path.
std::pair<model::Endpoint, std::string> endpointFromForm(http::Request& r) {
  // An unticked box is missing from the post and reads as empty, hence off; any text at all counts
  // as on.
  const auto on = [&](std::string_view key) { return !r.FormValue(key).empty(); };
  // A number that is missing or does not parse becomes 0 instead of an error, here and in the
  // decimal variant.
  const auto whole = [&](std::string_view key) { return atoiDefault(r.FormValue(key), 0); };
  const auto decimal = [&](std::string_view key) { return parseFloatDefault(r.FormValue(key), 0); };
  model::Endpoint e;
  e.url = trimmed(r, "url");
  e.check_http = on("check_http");
  e.check_tcp = on("check_tcp");
  e.check_tls = on("check_tls");
  e.enabled = on("enabled");
  e.method = trimmed(r, "method");
  e.expect_status = whole("expect_status");
  e.keyword = trimmed(r, "keyword");
  // Any value other than exactly "absent" means the keyword is expected to be present.
  e.keyword_absent = r.FormValue("keyword_mode") == "absent";
  e.follow_redirects = on("follow_redirects");
  e.interval_seconds = whole("interval_seconds");
  e.timeout_seconds = whole("timeout_seconds");
  e.tcp_port = whole("tcp_port");
  e.verify_tls = on("verify_tls");
  e.allow_self_signed = on("allow_self_signed");
  e.ignore_expiry = on("ignore_expiry");
  e.check_domain = on("check_domain");
  e.info_days = decimal("info_days");
  e.warn_days = decimal("warn_days");
  e.crit_days = decimal("crit_days");
  e.emerg_days = decimal("emerg_days");
  e.warn_fraction = decimal("warn_fraction");
  e.fresh_hours = decimal("fresh_hours");
  e.cert_interval_seconds = whole("cert_interval_seconds");
  // Blank, "0" and text that is no integer all leave the record without an attached host; a form
  // that fails to parse here is not refused.
  if (Result<int64_t> id = text::ParseInt64(trimmed(r, "attached_host_id")); id && *id != 0)
    e.attached_host_id = *id;
  e.server_name = trimmed(r, "server_name");
  e.ca_cert = trimmed(r, "ca_cert");
  std::string name = trimmed(r, "name");
  if (name.empty()) name = displayNameFor(e.url);
  return {std::move(e), std::move(name)};
}

// Each row holds the pattern, the role needed, the limit on the body and the handler. Reading
// needs the viewer role and changing needs editor, as do the two GET routes that open a form. The
// "{id}" in a pattern is the name the handlers pass to pathID, so the two must agree.
void EndpointRoutes::Register(Routes& routes) {
  // In registration order.
  static constexpr GuardedRoute<EndpointRoutes> kRoutes[] = {
      {"GET /endpoints", auth::kViewer, kNoBody, &EndpointRoutes::handleEndpointList},
      {"GET /endpoints/new", auth::kEditor, kNoBody, &EndpointRoutes::handleEndpointNew},
      {"POST /endpoints/new", auth::kEditor, kFormBody, &EndpointRoutes::handleEndpointCreate},
      {"GET /endpoints/{id}", auth::kViewer, kNoBody, &EndpointRoutes::handleEndpointDetail},
      {"GET /endpoints/{id}/edit", auth::kEditor, kNoBody, &EndpointRoutes::handleEndpointEdit},
      {"POST /endpoints/{id}/edit", auth::kEditor, kFormBody,
       &EndpointRoutes::handleEndpointUpdate},
      {"POST /endpoints/{id}/delete", auth::kEditor, kFormBody,
       &EndpointRoutes::handleEndpointDelete},
      {"GET /api/v1/endpoints", auth::kViewer, kNoBody, &EndpointRoutes::handleEndpointListAPI},
      {"POST /api/v1/endpoints", auth::kEditor, kMaxJSONBody,
       &EndpointRoutes::handleEndpointCreateAPI},
      {"GET /api/v1/endpoints/{id}", auth::kViewer, kNoBody, &EndpointRoutes::handleEndpointGetAPI},
      {"PATCH /api/v1/endpoints/{id}", auth::kEditor, kMaxJSONBody,
       &EndpointRoutes::handleEndpointPatchAPI},
      {"DELETE /api/v1/endpoints/{id}", auth::kEditor, kNoBody,
       &EndpointRoutes::handleEndpointDeleteAPI},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// Supplies the hosts an endpoint can be attached to, restricted to machines. A failed query gives
// an empty list, so the form still opens, without hosts to choose from.
std::vector<model::Host> EndpointRoutes::machineList() {
  store::HostQuery q;
  q.kinds = {std::string(model::kKindMachine)};
  Result<std::vector<model::Host>> hosts =
      store::Hosts(web_.store).ListHostsFiltered(q, web_.clock.NowMS());
  return hosts ? std::move(*hosts) : std::vector<model::Host>{};
}

// Does nothing when no callback is set or the endpoint has no TLS check. Callers run it once the
// store has accepted the change, so a refused record starts no check.
void EndpointRoutes::checkCertNow(const model::Endpoint& e) {
  if (check_now_ && e.check_tls) check_now_(e);
}

void EndpointRoutes::handleEndpointList(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::Endpoint>> all = store::Endpoints(web_.store).ListEndpoints();
  if (!all) {
    // The cause goes to the log, while the browser is told no more than "db error".
    diag::Logf("quillfern-server: endpoints: {}", all.error().text());
    return http::PlainError(w, 500, "db error");
  }
  EndpointListData d;
  // The summary has to be computed before the next line moves the list away.
  d.summary = store::SummariseEndpoints(*all);
  d.endpoints = std::move(*all);
  d.now = web_.clock.NowMS();
  // Redirects from other handlers leave their outcome in the query: a delete ends at
  // "/endpoints?ok=Deleted", and "Deleted" becomes the notice.
  d.notice = std::string(r.Query().Get("ok"));
  d.error = std::string(r.Query().Get("err"));
  web_.pages.renderPageFor(w, r, "Endpoints", "endpoints", "endpoints_content", d);
}

void EndpointRoutes::handleEndpointNew(http::ResponseWriter& w, http::Request& r) {
  EndpointFormData d;
  d.endpoint.method = "GET";
  d.is_new = true;
  d.hosts = machineList();
  // "?check=tls" opens the same form as a certificate watch: no HTTP check, an hourly interval of
  // 3600 seconds, and the page filed under certificates.
  if (r.Query().Get("check") == "tls") {
    d.endpoint.check_http = false;
    d.endpoint.interval_seconds = 3600;
    d.for_certificate = true;
    return web_.pages.renderPageFor(w, r, "Watch a certificate", "certificates",
                                    "endpoint_form_content", d);
  }
  web_.pages.renderPageFor(w, r, "New endpoint", "endpoints", "endpoint_form_content", d);
}

// A refused record is shown again in the form with the store's message, so the user's other input
// is not lost. On success the 303 makes the browser fetch the new page with GET, and reloading
// that does not post again.
void EndpointRoutes::handleEndpointCreate(http::ResponseWriter& w, http::Request& r) {
  auto [e, name] = endpointFromForm(r);
  Result<model::Endpoint> made = store::Endpoints(web_.store).CreateEndpoint(name, e);
  if (!made) {
    EndpointFormData d;
    d.endpoint = std::move(e);
    d.endpoint.hostname.clear();  // a new endpoint's name field is always shown empty
    d.is_new = true;
    d.hosts = machineList();
    d.error = made.error().text();
    return web_.pages.renderPageFor(w, r, "New endpoint", "endpoints", "endpoint_form_content", d);
  }
  // Uses the record the store returned, not the one from the form, which has no host id yet.
  checkCertNow(*made);
  http::Redirect(w, r, fmt::format("/endpoints/{}?ok=Created", made->host_id), 303);
}

void EndpointRoutes::handleEndpointDetail(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  store::Endpoints endpoints(web_.store);
  Result<model::Endpoint> e = endpoints.GetEndpoint(*id);
  if (!e) return http::PlainError(w, 404, "not found");
  EndpointDetailData d;
  // Uptime is an extra: if the query fails, the fault is logged and the page is shown without it.
  // The request's stop token goes along with the query.
  if (Result<std::vector<model::UptimeWindow>> up = endpoints.EndpointUptime(r.StopToken(), *id);
      up) {
    d.uptime = std::move(*up);
  } else {
    logServerFault(r, "endpoint uptime", up.error());
  }
  d.endpoint = std::move(*e);
  d.now = web_.clock.NowMS();
  // The title is read from d because the endpoint was moved there above; e no longer holds a
  // usable name.
  web_.pages.renderPageFor(w, r, d.endpoint.hostname, "endpoints", "endpoint_detail_content", d);
}

void EndpointRoutes::handleEndpointEdit(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  Result<model::Endpoint> e = store::Endpoints(web_.store).GetEndpoint(*id);
  if (!e) return http::PlainError(w, 404, "not found");
  EndpointFormData d;
  d.endpoint = std::move(*e);
  d.hosts = machineList();
  // Lets a redirect to this page carry a message to show above the stored values.
  d.error = std::string(r.Query().Get("err"));
  web_.pages.renderPageFor(w, r, d.endpoint.hostname, "endpoints", "endpoint_form_content", d);
}

void EndpointRoutes::handleEndpointUpdate(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  auto [e, name] = endpointFromForm(r);
  // The id comes from the path alone and has to be set before UpdateEndpoint, which finds the
  // record by it.
  e.host_id = *id;
  store::Endpoints endpoints(web_.store);
  if (Status st = endpoints.UpdateEndpoint(e, name); !st) {
    EndpointFormData d;
    // endpointFromForm returns the name apart from the record, so e has no hostname of its own.
    // The stored one is fetched so that the form shown again has a name; the other fields keep
    // what the user typed.
    if (Result<model::Endpoint> stored = endpoints.GetEndpoint(*id); stored)
      e.hostname = stored->hostname;
    d.endpoint = std::move(e);
    d.hosts = machineList();
    d.error = st.error().text();
    return web_.pages.renderPageFor(w, r, "Endpoint", "endpoints", "endpoint_form_content", d);
  }
  checkCertNow(e);
  http::Redirect(w, r, fmt::format("/endpoints/{}?ok=Saved", *id), 303);
}

void EndpointRoutes::handleEndpointDelete(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  // There is no form to show again, so a failure goes back to the list page with its message.
  if (Status st = store::Endpoints(web_.store).DeleteEndpoint(*id); !st) {
    return redirectWithError(w, r, kEndpointsPage, st.error().text());
  }
  http::Redirect(w, r, "/endpoints?ok=Deleted", 303);
}

// With no endpoints stored the answer is an empty array, not null.
void EndpointRoutes::handleEndpointListAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::Endpoint>> all = store::Endpoints(web_.store).ListEndpoints();
  if (!all) return serverError(w, r, "endpoints", all.error());
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginArray();
    for (const model::Endpoint& e : *all) model::WriteJSON(jw, e);
    jw.EndArray();
  });
}

void EndpointRoutes::handleEndpointCreateAPI(http::ResponseWriter& w, http::Request& r) {
  // The body is decoded over a blank record, so whatever it leaves out is still zero, off or empty
  // when the defaults below are chosen.
  CreateBody b{.endpoint = blankEndpoint(), .name = ""};
  if (Status st = readJSON(r, b); !st) return jsonError(w, st.error());
  model::Endpoint& e = b.endpoint;
  if (e.method.empty()) e.method = "GET";
  if (e.interval_seconds == 0) e.interval_seconds = 60;
  if (e.timeout_seconds == 0) e.timeout_seconds = 10;
  // cert_interval_seconds alone decides for the group: when it is 0, the hourly interval, the four
  // day limits and the fraction are all set together. When the body gives it, say 600, the limits
  // stay as the body left them.
  if (e.check_tls && e.cert_interval_seconds == 0) {
    e.cert_interval_seconds = 3600;
    e.info_days = 30;
    e.warn_days = 14;
    e.crit_days = 7;
    e.emerg_days = 1;
    e.warn_fraction = 0.33;
  }
  std::string name = b.name.empty() ? displayNameFor(e.url) : b.name;
  Result<model::Endpoint> made = store::Endpoints(web_.store).CreateEndpoint(name, e);
  if (!made) return writeError(w, 400, made.error().text());
  checkCertNow(*made);
  // Answers with the stored record, so the client learns the id it was given.
  writeJSON(w, 201, *made);
}

void EndpointRoutes::handleEndpointGetAPI(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  Result<model::Endpoint> e = store::Endpoints(web_.store).GetEndpoint(*id);
  if (!e) return writeError(w, 404, kNoEndpoint);
  writeJSON(w, 200, *e);
}

// The body is decoded over the stored record, so a key it leaves out keeps its stored value. The
// result is then written back as a whole.
void EndpointRoutes::handleEndpointPatchAPI(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  store::Endpoints endpoints(web_.store);
  Result<model::Endpoint> stored = endpoints.GetEndpoint(*id);
  if (!stored) return writeError(w, 404, kNoEndpoint);
  // Copied now, because the next line moves the record and decoding may then change the hostname.
  const std::string stored_name = stored->hostname;
  model::Endpoint e = std::move(*stored);
  if (Status st = readJSON(r, e); !st) return jsonError(w, st.error());
  // Set again after decoding, so that a body naming another id cannot redirect the update.
  e.host_id = *id;
  // An empty string tells the store to leave the name alone. With "web1" stored, a body with
  // hostname "web2" gives "web2"; one without a hostname, or with "", gives "".
  const std::string rename = e.hostname != stored_name ? e.hostname : "";
  if (Status st = endpoints.UpdateEndpoint(e, rename); !st)
    return writeError(w, 400, st.error().text());
  // Read again so that the certificate check and the answer use what the store now holds. If this
  // read fails the client gets an error although the update already stands.
  Result<model::Endpoint> changed = endpoints.GetEndpoint(*id);
  if (!changed) return serverError(w, r, "endpoint", changed.error());
  checkCertNow(*changed);
  writeJSON(w, 200, *changed);
}

void EndpointRoutes::handleEndpointDeleteAPI(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  // A failure here is reported as a server error, whereas the form route sends the message back to
  // the list page. Success is 204, which carries no body.
  if (Status st = store::Endpoints(web_.store).DeleteEndpoint(*id); !st)
    return serverError(w, r, "delete endpoint", st.error());
  w.WriteHeader(204);
}

}  // namespace quillfern::api
