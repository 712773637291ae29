/*
 * Runs file serving and gzip compression against recorded answers, without a network. The file
 * tests go through a helper that builds a request, calls ServeContent and copies out what was
 * sent, mostly from tables of inputs and expected results; the embedded tree is tested through the
 * handler FileServer returns. The gzip tests wrap a recorder in a GzipResponseWriter and unpack
 * the recorded body with zlib to compare it with the input. There the writer sits in an inner
 * scope, because its destructor finishes the stream and the final checks need it complete.
 */
#include "internal/platform/http/fileserver.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "embedded/http_testdata.h"
#include "internal/platform/http/gzip.h"
#include "internal/platform/http/test_client.h"

namespace quillfern::http {
namespace {

// Holds the header as it was sent, not the live map.
struct Served {
  int status;
  Header header;
  std::string body;
};

// An empty etag leaves the ETag header unset, and without a modtime no Last-Modified is sent. Both
// must be in place before ServeContent runs, as it reads the tag from the writer's header.
Served serveContent(std::string_view method,
                    const std::vector<std::pair<std::string, std::string>>& req_headers,
                    std::string_view name, std::string_view data, std::string_view etag = "",
                    std::optional<std::chrono::system_clock::time_point> modtime = std::nullopt) {
  Request r = testing::NewRequest(method, "/f");
  for (const auto& [k, v] : req_headers) r.header.Add(k, v);
  ResponseRecorder w;
  if (!etag.empty()) w.header().Set("ETag", etag);
  ServeContent(w, r, name, data, modtime);
  return {w.status(), w.sent_header(), w.body()};
}

// The extension table covers upper case, a name without a dot, and "dir.v2/file", whose only dot
// belongs to the directory.
TEST(FileServer, Types) {
  struct {
    const char* name;
    const char* want;
  } ext[] = {
      {"static/app.js", "application/javascript; charset=utf-8"},
      {"a/B.CSS", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"x.json", "application/json"},
      {"LICENSE", ""},
      {"dir.v2/file", ""},
  };
  for (const auto& c : ext) EXPECT_EQ(TypeByExtension(c.name), c.want) << c.name;
  // data is a string_view so that a case can give its length: the one starting with a zero byte
  // would be cut to nothing as a C string.
  struct {
    std::string_view data;
    const char* want;
  } sniff[] = {
      {"MIT License\n\nPermission is hereby granted", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {std::string_view("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : sniff) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

// Every case asks for part of the same 10 bytes, so the last valid position is 9. An empty
// content_range expects no Content-Range value, which tells a malformed header from one that
// merely misses the content: both give 416.
TEST(FileServer, Ranges) {
  const std::string data = "0123456789";
  struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // asks for more than the file: served whole
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // The empty range stands for a request without the header.
    if (*c.range) h.emplace_back("Range", c.range);
    Served s = serveContent("GET", h, "f.txt", data);
    EXPECT_EQ(s.status, c.status) << c.range;
    EXPECT_EQ(s.body, c.body) << c.range;
    EXPECT_EQ(s.header.Get("Content-Range"), c.content_range) << c.range;
    // The 416 answers carry an error text instead of the file, so the file's headers are checked
    // only for the others.
    if (c.status != 416) {
      EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(s.body.size())) << c.range;
      EXPECT_EQ(s.header.Get("Accept-Ranges"), "bytes");
    }
  }
}

// Also covers the space after the comma, which has to be trimmed, and an open-ended second range.
// The two ranges sum to 4 of 10 bytes, so they are sent as parts.
TEST(FileServer, MultipleRanges) {
  Served s = serveContent("GET", {{"Range", "bytes=0-1, 8-"}}, "f.txt", "0123456789");
  EXPECT_EQ(s.status, 206);
  std::string_view type = s.header.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary is random per answer, so it is taken from the header and the expected body is
  // built around it.
  std::string boundary(type.substr(type.find('=') + 1));
  std::string want =
      "--" + boundary +
      "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
      "\r\n--" + boundary +
      "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89" +
      "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(s.body, want);
  EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(want.size()));
}

// All cases serve the 6 bytes "body{}" with the tag "abc" and a fixed modtime, so only the
// request's headers decide the status.
TEST(FileServer, Conditions) {
  // A whole number of seconds, so formatting it as an HTTP date loses nothing and same equals it
  // exactly.
  const auto mod = std::chrono::system_clock::from_time_t(1700000000);
  // An hour each way is enough to tell the comparisons apart: If-Modified-Since accepts same and
  // later as 304, while If-Range with a date honours the range only for same.
  const std::string later = FormatHTTPDate(mod + std::chrono::hours(1));
  const std::string earlier = FormatHTTPDate(mod - std::chrono::hours(1));
  const std::string same = FormatHTTPDate(mod);
  struct {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", {{"If-None-Match", "\"abc\""}}, 304},
      {"GET", {{"If-None-Match", "W/\"abc\""}}, 304},
      {"GET", {{"If-None-Match", "\"x\", \"abc\""}}, 304},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"GET", {{"If-None-Match", "\"other\""}}, 200},
      {"HEAD", {{"If-None-Match", "\"abc\""}}, 304},
      {"POST", {{"If-None-Match", "\"abc\""}}, 412},
      {"GET", {{"If-Match", "\"abc\""}}, 200},
      {"GET", {{"If-Match", "W/\"abc\""}}, 412},
      {"GET", {{"If-Match", "\"zzz\""}}, 412},
      {"GET", {{"If-Modified-Since", same}}, 304},
      {"GET", {{"If-Modified-Since", later}}, 304},
      {"GET", {{"If-Modified-Since", earlier}}, 200},
      {"GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", same}},
       200},  // the tag decides
      {"GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"GET", {{"If-Unmodified-Since", same}}, 200},
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}}, 206},
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200},
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", same}}, 206},
      {"GET", {{"Range", "bytes=0-0"}, {"If-Range", earlier}}, 200},
  };
  for (const auto& c : cases) {
    Served s = serveContent(c.method, c.headers, "a.css", "body{}", "\"abc\"", mod);
    std::string label =
        std::string(c.method) + " " + c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(s.status, c.status) << label;
    if (s.status == 304) {
      EXPECT_EQ(s.body, "") << label;
      EXPECT_FALSE(s.header.Has("Content-Type")) << label;
      EXPECT_FALSE(s.header.Has("Last-Modified")) << label;  // the tag is enough
      EXPECT_EQ(s.header.Get("ETag"), "\"abc\"");
    }
  }
  // Without a tag the Last-Modified header stays, and the type comes from the extension.
  Served plain = serveContent("GET", {}, "a.css", "body{}", "", mod);
  EXPECT_EQ(plain.header.Get("Last-Modified"), same);
  EXPECT_EQ(plain.header.Get("Content-Type"), "text/css; charset=utf-8");
}

// The length must be that of the body GET would send, here the 10 bytes of the script, although
// nothing is written.
TEST(FileServer, HeadKeepsLengthWithoutBody) {
  Served s = serveContent("HEAD", {}, "a.js", "var x = 1;");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.header.Get("Content-Length"), "10");
}

// LICENSE has no extension, so its type comes from the content. A directory is a 404 with or
// without the final slash, and so is a path outside the prefix.
TEST(FileServer, EmbeddedTree) {
  Handler h = FileServer(embedded::http_testdata(), "/assets");
  struct {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/assets/site/app.js", 200, "application/javascript; charset=utf-8"},
      {"/assets/site/logo.svg", 200, "image/svg+xml"},
      {"/assets/LICENSE", 200, "text/plain; charset=utf-8"},
      {"/assets/site/", 404, "text/plain; charset=utf-8"},
      {"/assets/site", 404, "text/plain; charset=utf-8"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
      {"/other/site/app.js", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Request r = testing::NewRequest("GET", c.target);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.type) << c.target;
  }
  Request r = testing::NewRequest("GET", "/assets/site/app.js");
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.body(), "console.log(\"app\");\n");
  // FileServer hands ServeContent no modtime, so there is no date to send.
  EXPECT_FALSE(w.sent_header().Has("Last-Modified"));
}

// Also accepts a stream that has been flushed but not finished, returning what can be decoded so
// far; the round trip test relies on this after Flush.
std::string gunzip(std::string_view in) {
  z_stream z{};
  // 15 window bits plus 16 makes zlib expect a gzip wrapper, so a body in zlib's own format would
  // not decode.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  // A full output buffer may mean more is waiting inside zlib, so the loop goes on even when the
  // input is used up. It stops at the end of the stream, on an error, or when input is gone and
  // the buffer has room left.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  return out;
}

// The length and Vary set beforehand show what the wrapper does to existing headers:
// Content-Length goes, as it counts uncompressed bytes, and Accept-Encoding is added beside Cookie
// instead of replacing it.
TEST(Gzip, CompressesWhenAskedAndRoundTrips) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  // Filled in by the callback, to show that the policy was asked with the status given to
  // WriteHeader.
  int asked_status = 0;
  for (int round = 0; round < 3; ++round) {  // compressors come back from the pool reset
    ResponseRecorder inner;
    inner.header().Set("Content-Type", "text/plain");
    inner.header().Set("Content-Length", std::to_string(text.size()));
    inner.header().Add("Vary", "Cookie");
    {
      GzipResponseWriter gz(inner, [&](int status, const Header&) {
        asked_status = status;
        return true;
      });
      gz.WriteHeader(201);
      // Has to be checked while the writer is open: Close gives the stream back, after which
      // compressing() is false.
      EXPECT_TRUE(gz.compressing());
      ASSERT_TRUE(gz.Write(std::string_view(text).substr(0, 100)));
      ASSERT_TRUE(gz.Flush());
      EXPECT_EQ(gunzip(inner.body()),
                text.substr(0, 100));  // a flush makes what was written readable
      ASSERT_TRUE(gz.Write(std::string_view(text).substr(100)));
    }  // the destructor closes the stream
    EXPECT_EQ(asked_status, 201);
    EXPECT_EQ(inner.status(), 201);
    EXPECT_EQ(inner.sent_header().Get("Content-Encoding"), "gzip");
    EXPECT_FALSE(inner.sent_header().Has("Content-Length"));
    EXPECT_EQ(inner.sent_header().Values("Vary"),
              (std::vector<std::string_view>{"Cookie", "Accept-Encoding"}));
    EXPECT_LT(inner.body().size(), text.size() / 3);
    EXPECT_EQ(gunzip(inner.body()), text);
  }
}

// In the last two cases the policy says yes, so only the header already present can be what
// prevents compression.
TEST(Gzip, PassesThrough) {
  struct {
    const char* why;
    const char* extra_header;
    bool decide;
  } cases[] = {
      {"the policy says no", "", false},
      {"already encoded", "Content-Encoding", true},
      {"a byte range", "Content-Range", true},
  };
  for (const auto& c : cases) {
    ResponseRecorder inner;
    if (*c.extra_header) inner.header().Set(c.extra_header, "x");
    {
      GzipResponseWriter gz(inner, [&](int, const Header&) { return c.decide; });
      ASSERT_TRUE(gz.Write("plain"));
      // Checked before the scope ends, since after Close this would be false even for a compressed
      // answer.
      EXPECT_FALSE(gz.compressing()) << c.why;
    }
    EXPECT_EQ(inner.body(), "plain") << c.why;
    EXPECT_FALSE(inner.sent_header().Has("Vary")) << c.why;
  }
  // Nothing written: nothing sent, no gzip trailer.
  ResponseRecorder empty;
  {
    GzipResponseWriter gz(empty, [](int, const Header&) { return true; });
  }
  // Closing a writer that was never used must not send a header either, so the recorder stays
  // untouched.
  EXPECT_FALSE(empty.wrote_header());
}

}  // namespace
}  // namespace quillfern::http
