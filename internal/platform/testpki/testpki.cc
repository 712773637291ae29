/*
 * Builds throwaway certificates with OpenSSL and hands them out as PEM text. make generates two
 * keys, has makeCert issue a CA and a leaf, and serializes both certificates and the leaf's key
 * through pem. TrustedCA writes such a CA to a temporary file and points SSL_CERT_FILE at it for
 * as long as the object lives.
 */
#include "internal/platform/testpki/testpki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace quillfern::testpki {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Runs write on a memory BIO and returns what it wrote, or the empty string on failure. The buffer
// belongs to the BIO, so the text is copied out before the BIO is freed.
std::string pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The context lets OpenSSL resolve values that refer to the issuer or subject. X509_add_ext stores
// a copy, so ext is freed here whether or not adding it worked.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuer_key (itself when issuer is null), valid for a day.
Cert makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  // Counts up across calls, so a CA and its leaf get different serial numbers.
  static long serial = 1;
  Cert cert(X509_new(), X509_free);
  if (!cert) return cert;
  // The field is zero-based: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  const bool exts =
      ca ? addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
               addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
         : addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
               addExt(cert.get(), signer, NID_subject_alt_name,
                      "IP:127.0.0.1,IP:::1,DNS:localhost") &&
               addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, or 0 on failure, and a failure yields a null Cert.
  if (!exts || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    cert.reset();
  }
  return cert;
}

Result<PKI> make(bool self_signed) {
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!ca_key || !leaf_key) return Fail("test pki: could not make keys");
  Cert ca = makeCert("Quillfern Mail Test CA", ca_key.get(), nullptr, nullptr, true);
  if (!ca) return Fail("test pki: could not make the CA");
  // The self-signed leaf gets the CA:FALSE extensions too; only the issuer and the signing key
  // differ.
  Cert leaf = self_signed ? makeCert("127.0.0.1", leaf_key.get(), nullptr, nullptr, false)
                          : makeCert("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), false);
  if (!leaf) return Fail("test pki: could not make the leaf");
  PKI out;
  out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.leaf_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  out.leaf_key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace

Result<PKI> Make() { return make(false); }
Result<PKI> MakeSelfSigned() { return make(true); }

Result<std::unique_ptr<TrustedCA>> TrustedCA::Make() {
  QF_ASSIGN_OR_RETURN(PKI pki, make(false));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TrustedCA>(new TrustedCA(std::move(pki)));
}

TrustedCA::TrustedCA(PKI pki)
    : pki_(std::move(pki)),
      path_((std::filesystem::temp_directory_path() /
             ("quillfern-test-ca-" + std::to_string(::getpid()) + ".pem"))
                .string()) {
  // The temporary stream closes at the end of this statement, so the PEM is written out before the
  // variable names the file.
  std::ofstream(path_) << pki_.ca_pem;
  // The old value is copied because setenv may invalidate the pointer getenv returned; old_ stays
  // empty if the variable was unset.
  if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
  ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
}

TrustedCA::~TrustedCA() {
  // A variable that was unset is removed again rather than left as an empty string.
  if (old_) {
    ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::remove(path_.c_str());
}

}  // namespace quillfern::testpki
