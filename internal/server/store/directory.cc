// The directory sign-in settings in directory_config (one row, id 1, its bind password sealed)
// and the group-to-role rules in group_role.
#include "internal/server/store/directory.h"

#include <fmt/format.h>

#include "internal/platform/text/text.h"
#include "internal/server/secret/secret.h"

namespace quillfern::store {
namespace {

// Stands in for whatever error the secret box gives, as the remedy for the administrator is the
// same.
constexpr std::string_view kWrongKeyText =
    "the bind password was encrypted with a different key; re-enter it";

}  // namespace

Status Directory::LoadDirectory(model::DirectoryConfig& c) {
  const secret::Box* box = s_.SecretBox();
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "read directory config");
  QF_ASSIGN_OR_RETURN(
      sqlite::Stmt s,
      conn->Bound("SELECT enabled, preset, host, port, tls_mode, ca_cert, insecure_skip_verify, "
                  "bind_dn, bind_password, base_dn, user_filter, group_filter, attr_username, "
                  "attr_display, attr_email, attr_groups, group_cache_minutes, default_role, "
                  "require_group FROM directory_config WHERE id = 1"),
      "read directory config");
  QF_ASSIGN_OR_RETURN(bool row, s.Step(), "read directory config");
  if (!row) return {};  // never saved: the preset
  // Columns are read by number in the order of the SELECT above. Adding or moving a column there
  // means renumbering the reads below it.
  c.enabled = s.Get<bool>(0);
  c.preset = s.Text(1);
  c.host = s.Text(2);
  c.port = s.Int(3);
  c.tls_mode = s.Text(4);
  c.ca_cert = s.Text(5);
  c.insecure_skip_verify = s.Get<bool>(6);
  c.bind_dn = s.Text(7);
  // Held aside until it is decrypted: c never receives the sealed text, and c.bind_password
  // changes only if the last step succeeds. Every other setting is already in c by then, so a
  // settings page can still show them when the key is wrong.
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
  if (sealed.empty() || box == nullptr) return {};
  Result<std::string> plain = box->Decrypt(sealed);
  if (!plain) return Fail(Error(secret::kWrongKey, std::string(kWrongKeyText)));
  c.bind_password = std::move(*plain);
  return {};
}

// The password column ends in one of three ways: keep_bind_password carries the stored text over
// and ignores the one in c, a non-empty password is sealed, and an empty one without the flag
// clears it.
Status Directory::SaveDirectory(const model::DirectoryConfig& c, bool keep_bind_password) {
  std::string stored;
  if (!keep_bind_password && !c.bind_password.empty()) {
    const secret::Box* box = s_.SecretBox();
    if (box == nullptr) {
      return Fail("this server has no secret key loaded, so a bind password cannot be stored");
    }
    // Sealed before the transaction opens, so a failure here touches no row and the write lock is
    // not held meanwhile.
    QF_ASSIGN_OR_RETURN(stored, box->Encrypt(c.bind_password), "seal the bind password");
  }
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    if (keep_bind_password) {
      // Read inside the write transaction, so no other save can change the password between this
      // read and the write below. The sealed text is copied as it is, which lets a server without
      // a key save the other settings.
      Result<std::string> kept =
          tx.QueryValue<std::string>("SELECT bind_password FROM directory_config WHERE id = 1");
      if (kept) {
        // When there is no row yet, stored stays empty and the first save goes ahead.
        stored = std::move(*kept);
      } else if (!kept.error().Is(sqlite::kNoRows)) {
        return Fail(std::move(kept).error().Wrap("read the stored bind password"));
      }
    }
    // The fixed id 1 turns every later save into an update of the same row. A new setting has to
    // be added to the column list, the placeholders, the update list and the arguments, in
    // matching order, and to the SELECT in LoadDirectory.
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
                c.require_group, s_.NowMS()),
        "save directory config");
    return {};
  });
}

Status Directory::RecordDirectoryTest(std::string_view first_failure) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "record directory test");
  // An update that matches no row is still a success, so a test run before the first save returns
  // no error.
  QF_TRY(conn->Exec("UPDATE directory_config SET last_test_at = ?, last_test_error = ? "
                    "WHERE id = 1",
                    s_.NowMS(), first_failure),
         "record directory test");
  return {};
}

Result<std::vector<model::GroupRule>> Directory::GroupRules() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "group rules");
  std::vector<model::GroupRule> rules;
  QF_TRY(
      conn->Query("SELECT id, pattern, role, ord FROM group_role ORDER BY ord, id",
                  [&](const sqlite::Stmt& s) {
                    rules.push_back(model::GroupRule{
                        .id = s.Int(0), .pattern = s.Text(1), .role = s.Text(2), .ord = s.Int(3)});
                  }),
      "group rules");
  return rules;
}

Status Directory::SaveGroupRules(const std::vector<model::GroupRule>& rules) {
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    // Deleting first makes the given list the whole truth: an empty one leaves no rules. The
    // shared transaction brings the old rules back if an insert fails.
    QF_TRY(tx.Exec("DELETE FROM group_role"), "save rules");
    for (size_t i = 0; i < rules.size(); ++i) {
      // The id and ord inside each rule are not used; its place in the list decides. The first
      // rule is stored with ord 0 but named "rule 1" in an error.
      QF_TRY(
          tx.Exec("INSERT INTO group_role (provider, pattern, role, ord) VALUES ('ldap', ?, ?, ?)",
                  text::TrimASCII(rules[i].pattern), rules[i].role, static_cast<int64_t>(i)),
          fmt::format("save rule {}", i + 1));
    }
    return {};
  });
}

}  // namespace quillfern::store
