#include "internal/server/notify/receiver_testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <utility>

#include "internal/server/tlsconf/inspect.h"

namespace quillfern::notify::testing {
namespace {

using namespace std::chrono_literals;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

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

// A certificate for cn, valid from an hour ago for a day, signed by issuer (itself when null).
Cert makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert x(X509_new());
  static long serial = 5000;
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  X509_set_pubkey(x.get(), key);
  bool ok = addExt(x.get(), signer, NID_basic_constraints,
                   ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            addExt(x.get(), signer, NID_key_usage,
                   ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            addExt(x.get(), signer, NID_subject_key_identifier, "hash");
  if (!ca) {
    ok = ok && addExt(x.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExt(x.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         addExt(x.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok || X509_sign(x.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return x;
}

std::string pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, BIODeleter> b(BIO_new(BIO_s_mem()));
  if (write(b.get()) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

quillfern::Result<std::unique_ptr<Receiver>> Receiver::Start(Answer answer, const Options& opts) {
  std::unique_ptr<Receiver> rx(new Receiver(std::move(answer), opts.keep));
  http::ServerOptions o;
  o.io_threads = 1;
  o.min_workers = 1;
  o.max_workers = opts.workers;
  if (opts.certificate) o.certificate = [c = opts.certificate] { return c; };
  QF_ASSIGN_OR_RETURN(
      rx->server_,
      http::Server::Listen(
          "127.0.0.1:0", [r = rx.get()](http::ResponseWriter& w, http::Request& req) {
            r->serve(w, req);
          },
          std::move(o)),
      "receiver");
  rx->thread_ = std::thread([r = rx.get()] { (void)r->server_->Serve(); });
  return rx;
}

Receiver::~Receiver() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  thread_.join();
}

void Receiver::serve(http::ResponseWriter& w, http::Request& r) {
  Received got;
  got.method = r.method;
  got.target = r.target;
  got.header = r.header;
  got.peer = r.remote_addr;
  if (quillfern::Result<std::string_view> body = r.Body(); body) got.body = std::string(*body);
  r.SetBody(got.body);
  answer_(w, r);
  std::lock_guard lock(mu_);
  ++count_;
  peers_.insert(got.peer);
  if (keep_) requests_.push_back(std::move(got));
  cv_.notify_all();
}

std::string Receiver::URL(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://" + server_->Addr() + std::string(path);
}

size_t Receiver::Connections() {
  std::lock_guard lock(mu_);
  return peers_.size();
}

size_t Receiver::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

std::vector<Received> Receiver::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Receiver::WaitFor(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return count_ >= n; });
}

Receiver::Answer Answering(int status, std::string body) {
  return [status, body = std::move(body)](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
  };
}

quillfern::Result<std::shared_ptr<const http::Certificate>> SelfSigned() {
  QF_ASSIGN_OR_RETURN(tlsconf::PEMPair pair,
                      tlsconf::SelfSigned("127.0.0.1", 24h, std::chrono::system_clock::now()));
  return http::Certificate::FromPEM(pair.certificate_pem, pair.private_key_pem);
}

quillfern::Result<TestPKI> MakeTestPKI() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return Fail("test pki: could not make keys");
  Cert ca = makeCert("Quillfern Test CA", ca_key.get(), nullptr, nullptr, true);
  if (!ca) return Fail("test pki: could not make the CA");
  Cert leaf = makeCert("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), false);
  if (!leaf) return Fail("test pki: could not make the leaf");
  TestPKI out;
  out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  const std::string leaf_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  const std::string key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  QF_ASSIGN_OR_RETURN(out.leaf, http::Certificate::FromPEM(leaf_pem, key_pem), "test pki");
  return out;
}

}  // namespace quillfern::notify::testing
