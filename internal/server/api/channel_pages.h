// The notification channel pages under "/settings/channels" (list, new, edit, test, delete,
// routes, templates with a live preview, recent deliveries; administrators only) and the JSON
// routes "/api/v1/channels" and "/api/v1/notifications". Stored secrets never leave the server:
// forms show only whether a secret is set, JSON shows a set one as eight bullets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/model/channel.h"
#include "internal/server/notify/message.h"
#include "internal/server/notify/registry.h"

namespace quillfern::model {

// ID, Name, Type, Enabled, MinSeverity, ConfigError, SubjectTemplate, BodyTemplate, LastStatus,
// LastError, LastSentAt, CreatedAt, UpdatedAt, Usable (the settings themselves are not shown).
void TemplateMembers(tmpl::Members<Channel>& m);
// ID, Kind, Value, Ord, Describe.
void TemplateMembers(tmpl::Members<Route>& m);
// ID, InstanceID, EpisodeID, ChannelID, ChannelName, Kind, TS, Status, Attempt, Error,
// ResponseCode, DurationMS.
void TemplateMembers(tmpl::Members<Delivery>& m);

}  // namespace quillfern::model

namespace quillfern::notify {

// Type, Label.
void TemplateMembers(tmpl::Members<Notifier>& m);
// Name, Meaning, Example.
void TemplateMembers(tmpl::Members<TemplateDoc>& m);
// Kind, Severity, Subject, Body.
void TemplateMembers(tmpl::Members<Message>& m);

}  // namespace quillfern::notify

namespace quillfern::api {

// What a set secret looks like wherever it is shown: eight U+2022 BULLET characters.
inline constexpr std::string_view kMaskedSecret =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// One row of the list page: the stored channel, and after it the type's label and its
// description of where the channel delivers. Broken: a configuration that cannot be used, or a
// last delivery that failed.
struct ChannelView : model::Channel {
  std::string type_label;
  std::string description;
  std::vector<model::Delivery> recent;  // the list page leaves it empty

  bool Broken() const { return !config_error.empty() || last_status == "failed"; }
  static void TemplateMembers(tmpl::Members<ChannelView>& m);
};

// "channels_content": Channels, Types, Error, Notice.
struct ChannelsData {
  std::vector<ChannelView> channels;
  std::vector<const notify::Notifier*> types;  // in the order of notify::Types
  std::string error;
  std::string notice;
  static void TemplateMembers(tmpl::Members<ChannelsData>& m);
};

// One input of the channel form: the type's field, the text shown in the input and whether a
// secret is stored under its key (a password input is always shown empty).
struct ChannelField : notify::Field {
  std::string value;
  bool already_set = false;

  bool IsPassword() const { return kind == "password"; }
  bool IsBool() const { return kind == "bool"; }
  bool IsChoice() const { return kind == "choice"; }
  bool IsTextarea() const { return kind == "textarea"; }
  bool IsNumber() const { return kind == "number"; }
  bool On() const { return value == "1"; }
  static void TemplateMembers(tmpl::Members<ChannelField>& m);
};

// "channel_edit_content" of the new and the edit page.
struct ChannelEditData {
  model::Channel channel;
  const notify::Notifier* type = nullptr;
  std::vector<ChannelField> fields;
  std::vector<std::string> severities;  // "warning", "critical"
  std::vector<model::Delivery> recent;
  bool is_new = false;
  std::string error;
  std::string notice;
  std::string test_result;
  std::string test_error;
  std::vector<model::Route> routes;
  std::vector<std::string> matcher_kinds;
  std::vector<notify::TemplateDoc> template_docs;
  notify::Message preview;
  static void TemplateMembers(tmpl::Members<ChannelEditData>& m);
};

// The inputs of the channel form for type n: none for a type without fields; otherwise one per
// field in the type's order. A password field shows empty and says whether cfg holds a
// non-empty value for it; any other field shows cfg's non-empty value, else its default.
std::vector<ChannelField> buildFields(const notify::Notifier& n, const model::ChannelConfig* cfg);

// Copies the posted channel form onto ch: the trimmed name, enabled exactly for "1", the
// severity floor as sent, and each of the type's fields (trimmed) in place in ch.config: a blank
// password keeps the stored secret, a bool is "1" or absent, any other value is set when not
// empty and removed when empty. Keys that are no field of the type stay. Error: "could not read
// the form".
Status applyChannelForm(model::Channel& ch, const notify::Notifier& n, http::Request& r);

// A channel as the JSON routes show it, its fields in the order of its keys (alphabetical).
struct MaskedChannel {
  std::map<std::string, std::string> config;
  std::string config_error;
  bool enabled = false;
  int64_t id = 0;
  std::string last_error;
  std::optional<int64_t> last_sent_at;  // null when never sent
  std::string last_status;
  std::string min_severity;
  std::string name;
  std::string type;
};
void WriteJSON(json::Writer& w, const MaskedChannel& c);

// The channels as the JSON routes show them, in the given order. The config holds every key: a
// secret one (and a webhook's headers, which the form suggests for an Authorization header) as
// kMaskedSecret when set and left out when empty, every other one as it is; for a type nobody
// registered every key counts as secret.
std::vector<MaskedChannel> maskChannels(const std::vector<model::Channel>& channels);

// The pages and JSON routes of the notification channels, registered in their documented order.
// Safe from any number of request threads.
class ChannelRoutes : public RouteModule {
 public:
  explicit ChannelRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleChannelList(http::ResponseWriter& w, http::Request& r);
  void handleChannelNew(http::ResponseWriter& w, http::Request& r);
  void handleChannelCreate(http::ResponseWriter& w, http::Request& r);
  void handleChannelEdit(http::ResponseWriter& w, http::Request& r);
  void handleChannelSave(http::ResponseWriter& w, http::Request& r);
  void handleChannelTest(http::ResponseWriter& w, http::Request& r);
  void handleChannelDelete(http::ResponseWriter& w, http::Request& r);
  void handleChannelRoutes(http::ResponseWriter& w, http::Request& r);
  void handleChannelTemplate(http::ResponseWriter& w, http::Request& r);
  void handleListChannelsAPI(http::ResponseWriter& w, http::Request& r);
  void handleCreateChannelAPI(http::ResponseWriter& w, http::Request& r);
  void handleGetChannelAPI(http::ResponseWriter& w, http::Request& r);
  void handleDeleteChannelAPI(http::ResponseWriter& w, http::Request& r);
  void handleTestChannelAPI(http::ResponseWriter& w, http::Request& r);
  void handleDeliveriesAPI(http::ResponseWriter& w, http::Request& r);
  void handlePreviewTemplate(http::ResponseWriter& w, http::Request& r);

  // The channel of the "{id}" segment with its type. Fails for an id that does not parse, no
  // such row, a read failure, and a type nobody registered ("unknown channel type %q").
  struct Loaded {
    model::Channel channel;
    const notify::Notifier* type = nullptr;
  };
  Result<Loaded> loadChannel(const http::Request& r);

  // One recorded test send to ch through the dispatcher, past its switch, floor and routes,
  // under a 30-second deadline; ch's config_error when it has one (nothing sent or recorded).
  Status testChannel(const model::Channel& ch);

 private:
  Web& web_;
};

}  // namespace quillfern::api
