/*
 * Turns a Notification into a rendered message and passes it to a dispatcher. Send fetches the
 * base URL, converts with ToMessage and returns the dispatcher's answer unchanged. The notifier
 * holds a plain pointer to its dispatcher; when it is made over the delivery engine, it also owns
 * the small adapter that pointer leads to.
 */
#include "internal/server/alert/notifier.h"

#include <fmt/format.h>

namespace quillfern::alert {
namespace {

// The delivery engine behind the alert engine's one-method interface.
class EngineDispatcher : public Dispatcher {
 public:
  explicit EngineDispatcher(notify::Dispatcher& d) : d_(d) {}
  bool Dispatch(const notify::Message& m) override { return d_.Dispatch(m); }

 private:
  notify::Dispatcher& d_;
};

}  // namespace

notify::Message ToMessage(std::string_view base_url, const Notification& n) {
  notify::Message m;
  m.kind =
      n.kind == "recovery" ? std::string(notify::kKindRecovery) : std::string(notify::kKindProblem);
  // Kind is tested before state, so a recovery whose state still reads "critical" gets severity
  // "ok".
  if (n.kind == "recovery" || n.state == "ok") {
    m.severity = "ok";
  } else if (n.state == "critical") {
    m.severity = "critical";
  } else {
    m.severity = "warning";
  }
  m.hostname = n.hostname;
  m.rule_name = n.rule_name;
  m.entity_label = n.entity_label;
  m.metric = n.metric;
  m.value = n.value;
  m.threshold = n.threshold;
  m.prev_state = n.prev_state;
  m.reason = n.reason;
  m.instance_id = n.instance_id;
  m.episode_id = n.episode_id.value_or(0);
  m.at = n.at;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Tested after the slashes are stripped, so a base of "///" leaves both links unset instead of
  // giving "/alerts/42".
  if (!base_url.empty()) {
    m.alert_url = fmt::format("{}/alerts/{}", base_url, n.instance_id);
    m.host_url = fmt::format("{}/hosts/{}", base_url, n.host_id);
  }
  return notify::Render(std::move(m));
}

ChannelNotifier::ChannelNotifier(Dispatcher& dispatcher, std::function<std::string()> base_url)
    : dispatcher_(&dispatcher), base_url_(std::move(base_url)) {
  // Calling an empty std::function throws, and Send calls this one without a check.
  if (!base_url_) base_url_ = [] { return std::string(); };
}

bool ChannelNotifier::Send(const Notification& n) {
  return dispatcher_->Dispatch(ToMessage(base_url_(), n));
}

std::unique_ptr<ChannelNotifier> NewChannelNotifier(Dispatcher& dispatcher,
                                                    std::function<std::string()> base_url) {
  return std::make_unique<ChannelNotifier>(dispatcher, std::move(base_url));
}

std::unique_ptr<ChannelNotifier> NewChannelNotifier(notify::Dispatcher& dispatcher,
                                                    std::function<std::string()> base_url) {
  auto adapter = std::make_unique<EngineDispatcher>(dispatcher);
  auto n = std::make_unique<ChannelNotifier>(*adapter, std::move(base_url));
  // Moving the unique_ptr leaves the adapter at the same address, so the pointer taken from
  // *adapter stays valid.
  n->owned_ = std::move(adapter);
  return n;
}

}  // namespace quillfern::alert
