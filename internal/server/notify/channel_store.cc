// The checked channel writes over store::Channels.
#include "internal/server/notify/channel_store.h"

#include <fmt/format.h>

#include <string>

#include "internal/platform/text/text.h"
#include "internal/server/notify/message.h"
#include "internal/server/notify/registry.h"
#include "internal/server/store/channels.h"

namespace quillfern::notify {

// The checks edit ch in place as they go, so when Validate refuses the settings the caller's
// object already has its trimmed name and filled-in floor.
Status ChannelStore::SaveChannel(model::Channel& ch) {
  // Looked up first because both Validate and SecretFields need the type's object.
  const Notifier* type = Lookup(ch.type);
  if (type == nullptr) return Fail(fmt::format("unknown channel type {}", Quote(ch.type)));
  ch.name = std::string(text::TrimSpace(ch.name));
  if (ch.name.empty()) return Fail("a channel needs a name");
  if (ch.min_severity.empty()) ch.min_severity = "warning";
  QF_TRY(type->Validate(ch.config));
  // SecretFields names the config keys to seal, since the store itself knows nothing of channel
  // types.
  return store::Channels(s_).WriteChannel(ch, SecretFields(*type));
}

Status ChannelStore::SaveTemplates(int64_t channel_id, std::string_view subject_template,
                                   std::string_view body_template) {
  // Only the status of the preview matters here; the rendered text is dropped.
  if (Status st = PreviewTemplate(subject_template, body_template, "").second; !st) return st;
  return store::Channels(s_).WriteTemplates(channel_id, subject_template, body_template);
}

}  // namespace quillfern::notify
