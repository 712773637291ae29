// The delivery engine's recorder, settings readers and routing subjects over the store.
#include "internal/server/notify/store_source.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/platform/text/text.h"
#include "internal/server/model/channel.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/settings.h"

namespace quillfern::notify {

// Writes one row to the delivery log and, for an attempt that is not to be retried, the channel's
// latest result. The two writes are independent: a failure of either is logged and not passed to
// the caller.
void DeliveryRecorder::RecordAttempt(const Attempt& a) {
  // An id of 0 means there is none, and is stored as an absent value rather than as 0.
  const auto nonZero = [](int64_t v) -> std::optional<int64_t> {
    if (v == 0) return std::nullopt;
    return v;
  };
  model::Delivery d;
  d.channel_id = nonZero(a.channel_id);
  d.instance_id = nonZero(a.instance_id);
  d.episode_id = nonZero(a.episode_id);
  if (a.response_code != 0) d.response_code = a.response_code;
  if (a.duration > std::chrono::nanoseconds(0)) {
    // The cast drops fractions: 1.9 ms is stored as 1, and 0.4 ms as 0, which still differs from
    // the unset value of an attempt with no duration.
    d.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.duration).count();
  }
  d.channel_name = a.channel_name;
  d.kind = a.kind;
  d.status = a.status;
  d.attempt = a.attempt;
  d.error = a.error;
  d.ts = store->NowMS();
  store::Channels channels(*store);
  if (Status st = channels.LogDelivery(d); !st) {
    store->Log("store: could not log a delivery attempt: " + st.error().text());
  }
  // A "retrying" attempt is not final, so it leaves the channel's result as it was.
  if (a.channel_id != 0 && a.status != "retrying") {
    if (Status st = channels.RecordChannelResult(a.channel_id, a.status, a.error); !st) {
      store->Log("store: could not record a channel result: " + st.error().text());
    }
  }
}

// Both functions load the settings afresh on each call, so a change applies from the next call on.
// They hold a reference to s, which must outlive them. When loading fails, the window is zero and
// the quiet hours are a default QuietHours.
std::pair<std::function<std::chrono::nanoseconds()>, std::function<QuietHours()>> NotifySettings(
    store::Store& s) {
  auto window = [&s]() -> std::chrono::nanoseconds {
    quillfern::Result<store::Settings> settings = store::StoredSettings(s).LoadSettings();
    if (!settings) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(settings->Int("grouping_window_seconds"));
  };
  auto quiet = [&s]() -> QuietHours {
    quillfern::Result<store::Settings> settings = store::StoredSettings(s).LoadSettings();
    if (!settings) return QuietHours{};
    auto [q, st] =
        ParseQuietHours(settings->Bool("quiet_hours_enabled"), settings->Str("quiet_hours_start"),
                        settings->Str("quiet_hours_end"), settings->Str("timezone"));
    if (!st) s.Log("store: quiet hours: " + st.error().text());
    return q;
  };
  return {window, quiet};
}

Subject RouteSubject(store::Store& s, const Message& m) {
  Subject out;
  out.hostname = m.hostname;
  out.rule_name = m.rule_name;
  out.severity = m.severity;
  if (m.hostname.empty()) return out;
  quillfern::Result<std::optional<std::string>> tags = store::Hosts(s).HostTags(m.hostname);
  // A failed lookup is treated like a host without tags: the subject still carries hostname, rule
  // and severity.
  if (!tags || !*tags) return out;
  std::string_view rest = **tags;
  // Splits at commas, trims each piece and skips empty ones: "db, prod,,eu" gives db, prod and eu.
  // Repeated tags are kept. The last piece has no comma after it, which ends the loop.
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view piece = text::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The callbacks capture s by reference, so the store must outlive the returned Options and every
// copy of them.
Options StoreOptions(store::Store& s) {
  Options o;
  o.channels = [&s] { return store::Channels(s).DispatchChannels(); };
  o.recorder = std::make_shared<DeliveryRecorder>(s);
  std::tie(o.group_window, o.quiet_hours) = NotifySettings(s);
  o.subject_for = [&s](const Message& m) { return RouteSubject(s, m); };
  return o;
}

}  // namespace quillfern::notify
