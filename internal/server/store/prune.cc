// Removal of expired sessions and old delivery records, called by the six-hourly maintenance.
// The other operations on these tables belong to the accounts and channel stores.
#include "internal/server/store/store.h"

namespace quillfern::store {

Result<int64_t> Store::PruneSessions() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, writer(), "");
  return conn->Exec("DELETE FROM session WHERE expires_at < ?", NowMS());
}

Result<int64_t> Store::PruneDeliveries(int64_t days) {
  if (days <= 0) days = 30;
  const int64_t cutoff = NowMS() - days * 86400000;
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, writer(), "prune notification_log");
  QF_ASSIGN_OR_RETURN(int64_t n, conn->Exec("DELETE FROM notification_log WHERE ts < ?", cutoff),
                      "prune notification_log");
  return n;
}

}  // namespace quillfern::store
