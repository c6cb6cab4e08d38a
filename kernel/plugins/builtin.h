// The built-in plugins: a read-only file tree compiled into the kernel, one
// folder per plugin at its top.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel::plugins {

struct BuiltinFile {
  std::string path;  // "folder/plugin.json"
  std::string_view data;
};

class BuiltinTree {
 public:
  BuiltinTree() = default;
  explicit BuiltinTree(std::vector<BuiltinFile> files) : files_(std::move(files)) {}
  // The folders at the top, in name order.
  std::vector<std::string> Folders() const;
  // The files of one folder, paths relative to it.
  std::vector<BuiltinFile> FilesOf(const std::string& folder) const;

 private:
  std::vector<BuiltinFile> files_;
};

// The seven plugins that ship with the kernel.
const BuiltinTree& builtinBundles();

}  // namespace norvel::plugins
