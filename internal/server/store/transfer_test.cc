/*
 * Runs configuration export and import against a real store and checks both the plan an import
 * returns and the rows it leaves behind. The store tests share one fixture: it opens a store with
 * a secret box, seeds it through the ordinary store classes, exports a bundle or builds one by
 * hand, and hands it to Transfer. Some bundles also pass through JSON text, so that writing and
 * parsing are covered as well. The box has to be set before a secret is stored; one test leaves it
 * out to provoke a failed write. The ParseConfig tests at the end need no store.
 */
#include "internal/server/store/transfer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/platform/json/writer.h"
#include "internal/platform/mutation/mutation.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/dashboards.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/maintenance_windows.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

// The config keys that WriteChannel is told to seal. The tests also store a key named extra, which
// is not in this set, to see how export and merge treat an ordinary value.
const std::set<std::string, std::less<>> kSecretKeys = {"webhook_url"};

class TransferTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The key is loaded once per test and kept in box_, so a test that closes its store and opens
    // another gives both the same key.
    Result<secret::Box> b = secret::LoadOrCreate(root_ + "/secret.key");
    ASSERT_TRUE(b);
    box_ = *b;
  }

  Store& openWithBox() {
    Store& s = open();
    s.SetSecretBox(&*box_);
    return s;
  }

  // The store-level channel write, sealing webhook_url.
  ChannelSaver saver() {
    // The lambda reads store_ when it is called, not when it is made, so it writes to whichever
    // store is open at that moment. It goes straight to the store level, without the per-type
    // checks that sit above it.
    return [this](model::Channel& ch) { return Channels(*store_).WriteChannel(ch, kSecretKeys); };
  }

  Result<ImportPlan> importInto(const ConfigBundle& b, bool dry_run) {
    // The tick of 30 seconds is the one fill passes to CreateRule, so a rule accepted there meets
    // the same validation on import.
    return Transfer(*store_).ImportConfig(b, 30, dry_run, saver());
  }

  static std::string encode(const ConfigBundle& b) {
    std::string out;
    json::Writer w(out);
    WriteJSON(w, b);
    return out;
  }

  // A window over [1000, 2000) that covers everything.
  static model::MaintenanceWindow window(std::string name) {
    model::MaintenanceWindow w;
    w.name = std::move(name);
    w.starts_at = 1000;
    w.ends_at = 2000;
    w.mode = "suppress_notify";
    w.matcher_kind = "all";
    return w;
  }

  // "action kind name [detail]" per change.
  static std::vector<std::string> rows(const ImportPlan& p) {
    std::vector<std::string> out;
    // Rows keep the order of the plan, so a test that compares whole vectors also checks the order
    // of the decisions. A change without a detail gets no brackets, as in "create endpoint shop".
    for (const ConfigChange& c : p.changes) {
      std::string row = c.action + " " + c.kind + " " + c.name;
      if (!c.detail.empty()) row += " [" + c.detail + "]";
      out.push_back(row);
    }
    return out;
  }

  // A configuration of every kind: a plain and a secret setting, a user rule, a user
  // dashboard, a channel with a credential and a route, an endpoint with a CA certificate,
  // and a window to come, one that is over and a recurring one.
  void fill(Store& s) {
    // All times in fill are chosen around this moment: 1,000,000 ms is 16 minutes 40 seconds after
    // the epoch, which export prints as 1970-01-01T00:16:40Z.
    clock_.SetMS(1'000'000);
    ASSERT_TRUE(StoredSettings(s).SaveSetting("instance_name", "Lab"));
    ASSERT_TRUE(StoredSettings(s).SaveSetting("smtp_password", "hunter2"));
    // Saved to show that export drops this key altogether, whereas smtp_password stays in the
    // bundle as the placeholder.
    ASSERT_TRUE(StoredSettings(s).SaveSetting("instance_id", "0123456789abcdef"));

    model::AlertRule r;
    r.name = "Data volumes";
    r.metric = "fs.used_pct";
    r.warn_threshold = 85;
    ASSERT_TRUE(Rules(s).CreateRule(r, 30));

    model::Dashboard d;
    d.uid = "team-board";
    d.title = "Team board";
    Result<model::Dashboard> saved = Dashboards(s).ImportDashboard(d, true);
    ASSERT_TRUE(saved) << saved.error().text();

    model::Channel ch;
    ch.name = "Ops";
    ch.type = "webhook";
    ch.min_severity = "warning";
    ch.config = {{"webhook_url", "https://hooks.test/s3cr3t"}, {"extra", "x"}};
    // The channel must be written first: SaveRoutes below needs the id that this call puts into
    // ch.
    ASSERT_TRUE(Channels(s).WriteChannel(ch, kSecretKeys));
    const std::vector<model::Route> routes = {{.kind = "tag", .value = "prod"}};
    ASSERT_TRUE(Channels(s).SaveRoutes(ch.id, routes));

    model::Endpoint e;
    e.url = "https://shop.test/health";
    e.method = "GET";
    e.ca_cert = "CA-PEM";
    ASSERT_TRUE(Endpoints(s).CreateEndpoint("shop", e));

    // With the clock at 1,000,000, "Patch night" ends at 2,000,000 and is still to come, while
    // "Over" ended at 900,000. "Weekly" has that same past end, but its recurrence rule keeps it
    // among the windows to come, so an export holds two of the three.
    for (const auto& [name, end, rrule] :
         {std::tuple{"Patch night", 2'000'000, ""}, std::tuple{"Over", 900'000, ""},
          std::tuple{"Weekly", 900'000, "FREQ=WEEKLY"}}) {
      model::MaintenanceWindow w;
      w.name = name;
      w.starts_at = 800'000;
      w.ends_at = end;
      w.rrule = rrule;
      w.mode = "suppress_notify";
      w.matcher_kind = "all";
      Result<model::MaintenanceWindow> made = MaintenanceWindows(s).CreateMaintenanceWindow(w);
      ASSERT_TRUE(made) << made.error().text();
    }
  }

  // Empty until SetUp has loaded the key. openWithBox dereferences it and passes on its address,
  // so it has to live in the fixture and not in a local variable.
  std::optional<secret::Box> box_;
};

TEST_F(TransferTest, ExportHoldsConfigurationButNoSecrets) {
  Store& s = openWithBox();
  fill(s);
  Result<ConfigBundle> b = Transfer(s).ExportConfig();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->version, 1);
  EXPECT_EQ(b->exported_at, "1970-01-01T00:16:40Z");
  EXPECT_EQ(b->settings.at("instance_name"), "Lab");
  EXPECT_EQ(b->settings.at("smtp_password"), kKeepExisting);
  EXPECT_FALSE(b->settings.contains("instance_id"));
  EXPECT_FALSE(b->settings.contains("retention_raw_days"));  // the default is not exported

  std::vector<std::string> rules;
  for (const model::AlertRule& r : b->alert_rules) {
    EXPECT_FALSE(r.builtin) << r.name;  // built-in rules stay home
    rules.push_back(r.name);
  }
  EXPECT_NE(std::find(rules.begin(), rules.end(), "Data volumes"), rules.end());

  std::vector<std::string> uids;
  for (const model::Dashboard& d : b->dashboards) uids.push_back(d.uid);
  EXPECT_GE(uids.size(), 2u);  // the shipped dashboard too
  EXPECT_NE(std::find(uids.begin(), uids.end(), "team-board"), uids.end());

  ASSERT_EQ(b->notification_channels.size(), 1u);
  const ConfigChannel& ch = b->notification_channels[0];
  ASSERT_TRUE(ch.config);
  EXPECT_EQ(ch.config->at("webhook_url"), kKeepExisting);
  // The placeholder also stands in for extra, although kSecretKeys does not list it: a channel
  // value is masked here without being a declared secret.
  EXPECT_EQ(ch.config->at("extra"), kKeepExisting);
  ASSERT_EQ(ch.routes.size(), 1u);
  EXPECT_EQ(ch.routes[0].value, "prod");

  ASSERT_EQ(b->endpoints.size(), 1u);
  // When the next check is due is running state and not configuration, so it travels as zero.
  EXPECT_EQ(b->endpoints[0].state.next_due, 0);

  std::vector<std::string> windows;
  for (const model::MaintenanceWindow& w : b->maintenance_windows) windows.push_back(w.name);
  EXPECT_EQ(windows.size(), 2u);
  EXPECT_EQ(std::find(windows.begin(), windows.end(), "Over"), windows.end());

  // The whole text is searched, not single fields, so a secret that slipped out through an
  // unexpected field would be found too.
  const std::string text = encode(*b);
  for (const char* clear : {"hunter2", "s3cr3t", "CA-PEM", "0123456789abcdef"}) {
    EXPECT_EQ(text.find(clear), std::string::npos) << clear;
  }
  // Position 1 is directly after the opening brace, which makes the version the first key of the
  // file.
  EXPECT_EQ(text.find("\"quillfern_config_version\":1,\"exported_at\""), 1u) << text;
}

TEST_F(TransferTest, RoundTripOnTheSameStoreChangesNothing) {
  Store& s = openWithBox();
  fill(s);
  Result<ConfigBundle> b = Transfer(s).ExportConfig();
  ASSERT_TRUE(b);
  // The bundle goes through its JSON text instead of being imported directly, so a field lost or
  // altered in writing or parsing would show up as an "update" below.
  Result<ConfigBundle> read = ParseConfig(encode(*b));
  ASSERT_TRUE(read) << read.error().text();
  Result<ImportPlan> plan = importInto(*read, false);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->errors.empty());
  for (const ConfigChange& c : plan->changes) {
    EXPECT_EQ(c.action, "unchanged") << c.kind << " " << c.name << " " << c.detail;
  }
  // Counts has one entry per action that occurs. A size of 1 therefore also proves that the plan
  // was not empty, which the loop above would have passed without a check.
  EXPECT_EQ(plan->Counts().size(), 1u);
  // The placeholder kept the stored credential.
  Result<std::optional<model::Channel>> ch = Channels(s).GetChannel(1);
  // fill writes a single channel into a new store, which is why id 1 finds it.
  ASSERT_TRUE(ch && *ch);
  EXPECT_EQ((*ch)->config.Str("webhook_url"), "https://hooks.test/s3cr3t");
}

// A malformed configuration file is refused or imported as far as it reads, and the store
// exports again afterwards: no part of it can leave the configuration unreadable.
TEST_F(TransferTest, MalformedFilesAreRefusedOrImported) {
  Store& s = openWithBox();
  fill(s);
  Result<ConfigBundle> b = Transfer(s).ExportConfig();
  ASSERT_TRUE(b);
  // The inserted fragments aim at different layers: brackets, quotes and commas break the syntax,
  // 1e999 is beyond the range of a double, and the recurrence with INTERVAL=0 is well-formed JSON
  // whose value makes no sense as a rule.
  mutation::ForEach(
      {encode(*b)},
      {"{", "}", "[", "]", "\"", ",", "null", "-1", "1e999", "\"FREQ=DAILY;INTERVAL=0\"",
       "\"__quillfern_keep_existing__\"", "\"rrule\":\"", "\"uid\":\""},
      [&](const std::string& text) {
        Result<ConfigBundle> read = ParseConfig(text);
        // A refusal is a valid outcome, so the mutant is done. The same goes for an import that
        // stops with an error, but what it wrote until then stays in the store and is covered by
        // the next export check.
        if (!read) return;
        Result<ImportPlan> plan = importInto(*read, false);
        if (!plan) return;
        // All mutants are imported into the same store, so each export here reads what has piled
        // up so far, not just the effect of the latest text.
        Result<ConfigBundle> again = Transfer(s).ExportConfig();
        ASSERT_TRUE(again) << mutation::Escape(text) << ": " << again.error().text();
        ASSERT_TRUE(ParseConfig(encode(*again))) << mutation::Escape(text);
      },
      300);
}

TEST_F(TransferTest, ImportIntoAFreshStore) {
  Store& from = openWithBox();
  fill(from);
  Result<ConfigBundle> b = Transfer(from).ExportConfig();
  ASSERT_TRUE(b);
  // The bundle holds its own copies of the data, so it outlives the store it came from. The
  // reference from must not be used after this call.
  close();
  std::filesystem::remove_all(dir_);

  Store& s = openWithBox();
  // The preview runs first, while the store is still fresh. Run after the real import, it would
  // find the objects in place and its rows could not match.
  Result<ImportPlan> dry = importInto(*b, true);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint"), 0);  // a preview writes nothing
  Result<ImportPlan> plan = importInto(*b, false);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(rows(*dry), rows(*plan));
  // The streamed errors[0] is evaluated only when the expectation fails, so an empty list is never
  // indexed.
  EXPECT_TRUE(plan->errors.empty()) << plan->errors[0];

  const std::vector<std::string> want = {
      "update setting instance_name [Lab]",
      "unchanged setting smtp_password [secret kept as it is]",
  };
  const std::vector<std::string> got = rows(*plan);
  ASSERT_GE(got.size(), want.size());
  // Settings come first in the plan and follow the key order of the map, so the first two rows can
  // be compared exactly. Later rows are looked up one by one, since the shipped dashboard is in
  // the bundle too.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2), want);
  auto has = [&](const std::string& row) {
    return std::find(got.begin(), got.end(), row) != got.end();
  };
  EXPECT_TRUE(has("create alert rule Data volumes"));
  EXPECT_TRUE(has("create dashboard Team board"));
  // Every value of this channel's config is the placeholder, and a fresh store has nothing to keep
  // for it, so creating the channel would leave it without a working credential.
  EXPECT_TRUE(has(
      "skip channel Ops [new channel with no credentials in the file; create it here first, then "
      "re-import to pick up its routing]"));
  EXPECT_TRUE(has("create endpoint shop"));
  EXPECT_TRUE(has("create maintenance window Patch night"));

  // The placeholder must not end up as the password itself: with no stored secret to keep, no row
  // is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM setting WHERE key = 'smtp_password'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint"), 1);
  // These are "Patch night" and "Weekly"; "Over" was not exported.
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_window"), 2);
  Result<std::optional<model::Dashboard>> d = Dashboards(s).GetDashboard("team-board");
  ASSERT_TRUE(d && *d);

  // Applying the same file again finds everything in place.
  Result<ImportPlan> again = importInto(*b, false);
  ASSERT_TRUE(again);
  for (const ConfigChange& c : again->changes) {
    // The channel was skipped and so still does not exist; a second import skips it again instead
    // of finding it unchanged.
    if (c.kind == "channel") continue;
    EXPECT_EQ(c.action, "unchanged") << c.kind << " " << c.name;
  }
}

TEST_F(TransferTest, SettingsArePlannedAndSecretsSealed) {
  Store& s = openWithBox();
  ConfigBundle b;
  b.version = 1;
  // The map sorts its keys, so the plan lists smtp_host before smtp_password although they are
  // written the other way round here.
  b.settings = {{"no_such_setting", "1"},
                {"retention_raw_days", "abc"},
                {"smtp_password", "new-pass"},
                {"smtp_host", "smtp.test"}};
  Result<ImportPlan> plan = importInto(b, false);
  ASSERT_TRUE(plan) << plan.error().text();
  // The detail of an ordinary update shows the new value, but for smtp_password it shows the mask,
  // so a plan can be displayed without giving the password away.
  EXPECT_EQ(rows(*plan),
            (std::vector<std::string>{
                "skip setting no_such_setting [this build has no such setting]",
                "update setting retention_raw_days [abc]",
                "update setting smtp_host [smtp.test]",
                std::string("update setting smtp_password [") + std::string(kMaskedSecret) + "]",
            }));
  Result<Settings> now = StoredSettings(s).LoadSettings();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Str("retention_raw_days"), "abc");  // stored verbatim
  EXPECT_EQ(now->Str("smtp_password"), "new-pass");
  // GetSettings returns the text as stored, while LoadSettings returns secrets opened. The same
  // password therefore reads "new-pass" above and a sealed text beginning with "v1:" here.
  Result<std::map<std::string, std::string>> raw = StoredSettings(s).GetSettings();
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->at("smtp_password"), "new-pass");
  EXPECT_TRUE(raw->at("smtp_password").starts_with("v1:"));
  // Three settings were updated, yet the import leaves no row in the audit table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM setting_audit"), 0);

  // The placeholder keeps the stored secret.
  b.settings = {{"smtp_password", std::string(kKeepExisting)}};
  plan = importInto(b, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(rows(*plan),
            (std::vector<std::string>{"unchanged setting smtp_password [secret kept as it is]"}));
  now = StoredSettings(s).LoadSettings();
  EXPECT_EQ(now->Str("smtp_password"), "new-pass");
}

TEST_F(TransferTest, ChannelMergeKeepsCredentialsAndDropsUnnamedKeys) {
  Store& s = openWithBox();
  model::Channel have;
  // The stored name differs from the file's "ops" only in letter case, and the two must still be
  // matched as one channel.
  have.name = "OPS";
  have.type = "webhook";
  have.min_severity = "warning";
  have.config = {{"webhook_url", "https://hooks.test/s3cr3t"}, {"extra", "x"}};
  ASSERT_TRUE(Channels(s).WriteChannel(have, kSecretKeys));

  ConfigBundle b;
  b.version = 1;
  ConfigChannel c;
  c.name = "ops";
  c.type = "webhook";
  c.min_severity = "critical";
  // Each key takes a different path. webhook_url is a placeholder with a stored value and keeps
  // it; "gone" is a placeholder with nothing stored and disappears; "method" carries a real value
  // and is taken over. The stored "extra" is not named in the file and is dropped, so two keys
  // remain.
  c.config = model::ChannelConfig{{"webhook_url", std::string(kKeepExisting)},
                                  {"gone", std::string(kKeepExisting)},
                                  {"method", "PUT"}};
  c.routes = {{.kind = "severity", .value = "critical"}};
  b.notification_channels = {c};
  Result<ImportPlan> plan = importInto(b, false);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(rows(*plan), std::vector<std::string>{"update channel ops"});
  ASSERT_TRUE(plan->errors.empty()) << plan->errors[0];

  Result<std::optional<model::Channel>> got = Channels(s).GetChannel(have.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->min_severity, "critical");
  EXPECT_EQ((*got)->config, (model::ChannelConfig{{"method", "PUT"},
                                                  {"webhook_url", "https://hooks.test/s3cr3t"}}));
  Result<std::vector<model::Route>> routes = Channels(s).Routes(have.id);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].kind, "severity");

  // The comparison is made on the merged result. Placeholders, including the unresolved "gone", do
  // not count as a difference, so a repeated import settles at "unchanged".
  plan = importInto(b, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(rows(*plan), std::vector<std::string>{"unchanged channel ops"});
}

TEST_F(TransferTest, EndpointUpdateKeepsItsCACertificate) {
  Store& s = openWithBox();
  model::Endpoint e;
  e.url = "https://shop.test/health";
  e.method = "GET";
  e.ca_cert = "CA-PEM";
  Result<model::Endpoint> made = Endpoints(s).CreateEndpoint("shop", e);
  ASSERT_TRUE(made);

  ConfigBundle b;
  b.version = 1;
  // Starting from the saved endpoint leaves the keyword as the only intended change. The emptied
  // certificate must not be taken as a request to remove the stored one.
  model::Endpoint in = *made;
  in.ca_cert.clear();  // a bundle never carries it
  in.keyword = "healthy";
  b.endpoints = {in};
  Result<ImportPlan> plan = importInto(b, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(rows(*plan), std::vector<std::string>{"update endpoint shop"});
  Result<model::Endpoint> got = Endpoints(s).GetEndpoint(made->host_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->keyword, "healthy");
  EXPECT_EQ(got->ca_cert, "CA-PEM");
}

TEST_F(TransferTest, WindowsAreMatchedByNameOnly) {
  Store& s = openWithBox();
  ConfigBundle b;
  b.version = 1;
  // Two entries of one name in the same file are both created: the second is not matched against
  // the first, only against windows that existed before the import.
  b.maintenance_windows = {window("Patch"), window("Patch")};
  Result<ImportPlan> plan = importInto(b, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(rows(*plan), (std::vector<std::string>{"create maintenance window Patch",
                                                   "create maintenance window Patch"}));
  plan = importInto(b, false);
  ASSERT_TRUE(plan);
  // Now both entries find a stored window of their name, so nothing is added and the table stays
  // at two rows.
  EXPECT_EQ(plan->Counts(), (std::map<std::string, int64_t>{{"unchanged", 2}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_window"), 2);
  (void)s;
}

TEST_F(TransferTest, ImportedRulesAreNeverBuiltIn) {
  Store& s = openWithBox();
  model::AlertRule sneaky;
  sneaky.name = "Sneaky";
  sneaky.metric = "fs.used_pct";
  sneaky.warn_threshold = 85;
  sneaky.builtin = true;  // a file cannot make a rule that nobody may delete
  model::AlertRule shadow = sneaky;
  shadow.name = "agent NOT reporting";  // the shipped rule, in other letter case
  ConfigBundle b;
  b.version = 1;
  b.alert_rules = {sneaky, shadow};
  Result<ImportPlan> plan = importInto(b, false);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->errors.empty()) << plan->errors[0];
  EXPECT_EQ(rows(*plan), (std::vector<std::string>{
                             "create alert rule Sneaky",
                             "skip alert rule agent NOT reporting [a built-in rule of this name "
                             "already exists]",
                         }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule WHERE name = 'Sneaky' AND builtin = 0"), 1);
  // The file's rule of this name carries the metric fs.used_pct. That the stored rule has another
  // metric shows that the skip left the shipped rule untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule WHERE name = 'Agent not reporting' AND "
                  "builtin = 1 AND metric <> 'fs.used_pct'"),
            1);
  (void)s;
}

TEST_F(TransferTest, FailedWritesAreListedAndTheImportGoesOn) {
  Store& s = open();  // no secret box: a secret cannot be stored
  ConfigBundle b;
  b.version = 1;
  b.settings = {{"smtp_password", "p"}};
  model::AlertRule bad;
  bad.name = "Broken";
  // A rule without a metric is refused when it is written, which gives a second failure in a
  // different section.
  bad.metric = "";
  b.alert_rules = {bad};
  b.maintenance_windows = {window("Later")};
  Result<ImportPlan> plan = importInto(b, false);
  ASSERT_TRUE(plan) << plan.error().text();
  // Errors follow the order of the sections, settings before alert rules. The window comes after
  // both, so its row in the table proves that neither failure ended the import.
  ASSERT_EQ(plan->errors.size(), 2u);
  EXPECT_TRUE(plan->errors[0].starts_with("setting smtp_password: ")) << plan->errors[0];
  EXPECT_TRUE(plan->errors[1].starts_with("alert rule \"Broken\": ")) << plan->errors[1];
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_window"), 1);
  (void)s;
}

TEST_F(TransferTest, AFailedListingStopsTheImportAndKeepsWhatWasWritten) {
  Store& s = openWithBox();
  ConfigBundle b;
  b.version = 1;
  b.settings = {{"instance_name", "Lab"}};
  model::Endpoint e;
  e.hostname = "shop";
  e.url = "https://shop.test/health";
  e.method = "GET";
  b.endpoints = {e};
  b.maintenance_windows = {window("Later")};
  // Without the table the existing windows cannot be listed. That section comes after settings and
  // endpoints, so both have been dealt with by the time the import stops.
  exec("DROP TABLE maintenance_window");

  // A preview needs the same listings to make its decisions, so it fails in the same way as the
  // real import.
  for (const bool dry_run : {true, false}) {
    Result<ImportPlan> plan = importInto(b, dry_run);
    ASSERT_FALSE(plan) << dry_run;
    EXPECT_NE(plan.error().text().find("maintenance_window"), std::string::npos)
        << plan.error().text();
  }
  // No rollback: the sections before the stop were written.
  Result<Settings> now = StoredSettings(s).LoadSettings();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Str("instance_name"), "Lab");
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint"), 1);
}

TEST(ParseConfig, Refusals) {
  // Only the start of each message is compared, because the cause after the colon depends on the
  // input. "[1]" is valid JSON but not an object, and an explicit version 0 is treated like a
  // missing one.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"not json", "this is not a Quillfern configuration file: "},
      {"[1]", "this is not a Quillfern configuration file: "},
      {R"({"quillfern_config_version":1,"alert_rules":{}})",
       "this is not a Quillfern configuration file: "},
      {"{}", "no quillfern_config_version in this file; it is not an export from this product"},
      {R"({"quillfern_config_version":0})", "no quillfern_config_version in this file"},
      {R"({"quillfern_config_version":2})",
       "this file is version 2 and this build understands up to 1; upgrade the server before "
       "importing it"},
  };
  for (const auto& c : cases) {
    Result<ConfigBundle> b = ParseConfig(c.text);
    ASSERT_FALSE(b) << c.text;
    EXPECT_TRUE(b.error().text().starts_with(c.want)) << c.text << ": " << b.error().text();
  }
}

TEST(ParseConfig, ReadsOnlyWhatItKnows) {
  Result<ConfigBundle> b = ParseConfig(
      R"({"quillfern_config_version":-3,"extra":true,
          "notification_channels":[{"name":"x","type":"webhook","config":null,"color":"red"}]})");
  ASSERT_TRUE(b) << b.error().text();
  // Version -3 is read as 1, while the unknown keys "extra" and "color" are passed over without an
  // error.
  EXPECT_EQ(b->version, 1);
  ASSERT_EQ(b->notification_channels.size(), 1u);
  // A null config stays an empty optional, distinct from a config object without keys.
  EXPECT_FALSE(b->notification_channels[0].config);

  std::string out;
  json::Writer w(out);
  WriteJSON(w, ImportPlan{});
  // An empty plan writes its changes as null, not as an empty array, and leaves out the errors
  // key.
  EXPECT_EQ(out, R"({"changes":null})");
}

}  // namespace
}  // namespace quillfern::store
