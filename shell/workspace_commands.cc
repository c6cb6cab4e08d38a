/*
 * Stores, reads, lists and copies files for the page's commands. AddWorkspaceCommands registers
 * entries that unpack a call's arguments, run one of the functions here and reply with JSON text
 * or the error. Names to be read go through workspace_file::open, while imported files and copies
 * for the downloads folder go through storeNew, which fills a hidden temporary file, syncs it and
 * moves it to a free name. Listings skip dot names, so a file still being filled doesn't show up
 * there. Each function returns at its first failure, and the storing ones first remove what they
 * had begun to write.
 */
#include "workspace_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/base64.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/utf8.h"
#include "bridge.h"
#include "commands.h"
#include "dialog.h"
#include "page_store.h"
#include "workspace_file.h"

namespace norvel::shell {

using workspace_file::Fd;
using workspace_file::SystemText;

namespace {

// Exactly 62 characters: randomSuffix takes each byte modulo 62 as an index, so the two must
// change together.
const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six random letters or digits.
std::string randomSuffix() {
  std::string bytes = ids::RandomBytes(6);
  std::string out;
  // Byte 61 gives '9' and byte 62 wraps round to 'A'. Two suffixes can coincide, so callers retry
  // on EEXIST.
  for (unsigned char b : bytes) out.push_back(kAlnum[b % 62]);
  return out;
}

// write may take only part of the data: if it takes 60 of 100 bytes, the loop goes on with the
// remaining 40. Empty data succeeds without a write.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(SystemText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Moves from to to unless to exists. EEXIST tells the caller to try another
// name; file systems without the no-replace rename get a link and unlink.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call. Other
  // errors go back as they are, EEXIST among them.
  if (err != EINVAL && err != ENOSYS) return err;
  // link refuses an existing name with EEXIST too, so both ways give the caller the same answer.
  // Afterwards two names lead to one file, and the unlink drops the old one.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The number goes before the last dot: "photo.png" with 2 gives "photo (2).png", "a.tar.gz" with 3
// gives "a.tar (3).gz", and "notes" with 2 gives "notes (2)". With 1 the name stays as it is.
std::string candidate(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  size_t dot = name.rfind('.');
  std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot));
  return stem + " (" + std::to_string(n) + ")" + ext;
}

bool blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!utf8::IsSpace(utf8::Decode(text, &pos))) return false;
  }
  return true;
}

// Stores a new file in dir under name, or under the first free candidate
// name after it, never replacing a file: fill writes a hidden temporary file
// that then moves into place. Answers the name used.
Result<std::string> storeNew(const std::string& dir, std::string_view name,
                             const std::function<Error(int fd)>& fill, std::string_view tooMany) {
  std::string tmp;
  Fd fd;
  for (;;) {
    // The temporary file sits in dir itself because a rename can't cross file systems.
    tmp = dir + "/.tmp" + randomSuffix();
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) break;
    if (errno != EEXIST) return Error::New(SystemText(errno));
  }
  Error werr = fill(fd.get());
  // Syncing before the move means the final name doesn't appear ahead of its content on disk. An
  // error from fill is kept and skips the sync.
  if (!werr && ::fsync(fd.get()) != 0) werr = Error::New(SystemText(errno));
  fd = Fd();
  if (werr) {
    ::unlink(tmp.c_str());
    return werr;
  }
  // Tries the plain name, then "(2)" up to "(9998)". The move itself is the test for a free name,
  // so a file that another writer creates in between is not replaced.
  for (int n = 1; n <= 9998; n++) {
    std::string stored = candidate(name, n);
    int err = renameNoReplace(tmp, dir + "/" + stored);
    if (err == 0) return stored;
    if (err != EEXIST) {
      ::unlink(tmp.c_str());
      return Error::New("failed to persist temporary file: " + SystemText(err));
    }
  }
  ::unlink(tmp.c_str());
  return Error::New(std::string(tooMany));
}

Error copyAll(int src, int dst) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(SystemText(errno));
    }
    if (n == 0) return Error();
    NORVEL_RETURN_IF_ERROR(writeAll(dst, std::string_view(buf, static_cast<size_t>(n))));
  }
}

Result<std::string> readAll(int fd, size_t limit) {
  std::string out;
  char buf[1 << 16];
  // Stops at limit bytes without telling whether more follow. A caller that must know asks for one
  // byte more, as generated_media does.
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(SystemText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> import_file(const AppHandle& app, std::string_view name,
                                std::string_view encoded) {
  // The name is joined to the workspace path as it is, so separators are refused, and a leading
  // dot would hide the file from workspace_files. The length check spares decoding an oversized
  // text.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || encoded.size() > kImportEncodedLimit) {
    return Error::New("Invalid file name or size");
  }
  NORVEL_ASSIGN_OR_RETURN(std::string bytes, base64::StrictStdDecode(encoded));
  // The encoded limit alone is not exact: 34952536 characters are 8738134 groups of four, which
  // can hold 26214402 bytes, two more than allowed.
  if (bytes.size() > kImportFileLimit) return Error::New("File exceeds 25 MiB");
  NORVEL_ASSIGN_OR_RETURN(std::string workspace, workspace_dir(app));
  NORVEL_ASSIGN_OR_RETURN(std::string data, app.DataDir());
  // The page store notes the copy until a chat names it: a chip lost with
  // the page leaves no copy that no chat lists.
  NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<PageStore> store, PageStore::For(data));
  // Opening the store comes first, so a failure there leaves no file behind. From here on, stored
  // may differ from name.
  NORVEL_ASSIGN_OR_RETURN(
      std::string stored,
      storeNew(
          workspace, name, [&](int fd) { return writeAll(fd, bytes); }, "同名附件过多"));
  std::string path = workspace + "/" + stored;
  // A copy that could not be noted is removed again, since nothing would track it.
  if (Error e = store->NoteImport(stored, path)) {
    ::unlink(path.c_str());
    return e;
  }
  return stored;
}

Result<std::string> import_skill(const AppHandle& app, std::string_view text) {
  if (text.size() > kSkillLimit || blank(text)) return Error::New("技能为空或超过 256 KiB");
  NORVEL_ASSIGN_OR_RETURN(std::string data, app.DataDir());
  std::string skills = (std::filesystem::path(data) / "private" / "skills").string();
  std::error_code ec;
  std::filesystem::create_directories(skills, ec);
  if (ec) return Error::New(ec.message());
  std::string dir;
  for (;;) {
    dir = skills + "/skill-" + randomSuffix();
    // mkdir both tests and claims the name, so two imports can't share a directory.
    if (::mkdir(dir.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return Error::New(SystemText(errno));
  }
  std::string file = dir + "/SKILL.md";
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  Error err = fd ? writeAll(fd.get(), text) : Error::New(SystemText(errno));
  // Closed by hand to catch a write error that only shows at close. release() empties fd first, so
  // its destructor doesn't close the same number again.
  if (fd && !err && ::close(fd.release()) != 0) err = Error::New(SystemText(errno));
  if (err) {
    // Takes the directory away along with a partial SKILL.md. ec keeps a failed removal from
    // throwing, and the caller still gets the first error.
    std::filesystem::remove_all(dir, ec);
    return err;
  }
  return dir;
}

Result<std::string> generated_media(const AppHandle& app, std::string_view name) {
  auto type = workspace_file::media_type(name);
  if (!type) return Error::New("Unsupported media");
  NORVEL_ASSIGN_OR_RETURN(std::string workspace, workspace_dir(app));
  NORVEL_ASSIGN_OR_RETURN(Fd fd, workspace_file::open(workspace, name));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::New(SystemText(errno));
  // Refuses by the reported size before loading anything into memory.
  if (static_cast<uint64_t>(st.st_size) > kMediaLimit) return Error::New("媒体文件过大");
  // The file can grow after fstat, so this reads up to one byte past the limit: 25165825 bytes
  // back means it is too large.
  NORVEL_ASSIGN_OR_RETURN(std::string bytes, readAll(fd.get(), kMediaLimit + 1));
  if (bytes.size() > kMediaLimit) return Error::New("媒体文件过大");
  return "data:" + std::string(*type) + ";base64," + base64::StdEncode(bytes);
}

Result<std::vector<std::string>> workspace_files(const AppHandle& app) {
  NORVEL_ASSIGN_OR_RETURN(std::string workspace, workspace_dir(app));
  DIR* d = ::opendir(workspace.c_str());
  if (d == nullptr) return Error::New(SystemText(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Error::New(SystemText(err));
      break;
    }
    std::string entry = utf8::Sanitize(e->d_name);
    if (!entry.empty() && entry.front() == '.') continue;
    unsigned char type = e->d_type;
    // Some file systems don't report a type here, so the entry is looked up itself. Links are not
    // followed: one to a regular file is left out, as it is when the type is known.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return Error::New(SystemText(err));
      }
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) names.push_back(std::move(entry));
  }
  // Uppercase ASCII sorts ahead of lowercase: "B.txt" comes before "a.txt".
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The last component of name as a path ("a/b/" gives "b"); none for "",
// "/", "." or a name that ends in "..".
std::optional<std::string> lastComponent(std::string_view name) {
  std::string_view s = name;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

constexpr std::string_view kDownloadsTooMany = "下载文件夹里同名的文件过多";

// A copy into the downloads folder. A failure says, in the page's words,
// that the save there failed and which folder, ahead of the system's reason.
Result<std::string> copyToDownloads(const AppHandle& app, const std::string& name, int src) {
  // dir is empty when the folder itself could not be determined, and the text then leaves it out.
  // The original error stays attached as the cause.
  auto failed = [](std::string_view dir, const Error& e) {
    std::string text = "无法保存到下载文件夹：";
    if (!dir.empty()) text += std::string(dir) + " · ";
    return Error::WithCause(text + e.Message(), e);
  };
  auto dir = app.DownloadDir();
  if (!dir.ok()) return failed("", dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return failed(*dir, Error::New(ec.message()));
  auto copy = [&](int fd) { return copyAll(src, fd); };
  auto stored = storeNew(*dir, name, copy, kDownloadsTooMany);
  if (!stored.ok()) {
    // This text already speaks of the downloads folder, so it goes out without the prefix. It is
    // recognised by comparing the message, which storeNew must hand back unchanged.
    if (stored.error().Message() == kDownloadsTooMany) return stored.error();
    return failed(*dir, stored.error());
  }
  return *dir + "/" + *stored;
}

}  // namespace

Result<std::optional<std::string>> export_file(AppHandle& app, std::string_view name,
                                               bool toDownloads) {
  auto last = lastComponent(name);
  if (!last || !utf8::Valid(*last)) return Error::New("Invalid filename");
  NORVEL_ASSIGN_OR_RETURN(std::string workspace, workspace_dir(app));
  // Opened before the dialog, so a missing or refused file fails before the user is asked for a
  // place. It also rejects a trailing slash, which lastComponent lets pass.
  NORVEL_ASSIGN_OR_RETURN(Fd src, workspace_file::open(workspace, name));
  if (toDownloads) {
    NORVEL_ASSIGN_OR_RETURN(std::string saved, copyToDownloads(app, *last, src.get()));
    return std::optional<std::string>(std::move(saved));
  }
  NORVEL_ASSIGN_OR_RETURN(std::optional<std::string> chosen, app.SaveDialog(*last));
  // Cancelling is a success without a value, not an error.
  if (!chosen) return std::optional<std::string>();
  NORVEL_ASSIGN_OR_RETURN(std::string path, DestinationPath(*chosen));
  // Unlike the downloads branch, this writes straight to the chosen path and replaces what a file
  // there held.
  Fd dst(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!dst) return Error::New(SystemText(errno));
  NORVEL_RETURN_IF_ERROR(copyAll(src.get(), dst.get()));
  if (::fsync(dst.get()) != 0) return Error::New(SystemText(errno));
  if (::close(dst.release()) != 0) return Error::New(SystemText(errno));
  return std::optional<std::string>(std::move(path));
}

void AddWorkspaceCommands(CommandTable& t) {
  // Replies are JSON text, so a plain string result has to be quoted; errors pass through.
  auto text = [](const Result<std::string>& r) -> Result<std::string> {
    if (!r.ok()) return r.error();
    return json::Quote(*r);
  };
  t.Add({"import_file",
         {{"name", json::Type::String}, {"encoded", json::Type::String}},
         [text](Call c) {
           c.reply(text(import_file(*c.app, c.Arg("name").GetString(),
                                    c.Arg("encoded").GetString())));
         }});
  t.Add({"import_skill", {{"text", json::Type::String}}, [text](Call c) {
           c.reply(text(import_skill(*c.app, c.Arg("text").GetString())));
         }});
  t.Add({"generated_media", {{"name", json::Type::String}}, [text](Call c) {
           c.reply(text(generated_media(*c.app, c.Arg("name").GetString())));
         }});
  t.Add({"workspace_files", {}, [](Call c) {
           auto r = workspace_files(*c.app);
           if (!r.ok()) return c.reply(r.error());
           std::string out = "[";
           for (size_t i = 0; i < r->size(); i++) {
             if (i > 0) out += ',';
             json::AppendQuoted(out, (*r)[i]);
           }
           c.reply(out + "]");
         }});
  t.Add({"export_file",
         {{"name", json::Type::String}, {"downloads", json::Type::Bool, true}},
         [](Call c) {
           // A call that leaves out "downloads" gets the dialog, the same as one that passes
           // false.
           json::ValueRef downloads = c.Arg("downloads");
           auto r = export_file(*c.app, c.Arg("name").GetString(),
                                downloads.valid() && downloads.GetBool());
           if (!r.ok()) return c.reply(r.error());
           // The page sees the path as a string, or false when the dialog was cancelled.
           c.reply(*r ? json::Quote(**r) : std::string("false"));
         }});
}

}  // namespace norvel::shell
