// The audit writer: every security and configuration event is one setting_audit row with an
// event key, old and new values and the actor; a failure to write is logged and the action
// stands.
#pragma once

#include <string_view>

#include "internal/platform/http/http.h"
#include "internal/server/api/proxies.h"
#include "internal/server/store/store.h"

namespace quillfern::api {

// Safe from any request thread; the store and the client addresses must outlive it.
class Auditor {
 public:
  Auditor(store::Store& store, const ClientAddresses& clients) : store_(store), clients_(clients) {}

  // One row; the actor is the request's caller (Viewer::name), or the client address when none
  // was attached (the unguarded sign-in and setup routes).
  void audit(const http::Request& r, std::string_view key, std::string_view old_value,
             std::string_view new_value);
  // One row with the given actor.
  void auditf(std::string_view key, std::string_view old_value, std::string_view new_value,
              std::string_view actor);

 private:
  store::Store& store_;
  const ClientAddresses& clients_;
};

}  // namespace quillfern::api
