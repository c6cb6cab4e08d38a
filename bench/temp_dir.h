// Temporary directories for benchmarks that work on real files.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/fsutil.h"

namespace norvel::bench {

// A fresh directory under /tmp, as a real path.
inline std::string makeTempDir() {
  std::string t = "/tmp/norvel-bench-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return *tools::fs::RealPath(t);
}

inline void removeTree(const std::string& p) {
  ::nftw(
      p.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); },
      64, FTW_DEPTH | FTW_PHYS);
}

}  // namespace norvel::bench
