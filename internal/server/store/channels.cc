// The channel store's reads for the delivery engine: the enabled channels with their routes on
// every dispatch, the routing subject of a message, the grouping window and quiet hours from the
// settings, and the delivery recorder that writes notification_log.
#include <fmt/format.h>

#include "internal/platform/json/decode.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store.h"

namespace quillfern::store {
namespace {

constexpr std::string_view kChannelColumns =
    "SELECT id, name, type, enabled, min_severity, config_json, config_encrypted, "
    "subject_template, body_template, last_status, last_error, last_sent_at, created_at, "
    "updated_at FROM notification_channel";

// A JSON object of text values, or nullopt when the text is not one.
std::optional<std::map<std::string, std::string>> textObject(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  if (!json::Decode(*v, out)) return std::nullopt;
  return out;
}

}  // namespace

Channel Store::readChannel(const sqlite::Stmt& s) const {
  Channel ch;
  ch.id = s.Int(0);
  ch.name = s.Text(1);
  ch.type = s.Text(2);
  ch.enabled = s.Int(3) != 0;
  ch.min_severity = s.Text(4);
  const std::string plain = s.Text(5);
  const std::string sealed = s.Text(6);
  ch.subject_template = s.Text(7);
  ch.body_template = s.Text(8);
  ch.last_status = s.Text(9);
  ch.last_error = s.Text(10);
  ch.last_sent_at = s.Get<std::optional<int64_t>>(11);
  ch.created_at = s.Int(12);
  ch.updated_at = s.Int(13);

  if (!plain.empty()) {
    std::optional<std::map<std::string, std::string>> values = textObject(plain);
    if (!values) {
      ch.config_error = "the stored configuration is not readable";
      return ch;
    }
    for (auto& [k, v] : *values) ch.config[k] = std::move(v);
  }
  if (sealed.empty()) return ch;
  const secret::Box* b = box();
  if (b == nullptr) {
    ch.config_error = "this server has no secret key loaded";
    return ch;
  }
  Result<std::string> opened = b->Decrypt(sealed);
  if (!opened) {
    ch.config_error = "its credentials were encrypted with a different key; re-enter them";
    return ch;
  }
  std::optional<std::map<std::string, std::string>> secrets = textObject(*opened);
  if (!secrets) {
    ch.config_error = "the stored credentials are not readable";
    return ch;
  }
  for (auto& [k, v] : *secrets) ch.config[k] = std::move(v);
  return ch;
}

Result<std::vector<Channel>> Store::ListChannels() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, reader(), "list channels");
  std::vector<Channel> out;
  QF_TRY(conn->Query(std::string(kChannelColumns) + " ORDER BY name COLLATE NOCASE",
                     [&](const sqlite::Stmt& s) { out.push_back(readChannel(s)); }),
         "list channels");
  return out;
}

Status Store::routesInto(int64_t channel_id, std::vector<notify::Route>& out) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, reader(), "routes");
  QF_TRY(conn->Query(
             "SELECT id, matcher_kind, matcher_value, ord FROM notification_route "
             "WHERE channel_id = ? ORDER BY ord, id",
             [&](const sqlite::Stmt& s) {
               out.push_back(notify::Route{.id = s.Int(0),
                                           .kind = s.Text(1),
                                           .value = s.Text(2),
                                           .ord = static_cast<int>(s.Int(3))});
             },
             channel_id),
         "routes");
  return {};
}

Result<std::vector<notify::Route>> Store::Routes(int64_t channel_id) {
  std::vector<notify::Route> out;
  QF_TRY(routesInto(channel_id, out), "");
  return out;
}

notify::Channel Store::ForDispatch(const Channel& ch) {
  notify::Channel view;
  view.id = ch.id;
  view.name = ch.name;
  view.type = ch.type;
  view.min_severity = ch.min_severity;
  view.config = ch.config;
  view.subject_template = ch.subject_template;
  view.body_template = ch.body_template;
  // On a failure the view keeps the routes read before it.
  if (Status st = routesInto(ch.id, view.routes); !st) {
    logf_(fmt::format("store: could not read routes for channel {}: {}", Quote(ch.name),
                      st.error().text()));
  }
  return view;
}

std::vector<notify::Channel> Store::DispatchChannels() {
  Result<std::vector<Channel>> all = ListChannels();
  if (!all) {
    logf_("store: could not read notification channels: " + all.error().text());
    return {};
  }
  std::vector<notify::Channel> out;
  for (const Channel& ch : *all) {
    if (ch.Usable()) out.push_back(ForDispatch(ch));
  }
  return out;
}

notify::Subject Store::RouteSubject(const notify::Message& m) {
  notify::Subject s;
  s.hostname = m.hostname;
  s.rule_name = m.rule_name;
  s.severity = m.severity;
  if (m.hostname.empty()) return s;
  Result<sqlite::Pool::Lease> conn = reader();
  if (!conn) return s;
  Result<std::optional<std::string>> tags = (*conn)->QueryValue<std::optional<std::string>>(
      "SELECT tags FROM host WHERE hostname = ?", m.hostname);
  if (!tags || !*tags) return s;
  std::string_view rest = **tags;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) s.tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

std::pair<std::function<std::chrono::nanoseconds()>, std::function<notify::QuietHours()>>
Store::NotifySettings() {
  auto window = [this]() -> std::chrono::nanoseconds {
    Result<Settings> s = LoadSettings();
    if (!s) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(s->Int("grouping_window_seconds"));
  };
  auto quiet = [this]() -> notify::QuietHours {
    Result<Settings> s = LoadSettings();
    if (!s) return notify::QuietHours{};
    auto [q, st] =
        notify::ParseQuietHours(s->Bool("quiet_hours_enabled"), s->Str("quiet_hours_start"),
                                s->Str("quiet_hours_end"), s->Str("timezone"));
    if (!st) logf_("store: quiet hours: " + st.error().text());
    return q;
  };
  return {window, quiet};
}

Status Store::LogDelivery(const Delivery& d) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, writer(), "log delivery");
  QF_TRY(conn->Exec("INSERT INTO notification_log (instance_id, episode_id, channel_id, "
                    "channel_name, kind, ts, status, attempt, error, response_code, duration_ms) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    d.instance_id, d.episode_id, d.channel_id, d.channel_name, d.kind,
                    d.ts == 0 ? NowMS() : d.ts, d.status, d.attempt, d.error, d.response_code,
                    d.duration_ms),
         "log delivery");
  return {};
}

Status Store::RecordChannelResult(int64_t channel_id, std::string_view status,
                                  std::string_view error) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, writer(), "record channel result");
  if (status == "sent") {
    QF_TRY(conn->Exec("UPDATE notification_channel SET last_status = ?, last_error = ?, "
                      "last_sent_at = ? WHERE id = ?",
                      status, error, NowMS(), channel_id),
           "record channel result");
  } else {
    QF_TRY(conn->Exec("UPDATE notification_channel SET last_status = ?, last_error = ? "
                      "WHERE id = ?",
                      status, error, channel_id),
           "record channel result");
  }
  return {};
}

void DeliveryRecorder::RecordAttempt(const notify::Attempt& a) {
  const auto nonZero = [](int64_t v) -> std::optional<int64_t> {
    if (v == 0) return std::nullopt;
    return v;
  };
  Delivery d;
  d.channel_id = nonZero(a.channel_id);
  d.instance_id = nonZero(a.instance_id);
  d.episode_id = nonZero(a.episode_id);
  if (a.response_code != 0) d.response_code = a.response_code;
  if (a.duration > std::chrono::nanoseconds(0)) {
    d.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.duration).count();
  }
  d.channel_name = a.channel_name;
  d.kind = a.kind;
  d.status = a.status;
  d.attempt = a.attempt;
  d.error = a.error;
  d.ts = store->NowMS();
  if (Status st = store->LogDelivery(d); !st) {
    store->Log("store: could not log a delivery attempt: " + st.error().text());
  }
  if (a.channel_id != 0 && a.status != "retrying") {
    if (Status st = store->RecordChannelResult(a.channel_id, a.status, a.error); !st) {
      store->Log("store: could not record a channel result: " + st.error().text());
    }
  }
}

}  // namespace quillfern::store
