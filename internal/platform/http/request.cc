// Request: the target, path values, query, cookies, Basic credentials, the bounded body and
// the form parsers over it.
#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"

namespace quillfern::http {
namespace {

// Form bodies read by ParseForm when no tighter limit was set.
constexpr size_t kMaxFormBytes = 10 << 20;
// FormValue and GetFormFile parse a multipart body of at most this much.
constexpr size_t kDefaultMultipartBytes = 32 << 20;

}  // namespace

// The method is stored as given, with no check here, so the only failure this can return is the
// one SetTarget reports for the target.
Result<Request> Request::Make(std::string_view method, std::string_view target) {
  Request r;
  r.method = std::string(method);
  QF_TRY(r.SetTarget(target));
  return r;
}

// Splits the target into raw_path, raw_query and the unescaped path, and takes host from an
// absolute URL. The split comes before unescaping, so an escaped "?" stays in the path:
// "/a%3Fb?x=1" gives raw_path "/a%3Fb", path "/a?b" and raw_query "x=1".
Status Request::SetTarget(std::string_view t) {
  target = std::string(t);
  std::string_view rest = t;
  if (rest == "*") {
    path = raw_path = std::string(1, '*');
    raw_query.clear();
    return {};
  }
  if (text::StartsWithFold(rest, "http://") || text::StartsWithFold(rest, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t end = rest.find_first_of("/?");
    host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.empty() || rest.front() == '?') {
      std::string original(t);
      QF_TRY(SetTarget(fmt::format("/{}", rest)));
      target = std::move(original);
      return {};
    }
  }
  if (rest.empty() || rest.front() != '/') return Fail("invalid request target " + Quote(t));
  size_t q = rest.find('?');
  raw_path = std::string(rest.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  QF_ASSIGN_OR_RETURN(path, PathUnescape(raw_path), "invalid request target");
  // Drops the values Query cached for the previous target, so its next call parses the new
  // raw_query.
  query_.reset();
  return {};
}

// An unset name and a name set to "" both give an empty view. The view points into path_values_,
// so it must not outlive that entry or a later change to it.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

// Replacing in place keeps names unique, which lets PathValue stop at its first match.
void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::string(value));
}

// Parsed on first use and kept. Parse errors are not reported here; ParseForm is the call that
// returns them.
const Values& Request::Query() {
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (std::string_view line : header.Values("Cookie")) {
    std::vector<Cookie> some = ParseCookies(line);
    std::move(some.begin(), some.end(), std::back_inserter(out));
  }
  return out;
}

// With a repeated name the first one in header order wins. The value can be moved out because the
// parsed cookies are temporaries of this loop.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (std::string_view line : header.Values("Cookie")) {
    for (Cookie& c : ParseCookies(line))
      if (c.name == name) return std::move(c.value);
  }
  return std::nullopt;
}

std::optional<BasicCredentials> Request::BasicAuth() const {
  std::string_view auth = header.Get("Authorization");
  if (auth.empty()) return std::nullopt;
  return ParseBasicAuth(auth);
}

// ---- Body ----

void Request::SetBody(std::string body, bool truncated) {
  body_ = std::move(body);
  body_offset_ = 0;
  body_truncated_ = truncated;
}

// The limit is kept as a position in body_, not as a count: after 100 bytes read, a limit of 50
// becomes position 150. A sum that wraps is raised to the largest size_t, and the minimum means a
// later call can only tighten. So body_limit_ is not below body_offset_, which the subtractions in
// ReadBody and Body rely on.
void Request::LimitBody(size_t n) {
  size_t limit = body_offset_ + n < body_offset_ ? static_cast<size_t>(-1) : body_offset_ + n;
  body_limit_ = std::min(body_limit_, limit);
}

// Hands out the next piece as a view into body_, at most max bytes. A 10-byte body with limit 6
// and max 4 gives 4 bytes, then 2, then kBodyTooLarge. A complete body that has been read to its
// end gives an empty view, not an error.
Result<std::string_view> Request::ReadBody(size_t max) {
  size_t avail = body_.size() - body_offset_;
  size_t allowed = body_limit_ - body_offset_;
  if ((avail == 0 && body_truncated_) || (allowed == 0 && avail > 0)) {
    close_connection_ = true;
    return Fail(kBodyTooLarge);
  }
  size_t n = std::min({max, avail, allowed});
  std::string_view out(body_.data() + body_offset_, n);
  body_offset_ += n;
  return out;
}

// Returns all that is left or nothing: unlike ReadBody it fails at once on a truncated or
// over-limit body, and leaves the offset where it was. A second call after success returns an
// empty view.
Result<std::string_view> Request::Body() {
  size_t avail = body_.size() - body_offset_;
  size_t allowed = body_limit_ - body_offset_;
  if (body_truncated_ || avail > allowed) {
    close_connection_ = true;
    return Fail(kBodyTooLarge);
  }
  std::string_view out(body_.data() + body_offset_, avail);
  body_offset_ = body_.size();
  return out;
}

// ---- Forms ----

Status Request::ParseForm() {
  if (form_parsed_) return {};
  // Set before any work, so the body is consumed once; an error is returned by the first call
  // alone and later calls succeed with whatever was collected.
  form_parsed_ = true;
  std::optional<Error> first;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string_view ct = header.Get("Content-Type");
    if (!ct.empty()) {
      Result<MediaType> mt = ParseMediaType(ct);
      if (!mt) {
        first = std::move(mt).error();
      } else if (mt->type == "application/x-www-form-urlencoded") {
        // The form cap of 10 MiB applies to this read only. LimitBody keeps a tighter limit if one
        // is set, and the saved value is restored even when Body fails.
        size_t saved = body_limit_;
        LimitBody(kMaxFormBytes);
        Result<std::string_view> body = Body();
        body_limit_ = saved;
        if (!body) {
          first = std::move(body).error();
        } else {
          post_form_ = ParseQuery(*body, &first);
        }
      }
    }
  }
  std::optional<Error> query_error;
  Values query = ParseQuery(raw_query, &query_error);
  // A Content-Type or body error takes priority over a query error, but the query values are still
  // collected in both cases.
  if (!first && query_error) first = std::move(query_error);
  // Body values go in first, so they come ahead of query values under the same key.
  form_ = post_form_;
  for (const auto& [k, v] : query.Pairs()) form_.Add(k, v);
  if (first) return Fail(std::move(*first));
  return {};
}

Status Request::ParseMultipartForm(size_t max_bytes) {
  if (multipart_) return {};
  // For a multipart request ParseForm leaves the body unread and only collects the query. Its
  // status is held until the end, so a bad query does not stop the parts from being parsed.
  Status form_status = ParseForm();
  Result<MediaType> mt = ParseMediaType(header.Get("Content-Type"));
  if (!mt || mt->type != "multipart/form-data") return Fail(kNotMultipart);
  auto boundary = mt->params.find("boundary");
  if (boundary == mt->params.end()) return Fail("no multipart boundary param in Content-Type");
  // Checked before Body so that an oversized form is refused without consuming the body.
  if (body_truncated_ || body_.size() - body_offset_ > max_bytes)
    return Fail("multipart: message too large");
  QF_ASSIGN_OR_RETURN(std::string_view body, Body());
  QF_ASSIGN_OR_RETURN(MultipartForm parsed, ParseMultipart(body, boundary->second));
  multipart_ = std::make_unique<MultipartForm>(std::move(parsed));
  Values query = ParseQuery(raw_query);
  for (const auto& [k, v] : multipart_->values.Pairs()) post_form_.Add(k, v);
  // Rebuilt from post_form_ instead of appended to, because ParseForm already put the query values
  // in form_ and they would appear twice.
  form_ = post_form_;
  for (const auto& [k, v] : query.Pairs()) form_.Add(k, v);
  return form_status;
}

Status Request::ParseAnyForm(size_t max_multipart_bytes) {
  if (text::StartsWithFold(header.Get("Content-Type"), "multipart/form-data"))
    return ParseMultipartForm(max_multipart_bytes);
  return ParseForm();
}

// Parse errors are dropped, so a broken form gives whatever values were collected. Nothing is
// parsed again once ParseForm has run.
std::string_view Request::FormValue(std::string_view key) {
  if (!form_parsed_) (void)ParseAnyForm(kDefaultMultipartBytes);
  return form_.Get(key);
}

// The FormValue call is made for its side effect of parsing the form; the lookup then leaves query
// values out.
std::string_view Request::PostFormValue(std::string_view key) {
  (void)FormValue(key);
  return post_form_.Get(key);
}

// The pointer refers to the first file under key inside multipart_, so it is valid only while the
// request keeps that form. The empty check guards front().
Result<const FormFile*> Request::GetFormFile(std::string_view key) {
  if (!multipart_) QF_TRY(ParseMultipartForm(kDefaultMultipartBytes));
  auto it = multipart_->files.find(key);
  if (it == multipart_->files.end() || it->second.empty()) return Fail(kMissingFile);
  return &it->second.front();
}

}  // namespace quillfern::http
