/*
 * Checks how posted forms become alert rules, how the editor page shows stored rules, and how the
 * preview replays history. The form tests call the parsing functions directly on a request built
 * in memory, starting from one full set of editor fields and changing one field at a time. The
 * page tests put a rule into the store and look for exact pieces of HTML, so a change to the
 * template's markup can fail them. The last fixture runs a real alert engine behind the handler,
 * since without one the preview answers only with an error.
 */
#include "internal/server/api/rule_routes.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "internal/server/alert/evaluator.h"
#include "internal/server/api/pages_testing.h"
#include "internal/server/store/rules.h"

namespace quillfern::api {
namespace {

using testing::contains;
using testing::encodeForm;
using testing::Form;

// A posted urlencoded form.
http::Request posted(const Form& f) {
  // The path does not matter to the form tests: the parsing functions read the fields and not the
  // route.
  Result<http::Request> r = http::Request::Make("POST", "/alerts/rules/1/save");
  EXPECT_TRUE(r);
  // Names the encoding that encodeForm produces, so that the body is read as form fields.
  r->header.Set("Content-Type", "application/x-www-form-urlencoded");
  r->SetBody(encodeForm(f));
  return std::move(*r);
}

// The fields the editor page posts for a rule, as a browser sends them with every box ticked.
Form editorForm() {
  // The values are picked to tell reading from defaulting: samples 6, 4 and 2 differ from the
  // default 5, 3 and 5, " db " needs trimming, and the empty boxes must come out absent. The
  // fields the page does not show are left out on purpose.
  return {{"name", "Disk busy"},
          {"metric", "disk.util_pct"},
          {"scope_kind", "tag"},
          {"scope_value", " db "},
          {"instance_selector", "glob:sd*"},
          {"description", "why"},
          {"direction", "above"},
          {"warn_threshold", "80"},
          {"warn_recovery", ""},
          {"crit_threshold", "95.5"},
          {"crit_recovery", "90"},
          {"violating_samples", "4"},
          {"samples", "6"},
          {"dealerting_samples", "2"},
          {"window_seconds", "0"},
          {"aggregation", "max"},
          {"guard_metric", ""},
          {"guard_direction", "above"},
          {"guard_crit_threshold", ""},
          {"no_data_policy", "ignore"},
          {"severity_cap", ""},
          {"new_instance_grace_seconds", ""},
          {"renotify_interval_seconds", "3600"},
          {"auto_resolve_after_seconds", ""},
          {"enabled", "1"},
          {"notifications_enabled", "1"},
          {"flap_detection", "1"},
          {"size_scaling_enabled", "1"}};
}

// Works on its own copy, so the caller's form stays whole. Leaving a key out is also how a browser
// posts an unticked box.
Form without(Form f, std::string_view key) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
  return f;
}
// Removes the old entry before adding the new one. Just appending would leave two values under one
// key, and the test would then depend on which of them is read.
Form with(Form f, std::string_view key, std::string_view value) {
  f = without(std::move(f), key);
  f.emplace_back(key, value);
  return f;
}

// A stored rule whose hidden fields are all away from their defaults.
model::AlertRule storedRule() {
  // Starts from the new-rule defaults, so a hidden field that was wrongly reset shows up as a
  // changed number, such as a magic factor of 0.8 instead of 0.5.
  model::AlertRule r = newRuleDefaults();
  r.id = 9;
  r.builtin = true;
  r.created_at = 5;
  r.direction = "outside";
  // The upper bounds, the no-data delay and the two floors are never read from a form, so they can
  // only come through by way of base.
  r.warn_threshold_hi = 90;
  r.crit_threshold_hi = 95;
  r.first_notification_delay_seconds = 120;
  r.reopen_guard_seconds = 300;
  r.reopen_guard_break_on_escalation = false;
  r.guard_warn_threshold = 70;
  r.no_data_after_seconds = 600;
  r.magic_factor = 0.5;
  r.magic_normsize_gb = 50;
  r.magic_warn_floor = 40;
  r.magic_crit_floor = 55;
  return r;
}

// Reads the full form over the defaults and compares the fields one by one, with the hidden ones
// last.
TEST(RuleEditorForm, ReadsEveryShownField) {
  http::Request r = posted(editorForm());
  Result<model::AlertRule> got = ruleFromEditorForm(r, newRuleDefaults());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->name, "Disk busy");
  EXPECT_EQ(got->metric, "disk.util_pct");
  EXPECT_EQ(got->scope_kind, "tag");
  // Posted as " db "; a selector that kept its spaces would be a different tag.
  EXPECT_EQ(got->scope_value, "db");
  EXPECT_EQ(got->instance_selector, "glob:sd*");
  EXPECT_EQ(got->warn_threshold, 80);
  // An empty box must be absent and not 0, because 0 is a recovery level of its own.
  EXPECT_EQ(got->warn_recovery, std::nullopt);
  EXPECT_EQ(got->crit_threshold, 95.5);
  EXPECT_EQ(got->crit_recovery, 90);
  EXPECT_EQ(got->violating_samples, 4);
  EXPECT_EQ(got->samples, 6);
  EXPECT_EQ(got->dealerting_samples, 2);
  EXPECT_EQ(got->aggregation, "max");
  EXPECT_EQ(got->renotify_interval_seconds, 3600);
  EXPECT_EQ(got->new_instance_grace_seconds, std::nullopt);
  EXPECT_TRUE(got->enabled);
  // Asks through the model's accessors, so what counts is whether the rule notifies and not how
  // the setting is stored.
  EXPECT_TRUE(got->Notifies());
  EXPECT_TRUE(got->DetectsFlapping());
  EXPECT_TRUE(got->size_scaling_enabled);
  // What the page does not show takes the new rule's defaults.
  EXPECT_EQ(got->first_notification_delay_seconds, 0);
  EXPECT_EQ(got->reopen_guard_seconds, 0);
  EXPECT_TRUE(got->BreaksGuardOnEscalation());
  EXPECT_EQ(got->magic_factor, 0.8);
  EXPECT_EQ(got->magic_normsize_gb, 20);
}

// Drops one box at a time and reads over a stored rule, so it also shows that a missing box is an
// explicit off and not a reason to keep base's setting.
TEST(RuleEditorForm, UntickedBoxesAreOff) {
  for (const char* box : {"enabled", "notifications_enabled", "flap_detection"}) {
    http::Request r = posted(without(editorForm(), box));
    Result<model::AlertRule> got = ruleFromEditorForm(r, storedRule());
    ASSERT_TRUE(got);
    // Picks the reading that belongs to the box left out; the last branch stands for
    // flap_detection.
    const bool on = std::string_view(box) == "enabled"                 ? got->enabled
                    : std::string_view(box) == "notifications_enabled" ? got->Notifies()
                                                                       : got->DetectsFlapping();
    EXPECT_FALSE(on) << box;
  }
}

// One table covers the different number readers. The same text means different things by field:
// "0" is absent for the repeat interval, becomes 5 for samples and stays 0 for the grace period.
TEST(RuleEditorForm, FieldReaders) {
  struct {
    const char* key;
    const char* value;
    std::optional<double> want;  // the field after the read; nullopt: absent
  } cases[] = {
      {"renotify_interval_seconds", "0", std::nullopt},
      {"renotify_interval_seconds", "", std::nullopt},
      {"renotify_interval_seconds", " 3600 ", 3600},
      {"renotify_interval_seconds", "-5", std::nullopt},
      {"samples", "0", 5},
      {"samples", "abc", 5},
      {"window_seconds", "-1", 0},
      {"new_instance_grace_seconds", "0", 0},
      {"new_instance_grace_seconds", "-1", std::nullopt},
      {"auto_resolve_after_seconds", "1.5", std::nullopt},
      {"warn_threshold", "1e3", 1000},
      {"warn_threshold", "+2.5", 2.5},
      {"warn_threshold", "nan", std::nullopt},
      {"warn_threshold", "inf", std::nullopt},
      {"warn_threshold", "80%", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r = posted(with(editorForm(), c.key, c.value));
    // Replaces the one field in an otherwise valid form, so the rule is accepted and only that
    // field's reading varies.
    Result<model::AlertRule> got = ruleFromEditorForm(r, newRuleDefaults());
    ASSERT_TRUE(got) << c.key << "=" << c.value;
    // Stays empty when the optional field is absent, which is what a wanted nullopt compares with.
    // Whole numbers are widened to double so that they share a column with the thresholds. A new
    // key in the table needs a branch below.
    std::optional<double> have;
    const std::string_view k = c.key;
    if (k == "renotify_interval_seconds" && got->renotify_interval_seconds) {
      have = static_cast<double>(*got->renotify_interval_seconds);
    } else if (k == "samples") {
      have = static_cast<double>(got->samples);
    } else if (k == "window_seconds") {
      have = static_cast<double>(got->window_seconds);
    } else if (k == "new_instance_grace_seconds" && got->new_instance_grace_seconds) {
      have = static_cast<double>(*got->new_instance_grace_seconds);
    } else if (k == "auto_resolve_after_seconds" && got->auto_resolve_after_seconds) {
      have = static_cast<double>(*got->auto_resolve_after_seconds);
    } else if (k == "warn_threshold") {
      have = got->warn_threshold;
    }
    EXPECT_EQ(have, c.want) << c.key << "=" << c.value;
  }
}

// Includes "host_group", which the page has no fixed option for but which must survive a save, and
// two values that fall back to "global".
TEST(RuleEditorForm, ScopeKinds) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"host", "host"},     {"tag", "tag"},       {"host_group", "host_group"},
               {"global", "global"}, {"planet", "global"}, {"", "global"}};
  for (const auto& c : cases) {
    http::Request r = posted(with(editorForm(), "scope_kind", c.in));
    Result<model::AlertRule> got = ruleFromEditorForm(r, newRuleDefaults());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->scope_kind, c.want) << c.in;
  }
}

// First posts the page's own fields over a stored rule and expects the hidden ones unchanged, then
// posts a form that does carry them and expects the form to win.
TEST(RuleEditorForm, KeepsWhatThePageDoesNotShow) {
  const model::AlertRule base = storedRule();
  // Posts the stored direction again, since the upper bounds 90 and 95 checked below belong to a
  // range.
  http::Request r = posted(with(editorForm(), "direction", "outside"));
  Result<model::AlertRule> got = ruleFromEditorForm(r, base);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 9);
  EXPECT_TRUE(got->builtin);
  EXPECT_EQ(got->created_at, 5);
  EXPECT_EQ(got->warn_threshold_hi, 90);
  EXPECT_EQ(got->crit_threshold_hi, 95);
  // Compare with the first test, where the same form over the new-rule defaults gives 0: the value
  // comes from base and not from a constant.
  EXPECT_EQ(got->first_notification_delay_seconds, 120);
  EXPECT_EQ(got->reopen_guard_seconds, 300);
  EXPECT_FALSE(got->BreaksGuardOnEscalation());
  EXPECT_EQ(got->guard_warn_threshold, 70);
  EXPECT_EQ(got->no_data_after_seconds, 600);
  EXPECT_EQ(got->magic_factor, 0.5);
  EXPECT_EQ(got->magic_normsize_gb, 50);
  EXPECT_EQ(got->magic_warn_floor, 40);
  EXPECT_EQ(got->magic_crit_floor, 55);

  // A form that carries them (a script of the user's own) sets them as the form says.
  Form f = editorForm();
  // Plain appending is enough because editorForm has none of these keys, so no key is doubled.
  f.insert(f.end(), {{"first_notification_delay_seconds", ""},
                     {"reopen_guard_seconds", "60"},
                     {"reopen_guard_break_on_escalation", "1"},
                     {"guard_warn_threshold", ""},
                     {"magic_factor", "x"},
                     {"magic_normsize_gb", "40"}});
  http::Request sent = posted(f);
  Result<model::AlertRule> set = ruleFromEditorForm(sent, base);
  ASSERT_TRUE(set);
  // Sent but empty, so the result is 0 and not the stored 120; being present in the form is what
  // counts.
  EXPECT_EQ(set->first_notification_delay_seconds, 0);
  EXPECT_EQ(set->reopen_guard_seconds, 60);
  EXPECT_TRUE(set->BreaksGuardOnEscalation());
  // The stored 70 is cleared, as opposed to the first half of the test, where it was kept.
  EXPECT_EQ(set->guard_warn_threshold, std::nullopt);
  // "x" cannot be read and gives the fixed 0.8, not the stored 0.5.
  EXPECT_EQ(set->magic_factor, 0.8);
  EXPECT_EQ(set->magic_normsize_gb, 40);
}

// Both cases use spaces instead of an empty text, so they fail if the trimming is moved after the
// check.
TEST(RuleEditorForm, Refusals) {
  struct {
    Form form;
    const char* want;
  } cases[] = {
      {with(editorForm(), "metric", "  "), "pick a metric for this rule to watch"},
      {with(editorForm(), "name", " "),
       "give the rule a name \u2014 it is what appears in the notification"},
  };
  for (const auto& c : cases) {
    http::Request r = posted(c.form);
    Result<model::AlertRule> got = ruleFromEditorForm(r, newRuleDefaults());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(QuickRuleForm, Readings) {
  {
    // The smallest useful form: no name, no direction, one threshold and "0" for the host, so most
    // of the results checked here are defaults.
    http::Request r =
        posted({{"metric", " cpu.usage_pct "}, {"host_id", "0"}, {"warn_threshold", "80"}});
    Result<model::AlertRule> got = ruleFromForm(r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->name, "cpu.usage_pct");
    EXPECT_EQ(got->scope_kind, "global");
    EXPECT_EQ(got->direction, "above");
    // 80 - 5, as the rule alerts above its threshold.
    EXPECT_EQ(got->warn_recovery, 75);
    EXPECT_EQ(got->crit_threshold, std::nullopt);
    // Without a critical threshold there must be no critical recovery either.
    EXPECT_EQ(got->crit_recovery, std::nullopt);
    EXPECT_EQ(got->samples, 5);
    EXPECT_TRUE(got->enabled);
    EXPECT_TRUE(got->notifications_enabled.value_or(false));
    EXPECT_TRUE(got->flap_detection.value_or(false));
  }
  {
    // The opposite case: every field is given, the rule alerts below its thresholds, and both
    // counts are larger than samples.
    http::Request r = posted({{"metric", "fs.inodes_free_pct"},
                              {"name", "Inodes"},
                              {"direction", "below"},
                              {"host_id", " 12 "},
                              {"warn_threshold", "80"},
                              {"crit_threshold", "5"},
                              {"samples", "2"},
                              {"violating_samples", "3"},
                              {"dealerting_samples", "9"}});
    Result<model::AlertRule> got = ruleFromForm(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->scope_kind, "host");
    EXPECT_EQ(got->scope_value, "12");
    // Below a threshold the recovery lies higher: 80 + 5 = 85, and 5 + 5 = 10 for the critical
    // one.
    EXPECT_EQ(got->warn_recovery, 85);
    EXPECT_EQ(got->crit_recovery, 10);
    // Held to the 2 samples: posted as 3 here and as 9 for the count that follows.
    EXPECT_EQ(got->violating_samples, 2);
    EXPECT_EQ(got->dealerting_samples, 2);
  }
  // The second case has a threshold field, but "high" is not a number, so it counts as no
  // threshold at all.
  struct {
    Form form;
    const char* want;
  } refusals[] = {
      {{{"warn_threshold", "80"}}, "pick a metric"},
      {{{"metric", "cpu.usage_pct"}, {"warn_threshold", "high"}},
       "set a warning threshold, a critical threshold, or both"},
  };
  for (const auto& c : refusals) {
    http::Request r = posted(c.form);
    Result<model::AlertRule> got = ruleFromForm(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Covers both ends of the range, 1 and 30, and values on either side of it. 45 gives the default
// 7, which shows that it is not cut down to 30.
TEST(RulePreview, Days) {
  struct {
    const char* in;
    int64_t want;
  } cases[] = {{"30", 30}, {"1", 1}, {"45", 7}, {"0", 7}, {"abc", 7}, {"", 7}, {"-3", 7}};
  for (const auto& c : cases) EXPECT_EQ(previewDays(c.in), c.want) << c.in;
}

TEST(RuleEditorChoices, StoredValueWithoutAnOptionIsOfferedSelected) {
  using Fixed = std::pair<std::string_view, std::string_view>;
  const Fixed fixed[] = {{"", "No cap"}, {"warning", "Warning"}};
  std::vector<Choice> plain = choicesFor(fixed, "warning");
  // A fatal check, because the lines after it index into the list.
  ASSERT_EQ(plain.size(), 2U);
  EXPECT_FALSE(plain[0].selected);
  EXPECT_TRUE(plain[1].selected);
  std::vector<Choice> extra = choicesFor(fixed, "critical");
  ASSERT_EQ(extra.size(), 3U);
  EXPECT_EQ(extra[2].value, "critical");
  EXPECT_TRUE(extra[2].selected);
  // The extra option must be the only selected one; with two marked, the browser would decide
  // which value a save posts.
  EXPECT_FALSE(extra[0].selected || extra[1].selected);
}

class RulePagesTest : public testing::PagesTest {
 protected:
  // The base setup comes first because the handler and the accounts build on what it prepares. The
  // account tokens are kept so that each request can be made under a chosen role.
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    vic_ = account("vic", "viewer").token;
    edie_ = account("edie", "editor").token;
  }
  std::string vic_, edie_;
};

// Puts a value that the page has no fixed option for into the scope, the cap, the guard direction
// and both metrics, and expects each to show as selected. Otherwise, opening the page and saving
// it would change the rule silently.
TEST_F(RulePagesTest, EditorOffersStoredValuesItsChoicesLack) {
  model::AlertRule odd = newRuleDefaults();
  odd.name = "Odd";
  odd.metric = "custom.queue_depth";
  odd.scope_kind = "host_group";
  odd.scope_value = "db";
  odd.severity_cap = "critical";
  odd.guard_metric = "custom.other";
  odd.guard_direction = "outside";
  odd.guard_crit_threshold = 3;
  odd.crit_threshold = 10;
  // Goes straight to the store, past the form readers. The 30 is the evaluation tick in seconds,
  // the place that web_.eval_tick_seconds has in the handlers.
  Result<model::AlertRule> made = store::Rules(*store_).CreateRule(odd, 30);
  ASSERT_TRUE(made) << made.error().text();
  Answer page = get("/alerts/rules/" + std::to_string(made->id), edie_);
  ASSERT_EQ(page.status, 200) << page.body;
  for (
      const char* want : {
          R"(<option value="custom.queue_depth" selected>Queue depth · custom.queue_depth</option>)",
          R"(<option value="host_group" selected>host_group</option>)",
          R"(<option value="critical" selected>critical</option>)",
          R"(<option value="custom.other" selected>Other</option>)",
          R"(<option value="outside" selected>outside</option>)",
      }) {
    EXPECT_TRUE(contains(page.body, want)) << want;
  }
  // The ordinary defaults must not be selected beside the extra options, as a single choice can
  // post only one value.
  EXPECT_FALSE(contains(page.body, R"(<option value="global" selected>)"));
  EXPECT_FALSE(contains(page.body, R"(<option value="" selected>No guard</option>)"));
}

// Zero is a real threshold for a rule such as "port is down", and the page must not treat it like
// a missing one.
TEST_F(RulePagesTest, APresentThresholdOfZeroShowsItsValue) {
  model::AlertRule r = newRuleDefaults();
  r.name = "Port down";
  r.metric = "tcp.up";
  r.direction = "below";
  // All three counts are set together so that neither of the others exceeds samples.
  r.samples = r.violating_samples = r.dealerting_samples = 3;
  r.crit_threshold = 0;
  Result<model::AlertRule> made = store::Rules(*store_).CreateRule(r, 30);
  ASSERT_TRUE(made) << made.error().text();
  Answer page = get("/alerts/rules/" + std::to_string(made->id), edie_);
  ASSERT_EQ(page.status, 200) << page.body;
  // The box and the help text next to it must both show 0, while the warning threshold, which is
  // absent, gives an empty box below.
  EXPECT_TRUE(contains(page.body, R"(name="crit_threshold" value="0"><small class="help">= 0)"))
      << page.body;
  EXPECT_TRUE(contains(page.body, R"(name="warn_threshold" value=""></label>)"));
}

// Opens rule 1 without creating it, so it relies on the prepared store already holding a rule with
// that id. The same page is fetched under both roles, which leaves the role as the only
// difference.
TEST_F(RulePagesTest, OnlyTheEditorRoleGetsTheLivePreview) {
  Answer editor = get("/alerts/rules/1", edie_);
  ASSERT_EQ(editor.status, 200);
  EXPECT_TRUE(contains(editor.body, "data-preview"));
  EXPECT_TRUE(contains(editor.body, "/static/rule_editor.js"));
  EXPECT_TRUE(
      contains(editor.body, R"(<div id="backtest" class="backtest-status">Replaying…</div>)"));

  Answer viewer = get("/alerts/rules/1", vic_);
  ASSERT_EQ(viewer.status, 200);
  EXPECT_FALSE(contains(viewer.body, "data-preview"));
  EXPECT_FALSE(contains(viewer.body, "/static/rule_editor.js"));
  EXPECT_FALSE(contains(viewer.body, "id=\"backtest\""));
  // The viewer loses the replay but not the summary, which the handler builds for every caller.
  EXPECT_TRUE(contains(viewer.body, "id=\"rule-summary\""));
}

// The preview through the whole chain, with the alert engine behind it.
class RulePreviewTest : public testing::PagesTest {
 protected:
  // Builds the handler by hand in place of makeHandler so that the engine can be passed in. The
  // options take only a plain pointer; evaluator_ owns the engine and must stay set for as long as
  // requests are served.
  void SetUp() override {
    PagesTest::SetUp();
    evaluator_ = alert::NewEvaluator(*store_, &clock_, nullptr, 30, [](std::string_view) {});
    HandlerOptions o;
    o.templates = &testing::templates();
    o.evaluator = evaluator_.get();
    Result<std::unique_ptr<Handler>> h = NewHandler(*store_, std::move(o));
    // Checked before the handler is moved out, since a failed Result has none to give.
    ASSERT_TRUE(h) << h.error().text();
    handler_ = std::move(*h);
    edie_ = account("edie", "editor").token;
  }
  std::unique_ptr<alert::Evaluator> evaluator_;
  std::string edie_;
};

// Sends the same preview twice, first with the caller present and then with the stop already
// requested, so that the stop is the only thing that can explain the different answers.
TEST_F(RulePreviewTest, ACallerThatWentAwayEndsTheReplay) {
  // A fatal failure inside a helper ends only the helper; this wrapper makes it end the test too,
  // instead of going on without data.
  ASSERT_NO_FATAL_FAILURE(hostWithCPUSeries("web-1"));
  const std::string rule =
      R"({"name":"x","metric":"cpu.usage_pct","crit_threshold":90,"samples":3,)"
      R"("violating_samples":3,"dealerting_samples":3})";
  const std::string target = "/api/v1/alert-rules/preview?days=30";
  // The first run shows that this rule and these readings do replay. Without it, the error in the
  // second run could come from a bad rule.
  Answer stayed = serve("POST", target, {testing::cookie(edie_)}, rule);
  ASSERT_EQ(stayed.status, 200) << stayed.body;
  EXPECT_EQ(stayed.err(), "") << stayed.body;
  // One match, for the one host whose series was added above.
  EXPECT_EQ(stayed.json().as_object().at("backtest").as_object().at("matched_entities"), 1);

  std::stop_source left;
  // Requested before the request is sent and not during it, so the outcome does not depend on
  // timing.
  left.request_stop();
  stop_ = left.get_token();
  Answer gone = serve("POST", target, {testing::cookie(edie_)}, rule);
  // Still 200, because the handler reports a failed replay inside the answer. The text below is
  // its fixed prefix followed by the engine's own error.
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.err(), "could not replay history: context canceled");
}

}  // namespace
}  // namespace quillfern::api
