// gzip compression of a response body through pooled zlib streams.
#include "internal/platform/http/gzip.h"

#include <zlib.h>

#include <mutex>
#include <vector>

namespace quillfern::http {

struct GzipResponseWriter::Stream {
  z_stream z{};
  bool ok = false;
  Stream() {
    // 15 window bits plus 16: a gzip wrapper rather than zlib's own.
    ok =
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Stream() {
    if (ok) deflateEnd(&z);
  }
};

namespace {

// Compressors are reset and reused rather than made per answer.
class Pool {
 public:
  GzipResponseWriter::Stream* Take();
  void Give(GzipResponseWriter::Stream* s);

 private:
  std::mutex mu_;
  std::vector<GzipResponseWriter::Stream*> free_;  // guarded by mu_
};

constexpr size_t kMaxPooled = 256;

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: answers may finish during exit
  return *p;
}

}  // namespace

GzipResponseWriter::Stream* Pool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      GzipResponseWriter::Stream* s = free_.back();
      free_.pop_back();
      return s;
    }
  }
  auto* s = new GzipResponseWriter::Stream();
  if (!s->ok) {
    delete s;
    return nullptr;
  }
  return s;
}

void Pool::Give(GzipResponseWriter::Stream* s) {
  if (deflateReset(&s->z) != Z_OK) {
    delete s;
    return;
  }
  std::lock_guard lock(mu_);
  if (free_.size() >= kMaxPooled) {
    delete s;
    return;
  }
  free_.push_back(s);
}

GzipResponseWriter::GzipResponseWriter(ResponseWriter& inner, Decide should_compress)
    : inner_(inner), should_compress_(std::move(should_compress)) {}

GzipResponseWriter::~GzipResponseWriter() { (void)Close(); }

void GzipResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  Header& h = inner_.header();
  bool compress = !closed_ && !h.Has("Content-Encoding") && !h.Has("Content-Range") &&
                  should_compress_ && should_compress_(status, h);
  if (compress) stream_ = pool().Take();
  if (stream_) {
    h.Del("Content-Length");
    h.Set("Content-Encoding", "gzip");
    h.Add("Vary", "Accept-Encoding");
  }
  inner_.WriteHeader(status);
}

Status GzipResponseWriter::pump(int flush_mode, std::string_view in) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char out[16 << 10];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = deflate(&z, flush_mode);
    if (rc == Z_STREAM_ERROR) return Fail("gzip: deflate failed");
    size_t produced = sizeof out - z.avail_out;
    if (produced > 0) QF_TRY(inner_.Write(std::string_view(out, produced)));
    // Done once all input is taken and the output buffer was not filled up.
    if (z.avail_in == 0 && z.avail_out != 0) break;
    if (rc == Z_STREAM_END) break;
  }
  return {};
}

Status GzipResponseWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!stream_) return inner_.Write(data);
  if (data.empty()) return {};
  // Large inputs are fed in pieces: zlib counts in 32-bit lengths.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, 1 << 20);
    QF_TRY(pump(Z_NO_FLUSH, piece));
    data.remove_prefix(piece.size());
  }
  return {};
}

Status GzipResponseWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (stream_) QF_TRY(pump(Z_SYNC_FLUSH, {}));
  return inner_.Flush();
}

Status GzipResponseWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!stream_) return {};
  Status st = pump(Z_FINISH, {});
  pool().Give(stream_);
  stream_ = nullptr;
  return st;
}

}  // namespace quillfern::http
