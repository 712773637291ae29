#include "internal/server/certs/rdap.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <mutex>

#include "internal/platform/http/http.h"
#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/model/cert_state.h"

namespace quillfern::certs {
namespace {

using std::chrono::system_clock;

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

std::vector<std::string_view> splitLabels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Members of an RDAP domain answer that are read; a member of the wrong type fails the decode.
struct Answer {
  std::vector<std::string> status;
  std::vector<std::pair<std::string, std::string>> events;  // action, date
  const boost::json::value* entities = nullptr;
};

Result<std::vector<std::string>> textList(const boost::json::value* v) {
  if (v == nullptr) return std::vector<std::string>{};
  return json::Get<std::vector<std::string>>(*v);
}

Result<Answer> decodeAnswer(const boost::json::value& v) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  Answer a;
  QF_ASSIGN_OR_RETURN(a.status, textList(o->if_contains("status")));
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
      QF_TRY(textList(eo->if_contains("roles")));
    }
    a.entities = en;
  }
  return a;
}

// The bootstrap table: every suffix of every entry with addresses, in lower case, to the
// entry's first address; a later entry wins.
Result<std::map<std::string, std::string, std::less<>>> decodeBootstrap(
    const boost::json::value& v) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  std::vector<std::vector<std::vector<std::string>>> services;
  QF_TRY(json::ReadField(*o, "services", services));
  std::map<std::string, std::string, std::less<>> table;
  for (const auto& entry : services) {
    if (entry.size() < 2 || entry[1].empty()) continue;
    for (const std::string& suffix : entry[0]) table[text::ASCIILower(suffix)] = entry[1][0];
  }
  return table;
}

struct Exchange {
  const Context* ctx = nullptr;
  size_t limit = 0;
  HTTPAnswer answer;
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  // Each answer of a redirect chain starts with its status line: "HTTP/1.1 404 Not Found".
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    ex->answer.status_line =
        sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    ex->answer.body.clear();
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string& body = ex->answer.body;
  if (body.size() + size * n > ex->limit) {
    body.append(data, ex->limit - body.size());
    ex->answer.truncated = true;
    return 0;  // the rest is not fetched
  }
  body.append(data, size * n);
  return size * n;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->ctx->stop.stop_requested() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::unique_ptr<RDAPClient> NewRDAPClient(std::string_view bootstrap, HTTPClient http) {
  if (bootstrap.empty()) bootstrap = kDefaultBootstrap;
  if (http.timeout <= std::chrono::milliseconds(0)) http.timeout = std::chrono::seconds(20);
  return std::unique_ptr<RDAPClient>(new RDAPClient(std::string(bootstrap), http));
}

std::string RegistrableDomain(std::string_view name) {
  std::string n = normaliseName(name);
  std::vector<std::string_view> labels = splitLabels(n);
  if (labels.size() < 3) return n;
  const size_t k = labels.size();
  std::string last2 = fmt::format("{}.{}", labels[k - 2], labels[k - 1]);
  if (std::find(kTwoLabelSuffixes.begin(), kTwoLabelSuffixes.end(), last2) !=
      kTwoLabelSuffixes.end())
    return fmt::format("{}.{}", labels[k - 3], last2);
  return last2;
}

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
    if (!registrar || vcard == nullptr || !vcard->is_array() || vcard->get_array().size() < 2 ||
        !vcard->get_array()[1].is_array())
      continue;
    for (const boost::json::value& prop : vcard->get_array()[1].get_array()) {
      const boost::json::array* p = prop.if_array();
      if (p == nullptr || p->size() <= 3) continue;
      if ((*p)[0].is_string() && (*p)[0].get_string() == "fn" && (*p)[3].is_string())
        return std::string((*p)[3].get_string());
    }
  }
  return {};
}

Result<HTTPAnswer> RDAPClient::get(const Context& ctx, const std::string& url,
                                   std::string_view accept, size_t body_limit) const {
  if (ctx.stop.stop_requested()) return Fail("context canceled");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::steady_clock::duration>(ctx.deadline - std::chrono::steady_clock::now(),
                                                    http_.timeout));
  if (left.count() <= 0) return Fail("context deadline exceeded");

  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Fail("could not start a transfer");
  CURL* c = easy.get();
  Exchange ex;
  ex.ctx = &ctx;
  ex.limit = body_limit;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::unique_ptr<curl_slist, ListFree> headers;
  if (!accept.empty()) {
    headers.reset(curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.answer.truncated)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail("GET " + url + ": context canceled");
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    return Fail(fmt::format("GET {}: {}", url, why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  ex.answer.status = static_cast<int>(code);
  // A status line without a reason reads with the standard one.
  if (ex.answer.status_line.find(' ') == std::string::npos)
    ex.answer.status_line = fmt::format("{} {}", code, http::StatusText(static_cast<int>(code)));
  return std::move(ex.answer);
}

Status RDAPClient::loadBootstrap(const Context& ctx) {
  if (services_ && system_clock::now() - fetched_ < kBootstrapMaxAge) return {};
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
  std::string_view trimmed = *base;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string url = fmt::format("{}/domain/{}", trimmed, domain);
  if (auto parsed = boost::urls::parse_uri(url); !parsed)
    return failed(Error(fmt::format("parse {}: {}", Quote(url), parsed.error().message())));
  Result<HTTPAnswer> res = get(ctx, url, "application/rdap+json", kAnswerLimit);
  if (!res) return failed(std::move(res).error().Wrap("could not reach the registry"));
  if (res->status == 404) return failed(Error("the registry has no record of " + domain));
  if (res->status >= 400) return failed(Error("the registry answered " + res->status_line));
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
  for (const auto& [action, date] : answer->events) {
    // A date that is not RFC 3339 text is passed over.
    Result<std::chrono::sys_seconds> at = model::ParseRFC3339(date);
    if (!at) continue;
    if (action == "expiration") r.expires = *at;
    if (action == "registration") r.registered = *at;
  }
  if (answer->entities != nullptr) r.registrar = registrarName(*answer->entities);
  if (!r.expires) {
    Error e(fmt::format("{} answered, but gave no expiration date", *base));
    return Out{std::move(r), std::move(e)};
  }
  return Out{std::move(r), std::nullopt};
}

}  // namespace quillfern::certs
