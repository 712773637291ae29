// RAII handles over SQLite: connections with a statement cache, statements with typed binding
// and reading, transactions that roll back unless committed, and a pool of connections.
// Values are always bound, never spliced into SQL text.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::sqlite {

// Any SQLITE_CONSTRAINT failure (UNIQUE, CHECK, FOREIGN KEY, NOT NULL).
inline constexpr Sentinel kConstraint{"constraint failed"};
// SQLITE_BUSY / SQLITE_LOCKED after the busy time-out.
inline constexpr Sentinel kBusy{"database is locked"};
// QueryRow and QueryValue found no row.
inline constexpr Sentinel kNoRows{"no rows in result set"};

// Binds SQL NULL.
struct Null {};
inline constexpr Null kNull{};
// Binds bytes as a BLOB (text is bound as TEXT).
struct Blob {
  std::string_view bytes;
};

// The error of the last failed call on db, with the sentinel its result code maps to.
Error DBError(sqlite3* db, int rc);

class Conn;

// One prepared statement. Finalizes itself; a statement from the connection's cache is reset and
// returned to the cache instead. Not thread-safe (neither is its connection).
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept { *this = std::move(o); }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Resets the statement, clears old bindings and binds args to parameters 1..n.
  template <class... A>
  Status Bind(const A&... args) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    int i = 1;
    Status st;
    ((st = st ? bindOne(i++, args) : st), ...);
    return st;
  }
  Status BindInt(int idx, int64_t v);
  Status BindDouble(int idx, double v);
  Status BindText(int idx, std::string_view v);
  Status BindBlob(int idx, std::string_view v);
  Status BindNull(int idx);

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> Step();
  // Steps to completion and returns the number of rows changed.
  Result<int64_t> Run();
  void Reset() { sqlite3_reset(s_); }

  // Column readers (0-based); a NULL reads as 0, 0.0 or the empty text.
  int ColumnCount() const { return sqlite3_column_count(s_); }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Double(int col) const { return sqlite3_column_double(s_, col); }
  std::string_view TextView(int col) const;  // valid until the next Step/Reset
  std::string Text(int col) const { return std::string(TextView(col)); }

  // Typed read: int64_t, int, bool, double, std::string, or std::optional of those (nullopt for
  // NULL).
  template <class T>
  T Get(int col) const {
    if constexpr (IsOptional<T>::value) {
      if (IsNull(col)) return std::nullopt;
      return Get<typename T::value_type>(col);
    } else if constexpr (std::is_same_v<T, bool>) {
      return Int(col) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(Int(col));
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(Double(col));
    } else {
      static_assert(std::is_same_v<T, std::string>, "unsupported column type");
      return Text(col);
    }
  }
  template <class... T>
  std::tuple<T...> Row() const {
    return rowImpl<T...>(std::index_sequence_for<T...>{});
  }

  sqlite3_stmt* raw() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class Conn;
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  Stmt(sqlite3_stmt* s, bool* cache_flag) : s_(s), in_use_(cache_flag) {}

  template <class... T, size_t... I>
  std::tuple<T...> rowImpl(std::index_sequence<I...>) const {
    return std::tuple<T...>{Get<T>(static_cast<int>(I))...};
  }

  template <class V>
  Status bindOne(int i, const V& v) {
    if constexpr (std::is_same_v<V, Null> || std::is_same_v<V, std::nullopt_t>) {
      return BindNull(i);
    } else if constexpr (IsOptional<V>::value) {
      if (!v) return BindNull(i);
      return bindOne(i, *v);
    } else if constexpr (std::is_same_v<V, Blob>) {
      return BindBlob(i, v.bytes);
    } else if constexpr (std::is_same_v<V, bool>) {
      return BindInt(i, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
      return BindInt(i, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<V>) {
      return BindDouble(i, static_cast<double>(v));
    } else {
      return BindText(i, std::string_view(v));
    }
  }

  sqlite3_stmt* s_ = nullptr;
  bool* in_use_ = nullptr;  // set when the statement belongs to a connection's cache
};

// Open flags and per-connection settings.
struct OpenOptions {
  bool read_only = false;  // SQLITE_OPEN_READONLY
  bool create = true;      // create the file when missing (ignored when read_only)
  int busy_timeout_ms = 5000;
};

// One SQLite connection with a cache of prepared statements keyed by SQL text. Move-only; use
// from one thread at a time. The destructor closes it; Close reports a failure to close.
class Conn {
 public:
  static Result<Conn> Open(const std::string& path, const OpenOptions& opts = {});
  Conn() = default;
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  Status Close();

  // Runs a script of one or more statements without parameters.
  Status ExecScript(std::string_view sql);
  // A new statement, finalized by its destructor.
  Result<Stmt> Prepare(std::string_view sql);
  // The cached statement for sql, bound to args; returned to the cache when the Stmt dies.
  // When that statement is already in use (a nested query of the same text) a fresh one is made.
  template <class... A>
  Result<Stmt> Bound(std::string_view sql, const A&... args) {
    QF_ASSIGN_OR_RETURN(Stmt s, cached(sql));
    QF_TRY(s.Bind(args...));
    return s;
  }

  // Runs one statement and returns the number of rows it changed.
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) {
    QF_ASSIGN_OR_RETURN(Stmt s, Bound(sql, args...));
    return s.Run();
  }
  // Runs an INSERT and returns the new row's rowid.
  template <class... A>
  Result<int64_t> Insert(std::string_view sql, const A&... args) {
    QF_TRY(Exec(sql, args...));
    return LastInsertRowid();
  }
  // Calls fn for each row; fn returns void or Status (a failure stops the scan and is returned).
  template <class F, class... A>
  Status Query(std::string_view sql, F&& fn, const A&... args) {
    QF_ASSIGN_OR_RETURN(Stmt s, Bound(sql, args...));
    for (;;) {
      QF_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) return {};
      if constexpr (std::is_same_v<std::invoke_result_t<F, const Stmt&>, void>) {
        fn(static_cast<const Stmt&>(s));
      } else {
        QF_TRY(fn(static_cast<const Stmt&>(s)));
      }
    }
  }
  // The first row as a tuple; kNoRows when there is none.
  template <class... T, class... A>
  Result<std::tuple<T...>> QueryRow(std::string_view sql, const A&... args) {
    QF_ASSIGN_OR_RETURN(Stmt s, Bound(sql, args...));
    QF_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return Fail(kNoRows);
    return s.Row<T...>();
  }
  // The first column of the first row; kNoRows when there is none.
  template <class T, class... A>
  Result<T> QueryValue(std::string_view sql, const A&... args) {
    QF_ASSIGN_OR_RETURN(auto row, (QueryRow<T>(sql, args...)));
    return std::get<0>(std::move(row));
  }

  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    std::unique_ptr<bool> in_use;
  };
  Result<Stmt> cached(std::string_view sql);
  void finalizeCache();

  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, Cached> cache_;
};

// A transaction on one connection: BEGIN IMMEDIATE (or DEFERRED) at Begin, ROLLBACK in the
// destructor unless Commit succeeded.
class Tx {
 public:
  static Result<Tx> Begin(Conn& conn, bool immediate = true);
  Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Status Commit();
  Conn& conn() { return *conn_; }

  template <class... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) {
    return conn_->Exec(sql, args...);
  }
  template <class... A>
  Result<int64_t> Insert(std::string_view sql, const A&... args) {
    return conn_->Insert(sql, args...);
  }
  template <class F, class... A>
  Status Query(std::string_view sql, F&& fn, const A&... args) {
    return conn_->Query(sql, std::forward<F>(fn), args...);
  }
  template <class... T, class... A>
  Result<std::tuple<T...>> QueryRow(std::string_view sql, const A&... args) {
    return conn_->QueryRow<T...>(sql, args...);
  }
  template <class T, class... A>
  Result<T> QueryValue(std::string_view sql, const A&... args) {
    return conn_->QueryValue<T>(sql, args...);
  }

 private:
  explicit Tx(Conn* c) : conn_(c) {}
  Conn* conn_;
};

// A fixed set of connections to one file. Acquire blocks until a connection is free; the Lease
// gives it back. Safe from any thread.
class Pool {
 public:
  // Opens size connections; setup runs once on each (pragmas) before it joins the pool.
  static Result<std::unique_ptr<Pool>> Open(const std::string& path, int size,
                                            const OpenOptions& opts,
                                            const std::function<Status(Conn&)>& setup = {});
  ~Pool();

  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(o.conn_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    friend class Pool;
    Lease(Pool* p, Conn* c) : pool_(p), conn_(c) {}
    Pool* pool_;
    Conn* conn_;
  };

  Lease Acquire();
  int Size() const { return static_cast<int>(conns_.size()); }
  // Closes every connection; callers must have returned their leases. Reports the first failure.
  Status Close();

 private:
  Pool() = default;
  void release(Conn* c);

  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> free_;  // guarded by mu_
};

// n question marks joined by commas, for IN lists.
std::string Placeholders(size_t n);

}  // namespace quillfern::sqlite
