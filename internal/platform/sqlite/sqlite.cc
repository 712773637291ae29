/*
 * Wraps SQLite handles in types that release them: Conn owns a database handle and a cache of
 * prepared statements, Stmt borrows from that cache or owns its statement, Tx rolls back unless
 * committed, and Pool lends connections to one holder at a time. Failures pass through DBError or
 * the same marking in ExecScript, so callers can tell constraint and busy errors from the rest.
 * Lifetimes nest: a Stmt or Tx must end before its Conn closes, and a Lease before its Pool.
 */
#include "internal/platform/sqlite/sqlite.h"

#include <mutex>
#include <string>

namespace quillfern::sqlite {

Error DBError(sqlite3* db, int rc) {
  // The message belongs to the latest call on db, so this must run before any further call on that
  // handle. Without a handle only the general text for rc is available.
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error e(std::move(text));
  // Extended codes keep the primary code in the low byte: a unique violation is 2067, and 2067 &
  // 0xff is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return std::move(e).Mark(kConstraint);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return std::move(e).Mark(kBusy);
    default:
      return e;
  }
}

// ---- Stmt -------------------------------------------------------------------------------------

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // Releases the statement held so far, then takes over o's. o is left with null pointers, so
    // its destructor does nothing.
    this->~Stmt();
    s_ = std::exchange(o.s_, nullptr);
    in_use_ = std::exchange(o.in_use_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  // A set in_use_ marks a statement borrowed from the connection's cache: it is reset, its
  // bindings are cleared so the next borrower inherits no values, and the flag is lowered. Without
  // the flag the statement is owned here and is finalized.
  if (in_use_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
  in_use_ = nullptr;
}

namespace {
Status check(sqlite3_stmt* s, int rc) {
  if (rc == SQLITE_OK) return {};
  return Fail(DBError(sqlite3_db_handle(s), rc));
}
}  // namespace

Status Stmt::BindInt(int idx, int64_t v) { return check(s_, sqlite3_bind_int64(s_, idx, v)); }
Status Stmt::BindDouble(int idx, double v) { return check(s_, sqlite3_bind_double(s_, idx, v)); }
Status Stmt::BindText(int idx, std::string_view v) {
  // A view of nothing (an absent form value) is the empty text: SQLite would bind a null pointer
  // as NULL, which NOT NULL columns refuse. NULL is bound only by kNull or an empty optional.
  const char* data = v.data() != nullptr ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need only live until this call
  // returns.
  return check(s_, sqlite3_bind_text64(s_, idx, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::BindBlob(int idx, std::string_view v) {
  // A zero-length blob is still a blob, not NULL.
  if (v.empty()) return check(s_, sqlite3_bind_zeroblob(s_, idx, 0));
  return check(s_, sqlite3_bind_blob64(s_, idx, v.data(), v.size(), SQLITE_TRANSIENT));
}
Status Stmt::BindNull(int idx) { return check(s_, sqlite3_bind_null(s_, idx)); }

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before the reset. The reset leaves the statement ready to run again; its
  // bindings stay.
  Error e = DBError(sqlite3_db_handle(s_), rc);
  sqlite3_reset(s_);
  return Fail(std::move(e));
}

Result<int64_t> Stmt::Run() {
  // Rows are stepped over and dropped, so a statement with RETURNING also runs to its end. On an
  // error Step has already reset the statement.
  for (;;) {
    QF_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) break;
  }
  int64_t n = sqlite3_changes64(sqlite3_db_handle(s_));
  sqlite3_reset(s_);
  return n;
}

// The view points into SQLite's memory and ends with the next step or reset of the statement, so
// keep a copy for longer use. NULL and empty text both give an empty view.
std::string_view Stmt::TextView(int col) const {
  // The text is fetched before its length: fetching may convert the value, and the byte count must
  // be that of the converted text.
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

// ---- Conn -------------------------------------------------------------------------------------

namespace {
// SQLite's memory-use statistics take one process-wide mutex on every allocation, which every
// connection of every thread contends for; nothing here reads them, so they are switched off
// before the library initialises.
void configureOnce() {
  static std::once_flag once;
  // Threads that open their first connections together wait here until the setting is made;
  // sqlite3_config must not run beside other SQLite calls.
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}
}  // namespace

Result<Conn> Conn::Open(const std::string& path, const OpenOptions& opts) {
  configureOnce();
  // NOMUTEX leaves out the lock on the connection, so only one thread at a time may use a Conn.
  // URI lets path be a "file:" address with parameters.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (opts.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = DBError(db, rc);
    // A failed open can still hand back a handle, which holds the error text and has to be closed;
    // closing null does nothing.
    sqlite3_close_v2(db);
    return Fail(std::move(e).Wrap("open " + path));
  }
  sqlite3_extended_result_codes(db, 1);
  // A locked database is retried for up to this many milliseconds before a call fails as busy.
  sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  Conn c;
  c.db_ = db;
  c.path_ = path;
  return c;
}

// Borrowed statements survive the move: the flags they point to live on the heap and move with the
// cache without changing address.
Conn::Conn(Conn&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Conn::~Conn() { (void)Close(); }

// Frees the statements together with their in-use flags, so no Stmt handed out by cached() may
// still be alive.
void Conn::finalizeCache() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
}

Status Conn::Close() {
  if (db_ == nullptr) return {};
  // sqlite3_close refuses while any statement is open, so the cached ones go first.
  finalizeCache();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = DBError(db_, rc);
    // Statements someone still holds keep the handle alive; close it once they finalize.
    sqlite3_close_v2(db_);
    // The handle is given up even on failure, so a second Close does nothing and reports success.
    db_ = nullptr;
    return Fail(std::move(e).Wrap("close " + path_));
  }
  db_ = nullptr;
  return {};
}

Status Conn::ExecScript(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  std::string owned(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    Error e(std::move(text));
    if ((rc & 0xff) == SQLITE_CONSTRAINT) e = std::move(e).Mark(kConstraint);
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) e = std::move(e).Mark(kBusy);
    return Fail(std::move(e));
  }
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &s, nullptr);
  if (rc != SQLITE_OK) return Fail(DBError(db_, rc));
  // Blank text or a lone comment compiles without an error but gives no statement. Only the first
  // statement in sql is compiled; ExecScript runs several.
  if (s == nullptr) return Fail("empty statement");
  return Stmt(s, nullptr);
}

Result<Stmt> Conn::cached(std::string_view sql) {
  // The key is the exact text, and entries stay until Close, so changing values belong in bindings
  // and not in the SQL.
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    // Example: a loop over a query runs the same query inside its body. The inner call gets a
    // statement of its own, finalized after use, so the outer one keeps its position.
    if (*it->second.in_use) return Prepare(sql);  // nested use of the same text
    *it->second.in_use = true;
    return Stmt(it->second.stmt, it->second.in_use.get());
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return Fail(DBError(db_, rc));
  if (s == nullptr) return Fail("empty statement");
  // The flag is its own heap object so that its address holds when the map grows or moves; it
  // starts true because the statement is lent at once.
  Cached c{s, std::make_unique<bool>(true)};
  bool* flag = c.in_use.get();
  cache_.emplace(std::string(sql), std::move(c));
  return Stmt(s, flag);
}

// ---- Tx ---------------------------------------------------------------------------------------

Result<Tx> Tx::Begin(Conn& conn, bool immediate) {
  QF_TRY(conn.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"), "begin");
  return Tx(&conn);
}

Tx::~Tx() {
  // SQLite ends the transaction itself after some errors, so the state is asked first; a ROLLBACK
  // then would only fail.
  if (conn_ != nullptr && conn_->InTransaction()) (void)conn_->ExecScript("ROLLBACK");
}

Status Tx::Commit() {
  if (conn_ == nullptr) return Fail("commit: transaction already finished");
  Result<int64_t> r = conn_->Exec("COMMIT");
  if (!r) {
    // A failed COMMIT may leave the transaction open; the destructor rolls it back.
    return Fail(std::move(r).error().Wrap("commit"));
  }
  // Clearing conn_ turns the destructor into a no-op and makes a second Commit fail.
  conn_ = nullptr;
  return {};
}

// ---- Pool -------------------------------------------------------------------------------------

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& path, int size, const OpenOptions& opts,
                                         const std::function<Status(Conn&)>& setup) {
  std::unique_ptr<Pool> p(new Pool());
  for (int i = 0; i < size; ++i) {
    QF_ASSIGN_OR_RETURN(Conn c, Conn::Open(path, opts));
    if (setup) QF_TRY(setup(c));
    // Each Conn sits behind a unique_ptr, so the raw pointers in free_ stay valid as conns_ grows.
    // If a later open or setup fails, p closes those already made.
    p->conns_.push_back(std::make_unique<Conn>(std::move(c)));
    p->free_.push_back(p->conns_.back().get());
  }
  return p;
}

Pool::~Pool() { (void)Close(); }

Pool::Lease Pool::Acquire() {
  std::unique_lock lock(mu_);
  // Waits without a time limit, so a thread that holds the last lease and asks for another blocks
  // itself. The connection returned last is lent first.
  cv_.wait(lock, [&] { return !free_.empty(); });
  Conn* c = free_.back();
  free_.pop_back();
  return Lease(this, c);
}

void Pool::release(Conn* c) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(c);
  }
  cv_.notify_one();
}

Pool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->release(conn_);
}

// Does not wait for leases, so they must all be back. Every connection is closed even after a
// failure, and the first error is the one returned.
Status Pool::Close() {
  Status first;
  for (auto& c : conns_) {
    Status s = c->Close();
    if (!s && first) first = std::move(s);
  }
  return first;
}

// Builds the list for an IN clause: 3 gives "?,?,?", and 0 gives an empty string. The text has
// 2n-1 characters, so one reservation is enough.
std::string Placeholders(size_t n) {
  std::string s;
  if (n == 0) return s;
  s.reserve(2 * n);
  s.push_back('?');
  for (size_t i = 1; i < n; ++i) s.append(",?");
  return s;
}

}  // namespace quillfern::sqlite
