/*
 * Drives the directory settings routes with whole requests and checks the answer against what the
 * store holds afterwards. DirectoryPagesTest supplies an administrator's token and a way to read
 * the settings back; DirectorySlapdTest puts the same fixture on a running LDAP server, for tests
 * that must really bind and search. A save answers with a redirect whether it was accepted or
 * refused, the outcome being the "notice" or "err" in its Location, so the tests look at the
 * Location and then at the store. The two test routes answer directly, one with the page and one
 * with JSON.
 */
#include "internal/server/api/directory_pages.h"

#include <gtest/gtest.h>

#include "internal/server/api/pages_testing.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/slapd_testing.h"
#include "internal/server/store/directory.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {
namespace {

using testing::contains;
using testing::Form;

// The settings form as the page posts it for c.
Form configForm(const auth::DirectoryConfig& c) {
  // A form is a list of pairs, so a name may occur twice. A field read as a single value takes its
  // first occurrence, so a pair that a test appends cannot override one listed here.
  Form f = {{"preset", c.preset},
            {"host", c.host},
            {"port", std::to_string(c.port)},
            {"tls_mode", c.tls_mode},
            {"ca_cert", c.ca_cert},
            {"bind_dn", c.bind_dn},
            {"bind_password", c.bind_password},
            {"base_dn", c.base_dn},
            {"user_filter", c.user_filter},
            {"group_filter", c.group_filter},
            {"attr_username", c.attr_username},
            {"attr_display", c.attr_display},
            {"attr_email", c.attr_email},
            {"attr_groups", c.attr_groups},
            {"group_cache_minutes", std::to_string(c.group_cache_minutes)},
            {"default_role", c.default_role}};
  // An unticked checkbox is absent from a browser's post, so each switch is added just when it is
  // on, with the exact "1" the form reader asks for.
  if (c.enabled) f.emplace_back("enabled", "1");
  if (c.insecure_skip_verify) f.emplace_back("insecure_skip_verify", "1");
  if (c.require_group) f.emplace_back("require_group", "1");
  return f;
}

class DirectoryPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    admin_ = account("ada", "admin").token;
  }
  // Reads the settings back through the auth layer, so the bind password comes out opened and can
  // be compared. A failed load marks the test as failed but returns an empty configuration, so the
  // caller's remaining checks still run.
  auth::DirectoryConfig stored() {
    Result<auth::DirectoryConfig> c = auth::LoadDirectory(*store_);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : auth::DirectoryConfig{};
  }
  std::string admin_;
};

// An editor is refused on the page, the JSON test and both saves. The page routes refuse in plain
// text ending in a newline, the JSON route with the same words in its error field.
TEST_F(DirectoryPagesTest, AdministratorsOnly) {
  std::string eve = account("eve", "editor").token;
  Answer a = get("/settings/directory", eve);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "this needs the admin role\n");
  a = serve("POST", "/api/v1/directory/test", {testing::cookie(eve)}, "{}");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.err(), "this needs the admin role");
  EXPECT_EQ(post("/settings/directory", {{"host", "x"}}, eve).status, 403);
  EXPECT_EQ(post("/settings/directory/groups", {{"rule_pattern", "*"}}, eve).status, 403);
}

// With nothing stored, the form is filled from the "ad" preset: its filter (the "&" escaped for
// HTML), port 389 and STARTTLS.
TEST_F(DirectoryPagesTest, FirstVisitShowsTheADPreset) {
  Answer a = get("/settings/directory", admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "value=\"(&amp;(objectClass=user)(sAMAccountName=%s))\"")) << a.body;
  EXPECT_TRUE(contains(a.body, "name=\"port\" type=\"number\" value=\"389\""));
  EXPECT_TRUE(contains(a.body, "<option value=\"starttls\" selected>STARTTLS</option>"));
  // The group cache is not among the values taken from the preset, so it shows 0; the 15 minutes
  // apply to a posted value that does not parse.
  EXPECT_TRUE(contains(a.body, "name=\"group_cache_minutes\" type=\"number\" value=\"0\""));
  EXPECT_FALSE(contains(a.body, "name=\"enabled\" value=\"1\" checked"));
  EXPECT_TRUE(contains(a.body, "placeholder=\"not set\""));
  EXPECT_FALSE(contains(a.body, "Test result"));
}

TEST_F(DirectoryPagesTest, SaveKeepsOrReplacesTheBindPassword) {
  // The configuration is enabled, so each save below is also validated; that is what lets the last
  // one be refused.
  auth::DirectoryConfig c = auth::Preset("openldap");
  c.enabled = true;
  c.host = "ldap.example.org";
  c.base_dn = "dc=example,dc=org";
  c.bind_dn = "cn=service,dc=example,dc=org";
  c.bind_password = "first secret";
  Form f = configForm(c);
  f.emplace_back("host", "ignored: the first value counts");
  Answer a = post("/settings/directory", f, admin_);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/directory?notice=Saved.+Test+it+before+anyone+relies+on+it.");
  EXPECT_EQ(stored().bind_password, "first secret");
  EXPECT_EQ(stored().host, "ldap.example.org");
  std::optional<store::SettingChange> row = audited("directory.saved");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->new_value, "ldap.example.org");
  // Nothing was stored before this save, so the audit row has no old value. Its new value is the
  // host alone.
  EXPECT_FALSE(row->old_value);
  EXPECT_EQ(row->changed_by, "ada");

  // The page never shows the password, only that one is stored.
  a = get("/settings/directory", admin_);
  EXPECT_FALSE(contains(a.body, "first secret"));
  EXPECT_TRUE(contains(a.body, "•••••••• — leave blank to keep it"));

  // A blank field keeps it; a new one replaces it.
  c.bind_password = "";
  c.port = 1389;
  ASSERT_EQ(post("/settings/directory", configForm(c), admin_).status, 303);
  EXPECT_EQ(stored().bind_password, "first secret");
  EXPECT_EQ(stored().port, 1389);
  c.bind_password = "second secret";
  post("/settings/directory", configForm(c), admin_);
  EXPECT_EQ(stored().bind_password, "second secret");

  // Spaces alone keep it too, yet still count as a password given without a bind DN.
  c.bind_password = "   ";
  // The two checks look at different things. Trimmed, the three spaces are blank, which means keep
  // the stored password; the check for a password without a bind DN sees the spaces as sent and
  // refuses the save. The stored bind DN therefore stays as it was.
  c.bind_dn = "";
  a = post("/settings/directory", configForm(c), admin_);
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/directory?err=a+bind+password+was+given+with+no+bind+DN");
  EXPECT_EQ(stored().bind_dn, "cn=service,dc=example,dc=org");
}

// Posts raw fields instead of using configForm, to send values a browser would not: "on" and
// "true" for switches that need exactly "1", and numbers that are not numbers.
TEST_F(DirectoryPagesTest, FormFieldsAreReadAsTheFormSendsThem) {
  // Not a number: the defaults; a disabled configuration is saved whatever it holds.
  Answer a = post("/settings/directory",
                  {{"enabled", "on"},
                   {"host", "  dc01.corp.example.com  "},
                   {"port", "abc"},
                   {"group_cache_minutes", "x"},
                   {"tls_mode", "carrier pigeon"},
                   {"require_group", "true"},
                   {"insecure_skip_verify", "1"}},
                  admin_);
  EXPECT_EQ(a.status, 303);
  EXPECT_FALSE(contains(a.header.Get("Location"), "err=")) << a.header.Get("Location");
  auth::DirectoryConfig c = stored();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.host, "dc01.corp.example.com");
  EXPECT_EQ(c.port, 389);
  EXPECT_EQ(c.group_cache_minutes, 15);
  // An unknown TLS mode is stored unchanged, because a configuration that is not enabled is not
  // validated.
  EXPECT_EQ(c.tls_mode, "carrier pigeon");
  EXPECT_FALSE(c.require_group);
  EXPECT_TRUE(c.insecure_skip_verify);

  // Enabled, it is checked.
  a = post("/settings/directory",
           {{"enabled", "1"}, {"host", "dc01"}, {"port", "70000"}, {"base_dn", "dc=x"}}, admin_);
  // The message is query-escaped in the Location: spaces become "+" and the comma "%2C". Port
  // 70000 does parse, so the default of 389 does not step in and the range check sees it.
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/directory?err=port+must+be+between+1+and+65535%2C+got+70000");
  EXPECT_FALSE(stored().enabled);
}

// Patterns and roles are paired by position before blank patterns are dropped. Here the second
// pair goes away whole, "editor" included, and the third keeps "operator" but is renumbered from 2
// to 1.
TEST_F(DirectoryPagesTest, SaveGroupRules) {
  Answer a = post("/settings/directory/groups",
                  {{"rule_pattern", "cn=admins,*"},
                   {"rule_role", "admin"},
                   {"rule_pattern", "   "},
                   {"rule_role", "editor"},
                   {"rule_pattern", " *Ops* "},
                   {"rule_role", "operator"}},
                  admin_);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/settings/directory?notice=Group+rules+saved.");
  Result<std::vector<auth::GroupRule>> rules = store::Directory(*store_).GroupRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].pattern, "cn=admins,*");
  EXPECT_EQ((*rules)[0].role, "admin");
  EXPECT_EQ((*rules)[0].ord, 0);
  EXPECT_EQ((*rules)[1].pattern, "*Ops*");
  EXPECT_EQ((*rules)[1].role, "operator");  // the third pattern keeps its own role
  EXPECT_EQ((*rules)[1].ord, 1);
  std::optional<store::SettingChange> row = audited("directory.groups_saved");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->new_value, "2 rules");

  // The page lists them, with an empty row for a new one.
  a = get("/settings/directory", admin_);
  EXPECT_TRUE(contains(a.body, "value=\"cn=admins,*\""));
  EXPECT_TRUE(contains(a.body, "placeholder=\"add a pattern, e.g. *Infrastructure*\""));

  // A role that is not one of the four: nothing changes.
  a = post("/settings/directory/groups",
           {{"rule_pattern", "a"},
            {"rule_role", "viewer"},
            {"rule_pattern", "b"},
            {"rule_role", "boss"}},
           admin_);
  // One unknown role refuses the whole post, the valid first rule included.
  EXPECT_EQ(a.header.Get("Location"), "/settings/directory?err=unknown+role+%22boss%22");
  EXPECT_EQ(store::Directory(*store_).GroupRules()->size(), 2u);

  // Fewer roles than patterns: "viewer"; patterns may also come in the query.
  a = post("/settings/directory/groups?rule_pattern=from-query", {{"rule_pattern", "x"}}, admin_);
  // Values from the body come before those from the query, so "x" gets position 0 and "from-query"
  // position 1.
  EXPECT_EQ(a.status, 303);
  rules = store::Directory(*store_).GroupRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].pattern, "x");
  EXPECT_EQ((*rules)[1].pattern, "from-query");
  EXPECT_EQ((*rules)[1].role, "viewer");

  // Every pattern cleared removes every rule.
  post("/settings/directory/groups", {{"rule_pattern", ""}, {"rule_role", "admin"}}, admin_);
  // A save replaces the whole set of rules, so a post whose one pattern is blank leaves none.
  EXPECT_TRUE(store::Directory(*store_).GroupRules()->empty());
}

// A body that is empty, malformed, not an object or of the wrong type is not an error on this
// route, nor is a text content type. Each request still gets 200 and a result whose first step,
// "Connect", fails for want of a host.
TEST_F(DirectoryPagesTest, JSONTestWithoutADirectory) {
  for (std::string_view body : {"", "not json", "[1,2]", "{\"username\":5}"}) {
    Answer a = serve("POST", "/api/v1/directory/test",
                     {testing::cookie(admin_), {"Content-Type", "text/plain"}}, body);
    ASSERT_EQ(a.status, 200) << body;
    boost::json::value v = a.json();
    EXPECT_EQ(v.at("ok"), false);
    EXPECT_EQ(v.at("steps").at(0).at("name"), "Connect");
    EXPECT_EQ(v.at("steps").at(0).at("error"), "no host is configured");
  }
}

TEST_F(DirectoryPagesTest, PasswordSealedWithAnotherKey) {
  auth::DirectoryConfig c = auth::Preset("openldap");
  c.host = "ldap.example.org";
  c.bind_dn = "cn=service";
  c.bind_password = "sealed secret";
  // The password is sealed with the box the store holds now; swapping the box afterwards leaves a
  // value the new key cannot open.
  ASSERT_TRUE(auth::SaveDirectory(*store_, c, false));
  Result<secret::Box> other = secret::LoadOrCreate(root_ + "/other.key");
  ASSERT_TRUE(other);
  store_->SetSecretBox(&*other);

  // The JSON test needs the password and so answers 400, while the page below still renders with
  // what could be read.
  Answer a = serve("POST", "/api/v1/directory/test", {testing::cookie(admin_)}, "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.err(), "the bind password was encrypted with a different key; re-enter it");
  // The page shows what it could read, the password as not set.
  a = get("/settings/directory", admin_);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(contains(a.body, "value=\"ldap.example.org\""));
  EXPECT_TRUE(contains(a.body, "placeholder=\"not set\""));
  // The store was given the address of the local "other", so the fixture's box must go back before
  // the test returns. The checks since the swap are EXPECTs, which do not leave the function
  // early, so this line is reached.
  store_->SetSecretBox(box_.get());
}

// Tests against a real slapd on loopback.
class DirectorySlapdTest : public auth::testing::SlapdTestOf<DirectoryPagesTest> {
 protected:
  // Stores the server's settings and one rule that gives members of the "ops" group the editor
  // role. A failed ASSERT in here returns from this helper, not from the test that called it.
  void saveSlapd() {
    ASSERT_TRUE(auth::SaveDirectory(*store_, slapd().Config("starttls"), false));
    ASSERT_TRUE(auth::SaveGroupRules(*store_, {{.pattern = "cn=ops,*", .role = "editor"}}));
  }
};

TEST_F(DirectorySlapdTest, PageTestUsesTheFormAndShowsTheStoredSettings) {
  saveSlapd();
  // The form changes the display attribute and leaves the password blank: the stored one is
  // used against the stored server.
  auth::DirectoryConfig form = slapd().Config("starttls");
  form.bind_password = "";
  form.attr_display = "uid";
  Form f = configForm(form);
  f.emplace_back("test_username", " alice ");
  f.emplace_back("test_password", "alice-password");
  Answer a = post("/settings/directory/test", f, admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "Test result"));
  EXPECT_FALSE(contains(a.body, "aria-label=\"failed\"")) << a.body;
  // The name was posted as " alice " yet resolves, so the page route trims it for the lookup,
  // though it shows it as typed.
  EXPECT_TRUE(contains(a.body, "<code>resolved to uid=alice,ou=people,dc=example,dc=org</code>"));
  EXPECT_TRUE(contains(a.body, "<li><code>cn=ops,ou=groups,dc=example,dc=org</code></li>"));
  EXPECT_TRUE(contains(a.body, "would sign in as <strong>editor</strong>"));
  // The test user is shown as sent; the form below is the stored configuration again.
  EXPECT_TRUE(contains(a.body, "name=\"test_username\" value=\" alice \""));
  // The test ran with "uid" as posted, but the form shows the stored "cn": testing does not save.
  EXPECT_TRUE(contains(a.body, "name=\"attr_display\" value=\"cn\""));
  EXPECT_FALSE(contains(a.body, "service-password"));
  EXPECT_FALSE(audited("directory.saved")) << "a test is not audited";

  // A failed step shows its error.
  f = configForm(form);
  f.emplace_back("test_username", "alice");
  f.emplace_back("test_password", "wrong");
  a = post("/settings/directory/test", f, admin_);
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(contains(a.body, "aria-label=\"failed\""));
}

TEST_F(DirectorySlapdTest, JSONTestUsesTheStoredSettings) {
  saveSlapd();
  // The body also shows how lenient decoding is: the key matches in any letter case, and text
  // after the closing brace is ignored.
  Answer a = serve("POST", "/api/v1/directory/test", {testing::cookie(admin_)},
                   R"({"USERNAME":"alice","password":"alice-password"} and more)");
  ASSERT_EQ(a.status, 200) << a.body;
  boost::json::value v = a.json();
  EXPECT_EQ(v.at("ok"), true) << a.body;
  EXPECT_EQ(v.at("role"), "editor");
  EXPECT_EQ(v.at("display_name"), "Alice Example");
  EXPECT_EQ(v.at("matched_rule"), "matched \"cn=ops,*\"");

  // The name is not trimmed here, and a wrong password fails its step; still 200.
  a = serve("POST", "/api/v1/directory/test", {testing::cookie(admin_)},
            R"({"username":"alice","password":"nope"})");
  ASSERT_EQ(a.status, 200);
  v = a.json();
  EXPECT_EQ(v.at("ok"), false);
  // The earlier steps stay in the list, and the refused sign-in is its last entry.
  EXPECT_EQ(v.at("steps").as_array().back().at("name"), "Sign in as that user");
}

}  // namespace
}  // namespace quillfern::api
