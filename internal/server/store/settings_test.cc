#include "internal/server/store/settings.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/server/model/host.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Enrolment;

using testing::StoreTest;

TEST(SettingCatalogue, FortyTwoUniqueDefinitions) {
  const std::vector<SettingDef>& defs = SettingDefs();
  EXPECT_EQ(defs.size(), 42u);
  std::set<std::string_view> keys;
  const std::set<std::string_view> sections = {"general",    "tls",      "retention",
                                               "monitoring", "alerting", "agents"};
  const std::set<std::string_view> kinds = {"string", "text", "bool", "int", "choice", "secret"};
  int restart = 0, unimplemented = 0;
  for (const SettingDef& d : defs) {
    EXPECT_TRUE(keys.insert(d.key).second) << d.key;
    EXPECT_TRUE(sections.contains(d.section)) << d.key;
    EXPECT_TRUE(kinds.contains(d.kind)) << d.key;
    restart += d.restart;
    unimplemented += d.unimplemented;
    EXPECT_EQ(LookupSetting(d.key), &d);
  }
  EXPECT_EQ(restart, 1);
  EXPECT_EQ(unimplemented, 4);
  EXPECT_EQ(LookupSetting("session_lifetime_hours"), nullptr);

  std::vector<std::string_view> tls;
  for (const SettingDef* d : SettingsInSection("tls")) tls.push_back(d->key);
  EXPECT_EQ(
      tls, (std::vector<std::string_view>{"tls_enabled", "tls_hostname", "tls_listen",
                                          "tls_certificate", "tls_private_key", "tls_redirect_http",
                                          "tls_hsts", "tls_hsts_max_age_seconds"}));
  EXPECT_TRUE(IsSecretSetting("enrollment_token"));
  EXPECT_TRUE(IsSecretSetting("smtp_password"));
  EXPECT_TRUE(IsSecretSetting("tls_private_key"));
  EXPECT_FALSE(IsSecretSetting("tls_certificate"));
}

TEST(ValidateSetting, CanonicalValuesAndMessages) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;  // the canonical value, or the error text after "!"
  } cases[] = {
      {"tls_enabled", "Yes ", "1"},
      {"tls_enabled", "", "0"},
      {"tls_enabled", "OFF", "0"},
      {"tls_enabled", "2", "!Serve over HTTPS must be on or off"},
      {"retention_raw_days", "007", "7"},
      {"retention_raw_days", " +5 ", "5"},
      {"retention_raw_days", "0", "!Raw samples (days) must be at least 1"},
      {"retention_raw_days", "1e3", "!Raw samples (days) must be a whole number"},
      {"retention_raw_days", "", "!Raw samples (days) must be a whole number"},
      {"retention_raw_days", "+-5", "!Raw samples (days) must be a whole number"},
      {"retention_raw_days", "99999999999999999999", "!Raw samples (days) must be a whole number"},
      {"retention_1m_days", "0", "0"},
      {"tls_hsts_max_age_seconds", "63072001", "!HSTS max-age (seconds) must be at most 63072000"},
      {"tls_hsts_max_age_seconds", "63072000", "63072000"},
      {"date_format", "ISO", "iso"},
      {"date_format", "u\u017F", "us"},  // long s folds to s
      {"date_format", "fr", "!Date format must be one of iso, uk, us"},
      {"enrollment_token", "0123456789",
       "!Enrolment token must be at least 24 characters; generate one with `openssl rand -hex "
       "32` rather than choosing it"},
      {"enrollment_token", "", ""},
      {"enrollment_token", " 0123456789abcdef01234567 ", "0123456789abcdef01234567"},
      {"instance_name", "  Ops  ", "Ops"},
      // An integer setting without a default can be cleared.
      {"smtp_port", "", ""},
      {"smtp_port", "0", "!SMTP port must be at least 1"},
      {"smtp_port", "587", "587"},
      {"nope", "1", "!unknown setting \"nope\""},
  };
  for (const Case& tc : cases) {
    Result<std::string> got = ValidateSetting(tc.key, tc.value);
    std::string want = tc.want;
    if (want.starts_with("!")) {
      ASSERT_FALSE(got) << tc.key << "=" << tc.value;
      EXPECT_EQ(got.error().text(), want.substr(1)) << tc.key << "=" << tc.value;
    } else {
      ASSERT_TRUE(got) << tc.key << "=" << tc.value << ": " << got.error().text();
      EXPECT_EQ(*got, want) << tc.key << "=" << tc.value;
    }
  }
}

TEST(Settings, ReadersFallBackToDefaults) {
  Settings s = Settings::Defaults();
  s.Set("tls_listen", "");
  s.Set("tls_redirect_http", "maybe");
  s.Set("retention_raw_days", " 12 ");
  s.Set("retention_1m_days", "lots");
  s.Set("auto_register", " YES");
  s.Set("session_lifetime_hours", "720");
  EXPECT_EQ(s.Str("tls_listen"), ":443");
  EXPECT_TRUE(s.Bool("tls_redirect_http"));
  EXPECT_FALSE(s.Bool("tls_enabled"));
  EXPECT_TRUE(s.Bool("auto_register"));
  EXPECT_EQ(s.Int("smtp_port"), 0);
  EXPECT_EQ(s.Int("retention_raw_days"), 12);
  EXPECT_EQ(s.Int("retention_1m_days"), 30);
  EXPECT_EQ(s.Int("session_lifetime_hours"), 720);
  EXPECT_EQ(s.Str("no_such_key"), "");
  EXPECT_EQ(s.Str("rdap_bootstrap_url"), "https://data.iana.org/rdap/dns.json");
}

class SettingsStoreTest : public StoreTest {
 protected:
  secret::Box makeBox(const std::string& name) {
    Result<secret::Box> b = secret::LoadOrCreate(root_ + "/" + name);
    EXPECT_TRUE(b);
    return *b;
  }
  std::vector<std::string> auditRows() {
    std::vector<std::string> out;
    sqlite::Conn c = side();
    EXPECT_TRUE(
        c.Query("SELECT key, coalesce(old_value, 'NULL'), new_value, changed_by, changed_at "
                "FROM setting_audit ORDER BY id",
                [&](const sqlite::Stmt& s) {
                  out.push_back(fmt::format("{} {} {} {} {}", s.Text(0), s.Text(1), s.Text(2),
                                            s.Text(3), s.Int(4)));
                }));
    return out;
  }
  std::string stored(std::string_view key) {
    sqlite::Conn c = side();
    Result<std::string> v =
        c.QueryValue<std::string>("SELECT value FROM setting WHERE key = ?", key);
    return v ? *v : "<none>";
  }
};

TEST_F(SettingsStoreTest, UpdateAuditsOnlyChanges) {
  Store& s = open();
  clock_.SetMS(5000);
  Result<std::vector<SettingChange>> ch = StoredSettings(s).UpdateSettings(
      {{"retention_raw_days", "007"}, {"instance_name", "Quillfern"}}, "ann");
  ASSERT_TRUE(ch) << ch.error().text();
  // The default for a key without a row is still written and audited, with a null old value.
  ASSERT_EQ(ch->size(), 2u);
  EXPECT_EQ((*ch)[0].key, "instance_name");
  EXPECT_EQ((*ch)[0].label, "Instance name");
  EXPECT_FALSE((*ch)[0].old_value);
  EXPECT_EQ((*ch)[1].new_value, "7");
  EXPECT_EQ((*ch)[1].changed_at, 5000);
  EXPECT_EQ(stored("retention_raw_days"), "7");

  clock_.SetMS(6000);
  ch = StoredSettings(s).UpdateSettings({{"retention_raw_days", "7"}, {"instance_name", "Ops"}},
                                        "bob");
  ASSERT_TRUE(ch);
  ASSERT_EQ(ch->size(), 1u);
  EXPECT_EQ((*ch)[0].old_value, std::optional<std::string>("Quillfern"));
  EXPECT_EQ(auditRows(), (std::vector<std::string>{"instance_name NULL Quillfern ann 5000",
                                                   "retention_raw_days NULL 7 ann 5000",
                                                   "instance_name Quillfern Ops bob 6000"}));

  // One bad entry stops the whole call before anything is written.
  ch = StoredSettings(s).UpdateSettings({{"instance_name", "Changed"}, {"nope", "x"}}, "bob");
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().text(), "unknown setting \"nope\"");
  EXPECT_EQ(stored("instance_name"), "Ops");

  ch = StoredSettings(s).UpdateSettings({}, "bob");
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->empty());
  EXPECT_EQ(auditRows().size(), 3u);
}

TEST_F(SettingsStoreTest, SecretSettingsAreSealedAndMasked) {
  Store& s = open();
  secret::Box box = makeBox("secret.key");
  const std::string token = "0123456789abcdef0123456789abcdef";

  // Without a box a secret cannot be stored, and nothing of the call is.
  Result<std::vector<SettingChange>> ch = StoredSettings(s).UpdateSettings(
      {{"enrollment_token", token}, {"auto_register", "on"}}, "ann");
  ASSERT_FALSE(ch);
  EXPECT_NE(ch.error().text().find("no secret key file"), std::string::npos) << ch.error().text();
  EXPECT_EQ(stored("auto_register"), "<none>");
  EXPECT_FALSE(StoredSettings(s).SaveSetting("smtp_password", "pw"));
  EXPECT_TRUE(StoredSettings(s).SaveSetting("smtp_password", ""));  // clearing needs no box

  s.SetSecretBox(&box);
  ch = StoredSettings(s).UpdateSettings({{"enrollment_token", token}}, "ann");
  ASSERT_TRUE(ch) << ch.error().text();
  ASSERT_EQ(ch->size(), 1u);
  EXPECT_EQ((*ch)[0].new_value, kMaskedSecret);
  EXPECT_FALSE((*ch)[0].old_value);
  EXPECT_TRUE(stored("enrollment_token").starts_with("v1:"));
  EXPECT_EQ(stored("enrollment_token").find(token), std::string::npos);

  Result<Settings> loaded = StoredSettings(s).LoadSettings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Str("enrollment_token"), token);

  // The same token again is no change; a new one records both values masked.
  ch = StoredSettings(s).UpdateSettings({{"enrollment_token", token}}, "ann");
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->empty());
  ch = StoredSettings(s).UpdateSettings({{"enrollment_token", token + "ff"}}, "bob");
  ASSERT_TRUE(ch);
  ASSERT_EQ(ch->size(), 1u);
  EXPECT_EQ((*ch)[0].old_value, std::optional<std::string>(std::string(kMaskedSecret)));
  for (const std::string& row : auditRows()) {
    EXPECT_EQ(row.find(token), std::string::npos) << row;
  }

  // SaveSetting seals too; a row sealed under another key reads as unset, with a log line.
  ASSERT_TRUE(StoredSettings(s).SaveSetting("smtp_password", "hunter2"));
  EXPECT_TRUE(stored("smtp_password").starts_with("v1:"));
  secret::Box other = makeBox("other.key");
  s.SetSecretBox(&other);
  clearLog();
  loaded = StoredSettings(s).LoadSettings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Str("smtp_password"), "");
  EXPECT_TRUE(logged("store: could not decrypt a stored secret \u2014 has the key file changed? "));

  // A plain value stored before sealing existed still reads.
  exec("UPDATE setting SET value = 'plain-old-password' WHERE key = 'smtp_password'");
  loaded = StoredSettings(s).LoadSettings();
  EXPECT_EQ(loaded->Str("smtp_password"), "plain-old-password");
}

TEST_F(SettingsStoreTest, HistoryNewestFirstWithMasks) {
  Store& s = open();
  for (int i = 0; i < 55; ++i) {
    clock_.SetMS(1000 + i / 2);  // pairs of rows share a time
    ASSERT_TRUE(StoredSettings(s).RecordAudit("user.login", i == 0 ? "" : "old",
                                              fmt::format("n{}", i), "10.0.0.1"));
  }
  exec(
      "INSERT INTO setting_audit (key, old_value, new_value, changed_by, changed_at) VALUES "
      "('tls_private_key', 'PEM', 'PEM2', 'ann', 9000)");
  Result<std::vector<SettingChange>> h = StoredSettings(s).SettingHistory(0);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 50u);
  EXPECT_EQ((*h)[0].key, "tls_private_key");
  EXPECT_EQ((*h)[0].label, "Private key (PEM)");
  EXPECT_EQ((*h)[0].old_value, std::optional<std::string>(std::string(kMaskedSecret)));
  EXPECT_EQ((*h)[0].new_value, kMaskedSecret);
  EXPECT_EQ((*h)[1].new_value, "n54");
  EXPECT_EQ((*h)[1].label, "user.login");
  EXPECT_EQ((*h)[2].new_value, "n53");  // same time as n52: the later row first
  EXPECT_EQ((*h)[3].new_value, "n52");

  h = StoredSettings(s).SettingHistory(100);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 56u);
  EXPECT_FALSE(h->back().old_value);  // an empty old value is stored as NULL
  EXPECT_EQ(h->back().changed_by, "10.0.0.1");
}

TEST_F(SettingsStoreTest, StoredHTTPSSettings) {
  Store& s = open();
  Result<TLSSettings> t = StoredSettings(s).LoadTLS();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->enabled);
  EXPECT_EQ(t->hostname, "");
  EXPECT_EQ(t->listen, ":443");
  EXPECT_TRUE(t->redirect_http);
  EXPECT_FALSE(t->hsts);
  EXPECT_EQ(t->hsts_max_age, 86400);
  EXPECT_FALSE(t->Configured());

  struct Case {
    const char* key;
    const char* value;
    int64_t max_age;
  } ages[] = {{"tls_hsts_max_age_seconds", "0", 86400},
              {"tls_hsts_max_age_seconds", "soon", 86400},
              {"tls_hsts_max_age_seconds", " 600", 86400},
              {"tls_hsts_max_age_seconds", "600", 600}};
  for (const Case& tc : ages) {
    ASSERT_TRUE(StoredSettings(s).SaveSetting(tc.key, tc.value));
    EXPECT_EQ(StoredSettings(s).LoadTLS()->hsts_max_age, tc.max_age) << tc.value;
  }
  ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_listen", "   "));
  ASSERT_TRUE(
      StoredSettings(s).SaveSetting("tls_enabled", "true"));  // only exactly "1" switches it on
  ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_redirect_http", "false"));
  t = StoredSettings(s).LoadTLS();
  EXPECT_EQ(t->listen, ":443");
  EXPECT_FALSE(t->enabled);
  EXPECT_TRUE(t->redirect_http);

  // Without a box the material is refused and nothing changes.
  Status st = StoredSettings(s).SaveTLSMaterial("CERT", "KEY");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "this server has no secret key file, so a private key cannot be stored safely; check "
            "secret_key_file in the configuration");
  EXPECT_EQ(stored("tls_certificate"), "<none>");

  secret::Box box = makeBox("secret.key");
  s.SetSecretBox(&box);
  ASSERT_TRUE(StoredSettings(s).SaveTLSMaterial("-----BEGIN CERTIFICATE-----\n",
                                                "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(stored("tls_certificate"), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_TRUE(stored("tls_private_key").starts_with("v1:"));
  t = StoredSettings(s).LoadTLS();
  EXPECT_EQ(t->private_key_pem, "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_TRUE(t->Configured());
  EXPECT_FALSE(t->Active());
  ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_enabled", "1"));
  EXPECT_TRUE(StoredSettings(s).LoadTLS()->Active());

  ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_certificate", " \n\t"));
  EXPECT_FALSE(StoredSettings(s).LoadTLS()->Configured());

  // A key sealed under another key file loads as empty, logged once per load.
  ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_certificate", "CERT"));
  secret::Box other = makeBox("other.key");
  s.SetSecretBox(&other);
  clearLog();
  t = StoredSettings(s).LoadTLS();
  EXPECT_EQ(t->private_key_pem, "");
  EXPECT_FALSE(t->Configured());
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(SettingsStoreTest, EffectiveBaseURL) {
  Store& s = open();
  secret::Box box = makeBox("secret.key");
  s.SetSecretBox(&box);
  EXPECT_EQ(StoredSettings(s).EffectiveBaseURL(), "");
  ASSERT_TRUE(StoredSettings(s).SaveSetting("base_url", " https://mon.example.net/// "));
  EXPECT_EQ(StoredSettings(s).EffectiveBaseURL(), "https://mon.example.net");

  ASSERT_TRUE(StoredSettings(s).SaveSetting("base_url", ""));
  ASSERT_TRUE(StoredSettings(s).SaveTLSMaterial("CERT", "KEY"));
  ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_hostname", " h "));
  EXPECT_EQ(StoredSettings(s).EffectiveBaseURL(), "");  // HTTPS switched off
  ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_enabled", "1"));
  struct Case {
    const char* host;
    const char* listen;
    const char* want;
  } cases[] = {
      {"h", ":443", "https://h"},
      {"h", "", "https://h"},
      {"h", "0.0.0.0:8443", "https://h:8443"},
      {"h", ":8443", "https://h:8443"},
      {"h", "8443", "https://h"},  // does not split: no port
      {"2001:db8::1", ":8443", "https://[2001:db8::1]:8443"},
      {"2001:db8::1", ":443", "https://2001:db8::1"},
      {"h", "[::]:9443", "https://h:9443"},
      {"  ", ":8443", ""},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_hostname", tc.host));
    ASSERT_TRUE(StoredSettings(s).SaveSetting("tls_listen", tc.listen));
    EXPECT_EQ(StoredSettings(s).EffectiveBaseURL(), tc.want) << tc.host << " " << tc.listen;
  }
}

}  // namespace
}  // namespace quillfern::store
