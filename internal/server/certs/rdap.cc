/*
 * Finds out from a registry, over RDAP, when a domain was registered and when it expires. Lookup
 * cuts a name down to its registrable domain, serviceFor finds the registry's base address for its
 * last label in the bootstrap table, and decodeAnswer picks the needed members out of the JSON
 * that comes back. Both the bootstrap file and the registry's answer are fetched through get,
 * which leaves judging the HTTP status to its callers. The table and its load time stay in the
 * client between lookups, and a successful load replaces both. Failures travel up as Result values
 * until Lookup puts them in the error half of its pair.
 */
#include "internal/server/certs/rdap.h"

#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <ctime>

#include "internal/platform/http/http.h"
#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/model/cert_state.h"
#include "internal/server/outbound/transfer.h"

namespace quillfern::certs {
namespace {

using std::chrono::system_clock;

// The limits are 4 MiB for the bootstrap file and 1 MiB, or 1,048,576 bytes, for a registry's
// answer. A JSON value that runs past its limit arrives cut off and fails to parse.
constexpr size_t kBootstrapLimit = 4 << 20;
constexpr size_t kAnswerLimit = 1 << 20;
constexpr auto kBootstrapMaxAge = std::chrono::hours(24);
constexpr long kMaxRedirects = 10;

// The two-label public suffixes under which a registrable domain keeps three labels.
constexpr std::array<std::string_view, 23> kTwoLabelSuffixes = {
    "co.uk",  "org.uk", "ac.uk",  "gov.uk", "me.uk",  "com.au", "net.au", "org.au",
    "edu.au", "co.nz",  "com.br", "com.cn", "com.mx", "co.za",  "co.jp",  "or.jp",
    "ne.jp",  "co.in",  "com.sg", "com.tr", "com.tw", "co.kr",  "com.ar"};

// A name as it is looked up: without one trailing dot, trimmed, in lower case.
std::string normaliseName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return text::ASCIILower(text::TrimSpace(name));
}

// The views point into the text behind s, which must outlive them. The result has at least one
// element, since an empty s gives one empty label. For "a.bc" the dot at 1 yields "a", start
// becomes 2, no further dot is found and "bc" ends the list.
std::vector<std::string_view> splitLabels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // Without a further dot, dot is npos and the count is larger than what remains, so substr
    // stops at the end of s.
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Members of an RDAP domain answer that are read; a member of the wrong type fails the decode.
struct Answer {
  std::vector<std::string> status;
  std::vector<std::pair<std::string, std::string>> events;  // action, date
  // Points into the JSON value given to decodeAnswer, which must stay alive as long as this is
  // read; null when the member is absent or null.
  const boost::json::value* entities = nullptr;
};

// An absent member is an empty list, not an error; a member that is present must convert, or the
// error reaches the caller.
Result<std::vector<std::string>> textList(const boost::json::value* v) {
  if (v == nullptr) return std::vector<std::string>{};
  return json::Get<std::vector<std::string>>(*v);
}

Result<Answer> decodeAnswer(const boost::json::value& v) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  Answer a;
  QF_ASSIGN_OR_RETURN(a.status, textList(o->if_contains("status")));
  // An absent or null list leaves events empty, and null elements are skipped, but any other wrong
  // type rejects the whole answer.
  if (const boost::json::value* ev = o->if_contains("events"); ev != nullptr && !ev->is_null()) {
    QF_ASSIGN_OR_RETURN(const boost::json::array* list, json::AsArray(*ev));
    for (const boost::json::value& e : *list) {
      if (e.is_null()) continue;
      QF_ASSIGN_OR_RETURN(const boost::json::object* eo, json::AsObject(e));
      std::string action;
      std::string date;
      QF_TRY(json::ReadField(*eo, "eventAction", action));
      QF_TRY(json::ReadField(*eo, "eventDate", date));
      a.events.emplace_back(std::move(action), std::move(date));
    }
  }
  if (const boost::json::value* en = o->if_contains("entities"); en != nullptr && !en->is_null()) {
    QF_ASSIGN_OR_RETURN(const boost::json::array* list, json::AsArray(*en));
    for (const boost::json::value& e : *list) {
      if (e.is_null()) continue;
      QF_ASSIGN_OR_RETURN(const boost::json::object* eo, json::AsObject(e));
      // The roles are converted only to check their type and then dropped; registrarName reads
      // them again from the JSON.
      QF_TRY(textList(eo->if_contains("roles")));
    }
    // No copy is made, so v must outlive the returned Answer.
    a.entities = en;
  }
  return a;
}

// The bootstrap table: every suffix of every entry with addresses, in lower case, to the
// entry's first address; a later entry wins.
Result<std::map<std::string, std::string, std::less<>>> decodeBootstrap(
    const boost::json::value& v) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  // Each entry is a list of lists: element 0 holds the suffixes, element 1 the addresses that
  // serve them.
  std::vector<std::vector<std::vector<std::string>>> services;
  QF_TRY(json::ReadField(*o, "services", services));
  std::map<std::string, std::string, std::less<>> table;
  for (const auto& entry : services) {
    // The size check comes first because entry[1] does not exist in a shorter entry. An entry
    // without addresses is dropped, so a table can come out empty even though services were
    // listed; loadBootstrap treats that as an error.
    if (entry.size() < 2 || entry[1].empty()) continue;
    for (const std::string& suffix : entry[0]) table[text::ASCIILower(suffix)] = entry[1][0];
  }
  return table;
}

}  // namespace

std::unique_ptr<RDAPClient> NewRDAPClient(std::string_view bootstrap, HTTPClient http) {
  if (bootstrap.empty()) bootstrap = kDefaultBootstrap;
  // A zero or negative time-out counts as not given.
  if (http.timeout <= std::chrono::milliseconds(0)) http.timeout = std::chrono::seconds(20);
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // call it.
  return std::unique_ptr<RDAPClient>(new RDAPClient(std::string(bootstrap), http));
}

std::string RegistrableDomain(std::string_view name) {
  std::string n = normaliseName(name);
  // The labels are views into n, so n must stay unchanged while they are in use.
  std::vector<std::string_view> labels = splitLabels(n);
  // With fewer than three labels there is nothing to cut off, so "co.uk" and "localhost" come back
  // whole.
  if (labels.size() < 3) return n;
  const size_t k = labels.size();
  std::string last2 = fmt::format("{}.{}", labels[k - 2], labels[k - 1]);
  // For "a.b.example.co.uk" k is 5 and last2 is "co.uk", which is listed, so labels[2] is put in
  // front: "example.co.uk". For "a.example.uk" last2 is "example.uk", which is not listed and is
  // itself the answer.
  if (std::find(kTwoLabelSuffixes.begin(), kTwoLabelSuffixes.end(), last2) !=
      kTwoLabelSuffixes.end())
    return fmt::format("{}.{}", labels[k - 3], last2);
  return last2;
}

// Elements of an unexpected shape are passed over here, not reported, so an odd contact card costs
// only the registrar's name and not the lookup.
std::string registrarName(const boost::json::value& entities) {
  if (!entities.is_array()) return {};
  for (const boost::json::value& e : entities.get_array()) {
    const boost::json::object* o = e.if_object();
    if (o == nullptr) continue;
    const boost::json::value* roles = o->if_contains("roles");
    bool registrar = false;
    if (roles != nullptr && roles->is_array()) {
      for (const boost::json::value& r : roles->get_array())
        registrar = registrar || (r.is_string() && r.get_string() == "registrar");
    }
    const boost::json::value* vcard = o->if_contains("vcardArray");
    // The card is a pair whose second element lists the properties; size and type are checked
    // before [1] is read as an array.
    if (!registrar || vcard == nullptr || !vcard->is_array() || vcard->get_array().size() < 2 ||
        !vcard->get_array()[1].is_array())
      continue;
    for (const boost::json::value& prop : vcard->get_array()[1].get_array()) {
      const boost::json::array* p = prop.if_array();
      // A property is laid out as name, parameters, type, value, so the value at index 3 needs at
      // least four elements.
      if (p == nullptr || p->size() <= 3) continue;
      if ((*p)[0].is_string() && (*p)[0].get_string() == "fn" && (*p)[3].is_string())
        return std::string((*p)[3].get_string());
    }
  }
  return {};
}

Result<HTTPAnswer> RDAPClient::get(const Context& ctx, const std::string& url,
                                   std::string_view accept, size_t body_limit) const {
  // The client's time-out, the caller's deadline and its stop request are combined before anything
  // is started; an error here ends the call without a transfer.
  QF_ASSIGN_OR_RETURN(std::chrono::milliseconds left,
                      outbound::TimeAllowed(ctx.stop, ctx.deadline, http_.timeout));
  outbound::Easy easy = outbound::NewEasy();
  if (!easy) return Fail("could not start a transfer");
  outbound::HeaderList headers;
  if (!accept.empty()) headers.Add(fmt::format("Accept: {}", accept));

  outbound::Options o;
  o.url = url;
  o.headers = &headers;
  o.max_redirects = kMaxRedirects;
  o.timeout = left;
  o.guard = false;  // the lookups do not pass the address guard (rdap.h)
  o.keep = body_limit;
  o.stop = ctx.stop;
  outbound::Transfer t(easy.get(), std::move(o));
  HTTPAnswer answer;
  // The callback holds references to answer and t, so both must live until Perform returns.
  t.OnHeader([&](std::string_view line) {
    // Each answer of a redirect chain starts with its status line: "HTTP/1.1 404 Not Found".
    if (!line.starts_with("HTTP/")) return;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    answer.status_line =
        sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    // Drops the body collected for an earlier answer of the chain, so that the text of a redirect
    // page does not end up in front of the final body.
    t.ResetBody();
  });

  const CURLcode rc = t.Perform();
  // Only a failed transfer is an error here; a 404 or 503 goes back as an ordinary answer.
  if (!t.Clean(rc)) return Fail(fmt::format("GET {}: {}", url, t.Message(rc)));
  answer.status = t.ResponseCode();
  answer.body = std::move(t.body());
  answer.truncated = t.capped();
  // A status line without a reason reads with the standard one.
  if (answer.status_line.find(' ') == std::string::npos) {
    answer.status_line = fmt::format("{} {}", answer.status, http::StatusText(answer.status));
  }
  return answer;
}

Status RDAPClient::loadBootstrap(const Context& ctx) {
  // A table exactly 24 hours old is already stale. Every failure below returns before services_
  // and fetched_ are touched, so the next lookup tries the load again.
  if (services_ && system_clock::now() - fetched_ < kBootstrapMaxAge) return {};
  // The parsed form is used only as a check, so a malformed address is reported as such and not as
  // an unreachable server.
  auto parsed = boost::urls::parse_uri(bootstrap_);
  if (!parsed)
    return Fail(fmt::format("parse {}: {}", Quote(bootstrap_), parsed.error().message()));
  Result<HTTPAnswer> res = get(ctx, bootstrap_, "", kBootstrapLimit);
  if (!res) {
    return Fail(std::move(res).error().Wrap(fmt::format(
        "could not reach the RDAP bootstrap at {} \u2014 domain monitoring needs outbound access",
        bootstrap_)));
  }
  if (res->status >= 400) return Fail("the RDAP bootstrap answered " + res->status_line);
  // The lambda gives the macro a scope of its own to return from, so parse and decode errors both
  // reach the one Wrap below.
  auto table = [&]() -> Result<std::map<std::string, std::string, std::less<>>> {
    QF_ASSIGN_OR_RETURN(json::FirstValue v, json::ParseFirst(res->body));
    return decodeBootstrap(v.value);
  }();
  if (!table) return Fail(std::move(table).error().Wrap("the RDAP bootstrap was not readable"));
  if (table->empty()) return Fail("the RDAP bootstrap listed no services");
  services_ = std::move(*table);
  fetched_ = system_clock::now();
  return {};
}

Result<std::string> RDAPClient::serviceFor(const Context& ctx, std::string_view domain) {
  QF_TRY(loadBootstrap(ctx));
  // Only the last label is looked up, so "example.co.uk" asks for "uk". The match is exact and
  // relies on both the domain and the table's keys being in lower case.
  size_t dot = domain.rfind('.');
  std::string_view suffix = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  auto it = services_->find(suffix);
  if (it == services_->end()) {
    return Fail(
        fmt::format("no RDAP service is published for .{} \u2014 some registries, notably several "
                    "country-code ones, do not offer it",
                    suffix));
  }
  return it->second;
}

std::pair<std::optional<Registration>, std::optional<Error>> RDAPClient::Lookup(
    const Context& ctx, std::string_view name) {
  using Out = std::pair<std::optional<Registration>, std::optional<Error>>;
  const auto failed = [](Error e) { return Out{std::nullopt, std::move(e)}; };
  std::string n = normaliseName(name);
  if (n.empty()) return failed(Error("no domain given"));
  std::string domain = RegistrableDomain(n);
  Result<std::string> base = serviceFor(ctx, domain);
  if (!base) return failed(std::move(base).error());
  // A view into *base, which therefore has to stay unmoved; it is also needed whole, slash
  // included, for r.source and the message at the end.
  std::string_view trimmed = *base;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // The name comes from an endpoint's address: escaped as one path segment, it cannot change
  // which resource of the registry is asked for.
  const std::string url = fmt::format("{}/domain/{}", trimmed, http::PathEscape(domain));
  if (auto parsed = boost::urls::parse_uri(url); !parsed)
    return failed(Error(fmt::format("parse {}: {}", Quote(url), parsed.error().message())));
  Result<HTTPAnswer> res = get(ctx, url, "application/rdap+json", kAnswerLimit);
  if (!res) return failed(std::move(res).error().Wrap("could not reach the registry"));
  // 404 is tested ahead of the general check because it means the domain is unknown, not that the
  // registry is failing.
  if (res->status == 404) return failed(Error("the registry has no record of " + domain));
  if (res->status >= 400) return failed(Error("the registry answered " + res->status_line));
  // doc has to live to the end of the function, because answer->entities points into its value.
  Result<json::FirstValue> doc = json::ParseFirst(res->body);
  Result<Answer> answer = doc ? decodeAnswer(doc->value) : Result<Answer>(Fail(doc.error()));
  if (!answer) {
    return failed(std::move(answer).error().Wrap("the registry's answer was not readable RDAP"));
  }
  Registration r;
  r.domain = domain;
  r.status = std::move(answer->status);
  r.source = *base;
  r.checked_at = system_clock::now();
  // When an action occurs more than once, the last readable date wins.
  for (const auto& [action, date] : answer->events) {
    // A date that is not RFC 3339 text is passed over.
    Result<std::chrono::sys_seconds> at = model::ParseRFC3339(date);
    if (!at) continue;
    if (action == "expiration") r.expires = *at;
    if (action == "registration") r.registered = *at;
  }
  if (answer->entities != nullptr) r.registrar = registrarName(*answer->entities);
  // The rest of the answer is still of use without an expiration date, so this is the one case
  // that returns a registration and an error together.
  if (!r.expires) {
    Error e(fmt::format("{} answered, but gave no expiration date", *base));
    return Out{std::move(r), std::move(e)};
  }
  return Out{std::move(r), std::nullopt};
}

}  // namespace quillfern::certs
