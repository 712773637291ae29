// The directory provider's settings and the settings tests, over the store.
#include "internal/server/auth/directory_store.h"

#include <strings.h>

#include "internal/server/store/store.h"

namespace quillfern::auth {

DirectorySettingsFunc StoreDirectorySettings(store::Store& s) {
  return [&s]() { return s.DirectorySettings(); };
}

bool SameDirectoryServer(const DirectoryConfig& a, const DirectoryConfig& b) {
  const std::string_view ha = store::TrimSpace(a.host);
  const std::string_view hb = store::TrimSpace(b.host);
  return ha.size() == hb.size() && strncasecmp(ha.data(), hb.data(), ha.size()) == 0 &&
         a.port == b.port && a.tls_mode == b.tls_mode;
}

ProbeResult TestDirectoryForm(store::Store& s, const DirectoryFormTest& t, std::stop_token stop,
                              const DirectoryOptions& opts) {
  DirectoryConfig c = t.config;
  ProbeOptions probe = opts.probe;
  if (t.keep_bind_password) {
    c.bind_password.clear();
    if (Result<DirectoryConfig> stored = s.LoadDirectory(); stored) {
      if (SameDirectoryServer(*stored, c)) {
        c.bind_password = stored->bind_password;
      } else if (!stored->bind_password.empty()) {
        probe.bind_password_withheld =
            "the saved bind password is only sent to the server it was saved for (" +
            directoryAddress(*stored) + " over " + stored->tls_mode +
            "); enter it again to test this one";
      }
    }
  }

  MappingPolicy policy{
      .rules = {}, .default_role = c.default_role, .require_group = c.require_group};
  if (Result<MappingPolicy> stored = s.MappingPolicy(); stored) policy.rules = stored->rules;

  ProbeResult r = Probe(Deadline::After(opts.budget, std::move(stop)), policy, c, t.user, probe);
  const ProbeStep* failed = r.FirstFailure();
  (void)s.RecordDirectoryTest(failed != nullptr ? failed->name + ": " + failed->error : "");
  return r;
}

Result<ProbeResult> TestStoredDirectory(store::Store& s, const Credentials& c, std::stop_token stop,
                                        const DirectoryOptions& opts) {
  QF_ASSIGN_OR_RETURN(DirectoryConfig cfg, s.LoadDirectory(), "");
  MappingPolicy policy{
      .rules = {}, .default_role = cfg.default_role, .require_group = cfg.require_group};
  if (Result<MappingPolicy> stored = s.MappingPolicy(); stored) policy.rules = stored->rules;
  return Probe(Deadline::After(opts.budget, std::move(stop)), policy, cfg, c, opts.probe);
}

}  // namespace quillfern::auth
