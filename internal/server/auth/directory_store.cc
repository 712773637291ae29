// The directory provider's settings and the settings tests, over the store.
#include "internal/server/auth/directory_store.h"

#include "internal/platform/text/text.h"
#include "internal/server/store/directory.h"

namespace quillfern::auth {

Result<DirectoryConfig> LoadDirectory(store::Store& s, DirectoryConfig* read_so_far) {
  // The store fills in this preset, so whatever it does not read keeps the preset's value.
  DirectoryConfig c = Preset("ad");
  Status st = store::Directory(s).LoadDirectory(c);
  // Copied before the status is checked; otherwise a password that cannot be opened would cost the
  // caller the readable fields too.
  if (read_so_far != nullptr) *read_so_far = c;
  if (!st) return Fail(std::move(st).error());
  return c;
}

Status SaveDirectory(store::Store& s, const DirectoryConfig& c, bool keep_bind_password) {
  QF_TRY(ValidateDirectory(c));
  return store::Directory(s).SaveDirectory(c, keep_bind_password);
}

Status SaveGroupRules(store::Store& s, const std::vector<GroupRule>& rules) {
  for (const GroupRule& r : rules) QF_TRY(ValidateGroupRule(r));
  return store::Directory(s).SaveGroupRules(rules);
}

Result<MappingPolicy> StoredMappingPolicy(store::Store& s) {
  // Goes through the full load, so a bind password that cannot be opened fails this as well,
  // although the policy does not use it.
  QF_ASSIGN_OR_RETURN(DirectoryConfig c, LoadDirectory(s));
  QF_ASSIGN_OR_RETURN(std::vector<GroupRule> rules, store::Directory(s).GroupRules());
  return MappingPolicy{
      .rules = std::move(rules), .default_role = c.default_role, .require_group = c.require_group};
}

Result<DirectorySnapshot> DirectorySettings(store::Store& s) {
  QF_ASSIGN_OR_RETURN(DirectoryConfig c, LoadDirectory(s));
  QF_ASSIGN_OR_RETURN(std::vector<GroupRule> rules, store::Directory(s).GroupRules());
  MappingPolicy p{
      .rules = std::move(rules), .default_role = c.default_role, .require_group = c.require_group};
  // The policy above has already copied its values out of c, so c can be moved only now.
  return DirectorySnapshot{.config = std::move(c), .policy = std::move(p)};
}

DirectorySettingsFunc StoreDirectorySettings(store::Store& s) {
  // Reads the store on each call, so saved changes apply from the next call on.
  return [&s]() { return DirectorySettings(s); };
}

bool SameDirectoryServer(const DirectoryConfig& a, const DirectoryConfig& b) {
  return text::EqualFold(text::TrimASCII(a.host), text::TrimASCII(b.host)) && a.port == b.port &&
         a.tls_mode == b.tls_mode && a.insecure_skip_verify == b.insecure_skip_verify &&
         text::TrimASCII(a.ca_cert) == text::TrimASCII(b.ca_cert);
}

ProbeResult TestDirectoryForm(store::Store& s, const DirectoryFormTest& t, std::stop_token stop,
                              const DirectoryOptions& opts) {
  DirectoryConfig c = t.config;
  ProbeOptions probe = opts.probe;
  if (t.keep_bind_password) {
    // Cleared first, so a field holding only blanks is not sent as a password, and nothing is left
    // over when no stored one is taken.
    c.bind_password.clear();
    if (Result<DirectoryConfig> stored = LoadDirectory(s); stored) {
      if (SameDirectoryServer(*stored, c)) {
        c.bind_password = stored->bind_password;
      } else if (!stored->bind_password.empty()) {
        // Set only when there is a stored password to hold back; with none stored, the probe
        // simply runs without one.
        probe.bind_password_withheld =
            "the saved bind password is only sent to the server it was saved for (" +
            directoryAddress(*stored) + " over " + stored->tls_mode +
            "); enter it again to test this one";
      }
    }
  }

  MappingPolicy policy{
      .rules = {}, .default_role = c.default_role, .require_group = c.require_group};
  // Only the rules are taken; the stored default role and group requirement are dropped in favour
  // of the form's.
  if (Result<MappingPolicy> stored = StoredMappingPolicy(s); stored) policy.rules = stored->rules;

  ProbeResult r = Probe(Deadline::After(opts.budget, std::move(stop)), policy, c, t.user, probe);
  const ProbeStep* failed = r.FirstFailure();
  (void)store::Directory(s).RecordDirectoryTest(
      failed != nullptr ? failed->name + ": " + failed->error : "");
  return r;
}

Result<ProbeResult> TestStoredDirectory(store::Store& s, const Credentials& c, std::stop_token stop,
                                        const DirectoryOptions& opts) {
  QF_ASSIGN_OR_RETURN(DirectoryConfig cfg, LoadDirectory(s));
  MappingPolicy policy{
      .rules = {}, .default_role = cfg.default_role, .require_group = cfg.require_group};
  // Unreadable rules leave the list empty and do not fail the test, unlike the configuration
  // above.
  if (Result<MappingPolicy> stored = StoredMappingPolicy(s); stored) policy.rules = stored->rules;
  return Probe(Deadline::After(opts.budget, std::move(stop)), policy, cfg, c, opts.probe);
}

}  // namespace quillfern::auth
