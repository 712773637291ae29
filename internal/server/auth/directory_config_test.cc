/*
 * Checks the directory rules without a directory: presets, validation, group patterns, the choice
 * of a role and the JSON of a test record. Most cases compare exact error texts and exact JSON, so
 * rewording a message or reordering keys in the code breaks them on purpose. Validation and
 * patterns run as tables whose rows name the input and the expected result. The role tests build a
 * policy by hand and resolve it for a few users. The only outside help is a generated CA
 * certificate.
 */
#include "internal/server/auth/directory_config.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/server/auth/slapd_testing.h"

namespace quillfern::auth {
namespace {

TEST(PresetTest, TwoPresetsAndTheDefault) {
  DirectoryConfig ad = Preset("ad");
  EXPECT_EQ(ad.preset, "ad");
  EXPECT_EQ(ad.port, 389);
  EXPECT_EQ(ad.tls_mode, "starttls");
  EXPECT_EQ(ad.user_filter, "(&(objectClass=user)(sAMAccountName=%s))");
  EXPECT_EQ(ad.group_filter, "(member:1.2.840.113556.1.4.1941:=%s)");
  EXPECT_EQ(ad.attr_username, "sAMAccountName");
  EXPECT_EQ(ad.attr_display, "displayName");
  EXPECT_EQ(ad.attr_email, "mail");
  EXPECT_EQ(ad.attr_groups, "memberOf");
  // A preset only suggests values: it must come switched off and leave host, base DN and default
  // role for the administrator to fill in.
  EXPECT_FALSE(ad.enabled);
  EXPECT_EQ(ad.group_cache_minutes, 0);
  EXPECT_TRUE(ad.host.empty() && ad.base_dn.empty() && ad.default_role.empty());

  DirectoryConfig ol = Preset("openldap");
  EXPECT_EQ(ol.preset, "openldap");
  EXPECT_EQ(ol.user_filter, "(&(objectClass=inetOrgPerson)(uid=%s))");
  EXPECT_EQ(ol.group_filter, "(&(objectClass=groupOfNames)(member=%s))");
  EXPECT_EQ(ol.attr_username, "uid");
  EXPECT_EQ(ol.attr_display, "cn");

  // Unknown and empty names fall back to the "ad" preset instead of failing.
  EXPECT_EQ(Preset("something else").preset, "ad");
  EXPECT_EQ(Preset("").user_filter, ad.user_filter);
}

TEST(ValidateDirectoryTest, FirstFailingCheckInOrder) {
  // Builds a new valid configuration for each row, so no row sees the changes of another.
  auto good = [] {
    DirectoryConfig c = Preset("openldap");
    c.enabled = true;
    c.host = "dc1.example.org";
    c.base_dn = "dc=example,dc=org";
    return c;
  };
  // Many rows break a later check as well as the one they name. The expected text is then right
  // only if the checks run in their fixed order and stop at the first failure.
  const struct {
    const char* name;
    void (*change)(DirectoryConfig&);
    const char* want;  // "" passes
  } cases[] = {
      {"good", [](DirectoryConfig&) {}, ""},
      {"blank host",
       [](DirectoryConfig& c) {
         // Blank, not empty: the host is trimmed before the check. Port 0 is wrong too, but the
         // host is reported first.
         c.host = "  ";
         c.port = 0;
       },
       "a directory needs a host"},
      {"port 0",
       [](DirectoryConfig& c) {
         c.port = 0;
         c.tls_mode = "x";
       },
       "port must be between 1 and 65535, got 0"},
      {"port 65536", [](DirectoryConfig& c) { c.port = 65536; },
       "port must be between 1 and 65535, got 65536"},
      {"tls mode",
       [](DirectoryConfig& c) {
         // The modes are compared exactly, so upper case is refused. The empty base DN would fail
         // only after this.
         c.tls_mode = "TLS";
         c.base_dn = "";
       },
       "TLS must be none, starttls or ldaps"},
      {"base dn",
       [](DirectoryConfig& c) {
         c.base_dn = " ";
         c.user_filter = "(uid=x)";
       },
       "a directory needs a base DN to search under"},
      {"filter without %s",
       [](DirectoryConfig& c) {
         c.user_filter = "(uid=x)";
         c.bind_password = "pw";
       },
       "the user filter needs %s where the username goes"},
      {"empty filter is the preset's", [](DirectoryConfig& c) { c.user_filter = ""; }, ""},
      {"password without bind dn",
       [](DirectoryConfig& c) {
         // Blanks count as a password but not as a DN, so this pair is refused; the unknown role
         // comes later in the order.
         c.bind_password = "  ";
         c.bind_dn = " ";
         c.default_role = "root";
       },
       "a bind password was given with no bind DN"},
      {"default role",
       [](DirectoryConfig& c) {
         c.default_role = "root";
         c.ca_cert = "junk";
       },
       "unknown default role \"root\""},
      {"ca cert",
       [](DirectoryConfig& c) {
         // The markers are in order but the body is not a certificate, so none is read and the
         // check fails.
         c.ca_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       },
       "that CA certificate is not readable PEM"},
      {"blank ca cert", [](DirectoryConfig& c) { c.ca_cert = " \n "; }, ""},
  };
  for (const auto& c : cases) {
    DirectoryConfig cfg = good();
    c.change(cfg);
    Status st = ValidateDirectory(cfg);
    // An empty want means the configuration has to pass; the message then shows which check
    // refused it.
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
    // The same broken configuration has to pass once it is switched off.
    cfg.enabled = false;
    EXPECT_TRUE(ValidateDirectory(cfg)) << c.name << ": a disabled configuration always passes";
  }

  DirectoryConfig with_ca = good();
  // Text ahead of the first marker is skipped, so a file with notes above its certificate is
  // accepted.
  with_ca.ca_cert = "junk before\n" + testing::MakeTestPKI().ca_pem;
  EXPECT_TRUE(ValidateDirectory(with_ca));
}

TEST(GroupRuleTest, Validation) {
  EXPECT_TRUE(ValidateGroupRule({.pattern = "*Ops*", .role = "operator"}));
  EXPECT_EQ(ValidateGroupRule({.pattern = " ", .role = "admin"}).error().text(),
            "a group rule needs a pattern");
  // Role names are case-sensitive, unlike group patterns.
  EXPECT_EQ(ValidateGroupRule({.pattern = "x", .role = "Admin"}).error().text(),
            "unknown role \"Admin\"");
}

TEST(MatchGroupTest, Patterns) {
  // Covers each form of pattern with a match and, where it has one, a near miss. "*" matches even
  // an empty group name while a blank pattern matches nothing, and "CN=Ops,*" refuses "cn=opsx"
  // because the comma belongs to the prefix. The rows with umlauts need the Unicode case tables,
  // since the ASCII fallback would leave "Ä" as it is.
  const struct {
    const char* pattern;
    const char* group;
    bool want;
  } cases[] = {
      {"", "anything", false},
      {"  ", "anything", false},
      {"*", "anything", true},
      {"*", "", true},
      {"**", "anything", true},
      {"*ops*", "CN=DevOps,OU=Groups", true},
      {" *OPS* ", "cn=devops", true},
      {"*ops*", "cn=sales", false},
      {"*,dc=org", "cn=ops,dc=org", true},
      {"*,dc=org", "cn=ops,dc=com", false},
      {"CN=Ops,*", "cn=ops,ou=groups", true},
      {"CN=Ops,*", "cn=opsx,ou=groups", false},
      {"ops", "OPS", true},
      {"ops", "ops2", false},
      {"ÄRZTE", "ärzte", true},
      {"*ÄRZ*", "die ärzte", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchGroup(c.pattern, c.group), c.want) << c.pattern << " vs " << c.group;
  }
}

TEST(ResolveTest, FirstRuleByPositionDecides) {
  MappingPolicy p;
  // Ids, list order and ord disagree deliberately: the admin rule is second in the list with id 3,
  // yet its ord 0 puts it first.
  p.rules = {{.id = 7, .pattern = "*ops*", .role = "operator", .ord = 1},
             {.id = 3, .pattern = "*admins*", .role = "admin", .ord = 0},
             {.id = 9, .pattern = "*", .role = "viewer", .ord = 1}};
  // The admins rule sits at position 0, whatever the order of the groups.
  Result<RoleChoice> r = p.Resolve("carol", {"cn=ops", "cn=admins"});
  // "cn=ops" comes first among the groups and matches rule 7, so going through groups before rules
  // would give "operator" here.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, "admin");
  ASSERT_TRUE(r->rule);
  EXPECT_EQ(r->rule->id, 3);
  // Equal positions keep the given order.
  r = p.Resolve("alice", {"cn=sales", "cn=ops"});
  ASSERT_TRUE(r);
  // Rules 7 and 9 share ord 1. "*" would match "cn=sales" at once, but rule 7 is tried on both
  // groups first and matches "cn=ops".
  EXPECT_EQ(r->rule->id, 7);
}

TEST(ResolveTest, NoMatchGivesTheDefaultOrTheRefusal) {
  MappingPolicy p;
  p.rules = {{.pattern = "*", .role = "editor"}};
  // "*" matches every group, but a user with none matches no rule.
  Result<RoleChoice> r = p.Resolve("bob", {});
  ASSERT_TRUE(r);
  // default_role is still empty here, which stands for "viewer"; rule stays unset to show that no
  // rule decided.
  EXPECT_EQ(r->role, "viewer");
  EXPECT_FALSE(r->rule);
  p.default_role = "operator";
  EXPECT_EQ(p.Resolve("bob", {})->role, "operator");

  // require_group outranks the default role: "operator" is still set, yet the user is refused.
  p.require_group = true;
  r = p.Resolve("bob", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoGroupMatch));
  EXPECT_EQ(r.error().text(),
            "bob is in no groups that this directory returned, and every user must match a group "
            "rule");

  p.rules = {{.pattern = "*admins*", .role = "admin"}};
  // The refusal lists the groups that were read, in their given order, so an administrator can see
  // what a rule would have to match.
  r = p.Resolve("alice", {"cn=ops", "cn=sales"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoGroupMatch));
  EXPECT_EQ(r.error().text(), "alice is in 2 group(s), none matching a rule: cn=ops, cn=sales");
}

TEST(ProbeResultTest, JSONLeavesEmptyFieldsOut) {
  ProbeResult r;
  // The first step has a detail and no error, the second an error and no detail, so each shows one
  // of the two keys being left out.
  r.step("Connect", std::nullopt, "h:389 over none");
  r.step("Bind as the service account", Error("bind: Invalid credentials"), "");
  // Must not turn up in the output: the refusal is for the code that signs people in, not for the
  // JSON.
  r.role_error = Error("never shown");
  std::string out;
  json::Writer w(out);
  WriteJSON(w, r);
  EXPECT_EQ(out, R"({"ok":false,"steps":[{"name":"Connect","ok":true,"detail":"h:389 over none"},)"
                 R"({"name":"Bind as the service account","ok":false,)"
                 R"("error":"bind: Invalid credentials"}]})");
  ASSERT_NE(r.FirstFailure(), nullptr);
  EXPECT_EQ(r.FirstFailure()->name, "Bind as the service account");

  ProbeResult full;
  // Set by hand with no steps recorded: WriteJSON writes the stored flag and does not work it out
  // from the steps. The empty list still appears as [].
  full.ok = true;
  full.dn = "uid=a";
  full.display_name = "A";
  full.email = "a@x";
  full.groups = {"g<1>"};
  full.role = "viewer";
  full.matched_rule = "matched \"*\"";
  out.clear();
  json::Writer w2(out);
  WriteJSON(w2, full);
  EXPECT_EQ(out, R"({"ok":true,"steps":[],"dn":"uid=a","display_name":"A","email":"a@x",)"
                 R"("groups":["g\u003c1\u003e"],"role":"viewer","matched_rule":"matched \"*\""})");
}

TEST(LowerTextTest, UnicodeLowerCase) {
  EXPECT_EQ(LowerText("ABC"), "abc");
  // Passes only where the C.UTF-8 locale can be loaded; the ASCII fallback would return this text
  // unchanged.
  EXPECT_EQ(LowerText("ÄÖÜ Σ"), "äöü σ");
  // The byte 0xff never occurs in UTF-8, so it is copied as it is and the text after it is still
  // decoded.
  EXPECT_EQ(LowerText("bad\xff byte"), "bad\xff byte");
}

}  // namespace
}  // namespace quillfern::auth
