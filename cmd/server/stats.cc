// "stats": the host and series counts and the disk-usage table of a data directory.
#include <string>

#include "cmd/server/tools.h"

namespace quillfern::cmd {

int runStats(std::span<const std::string> args) {
  flag::FlagSet fs("stats");
  std::string config_path, data_dir;
  fs.StringVar(config_path, "config", kDefaultConfig, "path to config file");
  fs.StringVar(data_dir, "data-dir", "", "read here instead of reading the config file");
  if (std::optional<int> status = parseFlags(fs, args)) return *status;

  Result<ToolStore> t = openStoreForTool(config_path, data_dir);
  if (!t) {
    toolLogf("quillfern-server: stats: {}", t.error().text());
    return 1;
  }
  printUsage(*t->store);
  (void)t->store->Close();  // nothing was written
  return 0;
}

}  // namespace quillfern::cmd
