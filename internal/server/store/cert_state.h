// The certificate state area: the newest certificate evaluation of each endpoint, one
// cert_state row per endpoint host, replaced whole by every evaluation.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/cert_state.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The certificate state operations. A view over the Store: cheap to make, as thread-safe as
// the Store, which must outlive it.
class CertStates {
 public:
  explicit CertStates(Store& s) : s_(s) {}

  // The stored state of the endpoint, or none when it was never evaluated; a list column that
  // does not decode reads as empty. Error: "read certificate state: <cause>".
  Result<std::optional<model::CertState>> CertState(int64_t host_id);
  // Stores the state as the endpoint's whole row: every column is replaced, so what the
  // evaluation did not produce becomes empty or NULL. The database error is returned unchanged.
  Status SaveCertState(const model::CertState& state);

 private:
  Store& s_;
};

}  // namespace quillfern::store
