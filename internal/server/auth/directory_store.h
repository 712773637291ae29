// The directory over the store: the stored configuration read over its preset and checked before
// it is saved, the stored group rules, the provider's settings function, and the two directory
// tests of the settings page and the JSON API, which run the probe on what the store keeps.
#pragma once

#include <stop_token>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/auth/directory.h"
#include "internal/server/store/store.h"
namespace quillfern::auth {

// The stored configuration read over the "ad" preset (the preset alone, sign-in off, before the
// first save), its bind password opened (left empty without a secret box). With read_so_far,
// what could be read is left there on failure too. Errors: "read directory config: <cause>",
// "the bind password was encrypted with a different key; re-enter it" (secret::kWrongKey).
Result<DirectoryConfig> LoadDirectory(store::Store& s, DirectoryConfig* read_so_far = nullptr);
// Validates (ValidateDirectory; nothing is written on failure), then stores the configuration
// (store::Directory::SaveDirectory).
Status SaveDirectory(store::Store& s, const DirectoryConfig& c, bool keep_bind_password);
// Validates every rule (ValidateGroupRule), then replaces all rules (store::Directory::
// SaveGroupRules); nothing changes on a failure.
Status SaveGroupRules(store::Store& s, const std::vector<GroupRule>& rules);
// The stored rules with the configuration's default role and group requirement.
Result<MappingPolicy> StoredMappingPolicy(store::Store& s);
// The configuration and the mapping policy (two reads, not one transaction): the settings
// function of the directory provider.
Result<DirectorySnapshot> DirectorySettings(store::Store& s);

// DirectorySettings as the directory provider's settings function; the store must outlive it.
DirectorySettingsFunc StoreDirectorySettings(store::Store& s);

// Whether two configurations name the same server: host (trimmed, ASCII case ignored), port,
// TLS mode (the scheme the password travels under), and how the server's certificate is checked
// (skipping verification, the trusted authorities trimmed): a form that stops checking it, or
// trusts other authorities, may reach another server under the same name.
bool SameDirectoryServer(const DirectoryConfig& a, const DirectoryConfig& b);

// What the settings page's "Test connection" posts: the form's configuration, saved or not;
// whether its bind password field was blank after trimming (the stored password is then used);
// and the test user ("test_username" trimmed, "test_password" as sent, possibly empty).
struct DirectoryFormTest {
  DirectoryConfig config;
  bool keep_bind_password = false;
  Credentials user;
};

// The settings page's test. A blank bind password field takes the stored bind password, but only
// when the form names the stored server (SameDirectoryServer): for any other server the password
// is held back and "Bind as the service account" says it must be entered again, so the stored
// password never travels to a server it was not saved for. The mapping uses the stored rules
// (none when they cannot be read) with the form's default role and group requirement. The
// result's first failed step ("name: error", or "" when all passed) is recorded with
// RecordDirectoryTest, whose failure is not reported. Runs within opts.budget.
ProbeResult TestDirectoryForm(store::Store& s, const DirectoryFormTest& t,
                              std::stop_token stop = {}, const DirectoryOptions& opts = {});

// The JSON API's test: the stored configuration and mapping policy (no rules when they cannot
// be read) with the name (not trimmed) and password given; nothing is recorded. Fails only when
// the stored configuration cannot be read (LoadDirectory's error, answered 400).
Result<ProbeResult> TestStoredDirectory(store::Store& s, const Credentials& c,
                                        std::stop_token stop = {},
                                        const DirectoryOptions& opts = {});

}  // namespace quillfern::auth
