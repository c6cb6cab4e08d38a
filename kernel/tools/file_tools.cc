/*
 * Lets a model read, write, edit, list, search and view files through tool handlers that share one
 * shape: decode the JSON arguments, resolve the path through Env, do the work, and return text or
 * an error. Text reads go through readFilePage, which returns a bounded page and the byte position
 * at which to continue. Writes ask for approval before they touch the disk, and env.writeFile does
 * the actual writing. The functions at the end pair each handler with the schema and description
 * shown to the model, and RegisterFileTools adds them to the registry.
 */
#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/kind.h"
#include "tools/clock.h"
#include "tools/fsutil.h"
#include "tools/image.h"
#include "tools/limits.h"
#include "tools/sinks.h"

namespace norvel::tools {

namespace {

Error prefixed(std::string_view key, const Error& cause) {
  return Error::Wrap(i18n::D(key) + ": ", cause);
}

// Hands out the chunks of a file: up to and including the next line feed,
// at most 4,096 bytes.
class ChunkReader {
 public:
  // Does not own the descriptor and starts at its current position, so any seek has to happen
  // before the first Next.
  explicit ChunkReader(int fd) : fd_(fd) {}

  // False at the end of the file; err is set on a read error.
  bool Next(std::string_view* chunk, Error* err) {
    // Refills whenever less than one chunk is left: the rest moves to the front, then reading goes
    // on until a full chunk is there or the file ends. A short read therefore cannot split a line
    // that would have fitted into one chunk.
    if (end_ - start_ < kReadChunkBytes && !eof_) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      while (end_ < kReadChunkBytes && !eof_) {
        ssize_t n = ::read(fd_, buf_ + end_, sizeof buf_ - end_);
        if (n < 0) {
          // A signal interrupted the read before any data arrived; nothing is lost by trying
          // again.
          if (errno == EINTR) continue;
          *err = fs::SysError("read", "", errno);
          return false;
        }
        if (n == 0) eof_ = true;
        end_ += static_cast<size_t>(n);
      }
    }
    // The chunk handed out points into buf_, so it is valid only until the next call, which may
    // move or overwrite the bytes.
    size_t avail = std::min(end_ - start_, kReadChunkBytes);
    if (avail == 0) return false;
    const char* p = buf_ + start_;
    const void* lf = std::memchr(p, '\n', avail);
    // The line feed belongs to the chunk: for "ab\ncd" it sits at index 2, so n is 3 and the next
    // chunk starts at "c". With no line feed in reach the whole available stretch is taken.
    size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : avail;
    *chunk = std::string_view(p, n);
    start_ += n;
    return true;
  }

 private:
  int fd_;
  char buf_[65536];
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

// offset counts lines from 1, and 0 means the same as 1; a limit of 0 means no line limit.
// byteOffset is the other way to name a start and may not be combined with a positive offset.
Result<std::string> readFilePage(const Context& ctx, const std::string& p, int64_t offset,
                                 int64_t limit, std::optional<int64_t> byteOffset,
                                 const ProtectedSet* guard) {
  if (offset < 0 || limit < 0 || (byteOffset && (*byteOffset < 0 || offset > 0))) {
    return Error::New("invalid offset/limit; use either offset or byte_offset");
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  norvel::fs::Fd f(norvel::fs::OpenNoLinks(p, O_RDONLY | O_NONBLOCK));
  if (f.get() < 0) return fs::SysError("open", p, errno);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return fs::SysError("stat", p, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("read_file requires a regular file");
  // Checked on the file opened: a name changed since it was resolved cannot
  // slip a protected file in.
  if (guard && guard->LinksToProtected(st)) return ProtectedError();
  int64_t size = st.st_size;
  // Byte position of the first byte not yet returned. Each step below keeps it exact, because the
  // note gives it to the caller as the next byte_offset.
  int64_t pos = 0;
  if (byteOffset) {
    // A position equal to the size is accepted and yields an empty page.
    if (*byteOffset > size) return Error::New("byte_offset exceeds file size");
    if (::lseek(f.get(), *byteOffset, SEEK_SET) < 0) return fs::SysError("seek", p, errno);
    pos = *byteOffset;
  }
  ChunkReader reader(f.get());
  std::string_view chunk;
  Error err;
  // Skips offset - 1 lines: offset 3 passes over two. A line longer than a chunk arrives in
  // pieces, and only the piece that ends in a line feed is counted. For "a\nb\n", offset 3 gives
  // an empty page, and offset 4 is an error.
  for (int64_t lines = 0; lines < offset - 1;) {
    if (ctx.Done()) return ctx.Err();
    if (!reader.Next(&chunk, &err)) {
      if (err) return err;
      return Error::New(
          str::Sprintf("offset %lld exceeds file line count", static_cast<long long>(offset)));
    }
    pos += static_cast<int64_t>(chunk.size());
    if (chunk.back() == '\n') lines++;
  }
  auto note = [&](int64_t next) {
    return "\n\n" + i18n::D("[内容已截断]") +
           str::Sprintf(
               " Partial file page; continue with read_file(path=%s, byte_offset=%lld). Do not "
               "infer missing content from this page.",
               str::Quote(p).c_str(), static_cast<long long>(next));
  };
  // The page and its note stay within what the history keeps of a result.
  const size_t noteRoom = note(size).size();
  // The comparison also guards the unsigned subtraction. With a path so long that its note leaves
  // no more than a chunk, the page falls back to one chunk.
  const size_t pageBytes =
      noteRoom < kHistoryResultBytes - kReadChunkBytes
          ? std::min(kReadPageBytes, kHistoryResultBytes - noteRoom)
          : kReadChunkBytes;
  std::string page;
  int64_t lines = 0;
  while (page.size() < pageBytes && (limit <= 0 || lines < limit)) {
    if (!reader.Next(&chunk, &err)) {
      if (err) return err;
      break;
    }
    size_t take = std::min(pageBytes - page.size(), chunk.size());
    page.append(chunk.substr(0, take));
    pos += static_cast<int64_t>(take);
    // Only part of the chunk fitted, so the page is full. pos counts just the part taken, and the
    // next page starts with the rest.
    if (take < chunk.size()) break;
    if (chunk.back() == '\n') lines++;
  }
  bool valid = utf8::Valid(page);
  // A cut can fall inside a character. UTF-8 uses at most four bytes for one, so at most three
  // stray bytes are dropped: if the page ends in two bytes of a three-byte character, two are
  // removed and pos goes back by two, leaving the character whole for the next page. An empty page
  // is valid, so pop_back is not reached on one.
  for (int i = 0; i < 3 && !valid; i++) {
    page.pop_back();
    pos--;
    valid = utf8::Valid(page);
  }
  // Still invalid after the trim, so the trouble is not at the end: the start lies inside a
  // character, or the file is not UTF-8 text.
  if (!valid) {
    return Error::New("file page is not valid UTF-8; byte_offset must be on a character boundary");
  }
  if (pos < size) page += note(pos);
  return page;
}

namespace {

struct readArgs {
  std::string path;
  int64_t offset = 0;
  // Optional because 0 is a real position: readFilePage must tell a given 0 from an omitted value
  // when it refuses byte_offset together with offset.
  std::optional<int64_t> byte_offset;
  int64_t limit = 0;
  NORVEL_JSON_FIELDS(json::Field("path", &readArgs::path), json::Field("offset", &readArgs::offset),
                     json::Field("byte_offset", &readArgs::byte_offset, json::Optional),
                     json::Field("limit", &readArgs::limit))
};

struct writeArgs {
  std::string path;
  std::string content;
  NORVEL_JSON_FIELDS(json::Field("path", &writeArgs::path),
                     json::Field("content", &writeArgs::content))
};

struct editArgs {
  std::string path;
  std::string old_text;
  // May be empty, which deletes old_text.
  std::string new_text;
  NORVEL_JSON_FIELDS(json::Field("path", &editArgs::path),
                     json::Field("old_text", &editArgs::old_text),
                     json::Field("new_text", &editArgs::new_text))
};

struct pathArgs {
  std::string path;
  NORVEL_JSON_FIELDS(json::Field("path", &pathArgs::path))
};

struct searchArgs {
  std::string pattern;
  std::string path;
  std::string glob;
  int64_t max_results = 0;
  NORVEL_JSON_FIELDS(json::Field("pattern", &searchArgs::pattern),
                     json::Field("path", &searchArgs::path), json::Field("glob", &searchArgs::glob),
                     json::Field("max_results", &searchArgs::max_results))
};

// The resolved path of a file to read, with its status (links followed).
Result<std::string> resolveAndStat(const Env& env, const std::string& arg, struct stat* st) {
  NORVEL_ASSIGN_OR_RETURN(std::string p, env.ResolveRead(arg));
  if (Error e = fs::Stat(p, st)) return prefixed("读取失败", e);
  return p;
}

ToolOutput readFile(const Context& ctx, std::string_view raw, Env& env) {
  readArgs a;
  if (Error e = decodeArgs(raw, a)) return e;
  struct stat st;
  auto resolved = resolveAndStat(env, a.path, &st);
  if (!resolved.ok()) return resolved.error();
  const std::string& p = *resolved;
  // Directories and Office files get messages that point to the tool that can handle them. These
  // checks use the status taken by name; readFilePage checks the opened file again.
  if (S_ISDIR(st.st_mode)) {
    return i18n::E("{path} 是目录，不是文件；用 list_dir 看目录内容", {"path", a.path});
  }
  if (!S_ISREG(st.st_mode)) return Error::New("read_file requires a regular file");
  office::OfficeKind kind = office::officeKind(p);
  if (kind.legacy) return office::legacyOfficeError(p);
  if (!kind.kind.empty()) {
    return i18n::E("{path} 是 Office 文件（压缩包格式），read_file 读不出文字；请改用 read_office",
                   {"path", a.path});
  }
  const ProtectedSet guard = env.ProtectedLocations();
  auto page = readFilePage(ctx, p, a.offset, a.limit, a.byte_offset, &guard);
  if (!page.ok()) {
    // Replaced by an error that carries the path as the caller wrote it, not the resolved one.
    if (IsProtectedError(page.error())) return ProtectedPathError(a.path);
    return page.error();
  }
  // Reported only after a page was read successfully; refused and failed reads do not reach it.
  // The hook is optional.
  if (env.FileRead) env.FileRead(ctx, p);
  return std::move(page).value();
}

ToolOutput writeFileHandler(const Context& ctx, std::string_view raw, Env& env) {
  writeArgs a;
  if (Error e = decodeArgs(raw, a)) return e;
  auto target = env.ResolveWrite(a.path);
  if (!target.ok()) return target.error();
  // Approval comes before the parent directories are made, so a declined write leaves no empty
  // directories behind.
  if (Error e = env.requestWriteApproval(ctx, *target, i18n::D("写入文件"))) return e;
  if (Error e = fs::MkdirAll(path::Dir(target->path), 0755)) return prefixed("创建父目录失败", e);
  // std::nullopt says that no earlier content is claimed, unlike editFile, which passes the text
  // it read.
  if (Error e = env.writeFile(ctx, target->path, a.content, std::nullopt)) {
    return prefixed("写入失败", e);
  }
  Produce(ctx, a.path);
  return i18n::D("已写入 {path}（{bytes} 字节）", {"path", a.path, "bytes", a.content.size()});
}

// Reads a file to edit: only regular files, and no more than a tracked write
// can keep, so neither a device that never ends nor a file larger than memory
// is read before anyone is asked.
Result<std::string> readForEdit(const std::string& p) {
  struct stat st;
  // A failed Stat is not reported here: ReadFile below then fails and supplies the error. A
  // directory is left to it in the same way.
  if (!fs::Stat(p, &st)) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Error::New("read " + p + ": not a regular file");
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > norvel::fs::kMaxTrackedText) {
      return i18n::E("原文件过大，无法保存快照");
    }
  }
  auto data = fs::ReadFile(p, norvel::fs::kMaxTrackedText);
  // Grown past the limit since the status was taken.
  if (!data.ok() && fs::ErrorCode(data.error()) == EFBIG) return i18n::E("原文件过大，无法保存快照");
  return data;
}

ToolOutput editFile(const Context& ctx, std::string_view raw, Env& env) {
  editArgs a;
  if (Error e = decodeArgs(raw, a)) return e;
  // The search loop below also needs this: an empty string is found at every position and has
  // length 0, so the loop would not advance.
  if (a.old_text.empty()) return i18n::E("old_text 不能为空；要写全新内容用 write_file");
  auto target = env.ResolveWrite(a.path);
  if (!target.ok()) return target.error();
  auto original = readForEdit(target->path);
  if (!original.ok()) return prefixed("读取失败", original.error());
  const std::string& text = *original;
  size_t count = 0, first = std::string::npos;
  // Remembers the first hit and goes on counting, since the error for an ambiguous old_text tells
  // how many there are.
  for (size_t at = text.find(a.old_text); at != std::string::npos;
       at = text.find(a.old_text, at + a.old_text.size())) {
    if (count++ == 0) first = at;
  }
  if (count == 0) {
    return i18n::E("文件里找不到 old_text；先用 read_file 确认原文（注意空白与缩进）");
  }
  if (count > 1) {
    return i18n::E("old_text 在文件里出现了 {count} 次，无法确定改哪一处；请带上更多上下文使其唯一",
                   {"count", count});
  }
  // Asked only once the edit is known to be possible, so nobody approves a change that then fails
  // for want of a unique match.
  if (Error e = env.requestWriteApproval(ctx, *target, i18n::D("修改文件"))) return e;
  // Example: in "a=1;b=2" with old_text "a=1" and new_text "a=10", first is 0, the text before it
  // is empty, and the rest starts at 3, giving "a=10;b=2".
  std::string updated = text.substr(0, first) + a.new_text + text.substr(first + a.old_text.size());
  // Passes the text the edit was computed from along with the new one, since the approval may have
  // taken a while.
  if (Error e = env.writeFile(ctx, target->path, updated, text)) return prefixed("写入失败", e);
  return i18n::D("已修改 {path}", {"path", a.path});
}

ToolOutput listDir(const Context&, std::string_view raw, Env& env) {
  pathArgs a;
  if (Error e = decodeArgs(raw, a)) return e;
  // A blank path lists the base directory, but a path with blanks around a name is passed on
  // untrimmed.
  std::string arg = str::TrimSpace(a.path).empty() ? "." : a.path;
  auto resolved = env.ResolveRead(arg);
  if (!resolved.ok()) return resolved.error();
  const std::string& dir = *resolved;
  int fd = norvel::fs::OpenNoLinks(dir, O_RDONLY | O_DIRECTORY);
  // On success the stream takes over the descriptor and closedir closes it. On failure the
  // descriptor still belongs to this function and is closed below.
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, because close may change errno.
    int code = errno;
    if (fd >= 0) ::close(fd);
    return prefixed("列目录失败", fs::SysError("open", dir, code));
  }
  std::vector<std::string> lines;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and it is
    // left untouched at the end, so it has to be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int code = errno;
      if (code != 0) {
        ::closedir(d);
        return prefixed("列目录失败", fs::SysError("readdirent", dir, code));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Does not follow links: a link to a directory is listed as an entry with the link's own size
    // and no slash. An entry whose status cannot be read, for example because it was just removed,
    // is still listed by name.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      lines.push_back(name);
    } else if (S_ISDIR(st.st_mode)) {
      lines.push_back(name + "/");
    } else {
      lines.push_back(name + "\t" + i18n::D("{bytes} 字节", {"bytes", st.st_size}));
    }
  }
  ::closedir(d);
  if (lines.empty()) return i18n::D("（空目录）");
  // readdir promises no order; sorting makes the listing repeatable.
  std::sort(lines.begin(), lines.end());
  return str::Join(lines, "\n");
}

ToolOutput searchHandler(const Context& ctx, std::string_view raw, Env& env) {
  searchArgs a;
  if (Error e = decodeArgs(raw, a)) return e;
  return searchFiles(ctx, env, a.pattern, a.path, a.glob, a.max_results);
}

ToolOutput viewImage(const Context&, std::string_view raw, Env& env) {
  pathArgs a;
  if (Error e = decodeArgs(raw, a)) return e;
  struct stat st;
  auto resolved = resolveAndStat(env, a.path, &st);
  if (!resolved.ok()) return resolved.error();
  const std::string& p = *resolved;
  if (S_ISDIR(st.st_mode)) return i18n::E("{path} 是一个目录，不是图片", {"path", a.path});
  // Refuses by the reported size before anything is read. The same limit goes to ReadRegularFile,
  // since the file may have changed in between.
  if (static_cast<uint64_t>(st.st_size) > kImageMaxFileBytes) {
    return i18n::E("图片太大（{size} MB，上限 {limit} MB）",
                   {"size", str::Sprintf("%.1f", static_cast<double>(st.st_size) / 1048576.0),
                    "limit", kImageMaxFileBytes >> 20});
  }
  auto data = fs::ReadRegularFile(p, kImageMaxFileBytes);
  if (!data.ok()) return prefixed("读取失败", data.error());
  std::string format;
  auto img = decodeImage(*data, &format);
  if (!img.ok()) return prefixed("解不开这个图片（支持 png / jpeg / gif）", img.error());
  // Taken before the image is moved into downscale, because the message reports the original
  // dimensions.
  int width = img->width, height = img->height;
  Image scaled = downscale(std::move(img).value(), kImageMaxSide);
  auto jpeg = encodeJPEG(scaled, kImageJPEGQuality);
  if (!jpeg.ok()) return prefixed("图片转码失败", jpeg.error());
  // The picture travels as an attachment, re-encoded as JPEG whatever its source format; the
  // returned text only describes it.
  env.Attach(std::move(jpeg).value());
  std::string note;
  // A changed width is the sign that downscale did something; otherwise the note stays empty.
  if (scaled.width != width) {
    note = i18n::D("，已缩到 {width}×{height}", {"width", scaled.width, "height", scaled.height});
  }
  return i18n::D(
      "已加载 {path}（{format}，{width}×{height}{note}）。画面在下一条消息里。",
      {"path", a.path, "format", format, "width", width, "height", height, "note", note});
}

}  // namespace

Tool readFileTool() {
  return makeTool(
      "read_file", kEffectRead,
      "Read a file's contents. Files outside the workspace can be read too (except directories "
      "that hold credentials). Read bounded pages of text; follow the reported byte_offset or "
      "offset to continue. Offsets apply to the full file.",
      schema(
          {
              {"path", StringProp("File path. Relative paths resolve against the workspace; "
                                  "absolute paths also work")},
              {"offset",
               IntegerProp("Line to start reading from, 1-based; omit to read from the beginning",
                           1)},
              {"byte_offset",
               IntegerProp("UTF-8 byte position to resume from; cannot be combined with offset",
                           0)},
              {"limit", IntegerProp("Maximum number of lines to read", 1)},
          },
          {"path"}),
      readFile);
}

Tool writeFileTool() {
  return makeTool(
      "write_file", kEffectWrite,
      "Write content to a file, overwriting what is there. Parent directories are "
      "created automatically. File-write approval follows the session's approval mode.",
      schema(
          {
              {"path", StringProp("File path. Relative paths resolve against the workspace")},
              {"content", StringProp("The complete file content")},
          },
          {"path", "content"}),
      writeFileHandler);
}

// The promise that old_text must be unique is kept by editFile, which counts the matches before it
// asks for approval.
Tool editFileTool() {
  return makeTool(
      "edit_file", kEffectWrite,
      "Replace an exact piece of text in a file with new text. old_text must appear exactly once "
      "in the file, otherwise the call fails — so the wrong spot never gets edited.",
      schema(
          {
              {"path", StringProp("File path. Relative paths resolve against the workspace")},
              {"old_text", StringProp("The original text to replace; must be unique")},
              {"new_text", StringProp("The replacement text")},
          },
          {"path", "old_text", "new_text"}),
      editFile);
}

Tool listDirTool() {
  // No list of required fields is passed, so path may be left out; listDir then uses ".".
  return makeTool("list_dir", kEffectRead,
                  "List the entries of a directory. Directories outside the workspace can be "
                  "listed too (except directories that hold credentials).",
                  schema({
                      {"path", StringProp("Directory path; omit to list the workspace root (the "
                                          "home directory when no workspace is set)")},
                  }),
                  listDir);
}

Tool searchFilesTool() {
  return makeTool(
      "search_files", kEffectRead,
      "Search file contents with a regular expression; returns matching lines with their file "
      "and line number. Searches the workspace by default; another directory can be given.",
      schema(
          {
              {"pattern", StringProp("RE2 regular expression")},
              {"path", StringProp("Directory to limit the search to; omit to search the whole "
                                  "workspace")},
              {"glob", StringProp("File name glob, e.g. *.go")},
              {"max_results",
               IntegerProp("Maximum number of matches to return, default 100", 1, 1000)},
          },
          {"pattern"}),
      searchHandler);
}

Tool viewImageTool() {
  return makeTool(
      "view_image", kEffectRead,
      "View an image file on this machine (screenshots, photos, charts, etc.). The image is sent "
      "to you as a picture, not as text. Relative paths resolve against the workspace; absolute "
      "paths also work.",
      schema({{"path", StringProp("Path to the image file")}}, {"path"}), viewImage);
}

// Stops at the first tool that fails to register; those registered before it stay in the registry.
// Each t is a copy of the list's element, so moving it away is fine.
Error RegisterFileTools(Registry& registry) {
  for (Tool t : {readFileTool(), writeFileTool(), editFileTool(), listDirTool(), searchFilesTool(),
                 viewImageTool(), currentTimeTool()}) {
    NORVEL_RETURN_IF_ERROR(registry.Register(std::move(t)));
  }
  return Error();
}

}  // namespace norvel::tools
