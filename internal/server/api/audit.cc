// The audit writer.
#include "internal/server/api/audit.h"

#include "internal/server/api/viewer.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {

void Auditor::audit(const http::Request& r, std::string_view key, std::string_view old_value,
                    std::string_view new_value) {
  // The pointer is null when no caller is attached, so the name is read only after the test.
  const Viewer* v = viewerOf(r);
  auditf(key, old_value, new_value, v != nullptr ? v->name() : clients_.clientIP(r));
}

void Auditor::auditf(std::string_view key, std::string_view old_value, std::string_view new_value,
                     std::string_view actor) {
  Status st = store::StoredSettings(store_).RecordAudit(key, old_value, new_value, actor);
  // The failure ends here: callers get no status back, and the log line names the key but leaves
  // out both values.
  if (!st) {
    diag::Logf("quillfern-server: could not write an audit row for {}: {}", key, st.error().text());
  }
}

}  // namespace quillfern::api
