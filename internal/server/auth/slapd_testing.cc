// The slapd fixture: certificates made with OpenSSL, a slapd.conf and LDIF written to a
// temporary directory, slapadd to load it, and slapd run in the foreground until the fixture
// goes.
#include "internal/server/auth/slapd_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the children
// inherit the test's environment.
extern char** environ;

namespace quillfern::auth::testing {
namespace {

// Full paths, because posix_spawn does not search PATH; Start checks that both are executable
// before it does anything else.
constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey newKey() { return PKey(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// Builds one extension from its configuration-style text and appends it to cert. The context
// supplies the certificates that some values are computed from: "hash" uses the subject's own key,
// while "keyid" copies the issuer's subject key identifier, so the issuer must already have one.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // X509_add_ext stores a copy, so ext remains ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes an unsigned certificate with a subject and no issuer. The caller sets the issuer, adds the
// extensions and signs last, since the signature covers all of them.
Cert newCert(const char* cn, long serial, EVP_PKEY* key) {
  Cert c(X509_new(), &X509_free);
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago until a day ahead, so a small clock difference does not make a fresh
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  // This pointer belongs to the certificate; adding the entry changes the subject in place, and it
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return c;
}

std::string certPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the bytes are copied out before BIO_free releases
  // it.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string keyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so slapd can load it without
  // prompting.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The stream is flushed and closed when f goes out of scope, so the file is complete before a
// child process is started to read it.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// A file that cannot be opened reads as an empty string. Start relies on this while it polls for a
// pid file that does not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs argv with standard output and error in log; returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they were added: descriptor 1 must be open on the log before the
  // next action copies it to 2. O_APPEND lets slapadd and every slapd attempt share one log
  // without overwriting each other.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn wants non-const pointers but does not change the strings. They point into argv,
  // which outlives the call, and the list must end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno, and pid is not to be relied on after a
  // failure; hence the explicit -1.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Probes by making a real connection and closing it at once. Every failure, including a socket
// that could not be made, reads as "not accepting".
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A TCP socket bound to a free loopback port, which *port receives.
int loopbackSocket(int* port) {
  // The port in the address stays 0, which asks the kernel to choose a free one; getsockname then
  // reads back its choice. The caller owns the returned descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // on failure *port is 0
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Formats one LDIF entry. The newline after {3} makes the blank line that ends the record, so a
// non-empty extra must itself end with a newline or the next entry would run into this one.
std::string person(std::string_view uid, std::string_view cn, std::string_view password,
                   std::string_view extra = "") {
  return fmt::format(
      "dn: uid={0},ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: {0}\n"
      "cn: {1}\nsn: {1}\nmail: {0}@example.org\nuserPassword: {2}\n{3}\n",
      uid, cn, password, extra);
}

// Parents are written before their children, so each entry's parent is already there when slapadd
// reaches it.
std::string directoryLDIF() {
  std::string l =
      "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: Example\n"
      "dc: example\n\n"
      "dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: ou=groups,dc=example,dc=org\nobjectClass: organizationalUnit\nou: groups\n\n"
      "dn: cn=service,dc=example,dc=org\nobjectClass: person\ncn: service\nsn: service\n"
      "userPassword: service-password\n\n";
  l += person("alice", "Alice Example", "alice-password");
  l += person("carol", "Carol Admin", "carol-password");
  l += person("bob", "Bob Nogroup", "bob-password");
  // Non-ASCII values go base64-encoded in LDIF ("::").
  l += "dn:: dWlkPWrDvHJnZW4sb3U9cGVvcGxlLGRjPWV4YW1wbGUsZGM9b3Jn\n"
       "objectClass: inetOrgPerson\nuid:: asO8cmdlbg==\ncn:: SsO8cmdlbg==\nsn: J\n"
       "userPassword: jurgen-password\n\n";
  l += person("erin", "Erin Attr", "erin-password",
              "departmentNumber: Ops\ndepartmentNumber:: IG9wcyA=\ndepartmentNumber: Sales\n");
  // These entries share a cn but differ in uid, so every DN stays unique while a search by cn
  // finds two or three people.
  l += person("twin1", "Twin", "twin-password");
  l += person("twin2", "Twin", "twin-password");
  l += person("triplet1", "Triplet", "twin-password");
  l += person("triplet2", "Triplet", "twin-password");
  l += person("triplet3", "Triplet", "twin-password");
  l += "dn: cn=ops,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\ncn: ops\n"
       "member: uid=alice,ou=people,dc=example,dc=org\n"
       "member: uid=carol,ou=people,dc=example,dc=org\n"
       "member:: dWlkPWrDvHJnZW4sb3U9cGVvcGxlLGRjPWV4YW1wbGUsZGM9b3Jn\n\n";
  l += "dn: cn=admins,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\ncn: admins\n"
       "member: uid=carol,ou=people,dc=example,dc=org\n\n";
  return l;
}

}  // namespace

// Makes the CA first and then the server certificate, which takes its issuer name, key identifier
// and signature from the CA. The CA's private key is dropped on return, so nothing further can be
// signed under it.
TestPKI MakeTestPKI() {
  TestPKI out;
  PKey ca_key = newKey();
  Cert ca = newCert("Quillfern Test CA", 1, ca_key.get());
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is built: its "keyid" extension is copied from
  // this one.
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  X509_sign(ca.get(), ca_key.get(), EVP_sha256());

  PKey key = newKey();
  Cert srv = newCert("127.0.0.1", 2, key.get());
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  addExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(srv.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid");
  X509_sign(srv.get(), ca_key.get(), EVP_sha256());

  out.ca_pem = certPEM(ca.get());
  out.server_cert_pem = certPEM(srv.get());
  out.server_key_pem = keyPEM(key.get());
  return out;
}

// The socket is closed before the number is returned, so another process may take the port before
// the caller binds it; Start retries for that reason.
int FreePort() {
  int port = 0;
  ::close(loopbackSocket(&port));
  return port;
}

// A null return has two meanings: with *skip filled in, slapd is not installed; with *skip
// untouched, a test failure has been recorded. SlapdTestOf::SetUp tells them apart by whether the
// text is empty.
std::unique_ptr<Slapd> Slapd::Start(std::string* skip) {
  if (::access(kSlapd, X_OK) != 0 || ::access(kSlapadd, X_OK) != 0) {
    *skip =
        "slapd is not installed (Debian packages slapd and ldap-utils, which "
        "scripts/install-deps.sh installs)";
    return nullptr;
  }
  // A peer that drops a connection must not end the test binary with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  // The constructor is private, so make_unique cannot reach it. From here on each early return
  // runs the destructor, which cleans up whatever has been set so far.
  auto s = std::unique_ptr<Slapd>(new Slapd());
  char tmpl[] = "/tmp/qf-slapd-XXXXXX";
  // mkdtemp replaces the X's in place, which is why tmpl is a writable array and not a string
  // literal.
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = tmpl;
  const std::string& d = s->dir_;
  // The database directory has to exist before slapadd opens it; slapd does not create it.
  std::filesystem::create_directory(d + "/db");
  s->pki_ = MakeTestPKI();
  writeFile(d + "/ca.pem", s->pki_.ca_pem);
  writeFile(d + "/server.pem", s->pki_.server_cert_pem);
  writeFile(d + "/server.key", s->pki_.server_key_pem);
  writeFile(d + "/slapd.conf",
            fmt::format("include /etc/ldap/schema/core.schema\n"
                        "include /etc/ldap/schema/cosine.schema\n"
                        "include /etc/ldap/schema/inetorgperson.schema\n"
                        "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                        "pidfile {0}/slapd.pid\n"
                        "TLSCACertificateFile {0}/ca.pem\n"
                        "TLSCertificateFile {0}/server.pem\n"
                        "TLSCertificateKeyFile {0}/server.key\n"
                        "database mdb\nmaxsize 10485760\n"
                        "suffix \"dc=example,dc=org\"\n"
                        "rootdn \"cn=admin,dc=example,dc=org\"\nrootpw admin-password\n"
                        "directory {0}/db\n",
                        d));
  writeFile(d + "/data.ldif", directoryLDIF());

  const std::string log = d + "/slapd.log";
  // slapadd writes the database files directly, so it must have finished before slapd opens them;
  // hence the blocking wait.
  pid_t add = spawn({kSlapadd, "-f", d + "/slapd.conf", "-l", d + "/data.ldif"}, log);
  int status = 0;
  // The tests run left to right: there is no wait for a child that never started, and the exit
  // status is read only after a normal exit. Death by a signal therefore counts as failure too.
  if (add < 0 || ::waitpid(add, &status, 0) != add || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "slapadd failed:\n" << readFile(log);
    return nullptr;
  }

  // Ready once slapd has written its pid file (it does so only after binding its listeners) and
  // both listeners accept. A port taken meanwhile by another process ends slapd at once: try
  // again on other ports. Bounded, so a broken slapd fails rather than hangs.
  const std::string pidfile = d + "/slapd.pid";
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->ldap_port_ = FreePort();
    s->ldaps_port_ = FreePort();
    // Giving -d, even with level 0, keeps slapd in the foreground. pid_ is then the server itself
    // and not a parent that exits after forking, which the waits and kills here depend on.
    s->pid_ = spawn(
        {kSlapd, "-f", d + "/slapd.conf", "-h",
         fmt::format("ldap://127.0.0.1:{}/ ldaps://127.0.0.1:{}/", s->ldap_port_, s->ldaps_port_),
         "-d", "0"},
        log);
    // A failed spawn has nothing to do with the ports, so another attempt would not help.
    if (s->pid_ < 0) break;
    for (int i = 0; i < 200; ++i) {
      // This wait reaps the child, after which the system may reuse its pid. Setting pid_ to -1
      // keeps the destructor from signalling a stranger and lets the outer loop go on to the next
      // attempt.
      if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        break;
      }
      // Comparing the pid rejects a file left by an earlier attempt. The ports are probed only
      // after that, so another process listening on one of them is not taken for this slapd.
      if (readFile(pidfile).starts_with(std::to_string(s->pid_)) && accepts(s->ldap_port_) &&
          accepts(s->ldaps_port_)) {
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (s->pid_ > 0) break;  // alive but not ready after 10 s: the destructor ends it
  }
  ADD_FAILURE() << "slapd is not listening:\n" << readFile(log);
  return nullptr;
}

// Asks slapd to stop and waits up to 5 s (100 waits of 50 ms) before killing it. The process is
// reaped before its directory is removed, so it no longer has files open there.
Slapd::~Slapd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
      // reaped.
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

DirectoryConfig Slapd::Config(std::string_view tls_mode) const {
  DirectoryConfig c = Preset("openldap");
  c.enabled = true;
  c.host = "127.0.0.1";
  c.tls_mode = std::string(tls_mode);
  // Every mode but "ldaps" uses the plain port, because StartTLS begins on an ordinary LDAP
  // connection and upgrades it.
  c.port = tls_mode == "ldaps" ? ldaps_port_ : ldap_port_;
  // The PEM text itself, not the path of the file that slapd reads.
  c.ca_cert = pki_.ca_pem;
  c.bind_dn = "cn=service,dc=example,dc=org";
  c.bind_password = "service-password";
  c.base_dn = "dc=example,dc=org";
  return c;
}

// Listening is enough for the kernel to complete handshakes, so a client's connect succeeds and
// its wait for an answer begins.
SilentServer::SilentServer() {
  fd_ = loopbackSocket(&port_);
  ::listen(fd_, 64);
  ::fcntl(fd_, F_SETFL, O_NONBLOCK);  // TakeConnection never waits
}

std::optional<std::string> SilentServer::TakeConnection() {
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is asked for
  // here; without it the read loop below would block on a client that keeps its connection open.
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
  if (c < 0) return std::nullopt;
  std::string got;
  char buf[4096];
  // Ends at 0 when the client has closed, or at -1 when nothing more has arrived yet; either way
  // the bytes read so far are kept.
  for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(c);
  return got;
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillfern::auth::testing
