// Test fixtures of the directory tests: a real slapd on loopback ports (plain LDAP with StartTLS,
// and LDAPS) with a temporary configuration, a test CA and a small directory of users and
// groups; and a listening socket that never answers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/server/auth/directory_config.h"

namespace quillfern::auth::testing {

// A fresh test CA and a server certificate it signed for 127.0.0.1 and localhost (ECDSA P-256).
struct TestPKI {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestPKI MakeTestPKI();

// The directory, under dc=example,dc=org:
//   cn=service,dc=example,dc=org                 password "service-password"
//   uid=alice,ou=people,...  cn "Alice Example"  password "alice-password", in ops
//   uid=carol,ou=people,...  cn "Carol Admin"    password "carol-password", in ops and admins
//   uid=bob,ou=people,...    cn "Bob Nogroup"    password "bob-password", in no group
//   uid=jürgen,ou=people,... cn "Jürgen"         password "jurgen-password", in ops
//   uid=erin,ou=people,...   password "erin-password", departmentNumber "Ops", " ops ", "Sales"
//   two entries with cn "Twin" and three with cn "Triplet" (password "twin-password")
//   cn=ops,ou=groups,... and cn=admins,ou=groups,... (groupOfNames)
class Slapd {
 public:
  // Starts slapd, or returns nullptr with the reason in *skip when slapd is not installed. A
  // slapd that is installed but fails to start fails the calling test.
  static std::unique_ptr<Slapd> Start(std::string* skip);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  int ldap_port() const { return ldap_port_; }
  int ldaps_port() const { return ldaps_port_; }
  const TestPKI& pki() const { return pki_; }

  // An enabled OpenLDAP-preset configuration for this server over tls_mode ("none",
  // "starttls" or "ldaps"), trusting the test CA, binding as the service account.
  DirectoryConfig Config(std::string_view tls_mode) const;

 private:
  Slapd() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int ldap_port_ = 0;
  int ldaps_port_ = 0;
  TestPKI pki_;
};

// A fixture whose suite shares one slapd; each test is skipped when slapd is not installed.
// Base is another fixture to build on (the store's, for tests that need both).
template <class Base = ::testing::Test>
class SlapdTestOf : public Base {
 protected:
  static void SetUpTestSuite() { slapd_ = Slapd::Start(&skip_).release(); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    Base::SetUp();
    if (slapd_ != nullptr) return;
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    FAIL() << "slapd did not start";
  }

  static Slapd& slapd() { return *slapd_; }

 private:
  static inline Slapd* slapd_ = nullptr;
  static inline std::string skip_;
};
using SlapdTest = SlapdTestOf<>;

// A loopback listener that accepts connections into its backlog and never reads or answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  // Takes one waiting connection, if any, and returns the bytes it has sent so far; nullopt when
  // no connection came.
  std::optional<std::string> TakeConnection();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on (bound once, then closed).
int FreePort();

}  // namespace quillfern::auth::testing
