// The certificate holder as the listener's certificate source.
#include "internal/server/api/certsource.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <memory>
#include <string>

namespace quillfern::api {
namespace {

// The pair and the listener's form of it, converted together.
struct Converted {
  // Identifies the conversion. Holding the pair also keeps its address from being reused, so equal
  // pointers do mean the same pair.
  std::shared_ptr<const tlsconf::CertKeyPair> pair;
  std::shared_ptr<const http::Certificate> cert;
};

// Copies the text out, because BIO_get_mem_data points into memory that goes with the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Goes through PEM text, the form that FromPEM takes, with the chain in the pair's order. Gives
// null when any step fails.
std::shared_ptr<const http::Certificate> convert(const tlsconf::CertKeyPair& pair) {
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new(BIO_s_secmem()), BIO_free);
  if (!chain || !key) return nullptr;
  for (const tlsconf::X509Ptr& x : pair.chain()) {
    if (PEM_write_bio_X509(chain.get(), x.get()) != 1) return nullptr;
  }
  if (PEM_write_bio_PrivateKey(key.get(), pair.key(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  std::string key_pem = bioText(key.get());
  Result<std::shared_ptr<const http::Certificate>> cert =
      http::Certificate::FromPEM(bioText(chain.get()), key_pem);
  // This copy of the key lies in ordinary memory, outside the BIO, so it is wiped before it is
  // freed.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return cert ? *cert : nullptr;
}

}  // namespace

// The cache is shared by all copies of the returned function.
http::CertificateSource certificateSource(const tlsconf::Manager& manager) {
  auto cache = std::make_shared<std::atomic<std::shared_ptr<const Converted>>>();
  return [&manager, cache]() -> std::shared_ptr<const http::Certificate> {
    std::shared_ptr<const tlsconf::CertKeyPair> pair = manager.Current();
    if (!pair) return nullptr;
    std::shared_ptr<const Converted> c = cache->load();
    if (c && c->pair == pair) return c->cert;
    // A new pair: convert it once; handshakes racing here each convert, and the last one is kept.
    auto fresh = std::make_shared<const Converted>(Converted{pair, convert(*pair)});
    // A failed conversion is kept too: the pair gives null until another replaces it.
    cache->store(fresh);
    return fresh->cert;
  };
}

}  // namespace quillfern::api
