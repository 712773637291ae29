// Tests of the diagnostic bundle: a zip archive read back with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillfern::api::testing {

struct ZipMember {
  std::string name;
  std::string data;
};

// The members of a zip archive in the order they are stored; a damaged archive fails the test.
inline std::vector<ZipMember> unzip(const std::string& body) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), body.data(), body.size()), ARCHIVE_OK);
  std::vector<ZipMember> out;
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    ZipMember m{archive_entry_pathname(e), ""};
    char buf[8192];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      m.data.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0) << m.name << ": " << archive_error_string(a.get());
    out.push_back(std::move(m));
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a.get());
  return out;
}

}  // namespace quillfern::api::testing
