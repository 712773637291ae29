// The channel store's reads and the delivery log.
#include "internal/server/store/channels.h"

#include <fmt/format.h>

#include "internal/platform/json/decode.h"
#include "internal/server/secret/secret.h"

namespace quillfern::store {
namespace {

using model::Channel;
using model::Route;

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

Channel Channels::readChannel(const sqlite::Stmt& s) const {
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
  const secret::Box* b = s_.SecretBox();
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

Result<std::vector<Channel>> Channels::ListChannels() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "list channels");
  std::vector<Channel> out;
  QF_TRY(conn->Query(std::string(kChannelColumns) + " ORDER BY name COLLATE NOCASE",
                     [&](const sqlite::Stmt& s) { out.push_back(readChannel(s)); }),
         "list channels");
  return out;
}

Status Channels::routesInto(int64_t channel_id, std::vector<Route>& out) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "routes");
  QF_TRY(conn->Query(
             "SELECT id, matcher_kind, matcher_value, ord FROM notification_route "
             "WHERE channel_id = ? ORDER BY ord, id",
             [&](const sqlite::Stmt& s) {
               out.push_back(Route{.id = s.Int(0),
                                   .kind = s.Text(1),
                                   .value = s.Text(2),
                                   .ord = static_cast<int>(s.Int(3))});
             },
             channel_id),
         "routes");
  return {};
}

Result<std::vector<Route>> Channels::Routes(int64_t channel_id) {
  std::vector<Route> out;
  QF_TRY(routesInto(channel_id, out));
  return out;
}

Channel Channels::ForDispatch(Channel ch) {
  // On a failure the channel keeps the routes read before it.
  if (Status st = routesInto(ch.id, ch.routes); !st) {
    s_.Log(fmt::format("store: could not read routes for channel {}: {}", Quote(ch.name),
                       st.error().text()));
  }
  return ch;
}

std::vector<Channel> Channels::DispatchChannels() {
  Result<std::vector<Channel>> all = ListChannels();
  if (!all) {
    s_.Log("store: could not read notification channels: " + all.error().text());
    return {};
  }
  std::vector<Channel> out;
  for (Channel& ch : *all) {
    if (ch.Usable()) out.push_back(ForDispatch(std::move(ch)));
  }
  return out;
}

Status Channels::LogDelivery(const model::Delivery& d) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "log delivery");
  QF_TRY(conn->Exec("INSERT INTO notification_log (instance_id, episode_id, channel_id, "
                    "channel_name, kind, ts, status, attempt, error, response_code, duration_ms) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    d.instance_id, d.episode_id, d.channel_id, d.channel_name, d.kind,
                    d.ts == 0 ? s_.NowMS() : d.ts, d.status, d.attempt, d.error, d.response_code,
                    d.duration_ms),
         "log delivery");
  return {};
}

Status Channels::RecordChannelResult(int64_t channel_id, std::string_view status,
                                     std::string_view error) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "record channel result");
  if (status == "sent") {
    QF_TRY(conn->Exec("UPDATE notification_channel SET last_status = ?, last_error = ?, "
                      "last_sent_at = ? WHERE id = ?",
                      status, error, s_.NowMS(), channel_id),
           "record channel result");
  } else {
    QF_TRY(conn->Exec("UPDATE notification_channel SET last_status = ?, last_error = ? "
                      "WHERE id = ?",
                      status, error, channel_id),
           "record channel result");
  }
  return {};
}

Result<int64_t> Channels::PruneDeliveries(int64_t days) {
  if (days <= 0) days = 30;
  const int64_t cutoff = s_.NowMS() - days * 86400000;
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "prune notification_log");
  QF_ASSIGN_OR_RETURN(int64_t n, conn->Exec("DELETE FROM notification_log WHERE ts < ?", cutoff),
                      "prune notification_log");
  return n;
}

}  // namespace quillfern::store
