// "backup": a consistent archive of a live installation. Every database of the data directory is
// copied by SQLite itself ("VACUUM INTO") into a private staging directory and checked there;
// the copies, the configuration file and the secret key then go into one gzip-compressed PAX tar
// whose members carry the live files' names, modes and owners, so that unpacking it over "/"
// restores the installation. The fleet database is never opened through the Store.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/ioprio.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/pgzip.h"
#include "cmd/server/tools.h"
#include "cmd/server/writeback.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/config/config.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::cmd {
namespace {

constexpr char kStagingPrefix[] = ".quillfern-backup-";
constexpr int kBusyTimeoutMS = 30'000;
constexpr size_t kChunk = size_t{64} * 1024;  // every copy is streamed in pieces of this size

constexpr char kHelp[] =
    "quillfern-server backup --to FILE [-config PATH]\n"
    "\n"
    "Takes a consistent backup while the server keeps running, and writes it as a\n"
    "gzipped tar in the same layout that the restore procedure expects:\n"
    "\n"
    "    sudo quillfern-server backup --to /var/backups/quillfern-$(date +%F).tar.gz\n"
    "    sudo tar xzf /var/backups/quillfern-2024-05-01.tar.gz -C /\n"
    "\n"
    "It includes every database, the secret key and the configuration file. The\n"
    "secret key is what channel credentials, directory passwords and the HTTPS\n"
    "private key are encrypted with: a backup without it restores a fleet that\n"
    "cannot reach its notification channels.\n"
    "\n"
    "Options:\n"
    "  --to FILE        where to write the archive. Required.\n"
    "  -config PATH     configuration file (default /etc/quillfern/server.conf)\n"
    "  --skip-verify    do not integrity-check each copied database. Faster on a\n"
    "                   large estate, but the check is the difference between a\n"
    "                   backup and a directory of files, so think before using it.\n";

// path without one leading "/".
std::string memberName(const std::string& path) {
  return path.starts_with('/') ? path.substr(1) : path;
}

// base and rel joined by one "/".
std::string joinPath(std::string base, const std::string& rel) {
  if (base.empty()) return rel;
  if (!base.ends_with('/')) base += '/';
  return base + rel;
}

// The directory part of path; "." when it has none.
std::string dirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Closes a file descriptor on every way out.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure.
  Status Close(const std::string& path) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Fail(SysError(errno).Wrap("close " + path));
    return {};
  }

 private:
  int fd_;
};

// Removes a directory with everything in it when it goes.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Removes a file when it goes, unless released.
struct RemoveFile {
  std::string path;
  ~RemoveFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

using Visit = std::function<Status(const std::string& rel, bool is_dir)>;

// Calls visit for every entry under root (root itself excluded) with its path relative to root:
// names in byte order within each directory, a directory before its content. Symbolic links are
// not followed. The first error, of the walk or of visit, stops it.
Status walkSorted(const std::string& root, const std::string& rel, const Visit& visit) {
  const std::string dir = rel.empty() ? root : joinPath(root, rel);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError(errno).Wrap("open " + dir));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return Fail(SysError(read_err).Wrap("readdirent " + dir));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(joinPath(root, child).c_str(), &st) != 0) {
      return Fail(SysError(errno).Wrap("lstat " + joinPath(root, child)));
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    QF_TRY(visit(child, is_dir));
    if (is_dir) QF_TRY(walkSorted(root, child, visit));
  }
  return {};
}

// The ".db" files under data_dir, relative to it, in byte order; "read <dir>: <cause>".
Result<std::vector<std::string>> findDatabases(const std::string& data_dir) {
  std::vector<std::string> out;
  Status walked = [&]() -> Status {
    struct stat st {};
    if (::lstat(data_dir.c_str(), &st) != 0) return Fail(SysError(errno).Wrap("lstat " + data_dir));
    return walkSorted(data_dir, "", [&](const std::string& rel, bool is_dir) -> Status {
      if (!is_dir && rel.ends_with(".db")) out.push_back(rel);
      return {};
    });
  }();
  if (!walked) return Fail(std::move(walked).error().Wrap("read " + data_dir));
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Runs "PRAGMA quick_check(1)" on the copy at path over a query-only connection.
Status quickCheck(const std::string& path) {
  sqlite::OpenOptions o;
  o.create = false;
  QF_ASSIGN_OR_RETURN(sqlite::Conn c, sqlite::Conn::Open(path, o), "verify");
  QF_TRY(c.ExecScript("PRAGMA query_only = 1"), "verify");
  QF_ASSIGN_OR_RETURN(std::string answer, c.QueryValue<std::string>("PRAGMA quick_check(1)"),
                      "verify");
  if (answer != "ok") return Fail("the copy did not verify: " + answer);
  return {};
}

// Copies the live database at src to dst in one read transaction of its own, then checks the
// copy when verify is set; returns the copy's size. A database that is gone (a partition pruned
// by the running server) fails with kNotExist.
Result<int64_t> snapshotDatabase(const std::string& src, const std::string& dst, bool verify) {
  {
    sqlite::OpenOptions o;
    o.create = false;  // a pruned partition must not come back as an empty file
    o.busy_timeout_ms = kBusyTimeoutMS;
    Result<sqlite::Conn> c = sqlite::Conn::Open(src, o);
    if (!c) {
      if (!exists(src)) return Fail(Error(kNotExist, "open " + src + ": file does not exist"));
      return Fail(std::move(c).error());
    }
    Result<int64_t> copied = [&] {
      WritebackWhileWritten paced(dst);
      return c->Exec("VACUUM INTO ?", dst);
    }();
    if (!copied) {
      if (!exists(src)) return Fail(Error(kNotExist, src + ": file does not exist"));
      return Fail(std::move(copied).error().Wrap("snapshot"));
    }
  }
  if (verify) QF_TRY(quickCheck(dst));
  struct stat st {};
  if (::stat(dst.c_str(), &st) != 0) return Fail(SysError(errno).Wrap("stat " + dst));
  return static_cast<int64_t>(st.st_size);
}

// One database staged: the directories of its staged path made, then the copy.
struct Staged {
  Status dirs;
  Result<int64_t> size;
};

// Copies the databases rels of data_dir into staging on up to jobs threads at once (they are
// independent files), printing each line to out in the order of rels as if copied one after
// another; returns the total size of the copies. The first failure in that order ends it (its
// text is what the error line prints after "quillfern-server: "), once the copies under way are
// done.
Result<int64_t> stageDatabases(const std::vector<std::string>& rels, const std::string& data_dir,
                               const std::string& staging, bool verify, int jobs, std::FILE* out) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Staged>> done(rels.size());  // guarded by mu
  size_t next = 0;                                       // guarded by mu
  bool stop = false;                                     // guarded by mu
  auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(mu);
        if (stop || next == rels.size()) return;
        i = next++;
      }
      const std::string staged = joinPath(staging, rels[i]);
      Staged r;
      r.dirs = tsdb::makeDirs(dirOf(staged));
      if (r.dirs) r.size = snapshotDatabase(joinPath(data_dir, rels[i]), staged, verify);
      {
        std::lock_guard lock(mu);
        done[i] = std::move(r);
      }
      cv.notify_all();
    }
  };
  std::vector<std::jthread> pool;
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(jobs), 1, rels.size());
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  // On every way out the copies under way finish before their threads are joined.
  struct Stop {
    std::mutex& mu;
    bool& stop;
    ~Stop() {
      std::lock_guard lock(mu);
      stop = true;
    }
  } stopper{mu, stop};

  int64_t total = 0;
  for (size_t i = 0; i < rels.size(); ++i) {
    Staged r;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done[i].has_value(); });
      r = std::move(*done[i]);
    }
    if (!r.dirs) return Fail(std::move(r.dirs).error());
    if (r.size) {
      fmt::print(out, "  {:<34} {}\n", rels[i], humanBytes(*r.size));
      total += *r.size;
    } else if (r.size.error().Is(kNotExist)) {
      fmt::print(out, "  {:<34} expired while backing up, skipped\n", rels[i]);
    } else {
      return Fail(Error(rels[i] + ": " + r.size.error().text()));
    }
    std::fflush(out);
  }
  return total;
}

// Copies made at once: three keep the staging as short as its largest database, on a machine
// with cores to spare beside the server (the backup runs at the lowest priority).
int stageJobs() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1U, 3U));
}

// Streams the content of in (named src) to out (named dst).
Status copyContent(int in, const std::string& src, int out, const std::string& dst) {
  std::array<char, kChunk> buf{};
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno).Wrap("read " + src));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError(errno).Wrap("write " + dst));
      }
      off += w;
    }
  }
}

// Copies src to dst (created or truncated) with src's mode. A missing src fails with kNotExist.
Status copyFile(const std::string& src, const std::string& dst) {
  FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(SysError(errno).Wrap("open " + src));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(SysError(errno).Wrap("stat " + src));
  FD out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) return Fail(SysError(errno).Wrap("open " + dst));
  QF_TRY(copyContent(in.get(), src, out.get(), dst));
  return out.Close(dst);
}

// The user and group names of uid and gid; empty where a look-up fails.
std::pair<std::string, std::string> ownerNames(uid_t uid, gid_t gid) {
  std::pair<std::string, std::string> names;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwp = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp != nullptr) {
    names.first = pw.pw_name;
  }
  group gr{};
  group* grp = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp != nullptr) {
    names.second = gr.gr_name;
  }
  return names;
}

// libarchive's write callback: the tar stream into the ParallelGzip at client.
la_ssize_t writeCompressed(archive* a, void* client, const void* buf, size_t n) {
  Status s = static_cast<ParallelGzip*>(client)->Write({static_cast<const char*>(buf), n});
  if (!s) {
    archive_set_error(a, EIO, "%s", s.error().text().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// A libarchive write handle over an open file, freed on every way out.
class ArchiveWriter {
 public:
  ArchiveWriter() : a_(archive_write_new()) {}
  ~ArchiveWriter() { archive_write_free(a_); }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  archive* get() const { return a_; }
  Error error() const {
    const char* s = archive_error_string(a_);
    return Error(s != nullptr ? s : "unknown archive error");
  }

 private:
  archive* a_;
};

// Adds the member name for the file at content, its header taken from the file at live (from
// content when live is gone). Adds nothing when content does not exist.
Status addOne(ArchiveWriter& w, const std::string& content, const std::string& live,
              std::string name) {
  struct stat cst {};
  if (::stat(content.c_str(), &cst) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError(errno).Wrap("stat " + content));
  }
  struct stat lst {};
  if (::stat(live.c_str(), &lst) != 0) lst = cst;

  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                  archive_entry_free);
  archive_entry_copy_stat(e.get(), &lst);
  archive_entry_set_mtime(e.get(), cst.st_mtim.tv_sec, cst.st_mtim.tv_nsec);
  const auto [user, group] = ownerNames(lst.st_uid, lst.st_gid);
  if (!user.empty()) archive_entry_copy_uname(e.get(), user.c_str());
  if (!group.empty()) archive_entry_copy_gname(e.get(), group.c_str());
  const bool is_dir = S_ISDIR(lst.st_mode);
  if (is_dir) {
    if (!name.ends_with('/')) name += '/';
    archive_entry_set_filetype(e.get(), AE_IFDIR);
    archive_entry_set_size(e.get(), 0);
  } else {
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_size(e.get(), cst.st_size);
  }
  archive_entry_copy_pathname(e.get(), name.c_str());
  if (archive_write_header(w.get(), e.get()) != ARCHIVE_OK) {
    return Fail(w.error().Wrap("write header " + name));
  }
  if (is_dir) return {};

  FD in(::open(content.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(SysError(errno).Wrap("open " + content));
  std::array<char, kChunk> buf{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno).Wrap("read " + content));
    }
    if (n == 0) break;
    if (archive_write_data(w.get(), buf.data(), static_cast<size_t>(n)) < 0) {
      return Fail(w.error().Wrap("write " + name));
    }
  }
  if (archive_write_finish_entry(w.get()) != ARCHIVE_OK) {
    return Fail(w.error().Wrap("write " + name));
  }
  return {};
}

// The data directory member, then the staging directory's content under the live data
// directory's paths and names.
Status addTree(ArchiveWriter& w, const std::string& staging, const std::string& data_dir,
               const std::string& data_member) {
  QF_TRY(addOne(w, data_dir, data_dir, data_member));
  return walkSorted(staging, "", [&](const std::string& rel, bool) -> Status {
    return addOne(w, joinPath(staging, rel), joinPath(data_dir, rel), joinPath(data_member, rel));
  });
}

// Writes the members into the open file fd, named path, then flushes it.
Status writeMembers(int fd, const std::string& path, bool flush, const std::string& staging,
                    const std::string& data_dir, const std::string& config_path,
                    const std::string& key_file) {
  // libarchive writes the tar stream; the compression runs on several threads, as gzip at
  // its default level is what bounds a single-threaded backup.
  ParallelGzip gz(fd);
  ArchiveWriter w;
  if (archive_write_set_format_pax_restricted(w.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(w.get(), &gz, nullptr, writeCompressed, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(w.error().Wrap("start the archive"));
  }
  QF_TRY(addTree(w, staging, data_dir, memberName(data_dir)));
  const std::string config_dir = dirOf(config_path);
  QF_TRY(addOne(w, config_dir, config_dir, memberName(config_dir)));
  QF_TRY(addOne(w, config_path, config_path, memberName(config_path)));

  const std::string staged_key = joinPath(staging, "secret.key");
  if (Status copied = copyFile(key_file, staged_key); !copied) {
    if (!copied.error().Is(kNotExist)) return copied;
  } else {
    QF_TRY(addOne(w, staged_key, key_file, memberName(key_file)));
  }
  // Ends the tar stream and then the gzip stream.
  if (archive_write_close(w.get()) != ARCHIVE_OK) {
    return Fail(w.error().Wrap("finish the archive"));
  }
  if (Status done = gz.Finish(); !done) return Fail(done.error().Wrap("finish the archive"));
  if (flush && ::fsync(fd) != 0) {
    return Fail(SysError(errno).Wrap("flush " + path + " to disk"));
  }
  return {};
}

// Writes the whole archive to archive_path: the data directory with the staged copies, the
// configuration directory and file, and the secret key (copied into the staging directory
// first; skipped when it does not exist). Beside a regular or missing file it writes a new
// private file and renames it onto archive_path once complete, so a failed run leaves what was
// there as it was; a pipe, a device or a symbolic link is written straight into.
Status writeArchive(const std::string& archive_path, const std::string& staging,
                    const std::string& data_dir, const std::string& config_path,
                    const std::string& key_file) {
  // A symbolic link is written through, never replaced: /dev/stdout is one.
  struct stat st {};
  if (::lstat(archive_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    FD fd(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail(SysError(errno).Wrap("create " + archive_path));
    // A pipe or a device has nothing to flush to disk.
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    QF_TRY(writeMembers(fd.get(), archive_path, regular, staging, data_dir, config_path, key_file));
    return fd.Close(archive_path);
  }

  std::filesystem::path target(archive_path);
  std::string tmpl =
      joinPath(dirOf(archive_path), "." + target.filename().string() + ".tmp-XXXXXX");
  FD fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 600, owned by the running user
  if (fd.get() < 0) return Fail(SysError(errno).Wrap("create " + archive_path));
  RemoveFile cleanup{tmpl};
  QF_TRY(writeMembers(fd.get(), archive_path, true, staging, data_dir, config_path, key_file));
  QF_TRY(fd.Close(archive_path));
  if (std::rename(tmpl.c_str(), archive_path.c_str()) != 0) {
    return Fail(SysError(errno).Wrap("rename " + tmpl + " to " + archive_path));
  }
  cleanup.path.clear();
  return {};
}

// The backup yields to the server it runs beside: the lowest CPU priority and the lowest
// best-effort I/O priority, which every thread started later inherits. It works without them.
void yieldToServer() {
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0,
                  IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_BE_NR - 1));
}

// Where the progress lines go: standard output, unless the archive itself goes there
// ("--to /dev/stdout"), where they would end up inside it.
std::FILE* progressStream(const std::string& archive_path) {
  struct stat to {};
  struct stat out {};
  if (::stat(archive_path.c_str(), &to) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
      to.st_dev == out.st_dev && to.st_ino == out.st_ino) {
    return stderr;
  }
  return stdout;
}

int failWith(std::string_view text) {
  fmt::print(stderr, "quillfern-server: {}\n", text);
  return 1;
}

}  // namespace

int runBackup(std::span<const std::string> args) {
  flag::FlagSet fs("backup");
  std::string to, config_path;
  bool skip_verify = false;
  fs.StringVar(to, "to", "", "where to write the archive");
  fs.StringVar(config_path, "config", kDefaultConfig, "configuration file");
  fs.BoolVar(skip_verify, "skip-verify", false, "skip the integrity check on each copy");
  if (Status parsed = fs.Parse(args); !parsed) {
    if (!parsed.error().Is(flag::kHelp)) fmt::print(stderr, "{}\n", parsed.error().text());
    fmt::print(stderr, "{}", kHelp);
    return 2;
  }
  if (to.empty()) {
    fmt::print(stderr, "{}", kHelp);
    return 2;
  }
  yieldToServer();
  // A reader of the archive or of the progress lines that goes away (a pipe closed early) makes
  // the write fail, so that the run ends through its clean-up instead of by the signal.
  std::signal(SIGPIPE, SIG_IGN);

  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg) return failWith(cfg.error().text());
  const std::string& data_dir = cfg->data_dir;

  std::string staging = joinPath(dirOf(to), std::string(kStagingPrefix) + "XXXXXX");
  if (::mkdtemp(staging.data()) == nullptr) {  // mode 700
    return failWith("could not create a staging directory: " + SysError(errno).text());
  }
  RemoveTree cleanup{staging};

  Result<std::vector<std::string>> dbs = findDatabases(data_dir);
  if (!dbs) return failWith(dbs.error().text());
  if (dbs->empty()) return failWith("no databases under " + data_dir + "; is data_dir right?");

  std::FILE* progress = progressStream(to);
  fmt::print(progress, "Backing up {} databases from {} while the server runs.\n", dbs->size(),
             data_dir);
  std::fflush(progress);
  Result<int64_t> total =
      stageDatabases(*dbs, data_dir, staging, !skip_verify, stageJobs(), progress);
  if (!total) return failWith(total.error().text());

  const std::string key_file =
      cfg->secret_key_file.empty() ? joinPath(data_dir, "secret.key") : cfg->secret_key_file;
  if (Status wrote = writeArchive(to, staging, data_dir, config_path, key_file); !wrote) {
    return failWith(wrote.error().text());
  }
  struct stat st {};
  if (::stat(to.c_str(), &st) != 0) {
    return failWith("wrote the archive but cannot stat it: " + SysError(errno).text());
  }
  fmt::print(progress, "\nWrote {} ({} from {} of database).\n", to, humanBytes(st.st_size),
             humanBytes(*total));
  fmt::print(progress,
             "Restore with:  sudo systemctl stop quillfern-server && sudo tar xzf {} -C / && sudo "
             "systemctl start quillfern-server\n",
             to);
  return 0;
}

}  // namespace quillfern::cmd
