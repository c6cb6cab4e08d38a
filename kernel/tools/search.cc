// search_files: a regular-expression search over a directory tree.
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "tools/file_tools.h"
#include "tools/fsutil.h"

namespace norvel::tools {

namespace {

bool skippedDir(std::string_view name) {
  static constexpr std::string_view kSkip[] = {".git",   "dist",        ".venv",       "build",
                                               "vendor", "__pycache__", "node_modules"};
  return std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
}

// Directories held open at once while walking.
constexpr int kMaxHeldDirs = 64;

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

class Searcher {
 public:
  Searcher(const Context& ctx, const ProtectedSet& guard, const RE2& re, const RE2* fileRe,
           std::string root, std::string glob, int64_t max)
      : ctx_(ctx),
        guard_(guard),
        re_(re),
        fileRe_(fileRe),
        root_(std::move(root)),
        glob_(std::move(glob)),
        max_(max) {}

  void Run() {
    // The root and everything below it are opened without following links:
    // each directory from its parent's descriptor, so no entry swapped for
    // a link while the walk runs takes it somewhere else.
    norvel::fs::Fd fd(norvel::fs::OpenNoLinks(root_, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if (!skippedDir(path::Base(root_))) walk(std::move(fd), root_);
    } else if (S_ISREG(st.st_mode)) {
      if (guard_.LinksToProtected(st)) {
        refused_ = true;
        return;
      }
      if (glob_.empty() || globMatch(glob_, path::Base(root_))) searchFile(std::move(fd), root_);
    }
  }

  const std::vector<std::string>& Matches() const { return matches_; }
  // The file searched is a protected one under another name.
  bool Refused() const { return refused_; }

 private:
  bool full() const { return static_cast<int64_t>(matches_.size()) >= max_; }

  // Opens an entry of the directory dir (its descriptor dfd, or -1 once the
  // walk is too deep to hold it) without following a link.
  static int openEntry(int dfd, const std::string& name, const std::string& p, int flags) {
    if (dfd >= 0) return ::openat(dfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    return norvel::fs::OpenNoLinks(p, flags);
  }

  void walk(norvel::fs::Fd dfd, const std::string& dir, int depth = 0) {
    DIR* d = ::fdopendir(::dup(dfd.get()));
    if (d == nullptr) return;
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.push_back({e->d_name, e->d_type});
    }
    ::closedir(d);
    // Entries are opened from their directory's descriptor; deep trees give
    // it up and open full paths (which hold no link) so open directories
    // stay few.
    if (depth >= kMaxHeldDirs) dfd.reset();
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (auto& e : entries) {
      if (full() || ctx_.Done()) break;
      std::string p = dir == "/" ? "/" + e.name : dir + "/" + e.name;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        int r = dfd.valid() ? ::fstatat(dfd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                            : ::lstat(p.c_str(), &st);
        if (r != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        // Not a link, so below a real directory this is a real path.
        if (skippedDir(e.name) || guard_.Contains(p)) continue;
        norvel::fs::Fd sub(openEntry(dfd.get(), e.name, p, O_RDONLY | O_DIRECTORY));
        if (sub.valid()) walk(std::move(sub), p, depth + 1);
      } else if (type == DT_REG) {
        if (!glob_.empty() && !globMatch(glob_, e.name)) continue;
        if (guard_.Contains(p)) continue;
        searchFile(norvel::fs::Fd(openEntry(dfd.get(), e.name, p, O_RDONLY | O_NONBLOCK)), p);
      } else if (type == DT_LNK) {
        // Links to directories are not followed; a link to a file is read
        // when its real path is not protected.
        if (!glob_.empty() && !globMatch(glob_, e.name)) continue;
        auto real = fs::RealPath(p);
        if (!real.ok() || guard_.Contains(*real)) continue;
        searchFile(norvel::fs::Fd(norvel::fs::OpenNoLinks(*real, O_RDONLY | O_NONBLOCK)), p);
      }
      // Devices, pipes and sockets are not read: a pipe would block.
    }
  }

  // Searches an opened file when it is a regular one small enough.
  void searchFile(norvel::fs::Fd fd, const std::string& p) {
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kSearchMaxFileBytes || guard_.LinksToProtected(st)) {
      return;
    }
    // Read what the status announced; a file that grows meanwhile is read
    // as it was.
    size_t want = static_cast<size_t>(st.st_size), got = 0;
    while (got < want) {
      ssize_t n = ::read(fd.get(), buf_.get() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // a file that cannot be read is skipped
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    std::string_view text(buf_.get(), got);
    if (std::memchr(text.data(), 0, std::min(text.size(), kSearchBinaryProbe)) != nullptr) return;
    searchText(p, text);
  }

  void searchText(const std::string& p, std::string_view text) {
    re2::StringPiece whole = piece(text);
    size_t pos = 0;  // start of the line numbered lineNo
    int64_t lineNo = 1;
    const size_t n = text.size();
    for (;;) {
      if (full()) return;
      size_t lineStart = pos;
      if (fileRe_ != nullptr) {
        // Jump to the line of the next place the pattern can match.
        re2::StringPiece m;
        if (!fileRe_->Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) return;
        size_t cand = static_cast<size_t>(m.data() - text.data());
        if (cand > pos) {
          const void* lf = ::memrchr(text.data() + pos, '\n', cand - pos);
          if (lf != nullptr) {
            lineStart = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
            lineNo += std::count(text.begin() + static_cast<ptrdiff_t>(pos),
                                 text.begin() + static_cast<ptrdiff_t>(lineStart), '\n');
          }
        }
      }
      const void* lf = std::memchr(text.data() + lineStart, '\n', n - lineStart);
      size_t lineEnd = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) : n;
      std::string_view line = text.substr(lineStart, lineEnd - lineStart);
      if (RE2::PartialMatch(piece(line), re_)) add(p, lineNo, line);
      if (lineEnd == n) return;
      pos = lineEnd + 1;
      lineNo++;
    }
  }

  void add(const std::string& p, int64_t lineNo, std::string_view line) {
    std::string rel;
    if (p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 &&
        p[root_.size()] == '/') {
      rel = p.substr(root_.size() + 1);  // below a clean root: already relative and clean
    } else if (!path::Rel(root_, p, &rel)) {
      rel = p;
    }
    std::string_view shown = str::TrimSpace(line);
    std::string text;
    if (shown.size() > kSearchLineBytes) {
      text = std::string(utf8::PrefixBytes(shown, kSearchLineBytes)) + "…";
    } else {
      text = std::string(shown);
    }
    matches_.push_back(
        str::Sprintf("%s:%lld: %s", rel.c_str(), static_cast<long long>(lineNo), text.c_str()));
  }

  const Context& ctx_;
  const ProtectedSet& guard_;
  const RE2& re_;
  const RE2* fileRe_;
  std::string root_;
  std::string glob_;
  int64_t max_;
  std::unique_ptr<char[]> buf_{new char[kSearchMaxFileBytes]};
  std::vector<std::string> matches_;
  bool refused_ = false;
};

// A whole-file form of the pattern whose matches include every line match
// (with line anchors), so lines that cannot match are skipped at full speed.
// Patterns that pin the text's own start or end, or have flag groups (which
// may turn line anchors off, as in "(?s-m)"), have no such form.
std::unique_ptr<RE2> fileLevelPattern(const std::string& pattern, const RE2::Options& opts) {
  if (str::Contains(pattern, "\\A") || str::Contains(pattern, "\\z") ||
      str::Contains(pattern, "(?")) {
    return nullptr;
  }
  auto re = std::make_unique<RE2>("(?m)" + pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

ToolOutput searchFiles(const Context& ctx, const Env& env, const std::string& pattern,
                       const std::string& pathArg, const std::string& glob, int64_t maxResults) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return Error::Wrap(i18n::D("正则不合法") + ": ", Error::New(re.error()));
  std::string arg = str::TrimSpace(pathArg).empty() ? "." : pathArg;
  auto root = env.ResolveRead(arg);
  if (!root.ok()) return root.error();
  int64_t max = maxResults <= 0 ? kSearchDefaultMatches : maxResults;
  auto fileRe = fileLevelPattern(pattern, opts);
  ProtectedSet guard = env.ProtectedLocations();
  Searcher s(ctx, guard, re, fileRe.get(), *root, glob, max);
  s.Run();
  if (s.Refused()) return ProtectedPathError(arg);
  if (s.Matches().empty()) return i18n::D("没有命中。");
  return str::Join(s.Matches(), "\n");
}

namespace {

// Parses one class at pattern[i] ("[" already seen at i); returns the index
// after "]" or npos when malformed; *hit tells whether r is in it.
size_t matchClass(std::string_view pat, size_t i, char32_t r, bool* hit) {
  i++;  // "["
  bool negate = false;
  if (i < pat.size() && pat[i] == '^') {
    negate = true;
    i++;
  }
  bool in = false;
  int ranges = 0;
  for (;;) {
    if (i >= pat.size()) return std::string_view::npos;
    if (pat[i] == ']' && ranges > 0) {
      i++;
      break;
    }
    auto readChar = [&](char32_t* out) -> bool {
      if (i >= pat.size()) return false;
      if (pat[i] == '\\') {
        i++;
        if (i >= pat.size()) return false;
      } else if (pat[i] == '-' || pat[i] == ']') {
        return false;
      }
      *out = utf8::Decode(pat, &i);
      return true;
    };
    char32_t lo, hi;
    if (!readChar(&lo)) return std::string_view::npos;
    hi = lo;
    if (i < pat.size() && pat[i] == '-') {
      i++;
      if (!readChar(&hi)) return std::string_view::npos;
    }
    if (lo <= r && r <= hi) in = true;
    ranges++;
  }
  *hit = in != negate;
  return i;
}

bool validGlob(std::string_view pat) {
  for (size_t i = 0; i < pat.size();) {
    if (pat[i] == '\\') {
      if (i + 1 >= pat.size()) return false;
      i++;
      utf8::Decode(pat, &i);
    } else if (pat[i] == '[') {
      bool hit;
      size_t next = matchClass(pat, i, 0, &hit);
      if (next == std::string_view::npos) return false;
      i = next;
    } else {
      utf8::Decode(pat, &i);
    }
  }
  return true;
}

}  // namespace

bool globMatch(std::string_view pat, std::string_view name) {
  if (!validGlob(pat)) return false;
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size() || p < pat.size()) {
    if (p < pat.size()) {
      char c = pat[p];
      if (c == '*') {
        while (p < pat.size() && pat[p] == '*') p++;
        starP = p;
        starN = n;
        continue;
      }
      if (n < name.size()) {
        size_t nn = n;
        char32_t r = utf8::Decode(name, &nn);
        bool ok = false;
        size_t np = p;
        if (c == '?') {
          ok = r != '/';
          np = p + 1;
        } else if (c == '[') {
          np = matchClass(pat, p, r, &ok);
          ok = ok && r != '/';
        } else {
          if (c == '\\') np++;
          char32_t pr = utf8::Decode(pat, &np);
          ok = pr == r;
        }
        if (ok) {
          p = np;
          n = nn;
          continue;
        }
      }
    }
    if (starP != std::string_view::npos && starN < name.size()) {
      size_t nn = starN;
      char32_t r = utf8::Decode(name, &nn);
      if (r == '/') return false;
      starN = nn;
      p = starP;
      n = starN;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace norvel::tools
