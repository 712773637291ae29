// Certificates for the tests of TLS clients: a certificate authority of our own with a leaf it
// signed for 127.0.0.1, ::1 and localhost, and a self-signed leaf for the same names that no
// client trusts. Made afresh on every call (P-256 keys, valid from an hour ago for a day).
#pragma once

#include <memory>
#include <optional>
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

// A fresh PKI whose CA is the one root OpenSSL trusts in this process and the programs it
// starts: a file of its own (one per process, so test binaries can run side by side) named by
// SSL_CERT_FILE, until the object goes, which puts the variable back and removes the file.
// Make it before threads that read the environment run.
class TrustedCA {
 public:
  static Result<std::unique_ptr<TrustedCA>> Make();
  ~TrustedCA();
  TrustedCA(const TrustedCA&) = delete;
  TrustedCA& operator=(const TrustedCA&) = delete;

  const PKI& pki() const { return pki_; }

 private:
  explicit TrustedCA(PKI pki);
  PKI pki_;
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace quillfern::testpki
