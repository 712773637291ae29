// The rollup journal: which samples' rollup buckets may not agree with the raw tier yet.
//
// The writer commits a batch to the raw partition before the rollup partitions, so a process
// killed between the two commits leaves samples in raw that no rollup bucket counts, and a
// retried push finds them stored and adds nothing. Before a batch is written, its spans go to
// the journal; once every tier has committed (and nothing else is owed) the journal is emptied,
// and a clean close removes it. At open, the spans it still holds are rebuilt from raw.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::tsdb {

struct Sample;

// Series lo..hi (inclusive) with samples at times from..to (inclusive, Unix ms). A span may
// cover series or times that hold no sample: rebuilding it is only slower, never wrong.
struct Span {
  int64_t series_lo = 0;
  int64_t series_hi = 0;
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const Span&) const = default;
};

// The spans of samples sorted by series, then time: one per run of series with nearby ids and
// times, so a fleet's batch gives about one span per host.
std::vector<Span> SpansOf(std::span<const Sample> sorted);

// Keeps at most max spans by merging the spans of each hour into one (for a journal that grows
// while rollups keep failing).
void Coalesce(std::vector<Span>& spans, size_t max);

// The journal file: one line "series_lo series_hi from to" per span, then a line "-". Not
// thread-safe: the writer thread alone uses it.
class Journal {
 public:
  Journal() = default;
  // Opens the file, creating it; what it held is in spans. A torn last line is ignored.
  static Result<Journal> Open(std::string path, std::vector<Span>& spans);
  Journal(Journal&& o) noexcept;
  Journal& operator=(Journal&& o) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Adds spans to the end; they are in the file once this returns, before any partition is
  // written (a kill does not lose a completed write; a power loss may).
  Status Append(std::span<const Span> spans);
  // Replaces the whole content with spans, atomically (empty: the file is emptied).
  Status Reset(std::span<const Span> spans);
  // Closes and deletes the file: the store closed cleanly with nothing owed.
  Status Remove();

 private:
  Journal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Status write(std::span<const Span> spans);

  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;    // bytes of spans, before the end mark
  int64_t length_ = 0;  // bytes in the file, the end mark and what follows it included
};

}  // namespace quillfern::tsdb
