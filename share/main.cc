// norvel-share FILE… [--text T] [--url U]: hands files, texts and links to
// Norvel. They are written as one share into the share inbox, where the
// running app offers them to the user; the items keep the order given.
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "importer.h"
#include "inbox_format.h"

namespace norvel::share {
namespace {

// "%XX" for the bytes a file URL's path cannot hold as they are.
std::string fileURL(const std::string& p) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p) {
    // The percent sign is not in the list, so it is escaped too and filePath can undo the result:
    // a space becomes "%20", "é" in UTF-8 becomes "%C3%A9" and "%" becomes "%25".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of one hexadecimal digit in either case, or -1, which filePath uses to tell a real
// escape from a stray percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file:" URL (percent escapes decoded), or none for any other
// scheme.
std::optional<std::string> filePath(std::string_view url) {
  std::string scheme;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(c));
  if (scheme != "file") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); i++) {
    // Only a percent sign with two hexadecimal digits after it is decoded: "%41" gives 4 * 16 + 1
    // = 65, "A". A cut or malformed escape such as "%4" or "%zz" stays as written.
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out.empty() ? "/" : out;
}

// A file named on the command line, offered as its location.
class FileProvider : public ItemProvider {
 public:
  explicit FileProvider(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> RegisteredTypeIdentifiers() const override {
    return {types::FileURL().Identifier()};
  }
  std::optional<std::string> SuggestedName() const override { return std::nullopt; }
  void LoadItem(const std::string&, ItemHandler handler) override {
    // The item carries the plain path beside its URL, which is what makes IsFileLocation true for
    // it.
    handler(LoadedItem{LoadedItem::Kind::URL, fileURL(path_), path_}, Error());
  }
  void LoadFileRepresentation(const std::string&, FileHandler handler) override {
    // Only a file URL is registered, so there is no other representation to give; the handler must
    // still be called once, or its caller would wait for an answer that never comes.
    handler(std::nullopt, Cocoa(kFileNoSuchFile));
  }

 private:
  std::string path_;
};

// A text or a link.
class TextProvider : public ItemProvider {
 public:
  TextProvider(std::string type, LoadedItem item) : type_(std::move(type)), item_(std::move(item)) {}
  std::vector<std::string> RegisteredTypeIdentifiers() const override { return {type_}; }
  std::optional<std::string> SuggestedName() const override { return std::nullopt; }
  void LoadItem(const std::string&, ItemHandler handler) override { handler(item_, Error()); }
  void LoadFileRepresentation(const std::string&, FileHandler handler) override {
    handler(std::nullopt, Cocoa(kFileNoSuchFile));
  }

 private:
  std::string type_;
  LoadedItem item_;
};

// Collects the outcome for the exit status: 0 once completed, 1 once cancelled, and -1 as long as
// neither has happened.
class CommandLineRequest : public ExtensionContext {
 public:
  std::vector<ExtensionItem> InputItems() const override { return items; }
  void CompleteRequest() override { status = 0; }
  void CancelRequest(const Error& error) override {
    std::fprintf(stderr, "norvel-share: %s\n", error.Message().c_str());
    status = 1;
  }

  std::vector<ExtensionItem> items;
  int status = -1;
};

// Language tags from the locale settings: $LANGUAGE (a list), else the
// message locale; "zh_CN.UTF-8" reads as "zh-CN".
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string tag) {
    // Cuts the encoding and the modifier, so "de_DE.UTF-8" and "de_DE@euro" both end as "de-DE".
    tag = tag.substr(0, tag.find_first_of(".@"));
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    // "C" and "POSIX" name no language and are dropped, as are the empty entries of a list such as
    // "de::en".
    if (!tag.empty() && tag != "C" && tag != "POSIX") out.push_back(tag);
  };
  const char* list = std::getenv("LANGUAGE");
  if (list != nullptr && *list != '\0') {
    std::string_view rest(list);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // When every entry of $LANGUAGE was dropped, the locale variables below still get their turn.
  if (!out.empty()) return out;
  // The first variable that is set and not empty decides alone: LC_ALL=C hides a LANG of "zh_CN"
  // and leaves the list empty.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      add(v);
      break;
    }
  }
  return out;
}

class CommandLineHost : public ExtensionHost {
 public:
  std::optional<std::string> ContainerForAppGroup(std::string_view group) override {
    if (group != kAppGroup) return std::nullopt;
    return AppGroupContainer();
  }
  std::vector<std::string> PreferredLanguages() override { return preferredLanguages(); }
  // There is nobody to tap the button: the alert is printed and done.
  void PresentAlert(const Alert& alert, std::function<void()> onButton) override {
    std::printf("%s\n%s\n", alert.title.c_str(), alert.message.c_str());
    std::fflush(stdout);
    onButton();
  }
  // The user named the file; the system's own checks apply when it is read.
  bool StartAccessing(const std::string&) override { return true; }
  void StopAccessing(const std::string&) override {}
  void SpawnOnMain(std::function<void()> task) override { tasks.push_back(std::move(task)); }

  std::deque<std::function<void()>> tasks;
};

int usage() {
  std::fprintf(stderr, "usage: norvel-share FILE… [--text T] [--url U]\n");
  return 2;
}

}  // namespace

// Turns the arguments into the attachments of a single request and runs the controller on it.
// Returns 2 for wrong usage, 1 when a path cannot be made absolute or the import does not
// complete, and 0 after a completed import.
int Main(int argc, char** argv) {
  CommandLineRequest request;
  ExtensionItem item;
  bool options = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (options && a == "--") {
      // After the first "--" each argument is a file, even one that begins with a dash or is a
      // second "--".
      options = false;
    } else if (options && (a == "--text" || a == "--url")) {
      if (++i >= argc) return usage();
      std::string v = argv[i];
      LoadedItem loaded;
      if (a == "--text") {
        loaded.kind = LoadedItem::Kind::String;
        loaded.text = v;
        item.attachments.push_back(
            std::make_shared<TextProvider>(types::PlainText().Identifier(), loaded));
      } else {
        if (v.find(':') == std::string::npos) {
          std::fprintf(stderr, "norvel-share: not an absolute URL: %s\n", v.c_str());
          return 2;
        }
        loaded.kind = LoadedItem::Kind::URL;
        loaded.text = v;
        // A "file:" link gets its path here and so counts as a file location, although it is
        // offered as a link and not as a file.
        loaded.path = filePath(v).value_or("");
        item.attachments.push_back(
            std::make_shared<TextProvider>(types::URL().Identifier(), loaded));
      }
    } else if (options && a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here; it is taken as the name of a file.
      return usage();
    } else {
      std::error_code ec;
      std::filesystem::path p = std::filesystem::absolute(a, ec);
      if (ec) {
        std::fprintf(stderr, "norvel-share: %s: %s\n", a.c_str(), ec.message().c_str());
        return 1;
      }
      // The path is tidied as text only, so "a/../b" loses its detour without a look at the disk,
      // and a missing file is first noticed by the import.
      item.attachments.push_back(std::make_shared<FileProvider>(p.lexically_normal().string()));
    }
  }
  if (item.attachments.empty()) return usage();
  request.items.push_back(std::move(item));

  CommandLineHost host;
  ShareController controller(&host, &request);
  controller.ViewDidAppear(false);
  while (!host.tasks.empty()) {
    // The task leaves the queue before it runs, so one that spawns another only appends to the
    // queue and the loop picks that up as well.
    auto task = std::move(host.tasks.front());
    host.tasks.pop_front();
    task();
  }
  // A status still negative means the request was neither completed nor cancelled, which must not
  // pass for success.
  return request.status < 0 ? 1 : request.status;
}

}  // namespace norvel::share

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  return norvel::share::Main(argc, argv);
}
