// A read-only file tree built into the executable (migrations, templates, static files).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::embed {

struct File {
  std::string_view name;  // path relative to the tree's root, "/"-separated
  std::string_view data;
};

// Files sorted by name. Immutable after construction; safe from any thread.
class FS {
 public:
  FS(std::initializer_list<File> files);
  // The file's bytes, or nullopt when the tree has no such file.
  std::optional<std::string_view> Read(std::string_view name) const;
  // Every file, sorted by name.
  const std::vector<File>& Files() const { return files_; }

 private:
  std::vector<File> files_;
  std::map<std::string, std::string_view, std::less<>> index_;
};

}  // namespace quillfern::embed
