/*
 * Seals short strings with AES-256-GCM so that they can be stored as text, and opens them again.
 * LoadOrCreate reads the key file, or creates it with random material, and newBox turns that
 * material into the key a Box holds; Encrypt and Decrypt then work with that key alone. Losing or
 * changing the file makes sealed values unreadable, so creation is written to leave either a whole
 * file or none. A warning about the file's mode is kept in one process-wide text, which
 * LoadOrCreate resets and KeyFileWarning reads.
 */
#include "internal/server/secret/secret.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/encoding/encoding.h"

namespace quillfern::secret {
namespace {

// The default nonce length of GCM in OpenSSL, which is why no call sets it. Another size would
// need that extra call in both directions.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Marks a sealed value. Decrypt takes text without it as not sealed, so a changed prefix would
// make existing sealed values come back still sealed.
constexpr std::string_view kPrefix = "v1:";
// The HKDF info label: fixed, the same in every installation.
constexpr std::string_view kInfo = "quillfern secret box v1";

struct WarningState {
  std::mutex mu;
  std::string text;  // guarded by mu
};
WarningState& warning() {
  // Allocated once and not freed, so the mutex stays usable while static objects are destroyed at
  // exit.
  static WarningState* w = new WarningState;
  return *w;
}
void setWarning(std::string text) {
  std::lock_guard lock(warning().mu);
  warning().text = std::move(text);
}

// The oldest queued OpenSSL error as text, clearing the queue.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Code 0 means that OpenSSL queued no reason, so the text names just the step.
  if (code == 0) return Error(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// Takes off the newline that LoadOrCreate writes after the key. Text of nothing but blanks becomes
// empty, which newBox then refuses.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A negative number comes from a failed open and there is nothing to close.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred write may surface only here.
  Status Close() {
    int fd = fd_;
    // Cleared before closing, so the destructor can't close the same number again after another
    // thread may have been given it.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SysError(errno));
    return {};
  }

 private:
  int fd_;
};

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    // A write may take fewer bytes than offered: if 40 of 65 are accepted, the loop goes on with
    // the last 25.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates dir and its missing parents with mode 750.
Status mkdirAll(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError(ENOTDIR));
  }
  // The recursion ends at an existing directory, at a relative path without a parent, or at the
  // root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) QF_TRY(mkdirAll(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0750) != 0) {
    // Kept at once, because the stat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else is fine; a dangling link or a file in the way is not.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError(err));
  }
  return {};
}

// Writes text to a new file at path, whole or not at all: a temporary file in the same
// directory is written and synced, then linked into place. Returns false (and leaves path
// alone) when another process placed path first.
Result<bool> placeNewFile(const std::string& path, std::string_view text) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
  // The temporary file must be in the same directory, as a hard link can't cross file systems.
  // mkostemp replaces the six X in this string, so tmp afterwards holds the real name.
  std::string tmp = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError(errno).Wrap("create " + path));
  auto removeTmp = [&] { ::unlink(tmp.c_str()); };

  // The steps are grouped so that a failure in any of them reaches the one cleanup below. The sync
  // comes before the link, so the final name can't appear ahead of its contents.
  Status written = [&]() -> Status {
    if (::fchmod(fd.get(), 0600) != 0) return Fail(SysError(errno));
    QF_TRY(writeAll(fd.get(), text));
    if (::fsync(fd.get()) != 0) return Fail(SysError(errno));
    return fd.Close();
  }();
  if (!written) {
    removeTmp();
    return Fail(std::move(written).error().Wrap("write " + path));
  }
  // link(2) never replaces an existing file, unlike rename(2).
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    removeTmp();
    // Losing the race is a normal outcome: the caller reads the winner's file instead.
    if (err == EEXIST) return false;
    return Fail(SysError(err).Wrap("create " + path));
  }
  // After the link the file has two names; removing this one leaves the key under path.
  removeTmp();
  // Make the new directory entry durable; the file itself already is.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return true;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCipherCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

}  // namespace

// OPENSSL_cleanse is used since a plain memset on memory about to be released may be optimised
// away.
Box::~Box() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The result is the prefix and the base64 of nonce, ciphertext and tag. Five bytes of text give 12
// + 5 + 16 = 33 bytes, 44 characters in base64 and 47 with the prefix. Empty text stays empty. A
// new nonce is drawn per call, so sealing the same text twice gives different results.
Result<std::string> Box::Encrypt(std::string_view plain) const {
  if (plain.empty()) return std::string();
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // GCM must not use a nonce twice under one key, so without random bytes the call fails and does
  // not fall back to a fixed value.
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) {
    return Fail(opensslError("random source").Wrap("nonce"));
  }
  CipherCtx ctx = newCipherCtx();
  int len = 0;
  int final_len = 0;
  // The order matters: the tag can be fetched only after the final step. GCM output is as long as
  // its input, so the tag goes right behind the text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + plain.size()) != 1) {
    return Fail(opensslError("seal"));
  }
  return std::string(kPrefix) + encoding::Base64Encode(sealed);
}

Result<std::string> Box::Decrypt(std::string_view stored) const {
  // Also covers the empty string that Encrypt returns for empty text.
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  std::optional<std::string> raw = encoding::Base64Decode(stored.substr(kPrefix.size()));
  if (!raw) return Fail(Error(kWrongKey, std::string(kWrongKey.text) + ": it is not valid base64"));
  if (raw->size() < kNonceSize) {
    return Fail(Error(kWrongKey, std::string(kWrongKey.text) + ": it is truncated"));
  }
  // From 12 to 27 bytes there is a nonce but no room for a whole tag. Without this check the
  // subtraction for text_len would wrap round.
  if (raw->size() < kNonceSize + kTagSize) return Fail(kWrongKey);
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t text_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(text_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + text_len, in + raw->size(), tag);
  CipherCtx ctx = newCipherCtx();
  int len = 0;
  int final_len = 0;
  // The tag has to be set before the final step, which compares it and fails if the key is wrong
  // or a byte was changed.
  bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(text_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) == 1;
  // Otherwise a failed opening would leave entries behind, and opensslError, which takes the
  // oldest, would report them for a later problem.
  ERR_clear_error();
  if (!opened) {
    // The update step has already written text that the tag did not confirm; it must not be left
    // in memory or returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(kWrongKey);
  }
  return plain;
}

// The same material gives the same key each time, which is what lets values be opened after a
// restart. The file's text is used as it stands, without decoding the hex. A different digest or
// info label would derive another key and make stored values unreadable.
Result<Box> newBox(std::string_view material, const std::string& path) {
  if (material.empty()) {
    return Fail(fmt::format(
        "{} is empty; remove it and restart to generate a new key, then re-enter any stored "
        "credentials",
        path));
  }
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  std::string digest = "SHA256";
  // The parameter list wants pointers to writable memory, hence the copies; this one holds key
  // material and is wiped right after use, whether or not the derivation worked.
  std::string key(material);
  std::string info(kInfo);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 32> derived{};
  bool ok = kctx && EVP_KDF_derive(kctx.get(), derived.data(), derived.size(), params) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Fail(opensslError("hkdf").Wrap("derive key"));
  Box box(derived);
  OPENSSL_cleanse(derived.data(), derived.size());
  return box;
}

// Takes away access for other accounts and leaves owner and group as they are: 0644 becomes 0640,
// while 0600 and 0640 are left alone without a warning. A failed chmod does not stop loading; it
// only changes the text.
void narrowExisting(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const unsigned perm = st.st_mode & 0777;
  if ((perm & 0007) == 0) return;
  const unsigned narrowed = perm & 0770;
  if (::chmod(path.c_str(), (st.st_mode & 07777) & ~07u) == 0) {
    setWarning(fmt::format(
        "{} was mode {:04o} \u2014 readable by any account on this machine \u2014 and has been "
        "narrowed to {:04o}. It decrypts the TLS private key and every stored channel "
        "credential, so treat those as exposed and rotate them.",
        path, perm, narrowed));
  } else {
    setWarning(fmt::format(
        "{} is mode {:04o} \u2014 readable by any account on this machine \u2014 and could not be "
        "narrowed: {}. It decrypts the TLS private key and every stored channel credential.",
        path, perm, SysError(errno).text()));
  }
}

Result<Box> LoadOrCreate(const std::string& path) {
  setWarning({});
  Result<std::string> content = readFile(path);
  if (content) {
    narrowExisting(path);
    return newBox(trimSpace(*content), path);
  }
  // Only a missing file may lead to a new key. After any other error, such as denied access, a key
  // may well exist, and values sealed with it could not be opened with a new one.
  if (!content.error().Is(kNotExist)) return Fail(std::move(content).error().Wrap("read " + path));

  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return Fail(opensslError("random source").Wrap("generate key"));
  }
  // 32 random bytes become 64 hex characters, a form that survives trimming when the file is read
  // back.
  std::string hex = encoding::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) QF_TRY(mkdirAll(dir), "create " + dir.string());
  QF_ASSIGN_OR_RETURN(bool placed, placeNewFile(path, hex + "\n"));
  if (!placed) {
    // Another process created the file first: use its key.
    QF_ASSIGN_OR_RETURN(std::string theirs, readFile(path), "read " + path);
    // Both processes must end up with the same key, so the one generated here is given up.
    hex = std::string(trimSpace(theirs));
  }
  Result<Box> box = newBox(hex, path);
  OPENSSL_cleanse(hex.data(), hex.size());
  return box;
}

// Returns a copy made under the lock; it is empty when the last LoadOrCreate had nothing to
// report.
std::string KeyFileWarning() {
  std::lock_guard lock(warning().mu);
  return warning().text;
}

}  // namespace quillfern::secret
