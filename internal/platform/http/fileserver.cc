// Serving in-memory files: media types, conditional requests and byte ranges.
#include "internal/platform/http/fileserver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <vector>

#include "internal/platform/text/text.h"

namespace quillfern::http {
namespace {

// Strips spaces and tabs only, the optional whitespace HTTP allows around list items. The result
// is a view into s, so the text behind s must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- Entity tags ----

struct ETag {
  // Set by the "W/" prefix, which is not kept in opaque; strongMatch refuses any tag that has it.
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads one entity tag at the start of s; the rest goes to *rest. nullopt when malformed.
std::optional<ETag> scanETag(std::string_view s, std::string_view* rest) {
  // Reading W/"abc", "x" gives weak = true, opaque = "abc" with its quotes, and a rest that starts
  // at the comma. *rest is written only on success, so callers must not read it after a nullopt.
  s = trim(s);
  ETag tag;
  if (s.starts_with("W/")) {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s.front() != '"') return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up don't turn negative where char is signed and fail the
    // range test below.
    unsigned char c = s[i];
    if (c == '"') {
      tag.opaque = s.substr(0, i + 1);
      *rest = s.substr(i + 1);
      return tag;
    }
    // The closing quote is handled above, so what is refused here is control characters, spaces
    // and DEL.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return std::nullopt;
  }
  return std::nullopt;
}

// Used where the bytes must be identical, for If-Match and If-Range: a weak tag on either side
// fails. An answer without an ETag passes an empty string, which doesn't scan, so it matches
// nothing.
bool strongMatch(std::string_view a, std::string_view b) {
  std::string_view r;
  auto x = scanETag(a, &r), y = scanETag(b, &r);
  return x && y && !x->weak && !y->weak && x->opaque == y->opaque;
}

// Ignores the weak flag, so W/"abc" matches "abc". That is enough for If-None-Match, which asks
// only whether the client's copy is still usable.
bool weakMatch(std::string_view a, std::string_view b) {
  std::string_view r;
  auto x = scanETag(a, &r), y = scanETag(b, &r);
  return x && y && x->opaque == y->opaque;
}

// kNone means the condition is absent or can't be judged, and lets ServeContent fall through to
// the next header; kFalse is what stops or changes the answer.
enum class Cond { kNone, kTrue, kFalse };

// Walks a comma-separated list of entity tags ("*" included); match decides each.
Cond matchList(std::string_view list, std::string_view etag,
               bool (*match)(std::string_view, std::string_view)) {
  list = trim(list);
  if (list.empty()) return Cond::kNone;
  while (true) {
    list = trim(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" matches whatever etag is, even an empty one.
    if (list.front() == '*') return Cond::kTrue;
    std::string_view rest;
    std::optional<ETag> tag = scanETag(list, &rest);
    if (!tag) break;
    // scanETag split off the weak prefix, and match scans its arguments again, so the prefix is
    // put back for strongMatch to see it.
    std::string full = std::string(tag->weak ? "W/" : "") + std::string(tag->opaque);
    if (match(full, etag)) return Cond::kTrue;
    list = rest;
  }
  return Cond::kFalse;
}

Cond checkIfMatch(const Request& r, std::string_view etag) {
  std::string_view im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return matchList(im, etag, strongMatch);
}

Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  std::string_view inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // A match means the condition (none matches) is false.
  Cond c = matchList(inm, etag, weakMatch);
  if (c == Cond::kNone) return Cond::kNone;
  return c == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

using TimePoint = std::chrono::system_clock::time_point;

// With want_after true (If-Modified-Since) kTrue means the content is newer than the date; with
// false (If-Unmodified-Since) it means it is not. A missing modtime or an unreadable date gives
// kNone, so the header is ignored. A modtime of 12:00:00.7 is floored to 12:00:00 and so doesn't
// count as newer than the Last-Modified date sent for it.
Cond checkModified(std::string_view header_value, const std::optional<TimePoint>& modtime,
                   bool want_after) {
  if (header_value.empty() || !modtime) return Cond::kNone;
  std::optional<TimePoint> t = ParseHTTPDate(header_value);
  if (!t) return Cond::kNone;
  // Dates carry whole seconds.
  auto mod = std::chrono::floor<std::chrono::seconds>(*modtime);
  bool after = mod > *t;
  return after == want_after ? Cond::kTrue : Cond::kFalse;
}

// Decides whether a Range may still be honoured. A value that scans as a tag is judged as a tag,
// anything else as a date, and the date must equal modtime to the second, not merely be later.
// What can't be confirmed gives kFalse, so the client gets the whole file instead of a piece that
// may not fit its copy.
Cond checkIfRange(const Request& r, std::string_view etag,
                  const std::optional<TimePoint>& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string_view ir = trim(r.header.Get("If-Range"));
  if (ir.empty()) return Cond::kNone;
  std::string_view rest;
  if (scanETag(ir, &rest)) return strongMatch(ir, etag) ? Cond::kTrue : Cond::kFalse;
  if (!modtime) return Cond::kFalse;
  std::optional<TimePoint> t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return std::chrono::floor<std::chrono::seconds>(*modtime) == *t ? Cond::kTrue : Cond::kFalse;
}

// Drops the headers that describe a body, since a 304 has none. Last-Modified goes too when an
// ETag is there to identify the content. The deletions must come before WriteHeader sends the
// header.
void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// ---- Ranges ----

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The last position is inclusive: start 7 and length 3 of 10 bytes give "bytes 7-9/10".
  std::string ContentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// The whole string must be a number: "5x", "+5", an empty string or a value beyond int64_t gives
// nullopt. A leading minus is accepted, so callers check the sign themselves.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// At most one of the flags is set, and then ranges is empty. With no flag and no ranges, as for
// "bytes=", ServeContent sends the whole content.
struct RangeResult {
  std::vector<ByteRange> ranges;
  bool invalid = false;
  bool no_overlap = false;
};

// One malformed item makes the whole header invalid, while an item that starts past the end is
// skipped. For 10 bytes, "bytes=0-1,50-60" yields just 0-1; no_overlap is reported only when
// nothing usable remains.
RangeResult parseRange(std::string_view s, int64_t size) {
  RangeResult out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) {
    out.invalid = true;
    return out;
  }
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult{{}, true, false};
    std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
    ByteRange r;
    // A suffix range counts from the end. With size 10, "-2" gives start 8 and length 2, and "-20"
    // is cut to 10 and gives the whole content.
    if (start.empty()) {
      // The test for a second dash is needed besides the sign check below, because "--0" would
      // otherwise parse as zero.
      if (end.empty() || end.front() == '-') return RangeResult{{}, true, false};
      std::optional<int64_t> n = parseInt(end);
      if (!n || *n < 0) return RangeResult{{}, true, false};
      int64_t len = std::min(*n, size);
      r.start = size - len;
      r.length = size - r.start;
    } else {
      std::optional<int64_t> a = parseInt(start);
      if (!a || *a < 0) return RangeResult{{}, true, false};
      // Past this check start is below size, which keeps the length computed below at 1 or more.
      if (*a >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *a;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        std::optional<int64_t> b = parseInt(end);
        // Order is checked against the end as asked, before it is cut to the size. "5-100" of 10
        // bytes then gets last = 9 and length 9 - 5 + 1 = 5.
        if (!b || r.start > *b) return RangeResult{{}, true, false};
        int64_t last = std::min(*b, size - 1);
        r.length = last - r.start + 1;
      }
    }
    out.ranges.push_back(r);
  }
  if (no_overlap && out.ranges.empty()) out.no_overlap = true;
  return out;
}

// Each digit uses 4 random bits, so 30 digits make it very unlikely that the boundary also occurs
// in the bytes being sent.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b.push_back(kHex[rd() & 15]);
  return b;
}

}  // namespace

// A dot before the last slash belongs to a directory, and only the last extension counts:
// "a.tar.gz" is looked up as ".gz". The returned views point at string literals and stay valid.
std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = text::ASCIILower(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "application/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes are judged, which bounds the work; a binary byte further on doesn't
  // change the result.
  data = data.substr(0, 512);
  // Leading whitespace is skipped for the markup tests only. The binary signatures are compared
  // with data itself, as they must stand at offset 0.
  std::string_view ws = data;
  while (!ws.empty() && (ws.front() == ' ' || ws.front() == '\t' || ws.front() == '\r' ||
                         ws.front() == '\n' || ws.front() == '\f'))
    ws.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view sig : kHTML) {
    // The byte after the signature must end the tag name, or "<A" would also claim "<ARTICLE>".
    // The size test comes first so that ws[sig.size()] exists.
    if (text::StartsWithFold(ws, sig) && ws.size() > sig.size() &&
        (ws[sig.size()] == ' ' || ws[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (ws.starts_with("<?xml")) return "text/xml; charset=utf-8";
  static const std::pair<std::string_view, std::string_view> kMagic[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
  };
  for (const auto& [sig, type] : kMagic)
    if (data.starts_with(sig)) return type;
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are left out of the comparison.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP")
    return "image/webp";
  // Tab, line feed, form feed, carriage return and escape pass as text, and so do bytes from 0x80
  // up, which UTF-8 needs. Empty data has no byte to object to and ends as text/plain.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data,
                  std::optional<std::chrono::system_clock::time_point> modtime) {
  Header& h = w.header();
  if (modtime) h.Set("Last-Modified", FormatHTTPDate(*modtime));
  std::string etag(h.Get("ETag"));
  bool get_or_head = r.method == "GET" || r.method == "HEAD";

  // The order matters: a date header is consulted only when its tag header gave kNone. If
  // If-None-Match names another tag, c is kTrue and If-Modified-Since is not looked at, even if
  // its date alone would have led to a 304.
  Cond c = checkIfMatch(r, etag);
  if (c == Cond::kNone) c = checkModified(r.header.Get("If-Unmodified-Since"), modtime, false);
  if (c == Cond::kFalse) return PlainError(w, 412, StatusText(412));
  c = checkIfNoneMatch(r, etag);
  if (c == Cond::kFalse) {
    if (get_or_head) return writeNotModified(w);
    return PlainError(w, 412, StatusText(412));
  }
  if (c == Cond::kNone && get_or_head &&
      checkModified(r.header.Get("If-Modified-Since"), modtime, true) == Cond::kFalse) {
    return writeNotModified(w);
  }
  std::string_view range = r.header.Get("Range");
  // Both kNone and kTrue keep the range; only a failed If-Range falls back to the full content.
  if (!range.empty() && checkIfRange(r, etag, modtime) == Cond::kFalse) range = {};
  if (!get_or_head) range = {};

  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(name);
    h.Set("Content-Type", type.empty() ? DetectContentType(data) : type);
  }
  const auto size = static_cast<int64_t>(data.size());
  int status = 200;
  // Declared out here because send may become a view of it, and it must live until the final
  // Write.
  std::string multipart;
  std::string_view send = data;
  if (!range.empty()) {
    RangeResult rr = parseRange(range, size);
    if (rr.invalid || rr.no_overlap) {
      // Tells the client the real size, so that it can ask again with a range that fits.
      if (rr.no_overlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
      return PlainError(w, 416, rr.invalid ? "invalid range" : "invalid range: failed to overlap");
    }
    // For 10 bytes, "0-4,5-9" sums to 10 and is still sent in parts; "0-9,0-9" sums to 20 and is
    // answered with a plain 200.
    int64_t sum = 0;
    for (const ByteRange& b : rr.ranges) sum += b.length;
    if (sum > size) rr.ranges.clear();  // overlapping ranges asking for more than the file
    if (rr.ranges.size() == 1) {
      const ByteRange& b = rr.ranges.front();
      status = 206;
      h.Set("Content-Range", b.ContentRange(size));
      send = data.substr(b.start, b.length);
    } else if (rr.ranges.size() > 1) {
      status = 206;
      std::string boundary = randomBoundary();
      // Each part carries the content's own type, so it is copied before the header is replaced by
      // the multipart one below.
      std::string type(h.Get("Content-Type"));
      for (size_t i = 0; i < rr.ranges.size(); ++i) {
        const ByteRange& b = rr.ranges[i];
        multipart += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                 i == 0 ? "" : "\r\n", boundary, b.ContentRange(size), type);
        multipart.append(data.substr(b.start, b.length));
      }
      multipart += fmt::format("\r\n--{}--\r\n", boundary);
      h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      send = multipart;
    }
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", fmt::format("{}", send.size()));
  // All headers must be set by now. Content-Length was taken from send before the method is
  // checked, so HEAD reports the length GET would have.
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(send);
}

// Strips the prefix and then every leading slash before the lookup. No modtime is passed on, so
// these answers have no Last-Modified and date conditions are ignored.
Handler FileServer(const embed::FS& fs, std::string strip_prefix) {
  return [&fs, strip = std::move(strip_prefix)](ResponseWriter& w, Request& r) {
    std::string_view path = r.path;
    if (!path.starts_with(strip)) return NotFound(w, r);
    path.remove_prefix(strip.size());
    while (path.starts_with("/")) path.remove_prefix(1);
    if (path.empty() || path.ends_with("/")) return NotFound(w, r);
    std::optional<std::string_view> data = fs.Read(path);
    if (!data) return NotFound(w, r);
    ServeContent(w, r, path, *data);
  };
}

}  // namespace quillfern::http
