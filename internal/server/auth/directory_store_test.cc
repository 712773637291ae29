#include "internal/server/auth/directory_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/server/auth/slapd_testing.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::auth {
namespace {

class DirectoryTestsTest : public testing::SlapdTestOf<store::testing::StoreTest> {
 protected:
  void SetUp() override {
    SlapdTestOf::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<secret::Box> b = secret::LoadOrCreate(root_ + "/secret.key");
    ASSERT_TRUE(b);
    box_.emplace(std::move(*b));
    open().SetSecretBox(&*box_);
  }
  // Saves the slapd configuration (service password sealed) and two rules.
  void saveStored(std::string_view mode) {
    ASSERT_TRUE(auth::SaveDirectory(*store_, slapd().Config(mode), false));
    ASSERT_TRUE(auth::SaveGroupRules(*store_, {{.pattern = "cn=admins,*", .role = "admin"},
                                               {.pattern = "cn=ops,*", .role = "editor"}}));
  }
  std::string lastTestError() {
    sqlite::Conn c = side();
    Result<std::string> v =
        c.QueryValue<std::string>("SELECT last_test_error FROM directory_config");
    return v ? *v : "<none>";
  }

  std::optional<secret::Box> box_;
};

TEST_F(DirectoryTestsTest, FormTestUsesTheFormAndTheStoredPassword) {
  saveStored("starttls");
  // An unsaved change and a blank password field: the stored password is used against the
  // stored server, with the form's other values.
  DirectoryFormTest t;
  t.config = slapd().Config("starttls");
  t.config.bind_password = "  ";
  t.config.attr_display = "uid";
  t.config.default_role = "operator";
  t.keep_bind_password = true;
  t.user = {"carol", "carol-password"};
  ProbeResult r = TestDirectoryForm(*store_, t);
  ASSERT_TRUE(r.ok) << r.FirstFailure()->name << ": " << r.FirstFailure()->error;
  EXPECT_EQ(r.display_name, "carol");
  EXPECT_EQ(r.role, "admin") << "the stored rules map the role";
  EXPECT_EQ(lastTestError(), "");

  // The form's default role applies when no rule matches, the stored one is ignored.
  t.user = {"bob", "bob-password"};
  r = TestDirectoryForm(*store_, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.role, "operator");

  // The form's group requirement too; the failure is recorded.
  t.config.require_group = true;
  r = TestDirectoryForm(*store_, t);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(lastTestError(),
            "Map to a role: bob is in no groups that this directory returned, and every user "
            "must match a group rule");
}

TEST_F(DirectoryTestsTest, StoredPasswordNeverGoesToAnotherServer) {
  ::signal(SIGPIPE, SIG_IGN);
  saveStored("starttls");
  testing::SilentServer other;
  DirectoryFormTest t;
  t.config = slapd().Config("none");
  t.config.port = other.port();
  t.config.bind_password = "";
  t.keep_bind_password = true;
  t.user = {"alice", "alice-password"};
  ProbeResult r = TestDirectoryForm(*store_, t);
  ASSERT_FALSE(r.ok);
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_TRUE(r.steps[0].ok) << r.steps[0].error;
  EXPECT_EQ(r.steps[1].name, "Bind as the service account");
  EXPECT_EQ(r.steps[1].error,
            fmt::format("the saved bind password is only sent to the server it was saved for "
                        "(127.0.0.1:{} over starttls); enter it again to test this one",
                        slapd().ldap_port()));
  std::optional<std::string> sent = other.TakeConnection();
  ASSERT_TRUE(sent) << "the probe connected";
  EXPECT_EQ(sent->find("service-password"), std::string::npos) << "but sent no password";
  EXPECT_LT(sent->size(), 16u) << "only the closing unbind";

  // The same server under another TLS mode counts as another server: the password would
  // otherwise cross the network in the clear.
  t.config = slapd().Config("none");
  t.config.bind_password = "";
  r = TestDirectoryForm(*store_, t);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.steps[1].error.find("only sent to the server it was saved for"), std::string::npos);

  // Typed again, it is used.
  t.config.bind_password = "service-password";
  t.keep_bind_password = false;
  r = TestDirectoryForm(*store_, t);
  EXPECT_TRUE(r.ok) << r.FirstFailure()->error;

  // The same host in other letters and surrounding blanks is the same server.
  DirectoryConfig a = slapd().Config("ldaps");
  DirectoryConfig b = a;
  b.host = " LOCALHOST ";
  a.host = "localhost";
  EXPECT_TRUE(SameDirectoryServer(a, b));
  b.port = a.port + 1;
  EXPECT_FALSE(SameDirectoryServer(a, b));
  // So does a form that checks the certificate otherwise.
  b = a;
  b.insecure_skip_verify = !a.insecure_skip_verify;
  EXPECT_FALSE(SameDirectoryServer(a, b));
  b = a;
  b.ca_cert = a.ca_cert + "\n";
  EXPECT_TRUE(SameDirectoryServer(a, b));
  b.ca_cert = "-----BEGIN CERTIFICATE-----\nother\n-----END CERTIFICATE-----";
  EXPECT_FALSE(SameDirectoryServer(a, b));

  // The stored server with verification switched off in the form: the password is held back.
  t.config = slapd().Config("starttls");
  t.config.bind_password = "";
  t.config.insecure_skip_verify = true;
  t.keep_bind_password = true;
  r = TestDirectoryForm(*store_, t);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.steps[1].error.find("only sent to the server it was saved for"), std::string::npos)
      << r.steps[1].error;
}

TEST_F(DirectoryTestsTest, StoredTestAndSettings) {
  saveStored("ldaps");
  Result<ProbeResult> r = TestStoredDirectory(*store_, {"carol", "carol-password"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok) << r->FirstFailure()->error;
  EXPECT_EQ(r->role, "admin");
  EXPECT_EQ(lastTestError(), "") << "the API test records nothing";

  // The provider reads the stored settings on each attempt.
  DirectoryProvider p(StoreDirectorySettings(*store_));
  Result<Identity> id = p.Authenticate({"alice", "alice-password"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->role, "editor");
  ASSERT_TRUE(auth::SaveGroupRules(*store_, {{.pattern = "cn=ops,*", .role = "operator"}}));
  EXPECT_EQ(p.Authenticate({"alice", "alice-password"})->role, "operator");

  // A password the box cannot open fails the API test and every sign-in.
  Result<secret::Box> other = secret::LoadOrCreate(root_ + "/other.key");
  ASSERT_TRUE(other);
  store_->SetSecretBox(&*other);
  r = TestStoredDirectory(*store_, {"carol", "carol-password"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the bind password was encrypted with a different key; re-enter it");
  id = p.Authenticate({"alice", "alice-password"});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(secret::kWrongKey));
  store_->SetSecretBox(&*box_);
}

}  // namespace
}  // namespace quillfern::auth
