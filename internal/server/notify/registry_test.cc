/*
 * Checks how channel settings are read as numbers and booleans, how the registry orders and finds
 * types, which fields count as secret, and how a send context follows its parent. The stub types
 * stand in for real channels. Registrations go into the one table of the process and outlast their
 * test, so each key used here must be registered just once.
 */
#include "internal/server/notify/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillfern::notify {
namespace {

// A channel type whose key and label the test chooses; the other methods return empty values, as
// these tests look only at identity and order.
class LabelledType : public Notifier {
 public:
  LabelledType(std::string type, std::string label)
      : type_(std::move(type)), label_(std::move(label)) {}
  std::string Describe(const Config&) const override { return ""; }
  std::string Label() const override { return label_; }
  std::string Type() const override { return type_; }
  Status Validate(const Config&) const override { return {}; }
  Status Send(std::stop_token, const Config&, const Message&, Result&) const override { return {}; }

 private:
  std::string type_;
  std::string label_;
};

class FieldedType : public LabelledType, public Fielder {
 public:
  FieldedType() : LabelledType("registry-fielded", "Registry fielded") {}
  std::vector<Field> Fields() const override {
    // Sets only key and kind, the two members SecretFields reads.
    const auto field = [](std::string key, std::string kind) {
      Field f;
      f.key = std::move(key);
      f.kind = std::move(kind);
      return f;
    };
    return {field("url", "text"), field("secret_header", "password"), field("token", "password"),
            field("note", "textarea")};
  }
};

TEST(Config, Int) {
  // Parsing skips a leading blank and stops at the first character that does not fit: "587abc"
  // gives 587, "12 34" gives 12, and "0x1F" gives 0 because it stops at the x. With no digits, as
  // in "-", or a value too large for int64_t, the fallback 42 comes back. No entry parses to 42,
  // so a fallback cannot be mistaken for a parsed value.
  const Config cfg = {
      {"plain", "587"},   {"blank", " 587"}, {"tail", "587abc"}, {"neg", "-1"},
      {"plus", "+7"},     {"empty", ""},     {"abc", "abc"},     {"huge", "99999999999999999999"},
      {"split", "12 34"}, {"hex", "0x1F"},   {"sign", "-"}};
  struct {
    const char* key;
    int64_t want;
  } cases[] = {{"plain", 587}, {"blank", 587}, {"tail", 587}, {"neg", -1},
               {"plus", 7},    {"empty", 42},  {"abc", 42},   {"huge", 42},
               {"split", 12},  {"hex", 0},     {"sign", 42},  {"absent", 42}};
  for (const auto& c : cases) EXPECT_EQ(cfg.Int(c.key, 42), c.want) << c.key;
}

// Only the exact lower-case words and "1" are true; "True" and "y" are not. An absent key and an
// empty value are separate cases, and both give false.
TEST(Config, Bool) {
  struct {
    const char* value;  // nullptr: absent
    bool want;
  } cases[] = {{"1", true},     {"on", true},    {"yes", true},   {"true", true},
               {"True", false}, {"TRUE", false}, {"Yes", false},  {"y", false},
               {"0", false},    {"", false},     {nullptr, false}};
  for (const auto& c : cases) {
    Config cfg;
    if (c.value != nullptr) cfg["k"] = c.value;
    EXPECT_EQ(cfg.Bool("k"), c.want) << (c.value ? c.value : "(absent)");
  }
}

TEST(Registry, TypesOrderedByLabel) {
  // Registered as Zeta, Alpha, Mu, so a list in order of registration would fail the checks below.
  Register(std::make_unique<LabelledType>("registry-z", "Registry Zeta"));
  Register(std::make_unique<LabelledType>("registry-a", "Registry Alpha"));
  Register(std::make_unique<LabelledType>("registry-m", "Registry Mu"));
  const std::vector<const Notifier*> types = Types();
  std::vector<std::string> labels;
  labels.reserve(types.size());
  for (const Notifier* n : types) labels.push_back(n->Label());
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
  std::vector<std::string> ours;
  for (const std::string& l : labels) {
    // Leaves out the built-in types, whose labels are covered only by the is_sorted check on the
    // whole list.
    if (l.starts_with("Registry ") && l != "Registry fielded") ours.push_back(l);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Registry Alpha", "Registry Mu", "Registry Zeta"}));
  ASSERT_NE(Lookup("registry-m"), nullptr);
  EXPECT_EQ(Lookup("registry-m")->Label(), "Registry Mu");
  EXPECT_EQ(Lookup("registry-nope"), nullptr);
}

TEST(Registry, SecretFields) {
  FieldedType fielded;
  EXPECT_EQ(SecretFields(fielded), (std::set<std::string, std::less<>>{"secret_header", "token"}));
  LabelledType bare("registry-bare", "Registry bare");
  EXPECT_TRUE(SecretFields(bare).empty());
}

TEST(Registry, WithTimeout) {
  using namespace std::chrono_literals;
  std::stop_source parent;
  // Taken before the call, so that the deadline must lie between this time plus kSendTimeout and
  // the time after the call plus kSendTimeout.
  const auto before = std::chrono::steady_clock::now();
  auto own = withTimeout(parent.get_token());
  EXPECT_GE(own->deadline(), before + kSendTimeout);
  EXPECT_LE(own->deadline(), std::chrono::steady_clock::now() + kSendTimeout);

  // A caller's longer deadline is kept; the client still gives up after kSendTimeout.
  const auto longer = before + 30s;
  auto kept = withTimeout(parent.get_token(), longer);
  EXPECT_EQ(kept->deadline(), longer);

  // The child ends with its parent, and its own cancel leaves the parent alone.
  auto child = withTimeout(parent.get_token());
  child->Cancel();
  EXPECT_TRUE(child->stop().stop_requested());
  EXPECT_FALSE(parent.stop_requested());
  // request_stop runs the linked callbacks before it returns, so own can be checked at once
  // without waiting.
  parent.request_stop();
  EXPECT_TRUE(own->stop().stop_requested());
}

}  // namespace
}  // namespace quillfern::notify
