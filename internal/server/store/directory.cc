// The directory sign-in settings in directory_config (one row, id 1, its bind password sealed)
// and the group-to-role rules in group_role.
#include <fmt/format.h>

#include "internal/server/auth/directory_config.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store.h"

namespace quillfern::store {
namespace {

constexpr std::string_view kWrongKeyText =
    "the bind password was encrypted with a different key; re-enter it";

}  // namespace

Result<auth::DirectoryConfig> Store::LoadDirectory(auth::DirectoryConfig* read_so_far) {
  auth::DirectoryConfig c = auth::Preset("ad");
  Status st = [&]() -> Status {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, reader(), "read directory config");
    QF_ASSIGN_OR_RETURN(
        sqlite::Stmt s,
        conn->Bound("SELECT enabled, preset, host, port, tls_mode, ca_cert, insecure_skip_verify, "
                    "bind_dn, bind_password, base_dn, user_filter, group_filter, attr_username, "
                    "attr_display, attr_email, attr_groups, group_cache_minutes, default_role, "
                    "require_group FROM directory_config WHERE id = 1"),
        "read directory config");
    QF_ASSIGN_OR_RETURN(bool row, s.Step(), "read directory config");
    if (!row) return {};  // never saved: the preset
    c.enabled = s.Get<bool>(0);
    c.preset = s.Text(1);
    c.host = s.Text(2);
    c.port = s.Int(3);
    c.tls_mode = s.Text(4);
    c.ca_cert = s.Text(5);
    c.insecure_skip_verify = s.Get<bool>(6);
    c.bind_dn = s.Text(7);
    const std::string sealed = s.Text(8);
    c.base_dn = s.Text(9);
    c.user_filter = s.Text(10);
    c.group_filter = s.Text(11);
    c.attr_username = s.Text(12);
    c.attr_display = s.Text(13);
    c.attr_email = s.Text(14);
    c.attr_groups = s.Text(15);
    c.group_cache_minutes = s.Int(16);
    c.default_role = s.Text(17);
    c.require_group = s.Get<bool>(18);
    // Without a box (a tool opened without the key) the password stays empty.
    if (sealed.empty() || box() == nullptr) return {};
    Result<std::string> plain = box()->Decrypt(sealed);
    if (!plain) return Fail(Error(secret::kWrongKey, std::string(kWrongKeyText)));
    c.bind_password = std::move(*plain);
    return {};
  }();
  if (read_so_far != nullptr) *read_so_far = c;
  if (!st) return Fail(std::move(st).error());
  return c;
}

Status Store::SaveDirectory(const auth::DirectoryConfig& c, bool keep_bind_password) {
  QF_TRY(auth::ValidateDirectory(c), "");
  std::string stored;
  if (!keep_bind_password && !c.bind_password.empty()) {
    if (box() == nullptr) {
      return Fail("this server has no secret key loaded, so a bind password cannot be stored");
    }
    QF_ASSIGN_OR_RETURN(stored, box()->Encrypt(c.bind_password), "seal the bind password");
  }
  return withWriteTx([&](sqlite::Tx& tx) -> Status {
    if (keep_bind_password) {
      Result<std::string> kept =
          tx.QueryValue<std::string>("SELECT bind_password FROM directory_config WHERE id = 1");
      if (kept) {
        stored = std::move(*kept);
      } else if (!kept.error().Is(sqlite::kNoRows)) {
        return Fail(std::move(kept).error().Wrap("read the stored bind password"));
      }
    }
    QF_TRY(
        tx.Exec("INSERT INTO directory_config (id, enabled, preset, host, port, tls_mode, ca_cert, "
                "insecure_skip_verify, bind_dn, bind_password, base_dn, user_filter, group_filter, "
                "attr_username, attr_display, attr_email, attr_groups, group_cache_minutes, "
                "default_role, require_group, updated_at) "
                "VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (id) DO UPDATE SET enabled = excluded.enabled, "
                "preset = excluded.preset, host = excluded.host, port = excluded.port, "
                "tls_mode = excluded.tls_mode, ca_cert = excluded.ca_cert, "
                "insecure_skip_verify = excluded.insecure_skip_verify, bind_dn = excluded.bind_dn, "
                "bind_password = excluded.bind_password, base_dn = excluded.base_dn, "
                "user_filter = excluded.user_filter, group_filter = excluded.group_filter, "
                "attr_username = excluded.attr_username, attr_display = excluded.attr_display, "
                "attr_email = excluded.attr_email, attr_groups = excluded.attr_groups, "
                "group_cache_minutes = excluded.group_cache_minutes, "
                "default_role = excluded.default_role, require_group = excluded.require_group, "
                "updated_at = excluded.updated_at",
                c.enabled, c.preset, c.host, c.port, c.tls_mode, c.ca_cert, c.insecure_skip_verify,
                c.bind_dn, stored, c.base_dn, c.user_filter, c.group_filter, c.attr_username,
                c.attr_display, c.attr_email, c.attr_groups, c.group_cache_minutes, c.default_role,
                c.require_group, NowMS()),
        "save directory config");
    return {};
  });
}

Status Store::RecordDirectoryTest(std::string_view first_failure) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, writer(), "record directory test");
  QF_TRY(conn->Exec("UPDATE directory_config SET last_test_at = ?, last_test_error = ? "
                    "WHERE id = 1",
                    NowMS(), first_failure),
         "record directory test");
  return {};
}

Result<std::vector<auth::GroupRule>> Store::GroupRules() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, reader(), "group rules");
  std::vector<auth::GroupRule> rules;
  QF_TRY(
      conn->Query("SELECT id, pattern, role, ord FROM group_role ORDER BY ord, id",
                  [&](const sqlite::Stmt& s) {
                    rules.push_back(auth::GroupRule{
                        .id = s.Int(0), .pattern = s.Text(1), .role = s.Text(2), .ord = s.Int(3)});
                  }),
      "group rules");
  return rules;
}

Status Store::SaveGroupRules(const std::vector<auth::GroupRule>& rules) {
  for (const auth::GroupRule& r : rules) QF_TRY(auth::ValidateGroupRule(r), "");
  return withWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.Exec("DELETE FROM group_role"), "save rules");
    for (size_t i = 0; i < rules.size(); ++i) {
      QF_TRY(
          tx.Exec("INSERT INTO group_role (provider, pattern, role, ord) VALUES ('ldap', ?, ?, ?)",
                  TrimSpace(rules[i].pattern), rules[i].role, static_cast<int64_t>(i)),
          fmt::format("save rule {}", i + 1));
    }
    return {};
  });
}

Result<auth::MappingPolicy> Store::MappingPolicy() {
  QF_ASSIGN_OR_RETURN(auth::DirectoryConfig c, LoadDirectory(), "");
  QF_ASSIGN_OR_RETURN(std::vector<auth::GroupRule> rules, GroupRules(), "");
  return auth::MappingPolicy{
      .rules = std::move(rules), .default_role = c.default_role, .require_group = c.require_group};
}

Result<auth::DirectorySnapshot> Store::DirectorySettings() {
  QF_ASSIGN_OR_RETURN(auth::DirectoryConfig c, LoadDirectory(), "");
  QF_ASSIGN_OR_RETURN(std::vector<auth::GroupRule> rules, GroupRules(), "");
  auth::MappingPolicy p{
      .rules = std::move(rules), .default_role = c.default_role, .require_group = c.require_group};
  return auth::DirectorySnapshot{.config = std::move(c), .policy = std::move(p)};
}

}  // namespace quillfern::store
