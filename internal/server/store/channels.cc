// The channel store's reads and the delivery log.
#include "internal/server/store/channels.h"

#include <fmt/format.h>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/secret/secret.h"

namespace quillfern::store {
namespace {

using model::Channel;
using model::Route;

// readChannel takes these columns by number, 0 to 13, so the order must match it. The text stops
// after the table name for the callers to append their WHERE or ORDER BY.
constexpr std::string_view kChannelColumns =
    "SELECT id, name, type, enabled, min_severity, config_json, config_encrypted, "
    "subject_template, body_template, last_status, last_error, last_sent_at, created_at, "
    "updated_at FROM notification_channel";

// A JSON object of text values, or nullopt when the text is not one.
std::optional<std::map<std::string, std::string>> textObject(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  // Arrays, numbers and null are valid JSON too, so they are turned away here before the decode.
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  if (!json::Decode(*v, out)) return std::nullopt;
  return out;
}

// The settings as one JSON object of text values, "{}" when there are none.
std::string objectJSON(const model::ChannelConfig& values) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : values) w.Key(k).String(v);
  w.EndObject();
  return out;
}

constexpr int kDefaultDeliveryLimit = 50;

}  // namespace

// Has no error result: what goes wrong with the settings is put into config_error, so one
// unreadable channel does not spoil a whole list. The plain settings are merged first and the
// sealed ones after them. The fields outside the settings are filled before either step and are
// therefore present on every return.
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
      // Leaves before the sealed part is tried, so config stays empty.
      return ch;
    }
    for (auto& [k, v] : *values) ch.config[k] = std::move(v);
  }
  // A channel without sealed settings returns before the box is asked for, so it works on a server
  // that has no key.
  if (sealed.empty()) return ch;
  const secret::Box* b = s_.SecretBox();
  if (b == nullptr) {
    // From here on a failure leaves the plain settings in config; config_error is what tells the
    // caller that they are incomplete.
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
  // The assignment lets a sealed value win over a plain one with the same key.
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

Result<std::optional<Channel>> Channels::GetChannel(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "get channel");
  std::optional<Channel> out;
  QF_TRY(conn->Query(
             std::string(kChannelColumns) + " WHERE id = ?",
             [&](const sqlite::Stmt& s) { out = readChannel(s); }, id),
         "get channel");
  return out;
}

// Splits the settings, seals the secret part, and only then takes the writer connection, so a
// missing box or a failed encryption leaves the table untouched. ch.config must hold the complete
// settings: an update overwrites both columns, and a secret left out of it is gone from the row.
// ch itself is changed only after the statement has succeeded.
Status Channels::WriteChannel(Channel& ch, const std::set<std::string, std::less<>>& secret_keys) {
  model::ChannelConfig plain;
  model::ChannelConfig secrets;
  // The conditional picks the target map. With secret_keys {webhook_url}, webhook_url goes to
  // secrets while username and icon_emoji go to plain.
  for (const auto& [k, v] : ch.config) (secret_keys.contains(k) ? secrets : plain).emplace(k, v);
  // Stays an empty string when there are no secrets, which readChannel takes to mean that there is
  // nothing to open.
  std::string sealed;
  if (!secrets.empty()) {
    const secret::Box* b = s_.SecretBox();
    if (b == nullptr) {
      return Fail("this server has no secret key loaded, so credentials cannot be stored");
    }
    QF_ASSIGN_OR_RETURN(sealed, b->Encrypt(objectJSON(secrets)));
  }
  const std::string plain_json = objectJSON(plain);
  // Read once, so created_at and updated_at of a new row are equal and the values in ch match the
  // stored ones.
  const int64_t now = s_.NowMS();
  if (ch.id == 0) {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "create channel");
    QF_ASSIGN_OR_RETURN(
        const int64_t id,
        conn->Insert("INSERT INTO notification_channel (name, type, enabled, min_severity, "
                     "config_json, config_encrypted, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     ch.name, ch.type, ch.enabled, ch.min_severity, plain_json, sealed, now, now),
        "create channel");
    // Set after the insert only: a failed create leaves the id at 0, and another call with the
    // same object is still a create.
    ch.id = id;
    ch.created_at = now;
    ch.updated_at = now;
    return {};
  }
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "update channel");
  // The templates, the last result and created_at are not in the list, so they survive a change of
  // settings.
  QF_TRY(conn->Exec("UPDATE notification_channel SET name = ?, type = ?, enabled = ?, "
                    "min_severity = ?, config_json = ?, config_encrypted = ?, updated_at = ? "
                    "WHERE id = ?",
                    ch.name, ch.type, ch.enabled, ch.min_severity, plain_json, sealed, now, ch.id),
         "update channel");
  ch.updated_at = now;
  return {};
}

Status Channels::DeleteChannel(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "delete channel");
  // The one statement leaves the rest to the schema, which removes the routes and clears
  // channel_id in the delivery log.
  QF_TRY(conn->Exec("DELETE FROM notification_channel WHERE id = ?", id), "delete channel");
  return {};
}

// Appends to out without clearing it, so the caller should pass an empty list. Rows read before a
// failure stay in out: ForDispatch goes on with them, while Routes returns the error and drops
// them.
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

// The stored set is always deleted and written anew, so route ids do not last from one save to the
// next. An empty list just clears the routes.
Status Channels::SaveRoutes(int64_t channel_id, std::span<const Route> routes) {
  // Checking before the transaction means that an invalid route never opens one.
  for (const Route& r : routes) QF_TRY(model::ValidateRoute(r));
  // An error returned from the lambda undoes the delete as well, so the former routes are back
  // after a failed insert.
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.Exec("DELETE FROM notification_route WHERE channel_id = ?", channel_id));
    for (size_t i = 0; i < routes.size(); ++i) {
      // The list position becomes ord, counted from 0, while the error text counts from 1: the
      // third route has ord 2 and fails as "save route 3".
      QF_TRY(tx.Exec("INSERT INTO notification_route (channel_id, matcher_kind, matcher_value, "
                     "ord) VALUES (?, ?, ?, ?)",
                     channel_id, routes[i].kind, text::TrimSpace(routes[i].value),
                     static_cast<int64_t>(i)),
             fmt::format("save route {}", i + 1));
    }
    return {};
  });
}

Status Channels::WriteTemplates(int64_t channel_id, std::string_view subject_template,
                                std::string_view body_template) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "save templates");
  QF_TRY(conn->Exec("UPDATE notification_channel SET subject_template = ?, body_template = ?, "
                    "updated_at = ? WHERE id = ?",
                    subject_template, body_template, s_.NowMS(), channel_id),
         "save templates");
  return {};
}

Channel Channels::ForDispatch(Channel ch) {
  // On a failure the channel keeps the routes read before it.
  if (Status st = routesInto(ch.id, ch.routes); !st) {
    s_.Log(fmt::format("store: could not read routes for channel {}: {}", Quote(ch.name),
                       st.error().text()));
  }
  return ch;
}

// The list query has given its connection back before the routes are read, and ForDispatch takes a
// reader for each channel. The result is thus not one snapshot: a channel deleted in between comes
// out without routes.
std::vector<Channel> Channels::DispatchChannels() {
  Result<std::vector<Channel>> all = ListChannels();
  if (!all) {
    s_.Log("store: could not read notification channels: " + all.error().text());
    return {};
  }
  std::vector<Channel> out;
  for (Channel& ch : *all) {
    // Routes are read only for channels that can be used. The move is fine because the list is not
    // looked at again.
    if (ch.Usable()) out.push_back(ForDispatch(std::move(ch)));
  }
  return out;
}

Status Channels::LogDelivery(const model::Delivery& d) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "log delivery");
  // The channel's name is stored beside its id, so a record still tells where it went once the
  // channel is deleted and the id is NULL.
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
  // Any other status leaves last_sent_at alone, so it keeps the time of the last success. Neither
  // branch touches updated_at.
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

// Builds the SQL and binds its values in two passes. Both passes must test the same fields in the
// same order, or a value lands on the wrong placeholder. For channel 2 and status "failed" the
// text gets " WHERE channel_id = ? AND status = ?", and the parameters are 1 for the channel, 2
// for the status and 3 for the limit.
Result<std::vector<model::Delivery>> Channels::Deliveries(const DeliveryQuery& q) {
  // Only the filters in use join the WHERE clause, so that each can use its index.
  std::string sql =
      "SELECT id, instance_id, episode_id, channel_id, channel_name, kind, ts, status, attempt, "
      "error, response_code, duration_ms FROM notification_log";
  // Starts as WHERE and turns into AND after the first condition, so no filter at all leaves no
  // dangling keyword.
  std::string_view join = " WHERE ";
  const auto where = [&](std::string_view cond) {
    sql.append(join).append(cond);
    join = " AND ";
  };
  if (q.channel_id != 0) where("channel_id = ?");
  if (q.instance_id != 0) where("instance_id = ?");
  if (!q.status.empty()) where("status = ?");
  // The id settles the order of records with the same ts, which makes a limited result repeatable.
  sql += " ORDER BY ts DESC, id DESC LIMIT ?";

  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "deliveries");
  QF_ASSIGN_OR_RETURN(sqlite::Stmt st, conn->Bound(sql), "deliveries");
  // SQLite counts parameters from 1, but the result columns read below from 0.
  int idx = 1;
  if (q.channel_id != 0) QF_TRY(st.BindInt(idx++, q.channel_id), "deliveries");
  if (q.instance_id != 0) QF_TRY(st.BindInt(idx++, q.instance_id), "deliveries");
  if (!q.status.empty()) QF_TRY(st.BindText(idx++, q.status), "deliveries");
  // idx has moved past the filters in use and so points at the LIMIT placeholder.
  QF_TRY(st.BindInt(idx, q.limit > 0 ? q.limit : kDefaultDeliveryLimit), "deliveries");

  std::vector<model::Delivery> out;
  for (;;) {
    QF_ASSIGN_OR_RETURN(const bool row, st.Step(), "deliveries");
    // The end of the rows is the only successful way out of the loop; a failing step returns its
    // error and drops the records gathered so far.
    if (!row) return out;
    out.push_back(model::Delivery{
        .id = st.Int(0),
        .instance_id = st.Get<std::optional<int64_t>>(1),
        .episode_id = st.Get<std::optional<int64_t>>(2),
        .channel_id = st.Get<std::optional<int64_t>>(3),
        .channel_name = st.Text(4),
        .kind = st.Text(5),
        .ts = st.Int(6),
        .status = st.Text(7),
        .attempt = st.Get<int>(8),
        .error = st.Text(9),
        .response_code = st.Get<std::optional<int>>(10),
        .duration_ms = st.Get<std::optional<int64_t>>(11),
    });
  }
}

Result<int64_t> Channels::PruneDeliveries(int64_t days) {
  // Without this a 0 would put the cutoff at the present and delete all records up to now.
  if (days <= 0) days = 30;
  // Days to milliseconds: 30 days are 2,592,000,000. The comparison below is strict, so a record
  // exactly at the cutoff stays.
  const int64_t cutoff = s_.NowMS() - days * 86400000;
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "prune notification_log");
  QF_ASSIGN_OR_RETURN(int64_t n, conn->Exec("DELETE FROM notification_log WHERE ts < ?", cutoff),
                      "prune notification_log");
  return n;
}

}  // namespace quillfern::store
