// A response writer that gzip-compresses the body on its way to another writer, with
// compressors taken from a process-wide pool.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/platform/http/http.h"

namespace quillfern::http {

// Wraps one request's writer. At WriteHeader (or the first Write or Flush) it asks
// should_compress with the status and the header map; it never compresses an answer that
// carries "Content-Encoding" or "Content-Range". When compressing it removes "Content-Length",
// sets "Content-Encoding: gzip" and adds "Vary: Accept-Encoding". Close (also run by the
// destructor) finishes the stream and returns the compressor to the pool.
class GzipResponseWriter : public ResponseWriter {
 public:
  using Decide = std::function<bool(int status, const Header& header)>;
  GzipResponseWriter(ResponseWriter& inner, Decide should_compress);
  ~GzipResponseWriter() override;
  GzipResponseWriter(const GzipResponseWriter&) = delete;
  GzipResponseWriter& operator=(const GzipResponseWriter&) = delete;

  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  // Flushes the compressor (sync flush), then the inner writer.
  Status Flush() override;
  Status Close();
  bool compressing() const { return stream_ != nullptr; }

  struct Stream;  // a pooled zlib stream

 private:
  Status pump(int flush_mode, std::string_view in);

  ResponseWriter& inner_;
  Decide should_compress_;
  bool wrote_header_ = false;
  bool closed_ = false;
  Stream* stream_ = nullptr;  // taken from the pool while compressing
};

}  // namespace quillfern::http
