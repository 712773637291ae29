/*
 * Maps instants to partition periods, keys and files, and does the file chores around those files.
 * periodStart aligns an instant and periodNext steps on from it; dateKey and parseDateKey turn a
 * midnight into a key and back, and the Tier methods combine these with the tier's granularity and
 * directory. No state is kept between calls: dbFiles lists the directory afresh, and existingKeys
 * accepts a name only if it parses as a date.
 */
#include "internal/server/tsdb/tier.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quillfern::tsdb {

namespace chr = std::chrono;

namespace {

// Floor division matters before 1970: ms = -1 gives day -1, 1969-12-31, where plain division would
// give day 0, 1970-01-01.
chr::year_month_day civil(int64_t ms) {
  return chr::year_month_day{chr::sys_days{chr::days{floorDiv(ms, kDayMS)}}};
}

int64_t toMS(chr::year_month_day ymd) {
  return static_cast<int64_t>(chr::sys_days{ymd}.time_since_epoch().count()) * kDayMS;
}

}  // namespace

int64_t periodStart(Granularity g, int64_t ms) {
  switch (g) {
    case Granularity::kDay:
      return floorDiv(ms, kDayMS) * kDayMS;
    case Granularity::kWeek:
      // 2024-03-10 is day 19792 since the epoch, in week 2827, which starts on day 19789,
      // 2024-03-07.
      return floorDiv(ms, 7 * kDayMS) * 7 * kDayMS;
    case Granularity::kMonth: {
      chr::year_month_day d = civil(ms);
      return toMS(d.year() / d.month() / 1);
    }
    case Granularity::kYear:
      return toMS(civil(ms).year() / chr::January / 1);
  }
  return ms;
}

int64_t periodNext(Granularity g, int64_t ms) {
  switch (g) {
    case Granularity::kDay:
      return ms + kDayMS;
    case Granularity::kWeek:
      return ms + 7 * kDayMS;
    case Granularity::kMonth: {
      // Calendar arithmetic keeps the time of day; partition starts are midnights anyway.
      chr::year_month_day d = civil(ms);
      int64_t tod = mod(ms, kDayMS);
      // Stepping from the first of the month gives a real date, in December too; day and time are
      // then added as milliseconds. From 31 January 2024 that is 1 February plus 30 days, 2 March.
      chr::year_month_day n = d.year() / d.month() / 1 + chr::months{1};
      int64_t day = static_cast<int64_t>(static_cast<unsigned>(d.day())) - 1;
      return toMS(n) + day * kDayMS + tod;
    }
    case Granularity::kYear: {
      chr::year_month_day d = civil(ms);
      // The offset into the year is carried over as milliseconds; it is zero for a partition
      // start.
      int64_t into = ms - toMS(d.year() / chr::January / 1);
      return toMS((d.year() + chr::years{1}) / chr::January / 1) + into;
    }
  }
  return ms;
}

// Zero padding to fixed widths makes text order equal date order for four-digit years, which the
// sort in existingKeys relies on.
std::string dateKey(int64_t ms) {
  chr::year_month_day d = civil(ms);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

Result<int64_t> parseDateKey(std::string_view key) {
  // Gives -1 at the first character that is not a digit. At most four digits are read, so v cannot
  // overflow.
  auto digits = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (key[i] < '0' || key[i] > '9') return -1;
      v = v * 10 + (key[i] - '0');
    }
    return v;
  };
  // The length is tested first, which keeps every index into key, here and in digits, within
  // bounds.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') {
    return Fail("not a date of the form YYYY-MM-DD");
  }
  int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 0 || m < 0 || d < 0) return Fail("not a date of the form YYYY-MM-DD");
  if (m < 1 || m > 12) return Fail("month out of range");
  chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                          chr::day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, while 2024-02-30 and day 00 fail.
  if (!ymd.ok()) return Fail("day out of range");
  return toMS(ymd);
}

Result<std::pair<int64_t, int64_t>> Tier::span(std::string_view key) const {
  Result<int64_t> start = parseDateKey(key);
  if (!start) return Fail(std::move(start).error().Wrap("partition key " + Quote(key)));
  // The range is half-open and begins at the key's own date, without aligning it to a period.
  return std::pair{*start, periodNext(gran, *start)};
}

std::vector<std::string> Tier::keysBetween(int64_t from, int64_t to) const {
  std::vector<std::string> keys;
  if (to < from) return keys;
  // Aligning from first makes each later t a period start as well. A period that starts exactly at
  // to is included.
  for (int64_t t = periodStart(gran, from); t <= to; t = periodNext(gran, t)) {
    keys.push_back(dateKey(t));
  }
  return keys;
}

Result<std::vector<std::string>> Tier::dbFiles(const std::string& data_dir) const {
  std::vector<std::string> names;
  std::string dir = data_dir + "/" + std::string(this->dir);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return Fail(SysError(errno).Wrap("open " + dir));
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it
    // must be zero before each call.
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      closedir(d);
      if (err != 0) return Fail(SysError(err).Wrap("read " + dir));
      break;
    }
    std::string_view name(e->d_name);
    if (!name.ends_with(".db")) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type, and a link reports only itself, so stat looks at the
    // target. If stat fails, as for a dangling link, the name is kept.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      is_dir = stat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.emplace_back(name.substr(0, name.size() - 3));
  }
  return names;
}

Result<std::vector<std::string>> Tier::existingKeys(const std::string& data_dir) const {
  QF_ASSIGN_OR_RETURN(std::vector<std::string> names, dbFiles(data_dir));
  // span serves as the filter here: a name it cannot parse, such as 2024-3-7, is dropped without
  // an error.
  std::erase_if(names, [&](const std::string& n) { return !span(n); });
  std::sort(names.begin(), names.end());
  return names;
}

std::string Tier::path(const std::string& data_dir, std::string_view key) const {
  return fmt::format("{}/{}/{}.db", data_dir, dir, key);
}

// The primary key allows one row per series and time, and WITHOUT ROWID stores rows in that key's
// order, so a series' rows lie together by time.
std::string Tier::ddl() const {
  if (isRaw()) {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (\n"
        "  series_id INTEGER NOT NULL,\n"
        "  ts        INTEGER NOT NULL,\n"
        "  value     REAL    NOT NULL,\n"
        "  PRIMARY KEY (series_id, ts)\n"
        ") WITHOUT ROWID",
        table);
  }
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  series_id INTEGER NOT NULL,\n"
      "  bucket_ts INTEGER NOT NULL,\n"
      "  lo        REAL    NOT NULL,\n"
      "  hi        REAL    NOT NULL,\n"
      "  av        REAL    NOT NULL,\n"
      "  n         INTEGER NOT NULL,\n"
      "  PRIMARY KEY (series_id, bucket_ts)\n"
      ") WITHOUT ROWID",
      table);
}

void RestrictMode(const std::string& path, const Logger& log) {
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;
    mode_t perm = st.st_mode & 07777;
    // Octal 027 is group write plus all rights of others: 0640 is left alone, 0664 becomes 0640.
    if ((perm & 027) == 0) continue;
    if (chmod(p.c_str(), perm & 0750) != 0 && log) {
      log(fmt::format("tsdb: could not restrict {} to owner and group: {}", p,
                      SysError(errno).text()));
    }
  }
}

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError(ENOTDIR).Wrap("mkdir " + dir));
  }
  size_t slash = dir.find_last_of('/');
  // Parents come first. The recursion ends at an existing ancestor, or when no slash is left but a
  // leading one.
  if (slash != std::string::npos && slash > 0) QF_TRY(makeDirs(dir.substr(0, slash)));
  // EEXIST is accepted because the directory may appear after the stat, or the recursion may have
  // made it when dir ends in a slash.
  if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return Fail(SysError(errno).Wrap("mkdir " + dir));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError(errno));
  return {};
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace quillfern::tsdb
