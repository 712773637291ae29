// The instance identifier, read from or made into its setting row.
#include "internal/server/store/instance.h"

#include <openssl/rand.h>

#include <map>
#include <string_view>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/store/settings.h"

namespace quillfern::store {

Result<std::string> InstanceID(Store& s) {
  StoredSettings settings(s);
  QF_ASSIGN_OR_RETURN(auto rows, settings.GetSettings());
  // A row that exists but holds an empty value counts as no identifier, so control falls through
  // and a fresh one overwrites it.
  if (auto it = rows.find(std::string(kInstanceIDKey)); it != rows.end() && !it->second.empty()) {
    return it->second;
  }
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return Fail(Error("generate instance id: the random source failed"));
  }
  std::string id =
      encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // The save comes before the return, so a failed write yields its error and no caller receives an
  // identifier that was not stored.
  QF_TRY(settings.SaveSetting(kInstanceIDKey, id));
  return id;
}

}  // namespace quillfern::store
