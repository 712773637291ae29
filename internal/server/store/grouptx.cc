// Group commit of writes on the writer connection.
#include "internal/server/store/grouptx.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace quillfern::store {

std::vector<Status> commitGroup(sqlite::Conn& conn, std::span<const GroupWork* const> works) {
  std::vector<Status> results(works.size());
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(conn);
  if (!tx) {
    for (Status& r : results) r = Fail(tx.error());
    return results;
  }
  // Set once the transaction itself is lost: the works not run yet fail with it, and so do
  // those that had succeeded (below, as for a failed COMMIT).
  std::optional<Error> lost;
  for (size_t i = 0; i < works.size(); ++i) {
    if (lost) {
      results[i] = Fail(*lost);
      continue;
    }
    if (Result<int64_t> sp = conn.Exec("SAVEPOINT push"); !sp) {
      lost = std::move(sp).error().Wrap("savepoint");
      results[i] = Fail(*lost);
      continue;
    }
    results[i] = (*works[i])(*tx);
    Result<int64_t> end = results[i] ? conn.Exec("RELEASE push") : conn.Exec("ROLLBACK TO push");
    if (end && !results[i]) end = conn.Exec("RELEASE push");
    // Some failures (a full disk, an I/O error) make SQLite roll back the whole transaction.
    if (!end) {
      lost = std::move(end).error().Wrap("end savepoint");
    } else if (!conn.InTransaction()) {
      lost = Error("transaction rolled back");
    }
  }
  Status committed = lost ? Status(Fail(*lost)) : tx->Commit();
  if (!committed) {
    for (Status& r : results)
      if (r) r = Fail(committed.error());
  }
  return results;
}

Status GroupCommit::Run(const GroupWork& work, const WriterFn& writer) {
  Pending me{&work, {}, false};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (leading_) {
      cv_.wait(lock);
      continue;
    }
    leading_ = true;
    const size_t n = std::min(queue_.size(), kMaxGroup);
    const auto last = queue_.begin() + static_cast<std::ptrdiff_t>(n);
    std::vector<Pending*> group(queue_.begin(), last);
    queue_.erase(queue_.begin(), last);
    lock.unlock();

    std::vector<const GroupWork*> works;
    works.reserve(n);
    for (const Pending* p : group) works.push_back(p->work);
    std::vector<Status> results;
    if (Result<sqlite::Pool::Lease> conn = writer(); conn) {
      results = commitGroup(**conn, works);
    } else {
      results.assign(n, Fail(conn.error()));
    }

    lock.lock();
    for (size_t i = 0; i < n; ++i) {
      group[i]->result = std::move(results[i]);
      group[i]->done = true;
    }
    leading_ = false;
    cv_.notify_all();
  }
  return std::move(me.result);
}

}  // namespace quillfern::store
