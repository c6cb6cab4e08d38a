// Test support for the tool tests: real directory trees in temporary
// folders.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "tools/env.h"
#include "tools/fsutil.h"

namespace norvel::tools::testing {

// A fresh directory (its real path) removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/norvel-tools-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) {
      auto real = fs::RealPath(p);
      path_ = real.ok() ? *real : std::string(p);
    }
  }
  ~TempDir() {
    if (!path_.empty()) {
      ::nftw(
          path_.c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 64,
          FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes data to path, creating its parent directories.
inline void Put(const std::string& path, const std::string& data) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) (void)fs::MkdirAll(path.substr(0, slash), 0755);
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A tool's arguments: a JSON object of text members.
inline std::string args(std::initializer_list<std::pair<const char*, std::string>> kv) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : kv) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether dir holds a temporary file of an atomic write.
inline bool AnyTemp(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).rfind(".norvel-", 0) == 0) found = true;
  }
  ::closedir(d);
  return found;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A home directory with a key in ~/.ssh and an empty workspace, and an Env
// pointing at both.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    home = tmp / "home";
    ws = tmp / "ws";
    ASSERT_FALSE(fs::MkdirAll(home + "/.ssh", 0700));
    ASSERT_FALSE(fs::MkdirAll(ws, 0755));
    Put(home + "/.ssh/config", "Host *\n");
    Put(home + "/.ssh/id_ed25519", "PRIVATE KEY alpha\n");
    env.Home = home;
    env.Workspace = ws;
    env.Policy = "on-write";
  }

  TempDir tmp;
  std::string home, ws;
  Env env;
};

}  // namespace norvel::tools::testing
