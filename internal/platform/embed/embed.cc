/*
 * Keeps the files twice: as a list sorted by name, and in a map that Read searches. File contents
 * are held as views, so their bytes must outlive the FS.
 */
#include "internal/platform/embed/embed.h"

#include <algorithm>

namespace quillfern::embed {

FS::FS(std::initializer_list<File> files) : files_(files) {
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
  for (const File& f : files_) index_.emplace(std::string(f.name), f.data);
}

std::optional<std::string_view> FS::Read(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillfern::embed
