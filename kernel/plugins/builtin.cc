/*
 * Turns plugin manifests linked into the binary into a flat list of files and answers folder
 * questions by comparing path text. A folder exists only as the part of a path before its first
 * slash. File contents are views of the linked bytes, so copying a BuiltinFile copies its path but
 * not its data.
 */
#include "plugins/builtin.h"

#include <algorithm>
#include <set>

#define NORVEL_BUILTIN(sym)              \
  extern "C" const char sym[];           \
  extern "C" const unsigned long sym##_size;
NORVEL_BUILTIN(norvel_builtin_computer_use)
NORVEL_BUILTIN(norvel_builtin_dingtalk)
NORVEL_BUILTIN(norvel_builtin_email)
NORVEL_BUILTIN(norvel_builtin_feishu)
NORVEL_BUILTIN(norvel_builtin_telegram)
NORVEL_BUILTIN(norvel_builtin_wechat)
NORVEL_BUILTIN(norvel_builtin_wecom)
#undef NORVEL_BUILTIN

namespace norvel::plugins {

std::vector<std::string> BuiltinTree::Folders() const {
  // The set gives both name order and one entry per folder, however many files share it. Paths
  // with no slash, or with one at the start, name no folder and are skipped.
  std::set<std::string> out;
  for (const BuiltinFile& f : files_) {
    size_t slash = f.path.find('/');
    if (slash != std::string::npos && slash > 0) out.insert(f.path.substr(0, slash));
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::vector<BuiltinFile> BuiltinTree::FilesOf(const std::string& folder) const {
  std::vector<BuiltinFile> out;
  // The slash keeps a folder from matching longer names: "mail/" matches "mail/plugin.json" but
  // not "mailbox/plugin.json".
  std::string prefix = folder + "/";
  for (const BuiltinFile& f : files_) {
    if (f.path.compare(0, prefix.size(), prefix) == 0) out.push_back({f.path.substr(prefix.size()), f.data});
  }
  return out;
}

const BuiltinTree& builtinBundles() {
#define NORVEL_FILE(folder, sym) \
  BuiltinFile { folder "/plugin.json", std::string_view(sym, sym##_size) }
  // Built on the first call and kept until exit, so callers may hold the reference.
  static const BuiltinTree tree({
      NORVEL_FILE("computer-use", norvel_builtin_computer_use),
      NORVEL_FILE("dingtalk", norvel_builtin_dingtalk),
      NORVEL_FILE("email", norvel_builtin_email),
      NORVEL_FILE("feishu", norvel_builtin_feishu),
      NORVEL_FILE("telegram", norvel_builtin_telegram),
      NORVEL_FILE("wechat", norvel_builtin_wechat),
      NORVEL_FILE("wecom", norvel_builtin_wecom),
  });
#undef NORVEL_FILE
  return tree;
}

}  // namespace norvel::plugins
