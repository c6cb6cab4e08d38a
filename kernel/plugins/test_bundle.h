// Test support: bundles written as real folders under a fresh directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace norvel::plugins::testing {

// Owns one directory for the lifetime of the object; the relative paths given to its methods are
// joined to that root.
class TempTree {
 public:
  TempTree() {
    static std::atomic<int> n{0};
    // The process id separates concurrent test processes, and the atomic counter separates trees
    // within one process.
    root_ = (std::filesystem::temp_directory_path() /
             ("norvel-plugins-" + std::to_string(::getpid()) + "-" + std::to_string(++n)))
                .string();
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TempTree() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  // Writes a file, making its folders.
  std::string Write(const std::string& rel, const std::string& data, mode_t mode = 0644) const {
    std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the mode is
    // changed.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }
  // lstat does not follow links, so a dangling link still counts as existing.
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }

 private:
  std::string root_;
};

}  // namespace norvel::plugins::testing
