// Certificates for the tests of TLS clients: a certificate authority of our own with a leaf it
// signed for 127.0.0.1, ::1 and localhost, and a self-signed leaf for the same names that no
// client trusts. Made afresh on every call (P-256 keys, valid from an hour ago for a day).
#pragma once

#include <string>

#include "internal/platform/errors/errors.h"

namespace quillfern::testpki {

struct PKI {
  std::string ca_pem;  // what a client is given to trust; for a self-signed leaf, unrelated
  std::string leaf_pem;
  std::string leaf_key_pem;
};

// A CA and a leaf it signed.
Result<PKI> Make();
// A self-signed leaf.
Result<PKI> MakeSelfSigned();

}  // namespace quillfern::testpki
