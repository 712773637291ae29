// The Store: the one handle on all persistent state of the process, the fleet database
// fleet.db (one writer connection, eight query-only readers) and the time-series store opened
// beside it. Every subsystem reads and writes persistent state through its operations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/auth/directory_config.h"
#include "internal/server/store/accounts.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/ingest.h"
#include "internal/server/store/queries.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/series.h"
#include "internal/server/store/settings.h"
#include "internal/server/tsdb/tsdb.h"
#include "pkg/metrics/snapshot.h"

namespace quillfern::secret {
class Box;
}

namespace quillfern::store {

// The store's one not-found error, returned by the row readers of every subsystem.
inline constexpr Sentinel kNotFound{"not found"};

// The current instant; tests hand in a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// One log line, without its time stamp ("store: applied migration 0001_init.sql").
using LogFunc = std::function<void(std::string_view)>;

struct OpenOptions {
  std::string dir;  // the data directory
  // Initial retention of the time-series tiers (the configuration file's values; the stored
  // settings replace them through ApplySettings). 0 or less takes the tier's default.
  int64_t retention_raw_days = 0;
  int64_t retention_1m_days = 0;
  int64_t retention_5m_days = 0;
  int64_t retention_1h_days = 0;
  Clock clock;  // empty: the system clock
  LogFunc log;  // empty: standard error
};

// Key of the series-id cache: one series is (host, metric, subkey), numbered once, for ever.
struct SeriesKey {
  int64_t host_id = 0;
  std::string metric;
  std::string subkey;
  bool operator==(const SeriesKey&) const = default;
};
struct SeriesKeyHash {
  size_t operator()(const SeriesKey& k) const;
};

// One audited settings change, as UpdateSettings and SettingHistory report it. Values of secret
// settings are kMaskedSecret.
struct SettingChange {
  std::string key;
  std::string label;                     // the definition's label; the key itself for audit events
  std::optional<std::string> old_value;  // nullopt: there was no row (or no old value)
  std::string new_value;
  std::string changed_by;
  int64_t changed_at = 0;  // Unix ms
};

// The stored HTTPS settings, read from the eight tls_ settings.
struct TLSSettings {
  bool enabled = false;         // tls_enabled is exactly "1"
  std::string hostname;         // trimmed
  std::string listen;           // trimmed; ":443" when empty
  std::string certificate_pem;  // as stored
  std::string private_key_pem;  // opened with the secret box; empty when it cannot be opened
  bool redirect_http = false;   // unless tls_redirect_http is exactly "0"
  bool hsts = false;            // tls_hsts is exactly "1"
  int64_t hsts_max_age = 0;     // seconds; 86400 when below 1

  // Both PEM texts are non-blank.
  bool Configured() const;
  // Enabled and Configured.
  bool Active() const;
};

// Sizes of fleet.db (with its -wal and -shm files) and of every time-series tier.
struct DiskUsage {
  int64_t fleet_bytes = 0;
  std::vector<tsdb::TierStat> tiers;  // raw, 1m, 5m, 1h
  int64_t total_bytes = 0;
};

// The projected size of one tier under a proposed retention.
struct RetentionPlan {
  std::string tier;  // "raw", "1m", "5m", "1h"
  int64_t retention_days = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t bytes_per_day = 0;
  int64_t projected_bytes = 0;
  bool enabled = false;
  int64_t days_covered = 0;
};

struct RetentionEstimate {
  std::vector<RetentionPlan> tiers;
  int64_t fleet_bytes = 0;
  int64_t current_bytes = 0;
  int64_t projected_bytes = 0;
  bool confident = true;  // false when a tier holds bytes but covers no day yet
};

// The Store. Safe to call from any thread; every write and transaction is serialised on the one
// writer connection, reads run on the reader pool beside it. After Close every operation fails.
class Store {
 public:
  // Creates the data directory (mode 0750), opens fleet.db, applies the pending migrations (each
  // in its own transaction), narrows the database files' modes, runs the start-up repairs, opens
  // the reader pool and the time-series store. On failure everything opened is closed again.
  // Errors: "create data dir: %w", "open fleet.db: %w", "create schema_migration: %w",
  // "migration %s: %w", "open fleet.db for reading: %w", and those of the repairs and the
  // time-series store.
  static Result<std::unique_ptr<Store>> Open(OpenOptions opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the time-series store (after its queued writes), then the readers, then the writer;
  // all three even when one fails, returning the first error. Later calls return nothing.
  Status Close();

  // The time-series store, for reads and writes of samples.
  tsdb::DB& Samples() { return *ts_; }
  // The store's clock in Unix milliseconds, rounded down.
  int64_t NowMS() const;
  // The highest applied migration version, 0 when none.
  Result<int64_t> SchemaVersion();
  const std::string& Dir() const { return dir_; }
  // The log function the store was opened with.
  void Log(std::string_view line) const { logf_(line); }

  // Installs the secret box that seals and opens stored secrets; set once at start-up before
  // serving. The box must outlive the Store. Without one, sealed values read back unchanged and
  // non-empty secrets cannot be stored.
  void SetSecretBox(const secret::Box* box) { secrets_.store(box, std::memory_order_release); }

  // ---- Settings (settings_store.cc) ----

  // Every stored row, secrets still sealed, without defaults.
  Result<std::map<std::string, std::string>> GetSettings();
  // The defaults overlaid by every stored row; secret values opened.
  Result<Settings> LoadSettings();
  // Stores one row as given, without validation or audit; a non-empty secret is sealed first
  // (and refused without a secret box).
  Status SaveSetting(std::string_view key, std::string_view value);
  // Validates every value (the first failure is returned and nothing is written), then in one
  // transaction stores each changed value with one setting_audit row; returns the changes in key
  // order. Errors: validation texts, "save %s: %w", "audit %s: %w".
  Result<std::vector<SettingChange>> UpdateSettings(
      const std::map<std::string, std::string>& values, std::string_view changed_by);
  // The newest audit rows, newest first; a limit of 0 or less means 50.
  Result<std::vector<SettingChange>> SettingHistory(int limit);
  // Adds one audit row; an empty old value is stored as NULL.
  Status RecordAudit(std::string_view key, std::string_view old_value, std::string_view new_value,
                     std::string_view changed_by);
  // The base URL for links ("" when there is none); never fails.
  std::string EffectiveBaseURL();

  // ---- Stored HTTPS settings (tls.cc) ----

  Result<TLSSettings> LoadTLS();
  // Stores the certificate chain in the clear and the private key sealed, in one transaction.
  // Refused without a secret box.
  Status SaveTLSMaterial(std::string_view certificate_pem, std::string_view private_key_pem);

  // ---- Retention and maintenance (maintenance.cc) ----

  // ApplyRetention, then the agent time-out and staleness factor (ApplyMonitoringDefaults).
  void ApplySettings(const Settings& settings);
  // Sets the retention of the four tiers from the retention settings (raw at least 1, negative
  // rollups 0).
  void ApplyRetention(const Settings& settings);
  Result<store::DiskUsage> DiskUsage();
  // proposed: retention setting key to days; tiers without a proposal keep their current days.
  Result<RetentionEstimate> EstimateRetention(const std::map<std::string, int64_t>& proposed);
  // Checkpoints, vacuums and checkpoints fleet.db; returns how many bytes it shrank by.
  Result<int64_t> Compact();
  // The maintenance task: starts the time-series background work, then runs one maintenance
  // pass every six hours (the first six hours after the call) until stop is requested; on its
  // way out waits for the time-series work.
  void RunBackground(std::stop_token stop);
  // One maintenance pass: optimize, incremental vacuum, checkpoint, then (when the settings can
  // be read) prune expired sessions and old delivery records. Failures are logged.
  void RunMaintenancePass();

  // ---- Accounts (users.cc) ----

  Result<int64_t> CountUsers();
  // Every account, by username without regard to case. Error: "list users: %w".
  Result<std::vector<User>> ListUsers();
  // nullopt when no row matches.
  Result<std::optional<User>> GetUser(int64_t id);
  // The name trimmed and compared without regard to case.
  Result<std::optional<User>> GetUserByUsername(std::string_view name);
  // Both compared exactly.
  Result<std::optional<User>> GetUserByProviderSubject(std::string_view provider,
                                                       std::string_view subject);
  // Trims the username, defaults the provider to "local", hashes a local password (refusing one
  // for any other provider) and inserts the row; fills in id, times, hash and the trimmed name.
  // Errors: "a username is required", "unknown role %q", the password rules, "an account from an
  // external provider cannot have a local password", "there is already an account called %q",
  // "create user: %w".
  Status CreateUser(User& u, std::string_view password);
  // The owner's change: refused for a managed account, then SetPassword.
  Status SetOwnPassword(int64_t id, std::string_view password);
  // An administrator's reset of a local account's password (sessions are left to the caller).
  // Errors: "no such account", "%s signs in through %s, so there is no password to change", the
  // password rules.
  Status SetPassword(int64_t id, std::string_view password);
  // A fresh DefaultParams hash of a password that just signed in; no rules, updated_at kept.
  Status UpgradePasswordHash(int64_t id, std::string_view password);
  // The account of provider "local" called name; nullopt for none or another provider.
  Result<std::optional<User>> FindLocalUser(std::string_view name);
  // Writes display name, e-mail, role, enabled and managed; ends every session of an account
  // now disabled. kLastAdmin when the last enabled local administrator would be lost.
  Status UpdateUser(const User& u);
  // Deletes the account with its sessions and tokens; kLastAdmin as UpdateUser.
  Status DeleteUser(int64_t id);
  Status RecordLogin(int64_t id);
  // Writes display name, e-mail, role and username of a directory account.
  Status RefreshDirectoryUser(const User& u);
  // Errors: "theme must be system, light or dark, got %q", "%q is not a timezone this server
  // knows".
  Status UpdateProfile(int64_t id, const Profile& p);

  // ---- Sessions (sessions.cc) ----

  // A new session of lifetime for the account. Errors: "generate session token: %w",
  // "create session: %w".
  Result<NewSession> CreateSession(int64_t user_id, std::string_view user_agent,
                                   std::string_view ip, std::chrono::milliseconds lifetime);
  // The live session of token and its enabled account; nullopt for nobody. An expired row is
  // deleted on the way.
  Result<std::optional<SessionUser>> UserForSession(std::string_view token);
  // Moves last_seen_at to now when the given one is at least a minute old; failures ignored.
  void TouchSession(const Session& s);
  // The account's unexpired sessions, most recently seen first. Error: "sessions: %w".
  Result<std::vector<Session>> Sessions(int64_t user_id);
  // Deletes the session only when it belongs to user_id.
  Status RevokeSession(int64_t session_id, int64_t user_id);
  Status RevokeSessionByToken(std::string_view token);
  Status RevokeAllSessions(int64_t user_id);

  // ---- Personal access tokens (tokens.cc) ----

  // A new token. With an owner, the owner must be an enabled account and the role is capped at
  // its current one. Errors: "a token needs a name, so it can be found and revoked later",
  // "unknown role %q", "generate token: %w", "create token: %w".
  Result<NewToken> CreateAPIToken(std::string_view name, std::string_view role,
                                  std::string_view created_by, std::optional<int64_t> user_id,
                                  std::optional<int64_t> expires_at);
  // Every token of every owner, newest first. Error: "list tokens: %w".
  Result<std::vector<APIToken>> ListAPITokens();
  // The effective role of a live token (never above its owner's current role), or nullopt when
  // the token is not accepted; records its use at most once a minute. Never fails.
  std::optional<std::string> TokenRole(std::string_view token);
  // Marks the token revoked; an unknown or already revoked id changes nothing.
  Status RevokeAPIToken(int64_t id);
  // An administrator revokes any token, an account its own; kNotFound otherwise.
  Status RevokeAPITokenAs(int64_t id, std::optional<int64_t> caller_user_id, bool is_admin);

  // ---- Directory sign-in settings (directory.cc) ----

  // The stored configuration read over the "ad" preset (the preset alone, sign-in off, before
  // the first save), its bind password opened (left empty without a secret box). With
  // read_so_far, what could be read is left there on failure too. Errors: "read directory
  // config: %w", "the bind password was encrypted with a different key; re-enter it"
  // (secret::kWrongKey).
  Result<auth::DirectoryConfig> LoadDirectory(auth::DirectoryConfig* read_so_far = nullptr);
  // Validates (auth::ValidateDirectory; nothing is written on failure), then stores every
  // configuration column of row 1; the last test's columns stay. keep_bind_password keeps the
  // stored (sealed) password; otherwise a non-empty one is sealed first. Errors: the validation
  // texts, "this server has no secret key loaded, so a bind password cannot be stored",
  // "save directory config: %w".
  Status SaveDirectory(const auth::DirectoryConfig& c, bool keep_bind_password);
  // Stamps the last test from the settings page with its first failed step ("" when all
  // passed); nothing happens before the first save.
  Status RecordDirectoryTest(std::string_view first_failure);
  // Every rule by ord, then id. Error: "group rules: %w".
  Result<std::vector<auth::GroupRule>> GroupRules();
  // Validates every rule (auth::ValidateGroupRule), then replaces all rules in one transaction,
  // patterns trimmed, provider "ldap", ord their position from 0. Error: "save rule %d: %w"
  // (position from 1), and nothing changes.
  Status SaveGroupRules(const std::vector<auth::GroupRule>& rules);
  // The stored rules with the configuration's default role and group requirement.
  Result<auth::MappingPolicy> MappingPolicy();
  // The configuration and the mapping policy (two reads, not one transaction): the settings
  // function of the directory provider.
  Result<auth::DirectorySnapshot> DirectorySettings();

  // ---- Small operations on later subsystems' tables that maintenance needs (prune.cc) ----

  // Deletes every session whose expires_at is before now; returns how many went.
  Result<int64_t> PruneSessions();
  // Deletes delivery records older than days (30 when 0 or less); returns how many went.
  // Error: "prune notification_log: %w".
  Result<int64_t> PruneDeliveries(int64_t days);

  // ---- Notification channels and the delivery log (channels.cc) ----

  // Every channel, by name without regard to ASCII case; a channel whose settings cannot be
  // opened is listed with its config_error. Error: "list channels: %w".
  Result<std::vector<Channel>> ListChannels();
  // The channel's routes by ord, then id. Error: "routes: %w".
  Result<std::vector<notify::Route>> Routes(int64_t channel_id);
  // The delivery engine's view of a stored channel, routes read now; a route read failure is
  // logged and the view keeps the routes read before it.
  notify::Channel ForDispatch(const Channel& ch);
  // The usable channels with their routes, read on every call; a failed read is logged
  // ("store: could not read notification channels: %v") and gives no channel.
  std::vector<notify::Channel> DispatchChannels();
  // The routing subject of a message: its host name, rule and severity, and the tags of the
  // host of that exact name (none when there is no such host or it cannot be read).
  notify::Subject RouteSubject(const notify::Message& m);
  // Two readers that load the settings again on every call: the grouping window
  // (grouping_window_seconds; 0 when the settings cannot be read) and the quiet hours (off when
  // the settings cannot be read; a value that does not parse is logged as "store: quiet hours:
  // %v" and the parsed hours are used all the same).
  std::pair<std::function<std::chrono::nanoseconds()>, std::function<notify::QuietHours()>>
  NotifySettings();
  // One notification_log row; a ts of 0 is now.
  Status LogDelivery(const Delivery& d);
  // Sets the channel's last status and error, and last_sent_at to now for "sent".
  Status RecordChannelResult(int64_t channel_id, std::string_view status, std::string_view error);

  // ---- Open-alert counts, host parents, row counts (alerts.cc) ----

  // Instances whose state is not "ok" and that are not closed; 0 when it cannot be read.
  int64_t CountOpenAlerts();
  // Sets open_crit (open instances in "critical" or "unreachable") and open_warn ("warning" or
  // "no_data") of the hosts' host_current rows; every row when host_ids is empty.
  Status RefreshHostAlertCounts(const std::vector<int64_t>& host_ids);
  // Replaces the host's parents in one transaction and sets host.parent_host_id to the first
  // (NULL for none). Errors: "a host cannot be its own parent", "add parent %d: %w".
  Status SetHostParents(int64_t host_id, const std::vector<int64_t>& parent_ids);
  // The number of rows of one of countableTables(); "%q is not a table this counts" otherwise.
  Result<int64_t> CountRows(std::string_view table);

  // ---- Alert rules (rules.cc) ----

  // The enabled rules by id.
  Result<std::vector<AlertRule>> ListEnabledRules();

  // ---- Endpoints (endpoints.cc) ----

  // The enabled endpoints whose next probe is due at now_ms, earliest first. Error: "endpoints
  // due: %w".
  Result<std::vector<Endpoint>> EndpointsDue(int64_t now_ms);
  // The enabled endpoints with the TLS check on whose certificate was never checked or was
  // last checked at least their certificate interval before now_ms, in no defined order.
  // Error: "due certificate checks: %w".
  Result<std::vector<Endpoint>> CertChecksDue(int64_t now_ms);
  // Records one probe finished at `at`: its samples (http.* while the HTTP check is on, tcp.*
  // and tls.days_remaining when those checks ran) under the endpoint's host, then its
  // endpoint_current row with next_due at + the interval. A failure leaves the row as it was,
  // so the endpoint stays due. Errors: those of SeriesID, "write endpoint samples: %w",
  // "record probe: %w".
  Status RecordProbe(std::stop_token stop, const Endpoint& e, const probe::Result& r, int64_t at);

  // ---- Host registry (hosts.cc) ----

  // A new host of kind "machine"; see createHost.
  Result<CreatedHost> CreateHost(std::string_view hostname);
  // A new host of the given kind with a fresh agent key and monitoring on. Errors: those of
  // CleanHostname and generateAPIKey, "create host: %w" (a name that any host already has).
  Result<CreatedHost> createHost(std::string_view hostname, std::string_view kind);
  // Enrolment of an agent: a new machine (with monitoring as given), or a new key for a machine
  // of that exact name (existing; the old key stops working at the commit, nothing else of the
  // host changes). Errors: "%q is already an endpoint, not a machine; rename one of the two",
  // "look up host: %w", "re-key host: %w", "register host: %w"; a failure changes nothing.
  Result<Enrolment> RegisterHost(std::string_view hostname, bool monitored);
  // One host with its current state, status as stored; kNotFound for an unknown id.
  Result<Host> GetHost(int64_t id);
  // The host whose key digest is HashAPIKey(key); kNotFound for an empty key (no query) and for
  // a key that no host has.
  Result<Host> GetHostByAPIKey(std::string_view key);
  // Every host of every kind, by hostname, status as stored.
  Result<std::vector<Host>> ListHosts();
  // Hosts filtered by q, their status judged again at now_ms (DeriveStatus), then sorted.
  Result<std::vector<Host>> ListHostsFiltered(const HostQuery& q, int64_t now_ms);
  // Machines whose monitoring is on.
  Result<int64_t> CountHosts();
  // Stores tags as given; an unknown id is no error.
  Status UpdateHostTags(int64_t id, std::string_view tags);
  // Switching on fails with sqlite::kNoRows for an unknown id; switching off never does.
  Status SetMonitoringEnabled(int64_t id, bool on);
  // Deletes the host and every row that hangs on it, and forgets its cached series ids. Its
  // samples stay until retention removes them; their series ids are never issued again.
  Status DeleteHost(int64_t id);
  // Whether the host's last check-in is within the agent time-out of now; false on failure.
  bool HostIsReporting(int64_t id);
  // Hosts whose last check-in is within the agent time-out of now.
  Result<int64_t> CountReportingHosts();

  // ---- Series registry and growth trends (series.cc) ----

  // The id of the series (host, metric, subkey), registered with unit on first use; later
  // units change nothing. Must not be called while holding the writer connection in a
  // transaction. Errors: "register series %s/%s: %w", "resolve series %s/%s: %w".
  Result<int64_t> SeriesID(int64_t host_id, std::string_view metric, std::string_view subkey,
                           std::string_view unit);
  // The host's series by metric, then subkey.
  Result<std::vector<Series>> ListSeries(int64_t host_id);
  Result<int64_t> CountSeries();
  // Volumes of monitored hosts that fill within max_hours (336 when 0 or less), soonest first,
  // at most limit (10 when 0 or less). Error: "filling volumes: %w".
  Result<std::vector<FillingVolume>> FillingSoonest(int64_t limit, double max_hours);

  // ---- Snapshot ingest (ingest.cc) ----

  // Stores one snapshot of the host: kTooFarAhead ("%w: host %d is %ds ahead") beyond 5
  // minutes after the store clock, kNotNewer (nothing written) when not after the last
  // accepted one; else the samples of its series are written and awaited (stop bounds the
  // wait), then one transaction records the identity, host_current, volume_current (mounts
  // not listed removed), the growth trends and the process list (replaced whole); concurrent
  // pushes share that transaction, each in its own savepoint (withPushTx), and each answers
  // only after the commit that holds its rows. The
  // not-newer test is repeated inside that transaction, so overlapping pushes of one host
  // never move its current state back or store one time twice.
  Status InsertSnapshot(std::stop_token stop, int64_t host_id, const metrics::Snapshot& snap);

  // ---- Host metric queries (queries.cc) ----

  // The host's chart payload over [from, to] with about points buckets, from one range read.
  Result<ChartData> HostChartData(std::stop_token stop, int64_t host_id, int64_t from, int64_t to,
                                  int64_t points);
  // Labelled series of the host's metrics (every series when metrics is empty), sorted by
  // metric and subkey; series without data in the range are left out.
  Result<SeriesChartData> HostSeriesData(std::stop_token stop, int64_t host_id,
                                         const std::vector<std::string>& metrics, int64_t from,
                                         int64_t to, int64_t points);
  // The host's volumes by mount, hostname empty.
  Result<std::vector<Volume>> ListVolumes(int64_t host_id);
  // The fullest volumes of the fleet, with their host names.
  Result<std::vector<Volume>> TopVolumes(int64_t limit);
  // The processes of the host's latest snapshot, busiest first.
  Result<std::vector<ProcessPoint>> GetLatestProcesses(int64_t host_id);

 private:
  friend class StoreTestPeer;
  Store() = default;

  // A connection of the writer pool (at most one) or of the reader pool; fails after Close.
  Result<sqlite::Pool::Lease> writer();
  Result<sqlite::Pool::Lease> reader();
  // Runs fn in one transaction on the writer connection, committing when it succeeds.
  Status withWriteTx(const std::function<Status(sqlite::Tx&)>& fn);

  const secret::Box* box() const { return secrets_.load(std::memory_order_acquire); }
  // A stored secret opened; unchanged without a box or the "v1:" prefix; "" (and a log line)
  // when it cannot be opened.
  std::string decryptSetting(std::string_view stored) const;
  // value sealed for the setting key when its kind is "secret" (an empty value stays empty);
  // other keys unchanged. Fails without a box.
  Result<std::string> sealSetting(std::string_view key, std::string_view value) const;
  // Upserts one setting row on c, sealing a secret first.
  Status writeSetting(sqlite::Conn& c, std::string_view key, std::string_view value) const;

  // Host registry, series registry and ingest helpers.
  // Drops every cached series id of the host; the caller holds series_mu_ exclusively.
  void forgetHostSeries(int64_t host_id);
  Result<std::map<std::string, TrendState>> loadTrendStates(int64_t host_id,
                                                            std::string_view metric);
  // The hosts of kHostSelect followed by tail (conditions, order), bound by bind.
  Result<std::vector<Host>> queryHosts(std::string_view tail,
                                       const std::function<Status(sqlite::Stmt&)>& bind);
  Status buildSamples(int64_t host_id, int64_t ts, const metrics::Snapshot& snap,
                      builtSnapshot& out);
  Status writeCurrent(sqlite::Tx& tx, int64_t host_id, int64_t ts, const metrics::Snapshot& snap,
                      const builtSnapshot& built);
  // Runs work in the next group of pushes (commitGroup on the writer connection) and returns
  // its result once that group has committed or failed. The first waiting push of a group
  // leads it; a push that arrives while a group runs waits for the next one.
  Status withPushTx(const PushWork& work);

  // Channel store, rule and endpoint readers.
  Channel readChannel(const sqlite::Stmt& s) const;
  Status routesInto(int64_t channel_id, std::vector<notify::Route>& out);
  Result<std::vector<AlertRule>> queryRules(std::string_view tail);
  Result<std::vector<Endpoint>> queryEndpoints(std::string_view tail, int64_t arg);

  Status openWriter();
  Status runRepairs(sqlite::Conn& w);
  Status backfillAPIKeyHashes(sqlite::Conn& w);
  Status relaxEntityTypeCheck(sqlite::Conn& w);
  Status closeAll();

  std::string dir_;
  std::unique_ptr<sqlite::Pool> w_;  // exactly one connection
  std::unique_ptr<sqlite::Pool> r_;  // eight query-only connections
  std::unique_ptr<tsdb::DB> ts_;
  Clock now_;
  LogFunc logf_;
  std::shared_mutex series_mu_;
  std::unordered_map<SeriesKey, int64_t, SeriesKeyHash> series_cache_;  // guarded by series_mu_
  // Hosts whose registered series have all been read into series_cache_; guarded by series_mu_.
  std::unordered_set<int64_t> series_hosts_loaded_;
  std::atomic<const secret::Box*> secrets_{nullptr};
  std::atomic<bool> closed_{false};

  // A push waiting in push_queue_; result is set by the group's leader before done.
  struct pendingPush {
    const PushWork* work = nullptr;
    Status result;
    bool done = false;
  };
  std::mutex push_mu_;
  std::condition_variable push_cv_;
  std::vector<pendingPush*> push_queue_;  // guarded by push_mu_
  bool push_leading_ = false;             // a group is running; guarded by push_mu_
};

// n question marks joined by commas, for IN lists ("?,?,?"; "" for 0).
std::string placeholders(size_t n);

// The eleven tables whose rows CountRows may count; built once, read-only afterwards.
const std::set<std::string, std::less<>>& countableTables();

// The SHA-256 of an agent key as 64 lower-case hexadecimal characters.
std::string HashAPIKey(std::string_view key);

// A duration as the logs write it: "350ms", "1.204s", "5s", "2m3.5s", "1h0m0s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace quillfern::store
