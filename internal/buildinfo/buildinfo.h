// The build identification: release version, source revision and whether the tree had
// uncommitted changes, the toolchain and the target platform, all fixed when the program is
// built.
#pragma once

#include <string_view>

namespace quillfern::buildinfo {

struct Info {
  std::string_view version;    // release version, "0.4.24"
  std::string_view revision;   // full commit id; empty when built outside a git checkout
  bool modified = false;       // the checkout had uncommitted changes (only with a revision)
  std::string_view toolchain;  // compiler and its version, "gcc-12.2.0"
  std::string_view os;         // "linux"
  std::string_view arch;       // "amd64"
};

// The metadata of this build. Safe from any thread.
const Info& Get();

// The release version alone, as the settings page shows it.
inline std::string_view Version() { return Get().version; }

}  // namespace quillfern::buildinfo
