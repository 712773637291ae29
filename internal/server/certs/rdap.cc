#include "internal/server/certs/rdap.h"

namespace quillfern::certs {

std::unique_ptr<RDAPClient> NewRDAPClient(std::string_view bootstrap, HTTPClient http) {
  if (bootstrap.empty()) bootstrap = kDefaultBootstrap;
  if (http.timeout <= std::chrono::milliseconds(0)) http.timeout = std::chrono::seconds(20);
  return std::unique_ptr<RDAPClient>(new RDAPClient(std::string(bootstrap), http));
}

}  // namespace quillfern::certs
