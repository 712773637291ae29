// Header maps, query and form values, escaping, cookies, Basic credentials, media types,
// multipart bodies, host:port pairs, path cleaning and HTTP dates. No networking here.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/text.h"
#include "internal/platform/text/text.h"

namespace quillfern::http {
namespace {

using internal::IsTokenChar;

// Returns 0 to 15 for a hex digit in either case, and -1 for other bytes, so a caller can reject a
// bad digit with a sign test before combining two of them.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the percent sign. For "%4" the test is 0 + 2 >= 2, which fails the
      // string, while "%41" gives 2 >= 3 and goes on. The substr in the message is cut at the end
      // of the input, so a short escape can be quoted as well.
      if (i + 2 >= s.size())
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0)
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      // The first digit fills the high four bits: "%2F" gives 2 << 4 | 15 = 47, a slash.
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Together with the loop's own step this passes both digits. Decoded bytes are not scanned
      // again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A guess at half as much again, not a bound: a text made up of escaped bytes grows to three
  // times its size and the string reallocates.
  out.reserve(s.size() * 3 / 2);
  // The byte is read as unsigned because std::isalnum is undefined for negative values, and
  // because c >> 4 must stay within 0 to 15 to index the digit table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Space and comma pass here although they need quoting; Cookie::String adds the quotes and
// parseCookieValue takes them off. The double quote, semicolon and backslash are refused, as are
// control and non-ASCII bytes.
bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// Strips one pair of enclosing quotes. The size test keeps a lone quote from serving as both ends;
// it then fails the byte check. A bad byte gives nullopt, which differs from the valid empty value
// that a pair of quotes with nothing between them yields.
std::optional<std::string> parseCookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"')
    raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (!validCookieValueByte(c)) return std::nullopt;
  return std::string(raw);
}

// One leading dot is accepted, but a dot alone is not. The limit of 255 is tested before that dot
// is removed, so the dot counts towards it.
bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '.') d.remove_prefix(1);
  if (d.empty()) return false;
  return std::all_of(d.begin(), d.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':';
  });
}

}  // namespace

// ---- Header ----

bool IsToken(std::string_view s) { return internal::IsToken(s); }

// The whole name is checked before a letter is changed, so a name with a bad byte comes back
// untouched and not half converted.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The letter after a hyphen starts a new word: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// The view points into the stored field, so it lasts no longer than that field stays unchanged. An
// absent field and an empty one look alike here; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (text::EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (text::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return text::EqualFold(f.first, name); });
}

// Removing first and then appending puts the field at the end of the order, wherever it stood
// before. The value must not be a view of the field being replaced, as Del erases that text before
// Add copies it.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFold(f.first, name); });
}

// ---- Values ----

std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

std::vector<std::string_view> Values::GetAll(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; });
}

void Values::Add(std::string_view key, std::string_view value) {
  pairs_.emplace_back(std::string(key), std::string(value));
}

void Values::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Values::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == key; });
}

// Sorts pointers, which leaves the stored order alone and copies no strings. The stable sort keeps
// arrival order within a key: b=2, a=1, b=1 gives "a=1&b=2&b=1".
std::string Values::Encode() const {
  std::vector<const Pair*> sorted;
  sorted.reserve(pairs_.size());
  for (const Pair& p : pairs_) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Pair* a, const Pair* b) { return a->first < b->first; });
  std::string out;
  for (const Pair* p : sorted) {
    // An empty output marks the first pair. This holds even for an empty key and value, since a
    // written pair adds at least "=".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(p->first);
    out.push_back('=');
    out += QueryEscape(p->second);
  }
  return out;
}

Values ParseQuery(std::string_view query, std::optional<Error>* first_error) {
  Values out;
  auto note = [&](Error e) {
    // Keeps the first failure. The caller's optional must be empty on entry, because one that
    // already holds an error is left as it is.
    if (first_error && !*first_error) *first_error = std::move(e);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    // For the last pair amp is npos, and substr then takes all that is left.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tests the raw pair, value included, before decoding, so a semicolon sent as "%3B" is
    // accepted.
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    // Doubled or trailing separators, as in "a=1&&b=2&", are passed over without an error.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // The split is at the first "=": "a=b=c" gives the value "b=c", and "flag" alone gives an
    // empty value.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> key = QueryUnescape(k);
    if (!key) {
      note(std::move(key).error());
      continue;
    }
    Result<std::string> value = QueryUnescape(v);
    if (!value) {
      note(std::move(value).error());
      continue;
    }
    out.Add(*key, *value);
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

// ---- Cookies ----

std::vector<Cookie> ParseCookies(std::string_view line) {
  std::vector<Cookie> out;
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = text::TrimASCII(line.substr(0, semi));
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // The name is trimmed on both sides. The value loses trailing blanks with the whole part, but
    // keeps a blank that follows the "=".
    std::string_view name = text::TrimASCII(part.substr(0, eq));
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!IsToken(name)) continue;
    std::optional<std::string> value = parseCookieValue(raw);
    // A bad cookie costs just itself; the loop goes on with the next part. Repeated names are all
    // kept, in the order sent.
    if (!value) continue;
    Cookie c;
    c.name = std::string(name);
    c.value = std::move(*value);
    out.push_back(std::move(c));
  }
  return out;
}

std::string Cookie::String() const {
  // Without a valid name nothing is written, so callers must treat an empty result as no cookie.
  if (!IsToken(name)) return {};
  std::string v;
  for (unsigned char c : value)
    if (validCookieValueByte(c)) v.push_back(static_cast<char>(c));
  std::string out = name + "=";
  // Space and comma are what validCookieValueByte lets through but a bare value should not hold.
  // "a b" goes out in quotes, and ParseCookies reads it back as "a b".
  if (v.find_first_of(" ,") != std::string::npos) {
    out.push_back('"');
    out += v;
    out.push_back('"');
  } else {
    out += v;
  }
  if (!path.empty()) {
    out += "; Path=";
    // A semicolon would end the path and start another attribute, so it is dropped along with
    // control and non-ASCII bytes.
    for (unsigned char c : path)
      if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  // An invalid domain drops the attribute and keeps the cookie, which then applies to the
  // answering host alone.
  if (!domain.empty() && validCookieDomain(domain)) {
    out += "; Domain=";
    // The leading dot that validCookieDomain accepts is left out: ".example.com" is sent as
    // "example.com".
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  if (expires) {
    out += "; Expires=";
    out += FormatHTTPDate(*expires);
  }
  if (max_age > 0) {
    out += fmt::format("; Max-Age={}", max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    case SameSite::kDefault:
      break;
  }
  return out;
}

// ---- Basic ----

std::optional<BasicCredentials> ParseBasicAuth(std::string_view auth) {
  constexpr std::string_view kPrefix = "Basic ";
  // The length is tested first so that substr has a full prefix to compare. The prefix includes
  // its space, so "Basic" by itself is refused.
  if (auth.size() < kPrefix.size() || !text::EqualFold(auth.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  std::optional<std::string> decoded = encoding::Base64Decode(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon divides the pair, so a password may hold colons but a user name may not:
  // "ann:a:b" gives "ann" and "a:b". Either side may be empty.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// ---- Media types ----

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view type = text::TrimASCII(value.substr(0, semi));
  size_t slash = type.find('/');
  // A value without a slash is accepted as one token, which lets the same parser read
  // Content-Disposition values such as "form-data". With a slash, both halves must be tokens.
  if (slash == std::string_view::npos
          ? !IsToken(type)
          : !IsToken(type.substr(0, slash)) || !IsToken(type.substr(slash + 1)))
    return Fail("mime: invalid media type " + Quote(type));
  mt.type = text::ASCIILower(type);

  // The rest begins at the semicolon itself, so the loop can demand one before the first parameter
  // just as before later ones.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  std::map<std::string, std::string> extended;  // name* values, decoded
  while (true) {
    rest = text::TrimASCII(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = text::TrimASCII(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t k = 0;
    while (k < rest.size() && IsTokenChar(rest[k])) ++k;
    // The "=" must follow the name directly; a blank between them is an error.
    if (k == 0 || k >= rest.size() || rest[k] != '=') return Fail("mime: invalid media parameter");
    std::string key = text::ASCIILower(rest.substr(0, k));
    rest.remove_prefix(k + 1);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        // A backslash is dropped and the byte after it taken literally, so an escaped quote does
        // not close the value. A backslash at the very end has nothing to escape; it is kept, and
        // the value then fails as unclosed.
        if (c == '\\' && i + 1 < rest.size()) {
          val.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return Fail("mime: invalid media parameter");
      rest.remove_prefix(i + 1);
    } else {
      // An unquoted value needs at least one token character, so "charset=" fails. The apostrophe
      // and percent sign are token characters, which lets an unquoted extended value be read whole
      // here.
      size_t i = 0;
      while (i < rest.size() && IsTokenChar(rest[i])) ++i;
      if (i == 0) return Fail("mime: invalid media parameter");
      val = std::string(rest.substr(0, i));
      rest.remove_prefix(i);
    }
    // The length test keeps a parameter named just "*" from turning into an empty name.
    if (key.size() > 1 && key.back() == '*') {
      // RFC 2231 extended value: charset'language'percent-encoded.
      size_t q1 = val.find('\'');
      size_t q2 = q1 == std::string::npos ? std::string::npos : val.find('\'', q1 + 1);
      // An extended value that is malformed, in another charset or badly escaped is skipped rather
      // than failing the parse, so a plain parameter of the same name still stands.
      if (q2 == std::string::npos) continue;
      std::string charset = val.substr(0, q1);
      if (!text::EqualFold(charset, "utf-8") && !text::EqualFold(charset, "us-ascii")) continue;
      // Decoding starts after the second apostrophe, and the language is ignored. In
      // "utf-8'en'a%20b" the apostrophes are at 5 and 8, so "a%20b" from 9 on becomes "a b".
      Result<std::string> decoded = PathUnescape(std::string_view(val).substr(q2 + 1));
      if (!decoded) continue;
      extended[key.substr(0, key.size() - 1)] = std::move(*decoded);
      continue;
    }
    // Only plain parameters are checked for repeats. A repeated extended one replaces the earlier
    // value.
    if (mt.params.contains(key)) return Fail("mime: duplicate parameter name");
    mt.params[key] = std::move(val);
  }
  // Extended values are merged last so that "filename*" wins over "filename" whichever came first.
  for (auto& [k, v] : extended) mt.params[k] = std::move(v);
  return mt;
}

// ---- Multipart ----

Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary,
                                     const MultipartLimits& limits) {
  if (boundary.empty() || boundary.size() > 70) return Fail("multipart: invalid boundary");
  const std::string delim = fmt::format("--{}", boundary);
  constexpr auto kEOF = "multipart: NextPart: EOF";

  // The first delimiter starts the body or a line; anything before it is preamble.
  size_t pos;
  if (body.starts_with(delim)) {
    pos = 0;
  } else {
    // Searching for "\n" alone finds the delimiter after either style of line end, which is not
    // known yet at this point.
    size_t nl = body.find(fmt::format("\n{}", delim));
    if (nl == std::string_view::npos) return Fail(kEOF);
    pos = nl + 1;
  }
  // After a delimiter: "--" ends the body, else optional blanks and the line end. The line end
  // of the first delimiter ("\r\n" or "\n") is the one the whole body uses.
  std::string nl;
  // Has three outcomes: an error, an empty optional for the closing delimiter, or the offset of
  // the first byte after the line end. With delimiter "--X" at 0 followed by "\r\n", the offset is
  // 0 + 3 + 0 + 2 = 5. The first call also sets nl, so it must run before nl is used below.
  auto afterDelimiter = [&](size_t at, bool first) -> Result<std::optional<size_t>> {
    std::string_view rest = body.substr(at + delim.size());
    // Whatever follows the closing delimiter is not looked at.
    if (rest.starts_with("--")) return std::optional<size_t>();
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (first) {
      if (rest.substr(i).starts_with("\r\n")) {
        nl = "\r\n";
      } else if (rest.substr(i).starts_with("\n")) {
        nl = "\n";
      } else {
        return Fail("multipart: boundary not followed by a line end");
      }
    } else if (!rest.substr(i).starts_with(nl)) {
      return Fail("multipart: boundary not followed by a line end");
    }
    return std::optional<size_t>(at + delim.size() + i + nl.size());
  };

  MultipartForm form;
  QF_ASSIGN_OR_RETURN(std::optional<size_t> start, afterDelimiter(pos, true));
  size_t parts = 0;
  while (start) {
    // Parts that are skipped further down count too. At the default limit the 1001st part fails.
    if (++parts > limits.max_parts) return Fail("multipart: too many parts");
    // Part headers run to the first empty line.
    size_t hdr_end = body.find(nl + nl, *start);
    std::string_view hdr_text;
    size_t content_start;
    // Tested before hdr_end is used, because in a part without headers the search above could
    // match an empty line inside the content.
    if (body.substr(*start).starts_with(nl)) {  // no headers at all
      hdr_text = {};
      content_start = *start + nl.size();
    } else {
      if (hdr_end == std::string_view::npos) return Fail("multipart: unexpected EOF");
      hdr_text = body.substr(*start, hdr_end - *start);
      // hdr_end is where the last header line ends, so two line ends are passed: that line's own
      // and the empty line.
      content_start = hdr_end + 2 * nl.size();
    }
    if (hdr_text.size() > limits.max_part_header_bytes)
      return Fail("multipart: part header too large");
    // Fields are gathered in a plain vector first because a folded line must extend the last
    // value, and Header gives no way to change a stored field.
    std::vector<Header::Field> fields;
    while (!hdr_text.empty()) {
      size_t eol = hdr_text.find('\n');
      std::string_view line = hdr_text.substr(0, eol);
      hdr_text = eol == std::string_view::npos ? std::string_view() : hdr_text.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
        // An obsolete folded line continues the previous field.
        fields.back().second += " ";
        fields.back().second += text::TrimASCII(line);
        continue;
      }
      size_t colon = line.find(':');
      // The name must be a token right up to the colon, so a blank before the colon is an error. A
      // folded line with no field before it also ends up here.
      if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
        return Fail("multipart: malformed part header " + Quote(line));
      fields.emplace_back(std::string(line.substr(0, colon)),
                          std::string(text::TrimASCII(line.substr(colon + 1))));
    }
    Header header;
    for (auto& [k, v] : fields) header.Add(k, v);
    // The line end before a delimiter belongs to the delimiter. Content sent as "abc\r\n--X" is
    // therefore "abc", without the line end.
    size_t end = body.find(nl + delim, content_start);
    if (end == std::string_view::npos) return Fail("multipart: unexpected EOF");
    std::string_view content = body.substr(content_start, end - content_start);
    // start moves to the next part before the checks below, so that their continue statements skip
    // this part instead of parsing it again. At the closing delimiter it becomes empty and the
    // loop ends after this part.
    QF_ASSIGN_OR_RETURN(start, afterDelimiter(end + nl.size(), false));

    std::string_view disposition = header.Get("Content-Disposition");
    if (disposition.empty()) continue;
    Result<MediaType> cd = ParseMediaType(disposition);
    if (!cd || cd->type != "form-data") continue;
    auto name = cd->params.find("name");
    if (name == cd->params.end() || name->second.empty()) continue;
    auto filename = cd->params.find("filename");
    // An empty filename makes the part an ordinary value. Browsers send one for a file input with
    // nothing chosen.
    if (filename == cd->params.end() || filename->second.empty()) {
      form.values.Add(name->second, content);
      continue;
    }
    // The base name only: a client's directories say nothing the server may use.
    std::string_view full = filename->second;
    size_t cut = full.find_last_of("/\\");
    std::string base(cut == std::string_view::npos ? full : full.substr(cut + 1));
    // A name that ends in a separator, such as "dir/", leaves nothing after the cut, so "_" stands
    // in and the stored filename is not empty.
    if (base.empty()) base.push_back('_');
    // The header can be moved here because the name and filename are strings owned by cd, not
    // views of the header.
    form.files[name->second].push_back(FormFile{std::move(base), std::move(header), content});
  }
  return form;
}

// ---- Addresses and paths ----

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The port separator must come right after the bracket. In "[::1]:80" the bracket closes at 4,
    // the colon is at 5, the host is the 3 bytes from 1 and the port starts at 6.
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return fail("missing port in address");
    std::string_view port = hp.substr(close + 2);
    if (port.find_first_of(":[]") != std::string_view::npos)
      return fail("too many colons in address");
    return HostPort{std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hp.substr(0, colon);
  // A second colon means an IPv6 address without brackets, where the end of the host would be
  // ambiguous. An empty host or port is accepted, as in ":80" or "host:".
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

// The host must come without brackets, as SplitHostPort returns it, since a colon in it adds a
// pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // The segments collected below are views into this string, so it has to live until the output is
  // built.
  std::string in = p.front() == '/' ? std::string(p) : fmt::format("/{}", p);
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // Decided by the input's last byte: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (in.back() == '/') out.push_back('/');
  return out;
}

// ---- Dates ----

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  // gmtime_r fills the caller's struct, whereas gmtime returns a shared one that another thread
  // could overwrite.
  gmtime_r(&secs, &tm);
  // HTTP dates need English names, so they come from fixed tables and not from strftime, which
  // follows the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900 and tm_mon from 0, so 106 and 0 print as 2006 and Jan.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  // strptime needs a terminated string, which a view does not promise.
  std::string text(s);
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* layout : kLayouts) {
    // Cleared for each layout, so fields filled by a failed attempt do not leak into the next.
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // A layout must use up the whole text; a match with bytes left over counts as none.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the local time zone. It ignores the
    // weekday, so a wrong day name does not make the date fail.
    time_t secs = timegm(&tm);
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

}  // namespace quillfern::http
