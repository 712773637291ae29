#include "internal/buildinfo/buildinfo.h"

// Generated on every build; rewritten only when the revision or the modified flag changed.
#include "buildinfo/buildinfo_gen.h"

namespace quillfern::buildinfo {

const Info& Get() {
  static constexpr Info kInfo{
      .version = QF_BUILD_VERSION,
      .revision = QF_BUILD_REVISION,
      .modified = QF_BUILD_MODIFIED != 0,
      .toolchain = QF_BUILD_TOOLCHAIN,
      .os = QF_BUILD_OS,
      .arch = QF_BUILD_ARCH,
  };
  return kInfo;
}

}  // namespace quillfern::buildinfo
