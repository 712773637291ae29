// The dashboard panel types and field units: the fixed table of the six panel types (label,
// default and minimum size, whether a query is needed, the options check), the field units of
// the editor, and the strict checks of a panel's two JSON documents, its options and its field
// configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::model {

// One entry of the panel type table. Sizes are in grid units (columns of the 12-column grid,
// rows of 30 pixels).
struct PanelSpec {
  std::string_view type;   // stored in a panel's "type"
  std::string_view label;  // shown in the editor
  int default_w = 0;
  int default_h = 0;
  int min_w = 0;  // a save raises a smaller width or height to these
  int min_h = 0;
  bool needs_query = false;  // a panel of this type must have at least one target
  // Checks the options document of this type (an empty document passes); the first failure.
  Status (*validate)(std::string_view options) = nullptr;
};

// The entry of a type name (compared exactly); nullptr for an unknown name. The table is built
// once and never changed, so any thread may read it.
const PanelSpec* LookupPanel(std::string_view type);

// Every entry, sorted by label in byte order ("Alert list" first, "Top N" last).
std::vector<PanelSpec> PanelTypes();

// The field units in the order of the editor's unit picker, the empty text (no unit) first.
std::vector<std::string> KnownUnits();

// Checks one panel: its type, then its field configuration, then its options (raw JSON
// documents; an empty one or null passes). Returns the first failure: "unknown panel type %q
// (known: alertlist, gauge, stat, text, timeseries, topn)", a reading failure ("field config: "
// or "<type> options: " followed by the reader's message, `json: unknown field "x"` for a key
// the record does not know) or the failed rule ("unknown unit %q", "limit must be 0-100, got
// %d", ...).
Status ValidatePanelOptions(std::string_view type, std::string_view options,
                            std::string_view field_config);

}  // namespace quillfern::model
