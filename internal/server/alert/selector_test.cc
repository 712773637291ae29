#include "internal/server/alert/selector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillfern::alert {
namespace {

TEST(MatchesSelector, Clauses) {
  struct {
    const char* selector;
    const char* subject;
    const char* device;
    bool want;
  } cases[] = {
      // Empty selectors match everything.
      {"", "/var", "", true},
      {" , ,\t, ", "/var", "", true},
      // A bare clause and exact: the whole subject, case-sensitive.
      {"/var", "/var", "", true},
      {"/var", "/var/log", "", false},
      {"eth0", "eth0", "", true},
      {"exact:/var", "/var", "", true},
      {"exact:/var", "/VAR", "", false},
      {"  exact:/var  , ", "/var", "", true},
      {"exact:a:b", "a:b", "", true},  // cut at the first ":"
      // glob: "*" and "?" stay inside one path segment.
      {"glob:/data*", "/data", "", true},
      {"glob:/data*", "/data2", "", true},
      {"glob:/data*", "/data/x", "", false},
      {"glob:/snap/*", "/snap/core", "", true},
      {"glob:/snap/*", "/snap/core/123", "", false},
      {"glob:/snap/*", "/snap", "", false},
      {"glob:*", "/", "", false},
      {"glob:/*", "/", "", true},
      {"glob:/d?ta", "/data", "", true},
      {"glob:/d?ta", "/d/ta", "", false},
      {"glob:/m?", "/m\u00e9", "", true},  // one character, not one byte
      {"glob:/data[0-9]", "/data1", "", true},
      {"glob:/data[0-9]", "/dataX", "", false},
      {"glob:/data[^0-9]", "/dataX", "", true},
      {"glob:/data[^0-9]", "/data1", "", false},
      {"glob:/data[a-cx]", "/datax", "", true},
      {"glob:/data\\*", "/data*", "", true},
      {"glob:/data\\*", "/data1", "", false},
      {"glob:/*/log", "/var/log", "", true},
      {"glob:/*/log", "/var/lib/log", "", false},
      // Malformed patterns match nothing, also where the part before the fault would match.
      {"glob:/data[", "/data[", "", false},
      {"glob:/data[]", "/data]", "", false},
      {"glob:/data[a-]", "/dataa", "", false},
      {"glob:/data\\", "/data\\", "", false},
      {"glob:/data*[", "/data1", "", false},
      // regex: a match anywhere; one that does not compile matches nothing.
      {"regex:log", "/var/log", "", true},
      {"regex:^/var", "/var/log", "", true},
      {"regex:^log", "/var/log", "", false},
      {"regex:^eth[0-9]+$", "eth12", "", true},
      {"regex:(", "(", "", false},
      {"regex:a{2,1}", "aa", "", false},
      // The block device behind a mount.
      {"device:/dev/sda1", "/", "/dev/sda1", true},
      {"device:/dev/sda1", "/", "/dev/sda2", false},
      {"device:/dev/sda1", "/", "", false},  // unknown device
      {"device_glob:/dev/sd?1", "/", "/dev/sdb1", true},
      {"device_glob:/dev/sd*", "/", "/dev/nvme0n1", false},
      // Unknown kinds match nothing; kinds are case-sensitive.
      {"size:100", "/var", "", false},
      {"Exact:/var", "/var", "", false},
      {"Exclude_glob:/snap/*", "/", "", false},  // an inclusion of an unknown kind
      // Inclusions: any one of them.
      {"exact:/var, exact:/home", "/home", "", true},
      {"exact:/var, exact:/home", "/srv", "", false},
      // Exclusions only: everything else.
      {"exclude_glob:/snap/*", "/", "", true},
      {"exclude_glob:/snap/*", "/snap/core", "", false},
      {"exclude_glob:/snap/*", "/snap/core/1", "", true},
      {"exclude_device:/dev/loop0", "/snap/core", "/dev/loop0", false},
      {"exclude_regex:(", "/var", "", true},  // an exclusion that matches nothing
      // An exclusion wins over an inclusion of the same path.
      {"/var, exclude_/var", "/var", "", false},
      {"/var, exclude_/var", "/home", "", false},
      {"glob:/data*, exclude_exact:/data2", "/data1", "", true},
      {"glob:/data*, exclude_exact:/data2", "/data2", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesSelector(c.selector, c.subject, c.device), c.want)
        << c.selector << " on " << c.subject << " (" << c.device << ")";
  }
}

// The expressions are compiled once and kept for every caller; many distinct texts (more than
// the table keeps) still match as their texts say.
TEST(MatchesSelector, ExpressionsFromManyThreads) {
  std::atomic<int> wrong{0};
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 1500; ++i) {
        const int n = (i * 7 + t) % 1500;
        const std::string selector = fmt::format("regex:^/data{}$", n);
        if (!MatchesSelector(selector, fmt::format("/data{}", n), "")) ++wrong;
        if (MatchesSelector(selector, fmt::format("/data{}x", n), "")) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quillfern::alert
