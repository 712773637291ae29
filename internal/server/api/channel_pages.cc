// The notification channel pages and their JSON routes.
#include "internal/server/api/channel_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"
#include "internal/server/notify/channel_store.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/settings.h"

namespace quillfern::model {

// Gives templates the names of a channel's members. The settings map is not among them, so a
// template cannot print a stored secret; the edit page shows settings through ChannelField
// instead.
void TemplateMembers(tmpl::Members<Channel>& m) {
  m.Field("ID", &Channel::id);
  m.Field("Name", &Channel::name);
  m.Field("Type", &Channel::type);
  m.Field("Enabled", &Channel::enabled);
  m.Field("MinSeverity", &Channel::min_severity);
  m.Field("ConfigError", &Channel::config_error);
  m.Field("SubjectTemplate", &Channel::subject_template);
  m.Field("BodyTemplate", &Channel::body_template);
  m.Field("LastStatus", &Channel::last_status);
  m.Field("LastError", &Channel::last_error);
  m.Field("LastSentAt", &Channel::last_sent_at);
  m.Field("CreatedAt", &Channel::created_at);
  m.Field("UpdatedAt", &Channel::updated_at);
  m.Method("Usable", &Channel::Usable);
}

void TemplateMembers(tmpl::Members<Route>& m) {
  m.Field("ID", &Route::id);
  m.Field("Kind", &Route::kind);
  m.Field("Value", &Route::value);
  m.Field("Ord", &Route::ord);
  m.Method("Describe", &Route::Describe);
}

// One row of the delivery log, as the recent deliveries of the edit page show it.
void TemplateMembers(tmpl::Members<Delivery>& m) {
  m.Field("ID", &Delivery::id);
  m.Field("InstanceID", &Delivery::instance_id);
  m.Field("EpisodeID", &Delivery::episode_id);
  m.Field("ChannelID", &Delivery::channel_id);
  m.Field("ChannelName", &Delivery::channel_name);
  m.Field("Kind", &Delivery::kind);
  m.Field("TS", &Delivery::ts);
  m.Field("Status", &Delivery::status);
  m.Field("Attempt", &Delivery::attempt);
  m.Field("Error", &Delivery::error);
  m.Field("ResponseCode", &Delivery::response_code);
  m.Field("DurationMS", &Delivery::duration_ms);
}

}  // namespace quillfern::model

namespace quillfern::notify {

void TemplateMembers(tmpl::Members<Notifier>& m) {
  m.Method("Type", &Notifier::Type);
  m.Method("Label", &Notifier::Label);
}

void TemplateMembers(tmpl::Members<TemplateDoc>& m) {
  m.Field("Name", &TemplateDoc::name);
  m.Field("Meaning", &TemplateDoc::meaning);
  m.Field("Example", &TemplateDoc::example);
}

void TemplateMembers(tmpl::Members<Message>& m) {
  m.Field("Kind", &Message::kind);
  m.Field("Severity", &Message::severity);
  m.Field("Subject", &Message::subject);
  m.Field("Body", &Message::body);
}

}  // namespace quillfern::notify

namespace quillfern::api {
namespace {

// Where page handlers send the browser when there is no channel page to go back to.
constexpr std::string_view kListPage = "/settings/channels";
// A posted form that does not decode.
constexpr Sentinel kFormError{"could not read the form"};
constexpr std::string_view kNav = "channels";
// The request waits for the send to finish, so this also bounds how long a test keeps its request
// thread waiting.
constexpr auto kTestDeadline = std::chrono::seconds(30);
constexpr std::string_view kNoSuchChannel = "no such channel";
constexpr std::string_view kTestSent =
    "Sent. Check the destination — if nothing arrived, the message left Quillfern successfully "
    "and the problem is downstream.";

// A member of the base record B as one of T, the page record that extends it.
template <class T, class M, class B>
requires std::derived_from<T, B> M T::*of(M B::*p) { return static_cast<M T::*>(p); }

// A stop token that is stopped once d of real time has passed, or when the object goes. The
// deadline of a test send bounds real network waits, so it never reads the handler's clock.
class StopAfter {
 public:
  explicit StopAfter(std::chrono::nanoseconds d)
      : timer_([this, d](std::stop_token own) {
          // Sleeps until d has passed or the thread's own token is stopped. The predicate is
          // always false, so wait_for returns false in both cases, and own tells them apart. If a
          // send ends after 2 of 30 seconds, the destructor of timer_ stops own, the wait ends at
          // once and source_ is left alone. The mutex guards nothing; the condition variable
          // requires a lock.
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, own, d, [] { return false; }) && !own.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  // The timer thread holds this, so the object must stay where it was built. Deleting the copies
  // rules out moves as well.
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;  // declared after source_: stopped and joined before it goes
};

// The keys the channel JSON masks: the type's secret fields, and a webhook's header lines (they
// are where an Authorization header goes, and the JSON is open to every viewer).
std::set<std::string, std::less<>> maskedKeys(const notify::Notifier& n) {
  // Starts from what the type itself declares as secret.
  std::set<std::string, std::less<>> keys = notify::SecretFields(n);
  if (n.Type() == "webhook") keys.insert("headers");
  return keys;
}

// The page of one channel.
std::string channelPage(int64_t id) { return fmt::format("/settings/channels/{}", id); }

// The body of the JSON create: the channel's name, type, switch (on when absent), severity
// floor and settings; other keys are ignored.
struct CreateBody {
  std::string name;
  std::string type;
  // Optional, so that an absent key can be told from an explicit false.
  std::optional<bool> enabled;
  std::string min_severity;
  std::map<std::string, std::string> config;
};

// Anything but a JSON object is refused, and the first field that does not read ends the decoding
// with its error.
Status Decode(const boost::json::value& v, CreateBody& b) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "name", b.name));
  QF_TRY(json::ReadField(*o, "type", b.type));
  QF_TRY(json::ReadField(*o, "enabled", b.enabled));
  QF_TRY(json::ReadField(*o, "min_severity", b.min_severity));
  return json::ReadField(*o, "config", b.config);
}

// A query value read as a signed 64-bit decimal integer: 0 when it is not one, the nearest
// end of the range when it lies beyond it.
int64_t queryID(std::string_view text) {
  Result<int64_t> n = text::ParseInt64(text);
  if (n) return *n;
  // Text such as "abc" gives 0. The number 9223372036854775808, one past the largest, gives the
  // maximum, and -9223372036854775809 gives the minimum.
  if (!n.error().Is(text::kOutOfRange)) return 0;
  return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
}

// The body of the template preview.
struct PreviewBody {
  std::string subject;
  std::string body;
};

Status Decode(const boost::json::value& v, PreviewBody& b) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "subject", b.subject));
  return json::ReadField(*o, "body", b.body);
}

}  // namespace

// The view extends the channel record, and the list page gets its members under the same names as
// the record's own. Templates and settings are left out.
void ChannelView::TemplateMembers(tmpl::Members<ChannelView>& m) {
  // Taking the address through ChannelView would still give a pointer to a member of
  // model::Channel; the helper converts it to the type of the page record.
  m.Field("ID", of<ChannelView>(&model::Channel::id));
  m.Field("Name", of<ChannelView>(&model::Channel::name));
  m.Field("Type", of<ChannelView>(&model::Channel::type));
  m.Field("Enabled", of<ChannelView>(&model::Channel::enabled));
  m.Field("MinSeverity", of<ChannelView>(&model::Channel::min_severity));
  m.Field("ConfigError", of<ChannelView>(&model::Channel::config_error));
  m.Field("LastStatus", of<ChannelView>(&model::Channel::last_status));
  m.Field("LastError", of<ChannelView>(&model::Channel::last_error));
  m.Field("LastSentAt", of<ChannelView>(&model::Channel::last_sent_at));
  m.Field("TypeLabel", &ChannelView::type_label);
  m.Field("Description", &ChannelView::description);
  m.Field("Recent", &ChannelView::recent);
  m.Method("Broken", &ChannelView::Broken);
}

void ChannelsData::TemplateMembers(tmpl::Members<ChannelsData>& m) {
  m.Field("Channels", &ChannelsData::channels);
  m.Field("Types", &ChannelsData::types);
  m.Field("Error", &ChannelsData::error);
  m.Field("Notice", &ChannelsData::notice);
}

// Joins a setting's description with its present content. Value and AlreadySet exclude each other:
// buildFields sets the flag for a password and the value for any other kind.
void ChannelField::TemplateMembers(tmpl::Members<ChannelField>& m) {
  m.Field("Key", of<ChannelField>(&notify::Field::key));
  m.Field("Label", of<ChannelField>(&notify::Field::label));
  m.Field("Help", of<ChannelField>(&notify::Field::help));
  m.Field("Kind", of<ChannelField>(&notify::Field::kind));
  m.Field("Default", of<ChannelField>(&notify::Field::default_value));
  m.Field("Required", of<ChannelField>(&notify::Field::required));
  m.Field("Choices", of<ChannelField>(&notify::Field::choices));
  m.Field("Value", &ChannelField::value);
  m.Field("AlreadySet", &ChannelField::already_set);
  m.Method("IsPassword", &ChannelField::IsPassword);
  m.Method("IsBool", &ChannelField::IsBool);
  m.Method("IsChoice", &ChannelField::IsChoice);
  m.Method("IsTextarea", &ChannelField::IsTextarea);
  m.Method("IsNumber", &ChannelField::IsNumber);
  m.Method("On", &ChannelField::On);
}

void ChannelEditData::TemplateMembers(tmpl::Members<ChannelEditData>& m) {
  m.Field("Channel", &ChannelEditData::channel);
  m.Field("Type", &ChannelEditData::type);
  m.Field("Fields", &ChannelEditData::fields);
  m.Field("Severities", &ChannelEditData::severities);
  m.Field("Recent", &ChannelEditData::recent);
  m.Field("IsNew", &ChannelEditData::is_new);
  m.Field("Error", &ChannelEditData::error);
  m.Field("Notice", &ChannelEditData::notice);
  m.Field("TestResult", &ChannelEditData::test_result);
  m.Field("TestError", &ChannelEditData::test_error);
  m.Field("Routes", &ChannelEditData::routes);
  m.Field("MatcherKinds", &ChannelEditData::matcher_kinds);
  m.Field("TemplateDocs", &ChannelEditData::template_docs);
  m.Field("Preview", &ChannelEditData::preview);
}

// Turns the settings that a channel type declares into form inputs, in the declared order. The
// config is null for a new channel, which then shows the defaults. A type that declares no fields
// gives an empty list.
std::vector<ChannelField> buildFields(const notify::Notifier& n, const model::ChannelConfig* cfg) {
  std::vector<ChannelField> out;
  const auto* fielder = dynamic_cast<const notify::Fielder*>(&n);
  if (fielder == nullptr) return out;
  for (notify::Field& f : fielder->Fields()) {
    ChannelField cf;
    // A missing key and an empty value count the same from here on.
    const std::string stored = cfg != nullptr ? cfg->Str(f.key) : "";
    if (f.kind == "password") {
      // The secret itself is not put into the page; the form learns just that one is stored.
      cf.already_set = !stored.empty();
    } else {
      cf.value = stored.empty() ? f.default_value : stored;
    }
    // Must come last: the lines above still read the key, kind and default of f, which the move
    // takes away.
    static_cast<notify::Field&>(cf) = std::move(f);
    out.push_back(std::move(cf));
  }
  return out;
}

// Lays a posted form over ch in memory; storing it is up to the caller. The type is not read from
// the form. For an edit, ch must already hold the stored settings, since a blank secret input and
// any key that the type does not declare leave them as they are. When the form does not parse, ch
// is untouched.
Status applyChannelForm(model::Channel& ch, const notify::Notifier& n, http::Request& r) {
  if (!r.ParseForm()) return Fail(kFormError);
  ch.name = std::string(text::TrimSpace(r.FormValue("name")));
  // Browsers send nothing for an unticked box, so a missing value means off.
  ch.enabled = r.FormValue("enabled") == "1";
  ch.min_severity = std::string(r.FormValue("min_severity"));
  const auto* fielder = dynamic_cast<const notify::Fielder*>(&n);
  if (fielder == nullptr) return {};
  for (const notify::Field& f : fielder->Fields()) {
    const std::string_view v = text::TrimSpace(r.FormValue(f.key));
    if (f.kind == "password" && v.empty()) continue;  // a blank secret input keeps the secret
    if (f.kind == "bool") {
      // A switch is stored as "1" or not at all; "0" is not written.
      if (v == "1") {
        ch.config.insert_or_assign(f.key, "1");
      } else {
        ch.config.erase(f.key);
      }
      continue;
    }
    // A blank input removes the setting, and buildFields then shows the default again.
    if (v.empty()) {
      ch.config.erase(f.key);
    } else {
      ch.config.insert_or_assign(f.key, std::string(v));
    }
  }
  return {};
}

// Takes the masked record rather than the channel, so a channel has to pass through maskChannels
// first. The keys are written in alphabetical order.
void WriteJSON(json::Writer& w, const MaskedChannel& c) {
  w.BeginObject();
  w.Key("config");
  writeValue(w, c.config);
  w.Key("config_error").String(c.config_error);
  w.Key("enabled").Bool(c.enabled);
  w.Key("id").Int(c.id);
  w.Key("last_error").String(c.last_error);
  w.Key("last_sent_at").Optional(c.last_sent_at);
  w.Key("last_status").String(c.last_status);
  w.Key("min_severity").String(c.min_severity);
  w.Key("name").String(c.name);
  w.Key("type").String(c.type);
  w.EndObject();
}

// Makes the copies that the JSON routes send out. The input keeps its real settings.
std::vector<MaskedChannel> maskChannels(const std::vector<model::Channel>& channels) {
  std::vector<MaskedChannel> out;
  out.reserve(channels.size());
  for (const model::Channel& ch : channels) {
    // Null for a type that is not registered. Its secret fields are then unknown, so the loop
    // below masks all its settings.
    const notify::Notifier* n = notify::Lookup(ch.type);
    const std::set<std::string, std::less<>> masked =
        n != nullptr ? maskedKeys(*n) : std::set<std::string, std::less<>>{};
    MaskedChannel m;
    for (const auto& [k, v] : ch.config) {
      // For a webhook, "headers" is masked and a setting that is not secret passes unchanged. An
      // empty masked value is left out altogether, so a mask in the answer means that something is
      // stored.
      if (n != nullptr && !masked.contains(k)) {
        m.config.emplace(k, v);
      } else if (!v.empty()) {
        m.config.emplace(k, kMaskedSecret);
      }
    }
    m.config_error = ch.config_error;
    m.enabled = ch.enabled;
    m.id = ch.id;
    m.last_error = ch.last_error;
    m.last_sent_at = ch.last_sent_at;
    m.last_status = ch.last_status;
    m.min_severity = ch.min_severity;
    m.name = ch.name;
    m.type = ch.type;
    out.push_back(std::move(m));
  }
  return out;
}

// The pages require an admin. In the JSON routes a viewer may read channels and deliveries, while
// creating, deleting, testing and previewing take an editor. Each row also limits the request
// body, so a handler that starts to read one needs its row changed too.
void ChannelRoutes::Register(Routes& routes) {
  // In registration order.
  static constexpr GuardedRoute<ChannelRoutes> kRoutes[] = {
      {"GET /settings/channels", auth::kAdmin, kNoBody, &ChannelRoutes::handleChannelList},
      {"GET /settings/channels/new", auth::kAdmin, kNoBody, &ChannelRoutes::handleChannelNew},
      {"POST /settings/channels/new", auth::kAdmin, kFormBody, &ChannelRoutes::handleChannelCreate},
      {"GET /settings/channels/{id}", auth::kAdmin, kNoBody, &ChannelRoutes::handleChannelEdit},
      {"POST /settings/channels/{id}", auth::kAdmin, kFormBody, &ChannelRoutes::handleChannelSave},
      {"POST /settings/channels/{id}/test", auth::kAdmin, kFormBody,
       &ChannelRoutes::handleChannelTest},
      {"POST /settings/channels/{id}/delete", auth::kAdmin, kFormBody,
       &ChannelRoutes::handleChannelDelete},
      {"POST /settings/channels/{id}/routes", auth::kAdmin, kFormBody,
       &ChannelRoutes::handleChannelRoutes},
      {"POST /settings/channels/{id}/template", auth::kAdmin, kFormBody,
       &ChannelRoutes::handleChannelTemplate},
      {"GET /api/v1/channels", auth::kViewer, kNoBody, &ChannelRoutes::handleListChannelsAPI},
      {"POST /api/v1/channels", auth::kEditor, kMaxJSONBody,
       &ChannelRoutes::handleCreateChannelAPI},
      {"GET /api/v1/channels/{id}", auth::kViewer, kNoBody, &ChannelRoutes::handleGetChannelAPI},
      {"DELETE /api/v1/channels/{id}", auth::kEditor, kNoBody,
       &ChannelRoutes::handleDeleteChannelAPI},
      {"POST /api/v1/channels/{id}/test", auth::kEditor, kNoBody,
       &ChannelRoutes::handleTestChannelAPI},
      {"GET /api/v1/notifications", auth::kViewer, kNoBody, &ChannelRoutes::handleDeliveriesAPI},
      {"POST /api/v1/notifications/preview", auth::kEditor, kMaxJSONBody,
       &ChannelRoutes::handlePreviewTemplate},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// Shared by the handlers that need a channel together with its type. It fails for a malformed id,
// a read error, a missing channel and an unregistered type, and the callers answer all of these
// with 404.
Result<ChannelRoutes::Loaded> ChannelRoutes::loadChannel(const http::Request& r) {
  QF_ASSIGN_OR_RETURN(int64_t id, pathID(r, "id"), "channel id");
  QF_ASSIGN_OR_RETURN(std::optional<model::Channel> ch, store::Channels(web_.store).GetChannel(id));
  if (!ch) return Fail(store::kNotFound);
  const notify::Notifier* n = notify::Lookup(ch->type);
  // A channel of such a type cannot be opened, saved or tested. It still shows in the list, and it
  // can be deleted, because the delete handlers read the id from the path without coming here.
  if (n == nullptr) return Fail(fmt::format("unknown channel type {}", Quote(ch->type)));
  return Loaded{std::move(*ch), n};
}

void ChannelRoutes::handleChannelList(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::Channel>> channels = store::Channels(web_.store).ListChannels();
  if (!channels) return serverError(w, r, "list channels", channels.error());
  ChannelsData d;
  for (model::Channel& ch : *channels) {
    ChannelView v;
    if (const notify::Notifier* n = notify::Lookup(ch.type)) {
      v.type_label = n->Label();
      v.description = n->Describe(ch.config);
    } else {
      // With no notifier to ask, the raw type name serves as the label and the description stays
      // empty.
      v.type_label = ch.type;
    }
    // Fills the base part of the view. It has to follow the lookups above, which read the type and
    // settings that are moved here.
    static_cast<model::Channel&>(v) = std::move(ch);
    d.channels.push_back(std::move(v));
  }
  d.types = notify::Types();
  d.error = std::string(r.Query().Get("err"));
  d.notice = std::string(r.Query().Get("notice"));
  web_.pages.renderPageFor(w, r, "Notification channels", kNav, "channels_content", d);
}

// Shows the form for the type named in the query. Nothing is stored until the form is posted.
void ChannelRoutes::handleChannelNew(http::ResponseWriter& w, http::Request& r) {
  const notify::Notifier* n = notify::Lookup(r.Query().Get("type"));
  if (n == nullptr) return redirectWithError(w, r, kListPage, "pick a channel type");
  ChannelEditData d;
  d.is_new = true;
  d.channel.type = n->Type();
  d.channel.enabled = true;
  d.channel.min_severity = "warning";
  d.type = n;
  // No settings exist yet, so the inputs show their defaults.
  d.fields = buildFields(*n, nullptr);
  d.severities = {"warning", "critical"};
  d.error = std::string(r.Query().Get("err"));
  web_.pages.renderPageFor(w, r, "New channel", kNav, "channel_edit_content", d);
}

void ChannelRoutes::handleChannelCreate(http::ResponseWriter& w, http::Request& r) {
  // Parsed once here, so that a form that does not decode is reported after the type check.
  const Status form = r.ParseForm();
  const notify::Notifier* n = notify::Lookup(r.Form().Get("type"));
  if (n == nullptr) return redirectWithError(w, r, kListPage, "unknown channel type");
  model::Channel ch;
  ch.type = n->Type();
  // A form that did not parse is not applied, and its error takes the place of a save error below.
  Status st = form ? applyChannelForm(ch, *n, r) : Fail(kFormError);
  if (st) st = notify::ChannelStore(web_.store).SaveChannel(ch);
  if (!st) {
    // Goes back to an empty form of the same type with the error; the type is the one entry
    // carried along.
    return redirectWithError(w, r, "/settings/channels/new?type=" + http::QueryEscape(ch.type),
                             st.error().text());
  }
  // The address uses the id that ch holds after the save. Status 303 makes the browser fetch the
  // page with GET, so a reload does not post the form again.
  http::Redirect(w, r, channelPage(ch.id) + "?notice=Saved.+Send+a+test+before+you+rely+on+it.",
                 303);
}

void ChannelRoutes::handleChannelEdit(http::ResponseWriter& w, http::Request& r) {
  Result<Loaded> loaded = loadChannel(r);
  if (!loaded) return http::NotFound(w, r);
  store::Channels channels(web_.store);
  ChannelEditData d;
  d.channel = std::move(loaded->channel);
  d.type = loaded->type;
  // A list that cannot be read shows as empty.
  store::DeliveryQuery newest;
  newest.channel_id = d.channel.id;
  // The latest 15 deliveries of this channel are enough for the page.
  newest.limit = 15;
  if (Result<std::vector<model::Delivery>> recent = channels.Deliveries(newest); recent) {
    d.recent = std::move(*recent);
  }
  if (Result<std::vector<model::Route>> routes = channels.Routes(d.channel.id); routes) {
    d.routes = std::move(*routes);
  }
  const std::string base = store::StoredSettings(web_.store).EffectiveBaseURL();
  // Takes the rendered message and drops the status beside it; handlePreviewTemplate is the one
  // that reports a template error.
  d.preview =
      notify::PreviewTemplate(d.channel.subject_template, d.channel.body_template, base).first;
  // Reads the settings from d, because the loaded channel was moved there.
  d.fields = buildFields(*d.type, &d.channel.config);
  d.severities = {"warning", "critical"};
  d.error = std::string(r.Query().Get("err"));
  d.notice = std::string(r.Query().Get("notice"));
  // Both are set by the redirect at the end of handleChannelTest, which is how the outcome of a
  // test reaches this page.
  d.test_result = std::string(r.Query().Get("test_ok"));
  d.test_error = std::string(r.Query().Get("test_err"));
  for (std::string_view k : model::MatcherKinds()) d.matcher_kinds.emplace_back(k);
  d.template_docs = notify::TemplateDocs(base);
  web_.pages.renderPageFor(w, r, "Edit " + d.channel.name, kNav, "channel_edit_content", d);
}

// Loads the stored channel first and lays the form over it. Starting from an empty channel would
// lose each secret whose input was left blank.
void ChannelRoutes::handleChannelSave(http::ResponseWriter& w, http::Request& r) {
  Result<Loaded> loaded = loadChannel(r);
  if (!loaded) return http::NotFound(w, r);
  model::Channel& ch = loaded->channel;
  const std::string page = channelPage(ch.id);
  Status st = applyChannelForm(ch, *loaded->type, r);
  if (st) st = notify::ChannelStore(web_.store).SaveChannel(ch);
  if (!st) return redirectWithError(w, r, page, st.error().text());
  http::Redirect(w, r, page + "?notice=Saved.", 303);
}

void ChannelRoutes::handleChannelTest(http::ResponseWriter& w, http::Request& r) {
  Result<Loaded> loaded = loadChannel(r);
  if (!loaded) return http::NotFound(w, r);
  const std::string page = channelPage(loaded->channel.id);
  // Tests the channel as stored. Edits in the form that were not saved have no part in it.
  if (Status st = testChannel(loaded->channel); !st) {
    // The error is free text and may contain spaces or an ampersand, so it is escaped for the
    // query.
    return http::Redirect(w, r, page + "?test_err=" + http::QueryEscape(st.error().text()), 303);
  }
  http::Redirect(w, r, page + "?test_ok=" + http::QueryEscape(kTestSent), 303);
}

// Works from the id alone, so it does not need the channel's type to be known.
void ChannelRoutes::handleChannelDelete(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::NotFound(w, r);
  if (Status st = store::Channels(web_.store).DeleteChannel(*id); !st) {
    return redirectWithError(w, r, kListPage, st.error().text());
  }
  http::Redirect(w, r, "/settings/channels?notice=Channel+deleted.", 303);
}

// Replaces the routing rules of a channel with the rows of the form. The kinds and values arrive
// as two parallel lists and are matched by position. With kinds "a", "" and "b" and values "1",
// "2" and "3", the result is a with 1 at place 0 and b with 3 at place 1.
void ChannelRoutes::handleChannelRoutes(http::ResponseWriter& w, http::Request& r) {
  Result<Loaded> loaded = loadChannel(r);
  if (!loaded) return http::NotFound(w, r);
  const int64_t id = loaded->channel.id;
  const std::string page = channelPage(id);
  if (!r.ParseForm()) return redirectWithError(w, r, page, kFormError.text);
  const std::vector<std::string_view> kinds = r.Form().GetAll("route_kind");
  const std::vector<std::string_view> values = r.Form().GetAll("route_value");
  std::vector<model::Route> routes;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string_view kind = text::TrimSpace(kinds[i]);
    if (kind.empty()) continue;  // "— remove —" and "— add a rule —"
    model::Route route;
    route.kind = std::string(kind);
    // Fewer values than kinds is accepted; the rules at the end get an empty value.
    route.value = i < values.size() ? std::string(values[i]) : "";
    // Counts the rules kept so far instead of using i, so a removed row leaves no gap.
    route.ord = static_cast<int>(routes.size());
    routes.push_back(std::move(route));
  }
  // Saving an empty list is how the routing is cleared.
  if (Status st = store::Channels(web_.store).SaveRoutes(id, routes); !st) {
    return redirectWithError(w, r, page, st.error().text());
  }
  const std::string_view notice =
      routes.empty() ? "Routing cleared — this channel now hears everything at or above its "
                       "severity."
                     : "Routing saved.";
  http::Redirect(w, r, page + "?notice=" + http::QueryEscape(notice), 303);
}

void ChannelRoutes::handleChannelTemplate(http::ResponseWriter& w, http::Request& r) {
  Result<Loaded> loaded = loadChannel(r);
  if (!loaded) return http::NotFound(w, r);
  const int64_t id = loaded->channel.id;
  // A form that does not decode would read as two empty templates and clear them.
  if (!r.ParseAnyForm(kFormBody)) {
    return redirectWithError(w, r, channelPage(id), kFormError.text);
  }
  // Stores the two templates by channel id, apart from the other settings. They go in as posted,
  // without the trimming that applyChannelForm does.
  if (Status st =
          notify::ChannelStore(web_.store)
              .SaveTemplates(id, r.FormValue("subject_template"), r.FormValue("body_template"));
      !st) {
    return redirectWithError(w, r, channelPage(id), st.error().text());
  }
  http::Redirect(w, r, channelPage(id) + "?notice=Template+saved.", 303);
}

void ChannelRoutes::handleListChannelsAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::Channel>> channels = store::Channels(web_.store).ListChannels();
  if (!channels) return serverError(w, r, "list channels", channels.error());
  writeJSON(w, 200, maskChannels(*channels));
}

// Unlike the page form, this takes the type and the settings as sent, without looking up the type
// first.
void ChannelRoutes::handleCreateChannelAPI(http::ResponseWriter& w, http::Request& r) {
  CreateBody body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  model::Channel ch;
  ch.name = std::move(body.name);
  ch.type = std::move(body.type);
  ch.enabled = body.enabled.value_or(true);
  ch.min_severity = std::move(body.min_severity);
  for (auto& [k, v] : body.config) ch.config.insert_or_assign(k, std::move(v));
  // A refused save is answered as a fault in the request, with its text.
  if (Status st = notify::ChannelStore(web_.store).SaveChannel(ch); !st) {
    return writeError(w, 400, st.error().text());
  }
  // The answer goes through the same masking as the reads, so a secret just sent does not come
  // back. The temporary list lives until the call ends, which keeps the reference from front()
  // valid.
  writeJSON(w, 201, maskChannels({ch}).front());
}

void ChannelRoutes::handleGetChannelAPI(http::ResponseWriter& w, http::Request& r) {
  Result<Loaded> loaded = loadChannel(r);
  if (!loaded) return writeError(w, 404, kNoSuchChannel);
  writeJSON(w, 200, maskChannels({loaded->channel}).front());
}

void ChannelRoutes::handleDeleteChannelAPI(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  // An id that is not a number gives 400 here, where the read and test routes answer 404.
  if (!id) return writeError(w, 400, "invalid id");
  if (Status st = store::Channels(web_.store).DeleteChannel(*id); !st) {
    return serverError(w, r, "delete channel", st.error());
  }
  w.WriteHeader(204);
}

// The status tells whether the test could be run, not whether it succeeded. A failed send is still
// 200, with "ok" false and the reason under "error"; a good one has "ok" true and no "error" key.
void ChannelRoutes::handleTestChannelAPI(http::ResponseWriter& w, http::Request& r) {
  Result<Loaded> loaded = loadChannel(r);
  if (!loaded) return writeError(w, 404, kNoSuchChannel);
  const Status st = testChannel(loaded->channel);
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();  // keys in alphabetical order
    if (!st) jw.Key("error").String(st.error().text());
    jw.Key("ok").Bool(st.has_value());
    jw.EndObject();
  });
}

void ChannelRoutes::handleDeliveriesAPI(http::ResponseWriter& w, http::Request& r) {
  const http::Values& q = r.Query();
  store::DeliveryQuery query;
  // A value that is not a number becomes 0, the same as leaving the parameter out.
  query.channel_id = queryID(q.Get("channel_id"));
  query.instance_id = queryID(q.Get("instance_id"));
  query.status = std::string(q.Get("status"));
  // Held in 64 bits until it is clamped. A limit of -5 becomes 0 and 5000000000 becomes
  // 2147483647, where a bare cast to a 32-bit int would turn the latter into 705032704.
  const int64_t limit = atoiDefault(q.Get("limit"), 50);
  // No upper bound beyond what the field holds; 0 or less means the store's 50.
  query.limit = static_cast<int>(std::clamp<int64_t>(limit, 0, std::numeric_limits<int>::max()));
  Result<std::vector<model::Delivery>> rows = store::Channels(web_.store).Deliveries(query);
  if (!rows) return serverError(w, r, "deliveries", rows.error());
  // An empty log is sent as null, unlike the channel list, so clients have to accept both null and
  // an array.
  if (rows->empty()) return writeJSON(w, 200, [](json::Writer& jw) { jw.Null(); });
  writeJSON(w, 200, *rows);
}

// Renders the posted templates with sample data and stores nothing.
void ChannelRoutes::handlePreviewTemplate(http::ResponseWriter& w, http::Request& r) {
  PreviewBody body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  const std::string base = store::StoredSettings(web_.store).EffectiveBaseURL();
  const std::pair<notify::Message, Status> preview =
      notify::PreviewTemplate(body.subject, body.body, base);
  const notify::Message& msg = preview.first;
  const Status& err = preview.second;
  // A template that does not render is a normal answer for an editor at work: 200 with "ok" false
  // and the error, and no subject or body.
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();  // keys in alphabetical order
    if (!err) {
      jw.Key("error").String(err.error().text());
      jw.Key("ok").Bool(false);
    } else {
      jw.Key("body").String(msg.body);
      jw.Key("ok").Bool(true);
      jw.Key("subject").String(msg.subject);
    }
    jw.EndObject();
  });
}

// Sends a sample message at once and waits for the outcome, for the page and the JSON route alike.
// The enabled switch is not consulted here, so a channel can be tried before it is turned on.
Status ChannelRoutes::testChannel(const model::Channel& ch) {
  // Settings already known to be unusable are reported as they are, with no attempt to send.
  if (!ch.config_error.empty()) return Fail(ch.config_error);
  const std::string base = store::StoredSettings(web_.store).EffectiveBaseURL();
  // The countdown starts here and lasts as long as this object, which has to stay in scope until
  // SendNow returns.
  const StopAfter deadline(kTestDeadline);
  const model::Channel view = store::Channels(web_.store).ForDispatch(ch);
  // The message carries the handler's clock, while the deadline runs on real time.
  Result<notify::Result> sent = web_.dispatcher.SendNow(
      deadline.token(), view, notify::SampleMessage(base, web_.clock.Now()));
  if (!sent) return Fail(std::move(sent).error());
  return {};
}

}  // namespace quillfern::api
