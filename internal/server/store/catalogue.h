// The settings catalogue: the 42 setting definitions with their defaults, limits and help texts,
// the validation of a value against its definition, and the settings map that overlays stored
// rows on the defaults. Pure: nothing here touches the database (the stored settings area reads
// and writes the rows, see settings.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::store {

// One setting definition. Immutable; lives for the whole process.
struct SettingDef {
  std::string_view key;
  std::string_view section;  // "general", "tls", "retention", "monitoring", "alerting", "agents"
  std::string_view label;    // validation messages name the setting by it
  std::string_view help;
  std::string_view kind;  // "string", "text", "bool", "int", "choice" or "secret"
  std::string_view default_value;
  int64_t min = 0;  // "int": always applied
  int64_t max = 0;  // "int": applied when 1 or more
  int min_len = 0;  // text-like kinds: least length in bytes of a non-empty value
  std::vector<std::string_view> choices;
  bool restart = false;        // takes effect only after a restart
  bool unimplemented = false;  // drives nothing yet; the settings pages leave it out
};

// The eight bullet characters that stand for a secret value in audit rows and change lists.
inline constexpr std::string_view kMaskedSecret =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The ordered catalogue; the order is the settings page's order within each section.
const std::vector<SettingDef>& SettingDefs();

// The definition of key, or nullptr when the catalogue has none.
const SettingDef* LookupSetting(std::string_view key);

// The definitions of one section, in catalogue order.
std::vector<const SettingDef*> SettingsInSection(std::string_view section);

// True when key names a definition of kind "secret".
bool IsSecretSetting(std::string_view key);

// Checks value against the definition of key and returns the canonical text to store, or an
// error whose text is shown to the user ("unknown setting %q", "%s must be on or off", ...).
Result<std::string> ValidateSetting(std::string_view key, std::string_view value);

// The settings map: every definition's default overlaid by every stored row (also rows the
// catalogue does not know, such as session_lifetime_hours and instance_id). Secret values are
// held opened. A plain value; copy freely.
class Settings {
 public:
  Settings() = default;
  // A map holding every definition's default.
  static Settings Defaults();

  void Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  // The value exactly as held, or nullopt when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

  // The value when present and non-empty, else the definition's default ("" without one).
  std::string Str(std::string_view key) const;
  // The value trimmed and read as a decimal integer; else the default read the same way; else 0.
  int64_t Int(std::string_view key) const;
  // "1", "on", "yes", "true" are true and "0", "no", "off", "false" false (trimmed, any case);
  // anything else gives the default: true exactly when it is "1".
  bool Bool(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace quillfern::store
