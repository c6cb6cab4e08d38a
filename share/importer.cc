/*
 * Takes the files, links and texts of a share request and puts them into the app group's inbox as
 * one folder with a JSON manifest. ShareController starts ImportSharedItems once; it asks the
 * providers one after another and waits on a Channel for each handler's result. Everything is
 * written to a dot-named staging folder, which is renamed to its final name as the last step, so a
 * folder under that name is complete. A failure before that removes the staging folder and cancels
 * the request; success ends in an alert whose closing completes it.
 */
#include "importer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/path.h"
#include "inbox_format.h"

namespace norvel::share {

// Trailing slashes are dropped first: "/a/b//" gives "b" and "///" gives "/". An empty path gives
// an empty name.
std::string LastPathComponent(std::string_view p) {
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') end--;
  p = p.substr(0, end);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Only the last component counts, so "dir.d/x" has no extension. "a.tar.gz" gives "gz"; ".profile"
// and "name." give "".
std::string PathExtension(std::string_view p) {
  std::string name = LastPathComponent(p);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

namespace {

// One entry of the manifest's files: the name to show and the MIME type. Its position is the name
// of the stored file.
struct FileEntry {
  std::string name;
  std::string type;
};

// Carries one result from a provider's handler to the waiting import; only
// the first completion counts.
template <class T>
class Channel {
 public:
  // A second set_value on a promise throws, so a handler that reports twice must be stopped here.
  void Complete(Result<T> r) {
    if (done_.exchange(true)) return;
    promise_.set_value(std::move(r));
  }
  // To be called once per channel, since get_future throws the second time.
  Result<T> Wait() { return promise_.get_future().get(); }

 private:
  std::atomic<bool> done_{false};
  std::promise<Result<T>> promise_;
};

Error sysError(std::string_view op, std::string_view p, int err) {
  return fs::SysError(op, p, err);
}

// Copies from into the new file to, which must not exist. The file system
// moves the bytes (a clone where it can, else an in-kernel copy); a file that
// grows beyond limit or shrinks to nothing while it is copied is refused.
Error copyFile(const std::string& from, const std::string& to, uint64_t limit) {
  fs::Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) return sysError("open", from, errno);
  fs::Fd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) return sysError("create", to, errno);
  uint64_t total = 0;
  // A clone takes the whole source in one step, so its size is read from the copy: the source may
  // have changed since the caller's stat.
  if (::ioctl(dst.get(), FICLONE, src.get()) == 0) {
    struct stat st;
    if (::fstat(dst.get(), &st) != 0) return sysError("stat", to, errno);
    total = static_cast<uint64_t>(st.st_size);
  } else {
    bool inKernel = true;
    std::string buf;
    for (;;) {
      // Asks for up to one byte more than the limit allows, so growth is noticed. With a limit of
      // 100 and 60 copied it asks for 41; getting them makes 101 and ends the loop. It is never 0,
      // because the loop stops once total exceeds limit.
      size_t want = static_cast<size_t>(std::min<uint64_t>(limit + 1 - total, 64u << 20));
      ssize_t n;
      if (inKernel) {
        n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, want, 0);
        // Falling back is possible only while nothing has been copied: both files are then still
        // at offset 0 and read and write can start afresh.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                      errno == EOPNOTSUPP || errno == EBADF) && total == 0) {
          inKernel = false;
          continue;
        }
      } else {
        if (buf.empty()) buf.resize(1 << 20);
        n = ::read(src.get(), buf.data(), std::min(want, buf.size()));
        if (n > 0) {
          std::string_view left(buf.data(), static_cast<size_t>(n));
          while (!left.empty()) {
            ssize_t w = ::write(dst.get(), left.data(), left.size());
            if (w < 0) {
              if (errno == EINTR) continue;
              return sysError("write", to, errno);
            }
            left.remove_prefix(static_cast<size_t>(w));
          }
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("copy", from, errno);
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total > limit) break;
    }
  }
  if (total == 0 || total > limit) return Cocoa(kFileReadTooLarge);
  // Closing can report a write error that came late. release() keeps the destructor from closing
  // the descriptor again.
  if (::close(dst.release()) != 0) return sysError("close", to, errno);
  return Error();
}

// Runs inside a provider's handler: the location exists only until it
// returns.
Result<FileEntry> copySharedFile(ExtensionHost& host, const std::optional<std::string>& location,
                                 const Error& loadError, const UniformType& type,
                                 const std::optional<std::string>& suggestedName,
                                 const std::string& target) {
  // A load error counts only when there is no location.
  if (!location || location->empty()) {
    if (loadError) return loadError;
    return Cocoa(kFileNoSuchFile);
  }
  const std::string& from = *location;
  // Compared by address, so callers must pass the type object itself, not a copy. Only file URLs
  // need access opened and closed around the copy.
  bool scoped = &type == &types::FileURL();
  if (scoped && !host.StartAccessing(from)) return Cocoa(kFileReadNoPermission);
  // Ends the access on every return below, after the copy is done.
  struct StopAccess {
    ExtensionHost* host;
    const std::string* path;
    ~StopAccess() {
      if (host) host->StopAccessing(*path);
    }
  } stop{scoped ? &host : nullptr, &from};

  // The name's own extension wins, then the source's, then the type's. "Photo" from "x.heic"
  // becomes "Photo.heic"; "a.png" stays.
  std::string name = LastPathComponent(suggestedName ? *suggestedName : from);
  std::optional<std::string> addExt;
  if (std::string ext = PathExtension(from); !ext.empty()) {
    addExt = ext;
  } else {
    addExt = type.PreferredFilenameExtension();
  }
  if (PathExtension(name).empty() && addExt && !addExt->empty()) name += "." + *addExt;

  std::optional<std::string> mime;
  // The finished name decides the MIME type before the declared type does, and the MIME type in
  // turn picks the size limit.
  if (const UniformType* byName = UniformType::FromFilenameExtension(PathExtension(name))) {
    mime = byName->PreferredMIMEType();
  }
  if (!mime) mime = type.PreferredMIMEType();
  if (!mime) mime = "application/octet-stream";

  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return sysError("stat", from, errno);
  uint64_t limit = SizeLimit(*mime);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Empty files and anything but regular files get the same error as files that are too large.
  // copyFile checks the size again because the file can change in between.
  if (!S_ISREG(st.st_mode) || size < 1 || size > limit) return Cocoa(kFileReadTooLarge);
  if (Error e = copyFile(from, target, limit)) return e;
  return FileEntry{std::move(name), std::move(*mime)};
}

Result<std::string> loadSharedText(const std::optional<LoadedItem>& item, const Error& loadError) {
  // A URL that points to a file is not passed on as text.
  if (item && item->kind == LoadedItem::Kind::URL && !item->IsFileLocation()) return item->text;
  if (item && item->kind == LoadedItem::Kind::String) return item->text;
  if (loadError) return loadError;
  return Cocoa(kFileReadUnsupportedScheme);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Error writeManifest(const std::string& file, std::string_view text) {
  fs::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return sysError("create", file, errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", file, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return sysError("close", file, errno);
  return Error();
}

}  // namespace

void ShareController::ViewDidAppear(bool) {
  if (started_) return;
  // The view can appear more than once, but the request must be imported only once.
  started_ = true;
  ExtensionHost* host = host_;
  ExtensionContext* context = context_;
  host_->SpawnOnMain([host, context] { ImportSharedItems(*host, context); });
}

void ImportSharedItems(ExtensionHost& host, ExtensionContext* context) {
  const std::string id = lower(ids::RandomUUID());
  std::optional<std::string> staging;
  // Before staging is set there is nothing to remove, so only the request is cancelled.
  auto fail = [&](const Error& e) {
    if (staging) {
      std::string parent = path::Dir(*staging);
      fs::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.valid()) RemoveTree(dir.get(), path::Base(*staging));
    }
    if (context) context->CancelRequest(e);
  };

  std::optional<std::string> container = host.ContainerForAppGroup(kAppGroup);
  if (!container) return fail(Cocoa(kFileNoSuchFile));
  const std::string inbox = path::Join(*container, kInboxName);
  // In the inbox itself, so that the final rename stays within one directory.
  staging = path::Join(inbox, "." + id);
  if (Error e = fs::MkdirAll(*staging, 0700)) return fail(e);

  std::vector<std::shared_ptr<ItemProvider>> providers;
  if (context) {
    for (const auto& item : context->InputItems()) {
      for (const auto& p : item.attachments) {
        if (p) providers.push_back(p);
      }
    }
  }

  std::vector<FileEntry> files;
  std::vector<std::string> texts;
  for (const auto& provider : providers) {
    std::vector<const UniformType*> typeList;
    for (const auto& ident : provider->RegisteredTypeIdentifiers()) {
      if (const UniformType* t = UniformType::WithIdentifier(ident)) typeList.push_back(t);
    }
    const UniformType* fileType = nullptr;
    bool named = provider->SuggestedName().has_value();
    for (const UniformType* t : typeList) {
      // Plain text counts as a file only when the provider suggests a name: "notes.txt" is stored,
      // a bare selection goes to the texts. URLs are left out here, and a file URL is taken below
      // only when no other type fits.
      if (t->Conforms(types::Data()) && !t->Conforms(types::URL()) &&
          (!t->Conforms(types::PlainText()) || named)) {
        fileType = t;
        break;
      }
    }
    if (fileType == nullptr) {
      for (const UniformType* t : typeList) {
        if (t == &types::FileURL()) {
          fileType = t;
          break;
        }
      }
    }

    if (fileType != nullptr) {
      if (files.size() == kMaxFiles) return fail(Cocoa(kFileReadTooLarge));
      // files grows only after a successful copy, so the stored names 0, 1, 2 match the positions
      // in the manifest.
      std::string target = path::Join(*staging, std::to_string(files.size()));
      std::optional<std::string> suggested = provider->SuggestedName();
      auto channel = std::make_shared<Channel<FileEntry>>();
      const UniformType& type = *fileType;
      if (fileType == &types::FileURL()) {
        provider->LoadItem(type.Identifier(), [&host, channel, &type, suggested, target](
                                                  std::optional<LoadedItem> item, Error err) {
          std::optional<std::string> location;
          if (item && item->IsFileLocation()) location = item->path;
          // The copy runs inside the handler, while the location still exists. The shared pointer
          // keeps the channel alive for both sides.
          channel->Complete(copySharedFile(host, location, err, type, suggested, target));
        });
      } else {
        provider->LoadFileRepresentation(
            type.Identifier(), [&host, channel, &type, suggested, target](
                                   std::optional<std::string> location, Error err) {
              channel->Complete(copySharedFile(host, location, err, type, suggested, target));
            });
      }
      Result<FileEntry> entry = channel->Wait();
      if (!entry.ok()) return fail(entry.error());
      files.push_back(std::move(*entry));
      continue;
    }

    const UniformType* textType = nullptr;
    for (const UniformType* t : typeList) {
      if (t->Conforms(types::URL()) || t->Conforms(types::Text())) {
        textType = t;
        break;
      }
    }
    // One provider without a usable type fails the whole import; nothing is published in part.
    if (textType == nullptr) return fail(Cocoa(kFileReadUnknown));
    auto channel = std::make_shared<Channel<std::string>>();
    provider->LoadItem(textType->Identifier(), [channel](std::optional<LoadedItem> item, Error err) {
      channel->Complete(loadSharedText(item, err));
    });
    Result<std::string> text = channel->Wait();
    if (!text.ok()) return fail(text.error());
    texts.push_back(std::move(*text));
  }
  if (texts.empty() && files.empty()) return fail(Cocoa(kFileNoSuchFile));

  std::string joined;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  json::Writer w;
  w.BeginObject().Key("id").String(id).Key("text").String(joined).Key("files").BeginArray();
  for (const auto& f : files) {
    w.BeginObject().Key("name").String(f.name).Key("type").String(f.type).EndObject();
  }
  w.EndArray().EndObject();
  if (w.error()) return fail(w.error());
  if (Error e = writeManifest(path::Join(*staging, kManifestName), w.str())) return fail(e);

  const std::string published = path::Join(inbox, id);
  // The rename makes the finished folder appear in one step, manifest included.
  if (::rename(staging->c_str(), published.c_str()) != 0) {
    return fail(sysError("rename", *staging, errno));
  }
  // From here on the folder belongs to the inbox, and fail would no longer remove it.
  staging.reset();

  std::vector<std::string> languages = host.PreferredLanguages();
  bool chinese = !languages.empty() && languages.front().substr(0, 2) == "zh";
  Alert alert{"Norvel",
              chinese ? "打开 Norvel，选择要接收分享的对话。"
                      : "Open Norvel and choose a chat for these items.",
              chinese ? "完成" : "Done"};
  // The request stays open until the alert is closed.
  host.PresentAlert(alert, [context] {
    if (context) context->CompleteRequest();
  });
}

}  // namespace norvel::share
