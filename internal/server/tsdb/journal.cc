// The rollup journal's spans and its file: one line "series_lo series_hi from to" per span.
#include "internal/server/tsdb/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <string_view>
#include <utility>

#include "internal/server/tsdb/tier.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {
namespace {

// Series ids of one host are consecutive; a gap this small still joins two runs.
constexpr int64_t kSeriesGap = 16;
// Two runs join while their times together stay this close to the wider of the two.
constexpr int64_t kTimeSlack = int64_t{10} * 60 * 1000;
constexpr int64_t kHourMS = 3600000;
// The line that ends the spans of the journal.
constexpr std::string_view kEnd = "-";
// The journal file is cut back once what lies after its end mark passes this.
constexpr int64_t kMaxStale = int64_t{1} << 20;

bool parseLine(std::string_view line, Span& out) {
  std::array<int64_t, 4> v{};
  const char* p = line.data();
  const char* end = line.data() + line.size();
  for (int64_t& x : v) {
    while (p < end && *p == ' ') ++p;
    auto [q, ec] = std::from_chars(p, end, x);
    if (ec != std::errc()) return false;
    p = q;
  }
  if (p != end || v[0] > v[1] || v[2] > v[3]) return false;
  out = {v[0], v[1], v[2], v[3]};
  return true;
}

Status writeAll(int fd, std::string_view data, int64_t at) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

}  // namespace

std::vector<Span> SpansOf(std::span<const Sample> sorted) {
  std::vector<Span> out;
  size_t i = 0;
  while (i < sorted.size()) {
    const int64_t id = sorted[i].series_id;
    const int64_t from = sorted[i].ts;
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1].series_id == id) ++j;
    const int64_t to = sorted[j].ts;
    if (!out.empty()) {
      Span& last = out.back();
      const int64_t lo = std::min(last.from, from);
      const int64_t hi = std::max(last.to, to);
      const int64_t wider = std::max(last.to - last.from, to - from);
      if (id - last.series_hi <= kSeriesGap && hi - lo <= wider + kTimeSlack) {
        last.series_hi = id;
        last.from = lo;
        last.to = hi;
        i = j + 1;
        continue;
      }
    }
    out.push_back({id, id, from, to});
    i = j + 1;
  }
  return out;
}

void Coalesce(std::vector<Span>& spans, size_t max) {
  if (spans.size() <= max) return;
  std::map<int64_t, Span> hours;  // hour of a span's start -> the spans starting in it, merged
  for (const Span& s : spans) {
    auto [it, fresh] = hours.try_emplace(floorDiv(s.from, kHourMS), s);
    if (fresh) continue;
    Span& m = it->second;
    m.series_lo = std::min(m.series_lo, s.series_lo);
    m.series_hi = std::max(m.series_hi, s.series_hi);
    m.from = std::min(m.from, s.from);
    m.to = std::max(m.to, s.to);
  }
  spans.clear();
  for (auto& [hour, s] : hours) spans.push_back(s);
}

Result<Journal> Journal::Open(std::string path, std::vector<Span>& spans) {
  spans.clear();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(SysError(errno).Wrap("tsdb: open " + path));
  Journal j(std::move(path), fd);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno).Wrap("tsdb: read " + j.path_));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Lines up to the end mark count; after it lies what earlier, longer contents left.
  std::string_view rest = text;
  size_t used = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // torn by a kill while it was written
    std::string_view line = rest.substr(0, nl);
    if (line == kEnd) break;
    Span s;
    if (parseLine(line, s)) spans.push_back(s);
    rest.remove_prefix(nl + 1);
    used += nl + 1;
  }
  j.size_ = static_cast<int64_t>(used);
  j.length_ = static_cast<int64_t>(text.size());
  return j;
}

Journal::Journal(Journal&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      length_(o.length_) {}

Journal& Journal::operator=(Journal&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    length_ = o.length_;
  }
  return *this;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Status Journal::write(std::span<const Span> spans) {
  std::string text;
  text.reserve(spans.size() * 40 + 2);
  for (const Span& s : spans) {
    fmt::format_to(std::back_inserter(text), "{} {} {} {}\n", s.series_lo, s.series_hi, s.from,
                   s.to);
  }
  const auto lines = static_cast<int64_t>(text.size());
  text.append(kEnd).push_back('\n');
  // The spans and a new end mark in place of the old one. A kill during the write leaves at
  // most a torn line, which Open ignores, and then perhaps lines of an earlier content, whose
  // rebuild is only work done again.
  QF_TRY(writeAll(fd_, text, size_), "tsdb: write " + path_);
  size_ += lines;
  length_ = std::max(length_, size_ + static_cast<int64_t>(kEnd.size()) + 1);
  return {};
}

Status Journal::Append(std::span<const Span> spans) {
  if (fd_ < 0 || spans.empty()) return {};
  return write(spans);
}

Status Journal::Reset(std::span<const Span> spans) {
  if (fd_ < 0) return {};
  if (spans.empty()) {
    if (size_ == 0) return {};  // nothing was added since the last reset
    // An end mark at the start empties the journal without giving back the file's blocks, as
    // a truncation on every batch would; what lies after it is cut once it grows large.
    if (length_ > kMaxStale) {
      if (ftruncate(fd_, 0) != 0) return Fail(SysError(errno).Wrap("tsdb: truncate " + path_));
      length_ = 0;
    }
    std::string mark(kEnd);
    mark.push_back('\n');
    QF_TRY(writeAll(fd_, mark, 0), "tsdb: write " + path_);
    size_ = 0;
    length_ = std::max<int64_t>(length_, static_cast<int64_t>(mark.size()));
    return {};
  }
  // A new file put in place whole: a kill leaves the old content or the new, never a mix.
  const std::string tmp = path_ + ".new";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(SysError(errno).Wrap("tsdb: open " + tmp));
  Journal next(path_, fd);
  QF_TRY(next.write(spans));
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    (void)removeFile(tmp);
    return Fail(SysError(err).Wrap("tsdb: rename " + tmp));
  }
  *this = std::move(next);
  return {};
}

Status Journal::Remove() {
  if (fd_ < 0) return {};
  ::close(fd_);
  fd_ = -1;
  QF_TRY(removeFile(path_), "tsdb: remove " + path_);
  return {};
}

}  // namespace quillfern::tsdb
