/*
 * Checks the share import at three levels: ImportSharedItems driven with fake providers, request
 * and host; the path, id, limit and directory helpers called directly; and the norvel-share
 * program run as a child process. The import tests describe each item as an Offer, which a
 * FakeProvider plays back, and then read the outcome from three places: the inbox on disk, the
 * errors recorded by the request, and the alerts recorded by the host. Each test works in
 * temporary directories of its own, and table tests take a fresh one per case, so no share of one
 * case is seen by the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "importer.h"
#include "inbox_format.h"
#include "testing/paths.h"

namespace norvel::share {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under /tmp and removes it with all its content when it goes out of scope.
// The "/" operator gives the path of an entry as a string and creates nothing.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/norvel-share-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& s) const { return (fs::path(path_) / s).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A file of this size without writing its bytes.
void sparseFile(const std::string& p, off_t size) {
  // Stretching an empty file with ftruncate leaves a hole that reads as zeros, so a 32 MiB source
  // costs hardly any disk space. The assertions end only this helper, not the test that calls it.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One item as a test describes it.
struct Offer {
  std::vector<std::string> types;
  std::optional<std::string> name;
  // Loaded as a file: the temporary file's name and content (deleted when
  // the handler returns, as the platform does).
  std::string fileName;
  std::string content;
  // A location handed over as it is (file-URL items).
  std::string location;
  // Loaded as an item.
  std::optional<LoadedItem> item;
  // The handler runs on a thread of its own.
  bool otherThread = false;
};

// Plays back one Offer and notes each load in `loads` as "item TYPE" or "file TYPE", so a test can
// tell which of the two ways the import chose.
class FakeProvider : public ItemProvider {
 public:
  FakeProvider(Offer o, std::string scratch) : o_(std::move(o)), scratch_(std::move(scratch)) {}
  std::vector<std::string> RegisteredTypeIdentifiers() const override { return o_.types; }
  std::optional<std::string> SuggestedName() const override { return o_.name; }
  void LoadItem(const std::string& type, ItemHandler handler) override {
    loads.push_back("item " + type);
    std::optional<LoadedItem> item = o_.item;
    // An explicit item wins; without one, a location is wrapped as a file URL. An offer with
    // neither makes the load fail with an error that carries no platform code.
    if (!item && !o_.location.empty()) {
      item = LoadedItem{LoadedItem::Kind::URL, "file://" + o_.location, o_.location};
    }
    run([handler, item] { handler(item, item ? Error() : Error::New("load failed")); });
  }
  void LoadFileRepresentation(const std::string& type, FileHandler handler) override {
    loads.push_back("file " + type);
    std::string p = scratch_ + "/" + (o_.fileName.empty() ? "tmpfile" : o_.fileName);
    // The file is written just before the handler and deleted right after it, so an import that
    // kept the path and copied later would find nothing.
    run([handler, p, content = o_.content] {
      writeFile(p, content);
      handler(p, Error());
      fs::remove(p);
    });
  }
  std::vector<std::string> loads;

 private:
  void run(std::function<void()> fn) {
    if (o_.otherThread) {
      // The handler runs on another thread, but the join makes this call return only after it has
      // finished. This checks that the import accepts a handler from a foreign thread, not that it
      // waits for a late one.
      std::thread(std::move(fn)).join();
    } else {
      fn();
    }
  }
  Offer o_;
  std::string scratch_;
};

// Counts completions and keeps every cancellation, so a request that is ended twice, or in both
// ways, shows up in the checks.
class FakeRequest : public ExtensionContext {
 public:
  std::vector<ExtensionItem> InputItems() const override { return items; }
  void CompleteRequest() override { completed++; }
  void CancelRequest(const Error& e) override { cancelled.push_back(e); }
  std::vector<ExtensionItem> items;
  int completed = 0;
  std::vector<Error> cancelled;
};

class FakeHost : public ExtensionHost {
 public:
  std::optional<std::string> ContainerForAppGroup(std::string_view group) override {
    groups.push_back(std::string(group));
    return container;
  }
  std::vector<std::string> PreferredLanguages() override { return languages; }
  void PresentAlert(const Alert& a, std::function<void()> onButton) override {
    alerts.push_back(a);
    // The button's action is kept and not run, which lets a test look at the request while the
    // alert is still open.
    button = std::move(onButton);
  }
  bool StartAccessing(const std::string& p) override {
    accessed.push_back("start " + p);
    return grantAccess;
  }
  void StopAccessing(const std::string& p) override { accessed.push_back("stop " + p); }
  // Tasks are only stored; a test runs them itself and can so tell starting an import from doing
  // it.
  void SpawnOnMain(std::function<void()> task) override { tasks.push_back(std::move(task)); }

  std::optional<std::string> container;
  std::vector<std::string> languages = {"en-US"};
  bool grantAccess = true;
  std::vector<std::string> groups, accessed;
  std::vector<Alert> alerts;
  std::function<void()> button;
  std::vector<std::function<void()>> tasks;
};

// The fixture for a single import. `dir` is declared first and therefore destroyed last, after the
// host, the request and the providers that hold paths inside it.
class Import : public ::testing::Test {
 protected:
  Import() {
    fs::create_directory(dir / "scratch");
    // The group directory is named here but not created, so the import has to make it along with
    // the inbox.
    host.container = dir / "group";
  }
  std::string inbox() const { return dir / "group/share-inbox"; }

  // Runs one import of these items; the items of one input item each.
  void run(const std::vector<std::vector<Offer>>& items) {
    for (const auto& offers : items) {
      ExtensionItem item;
      for (const auto& o : offers) {
        // The provider goes both into the request and into `providers`, where a test can still
        // read its `loads` after the import.
        auto p = std::make_shared<FakeProvider>(o, dir / "scratch");
        providers.push_back(p);
        item.attachments.push_back(p);
      }
      request.items.push_back(std::move(item));
    }
    ImportSharedItems(host, &request);
  }

  // Names in the inbox (hidden ones too).
  std::set<std::string> entries() const {
    std::set<std::string> out;
    // A missing inbox counts as empty, since an import that stops early may not have created it.
    if (!fs::exists(inbox())) return out;
    for (const auto& e : fs::directory_iterator(inbox())) out.insert(e.path().filename());
    return out;
  }

  int cancelCode() const {
    // Gives -1 when nothing was cancelled, and 0 when the error is not one of the platform codes,
    // so neither can be mistaken for an expected code.
    return request.cancelled.empty() ? -1 : CocoaCodeOf(request.cancelled.front());
  }

  // The one published share's manifest.
  json::Document manifest() {
    auto names = entries();
    // The ASSERT macros need a function returning void, so this one records the failure with
    // EXPECT and hands back an empty document.
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return json::Document();
    auto doc = json::Document::Parse(readFile(inbox() + "/" + *names.begin() + "/manifest.json"));
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(*doc) : json::Document();
  }

  TempDir dir;
  FakeHost host;
  FakeRequest request;
  std::vector<std::shared_ptr<FakeProvider>> providers;
};

// A plain text without a suggested name, the form in which the import takes it as text and not as
// a file.
Offer text(std::string t) {
  Offer o;
  o.types = {"public.plain-text"};
  o.item = LoadedItem{LoadedItem::Kind::String, std::move(t), ""};
  return o;
}

// An item offered under one type and loaded through a temporary file of this name. It suggests no
// name, so the display name comes from the file.
Offer file(std::string type, std::string fileName, std::string content = "x") {
  Offer o;
  o.types = {std::move(type)};
  o.fileName = std::move(fileName);
  o.content = std::move(content);
  return o;
}

TEST_F(Import, PublishesOneShareWithItsManifestAndCopies) {
  Offer photo = file("public.png", "IMG_1.png", "png-bytes");
  photo.otherThread = true;
  // Texts and files alternate over three input items, the middle one empty. The expected result is
  // one text, "a\nb", and files numbered 0 and 1 through the whole request: neither a text nor a
  // new item disturbs the count.
  run({{text("a"), photo}, {}, {text("b"), file("com.adobe.pdf", "r.pdf", "%PDF")}});
  ASSERT_TRUE(request.cancelled.empty()) << request.cancelled.front().Message();
  auto names = entries();
  ASSERT_EQ(names.size(), 1u);
  std::string id = *names.begin();
  EXPECT_TRUE(IsShareID(id)) << id;
  std::string share = inbox() + "/" + id;

  json::Document m = manifest();
  EXPECT_EQ(m.Root().Find("id").GetString(), id);
  EXPECT_EQ(m.Root().Find("text").GetString(), "a\nb");
  json::ValueRef files = m.Root().Find("files");
  ASSERT_EQ(files.Size(), 2u);
  EXPECT_EQ(files.At(0).Find("name").GetString(), "IMG_1.png");
  EXPECT_EQ(files.At(0).Find("type").GetString(), "image/png");
  EXPECT_EQ(files.At(1).Find("name").GetString(), "r.pdf");
  EXPECT_EQ(files.At(1).Find("type").GetString(), "application/pdf");
  // Exactly two members, so nothing beyond the name and the type is written for a file.
  EXPECT_EQ(files.At(0).GetMembers().count, 2u);
  EXPECT_EQ(readFile(share + "/0"), "png-bytes");
  EXPECT_EQ(readFile(share + "/1"), "%PDF");
  // None of the values holds a space, so one found in the manifest could only come from its
  // formatting.
  EXPECT_EQ(m.Text().find(' '), std::string::npos) << "written compactly";

  std::set<std::string> inside;
  for (const auto& e : fs::directory_iterator(share)) inside.insert(e.path().filename());
  EXPECT_EQ(inside, (std::set<std::string>{"0", "1", "manifest.json"}));
  // Directories must be 0700 and files 0600: other users of the machine can neither list a share
  // nor read it.
  for (const std::string& p : {inbox(), share}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  for (const std::string& p : {share + "/0", share + "/manifest.json"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << p;
  }

  // The group is looked up exactly once, under its full name.
  EXPECT_EQ(host.groups, std::vector<std::string>{"group.com.norvel.mobile"});
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0].title, "Norvel");
  EXPECT_EQ(host.alerts[0].message, "Open Norvel and choose a chat for these items.");
  EXPECT_EQ(request.completed, 0) << "the request stays open until the button";
  host.button();
  EXPECT_EQ(request.completed, 1);
}

TEST_F(Import, TextsKeepTheirPlacesAndAnEmptyTextIsAShare) {
  struct Case {
    std::vector<std::string> texts;
    std::string joined;
  };
  // An empty text still takes its place in the join: "" and "b" give "\nb", and an empty middle
  // text leaves two line breaks in a row. A single empty text is published as a share with an
  // empty text and no files.
  for (const Case& c : {Case{{""}, ""}, Case{{"", "b"}, "\nb"}, Case{{"a", "", "c"}, "a\n\nc"}}) {
    TempDir d;
    FakeHost h;
    h.container = d / "g";
    FakeRequest r;
    ExtensionItem item;
    for (const auto& t : c.texts) {
      item.attachments.push_back(std::make_shared<FakeProvider>(text(t), d.path()));
    }
    r.items.push_back(item);
    ImportSharedItems(h, &r);
    ASSERT_TRUE(r.cancelled.empty());
    auto it = fs::directory_iterator(d / "g/share-inbox");
    auto doc = json::Document::Parse(readFile(it->path().string() + "/manifest.json"));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Root().Find("text").GetString(), c.joined);
    EXPECT_EQ(doc->Root().Find("files").raw(), "[]");
  }
}

TEST_F(Import, AlertLanguageFollowsTheFirstPreferredLanguage) {
  struct Case {
    std::vector<std::string> languages;
    bool chinese;
  };
  // Only the first tag counts, so "zh-CN" in second place changes nothing. The match is
  // case-sensitive, which is why "ZH-CN" gets the English alert, as an empty list does.
  for (const Case& c : {Case{{"zh-Hant-TW"}, true}, Case{{"zh-Hans-CN", "en"}, true},
                        Case{{"zh"}, true}, Case{{"en-US", "zh-CN"}, false}, Case{{"ja"}, false},
                        Case{{"ZH-CN"}, false}, Case{{}, false}}) {
    TempDir d;
    FakeHost h;
    h.container = d / "g";
    h.languages = c.languages;
    FakeRequest r;
    r.items.push_back({{std::make_shared<FakeProvider>(text("t"), d.path())}});
    ImportSharedItems(h, &r);
    ASSERT_EQ(h.alerts.size(), 1u);
    EXPECT_EQ(h.alerts[0].message, c.chinese ? "打开 Norvel，选择要接收分享的对话。"
                                             : "Open Norvel and choose a chat for these items.");
    EXPECT_EQ(h.alerts[0].button, c.chinese ? "完成" : "Done");
  }
}

TEST_F(Import, ThirtyTwoFilesAndNoMore) {
  std::vector<Offer> offers;
  // Thirty-two files fill the names "0" to "31" exactly, which is kMaxFiles.
  for (int i = 0; i < 32; i++) offers.push_back(file("public.data", "f" + std::to_string(i)));
  run({offers});
  ASSERT_TRUE(request.cancelled.empty());
  std::string share = inbox() + "/" + *entries().begin();
  EXPECT_TRUE(fs::exists(share + "/31"));
  EXPECT_FALSE(fs::exists(share + "/32"));
  EXPECT_EQ(manifest().Root().Find("files").Size(), 32u);

  TempDir d;
  FakeHost h;
  h.container = d / "g";
  FakeRequest r;
  ExtensionItem item;
  // One file more than the limit must cancel the whole request; publishing the first 32 would lose
  // the last one without a word.
  for (int i = 0; i < 33; i++) {
    item.attachments.push_back(
        std::make_shared<FakeProvider>(file("public.data", "f" + std::to_string(i)), d.path()));
  }
  r.items.push_back(item);
  ImportSharedItems(h, &r);
  ASSERT_EQ(r.cancelled.size(), 1u);
  EXPECT_EQ(CocoaCodeOf(r.cancelled[0]), kFileReadTooLarge);
  // is_empty throws when the path is missing, so this also shows that the inbox was created and
  // then left without entries.
  EXPECT_TRUE(fs::is_empty(d / "g/share-inbox")) << "nothing published, no staging left";
  EXPECT_TRUE(h.alerts.empty());
}

// Each file: its name and size, and whether it is taken. The name's
// extension decides the MIME type and so the limit.
TEST_F(Import, SizeLimitsFollowTheMIMEType) {
  struct Case {
    std::string name;
    off_t size;
    bool taken;
  };
  // Each limit is tried at its exact value and one byte above: 26214400 passes and 26214401 fails
  // for ordinary files, and 33554432 and 33554433 do the same for images. An empty file is
  // refused, while a single byte is enough.
  const Case cases[] = {
      {"a.bin", 0, false},
      {"a.bin", 1, true},
      {"a.bin", 26214400, true},
      {"a.bin", 26214401, false},
      {"a.png", 33554432, true},
      {"a.png", 33554433, false},
      {"a.heic", 33554432, true},
      // A PNG image called .txt is plain text, with the 25 MiB limit.
      {"a.txt", 26214400, true},
      {"a.txt", 26214401, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    TempDir d;
    FakeHost h;
    h.container = d / "g";
    // The source has no extension, so only the suggested name can lead to a MIME type and its
    // limit.
    std::string src = d / "src";
    sparseFile(src, c.size);
    Offer o;
    o.types = {"public.file-url"};
    o.location = src;
    o.name = c.name;
    FakeRequest r;
    r.items.push_back({{std::make_shared<FakeProvider>(o, d.path())}});
    ImportSharedItems(h, &r);
    if (c.taken) {
      ASSERT_TRUE(r.cancelled.empty()) << r.cancelled[0].Message();
      auto it = fs::directory_iterator(d / "g/share-inbox");
      // The copy must have the full length of the source, hole included.
      EXPECT_EQ(fs::file_size(it->path() / "0"), static_cast<uintmax_t>(c.size));
    } else {
      ASSERT_EQ(r.cancelled.size(), 1u);
      EXPECT_EQ(CocoaCodeOf(r.cancelled[0]), kFileReadTooLarge);
      EXPECT_TRUE(fs::is_empty(d / "g/share-inbox"));
    }
  }
}

TEST_F(Import, KindOfEachItem) {
  // The two links differ in `path`: the web link leaves it empty, while the file link fills it and
  // so counts as a file location.
  LoadedItem link{LoadedItem::Kind::URL, "https://example.com/a?b=1", ""};
  LoadedItem fileLink{LoadedItem::Kind::URL, "file:///etc/hosts", "/etc/hosts"};
  struct Case {
    std::string what;
    Offer offer;
    // "file NAME TYPE", "text TEXT" or "fails CODE"
    std::string want;
  };
  auto offer = [](std::vector<std::string> types, std::optional<std::string> name,
                  std::optional<LoadedItem> item) {
    Offer o;
    o.types = std::move(types);
    o.name = std::move(name);
    o.item = std::move(item);
    o.fileName = "tmpfile";
    o.content = "body";
    return o;
  };
  LoadedItem words{LoadedItem::Kind::String, "some words", ""};
  // The `words` item stays the same in most rows, so the registered types and the suggested name
  // decide between text and file. Plain text with a name becomes a file, as does an item that
  // offers RTF or HTML beside its text or link. "fails 262" is the unsupported address and "fails
  // 256" means no usable kind.
  const Case cases[] = {
      {"plain text without a name", offer({"public.plain-text"}, {}, words), "text some words"},
      {"plain text with a name", offer({"public.plain-text"}, "notes.md", words),
       "file notes.md text/markdown"},
      {"a web link", offer({"public.url"}, {}, link), "text https://example.com/a?b=1"},
      {"rich text beside plain text", offer({"public.plain-text", "public.rtf"}, {}, words),
       "file tmpfile.rtf text/rtf"},
      {"HTML beside a link", offer({"public.url", "public.html"}, {}, link),
       "file tmpfile.html text/html"},
      {"a text item that is a file location", offer({"public.url"}, {}, fileLink),
       "fails 262"},
      {"a text item that is neither", offer({"public.url"}, {}, LoadedItem{}), "fails 262"},
      {"other kinds of text are files", offer({"public.text"}, {}, words), "file tmpfile application/octet-stream"},
      {"an unknown kind only", offer({"com.example.unknown"}, {}, words), "fails 256"},
      {"no kinds", offer({}, {}, words), "fails 256"},
      {"unknown kinds are skipped", offer({"com.example.unknown", "public.plain-text"}, {}, words),
       "text some words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::create_directory(d / "s");
    FakeHost h;
    h.container = d / "g";
    FakeRequest r;
    r.items.push_back({{std::make_shared<FakeProvider>(c.offer, d / "s")}});
    ImportSharedItems(h, &r);
    // True only when `want` starts with "fails "; those six characters are then cut off, and the
    // number is compared as text.
    if (c.want.rfind("fails ", 0) == 0) {
      ASSERT_EQ(r.cancelled.size(), 1u);
      EXPECT_EQ(std::to_string(CocoaCodeOf(r.cancelled[0])), c.want.substr(6));
      EXPECT_TRUE(fs::is_empty(d / "g/share-inbox"));
      continue;
    }
    ASSERT_TRUE(r.cancelled.empty()) << r.cancelled[0].Message();
    auto it = fs::directory_iterator(d / "g/share-inbox");
    auto doc = json::Document::Parse(readFile(it->path().string() + "/manifest.json"));
    ASSERT_TRUE(doc.ok());
    json::ValueRef files = doc->Root().Find("files");
    std::string got;
    // One file in the manifest means the item was taken as a file; otherwise its text is reported,
    // and an item taken in the wrong way shows up in the comparison.
    if (files.Size() == 1) {
      got = "file " + files.At(0).Find("name").GetString() + " " +
            files.At(0).Find("type").GetString();
    } else {
      got = "text " + doc->Root().Find("text").GetString();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Import, DisplayNameAndMIMEType) {
  struct Case {
    std::string type;                // the provider's one type
    std::optional<std::string> name;  // suggested
    std::string fileName;            // the loaded file's own name
    std::string wantName, wantType;
  };
  // A suggested name beats the file's own name, and only its last component is kept: "a/b/report"
  // becomes "report.pdf". A missing extension is added when the type has one, as for "shot.png",
  // but not for "README" of the general data type. A known extension decides the MIME type, in
  // capitals too; an unknown one such as "xyz" stays in the name and leaves the MIME type to the
  // provider's type.
  const Case cases[] = {
      {"com.adobe.pdf", "a/b/report", "tmp.pdf", "report.pdf", "application/pdf"},
      {"public.plain-text", "notes.md", "x", "notes.md", "text/markdown"},
      {"public.data", {}, "README", "README", "application/octet-stream"},
      {"public.png", {}, "shot", "shot.png", "image/png"},
      {"public.png", "photo.jpeg", "tmp.png", "photo.jpeg", "image/jpeg"},
      {"public.png", "photo.xyz", "tmp.png", "photo.xyz", "image/png"},
      {"public.data", "data.xyz", "tmp", "data.xyz", "application/octet-stream"},
      {"public.data", {}, "IMG.HEIC", "IMG.HEIC", "image/heic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantName);
    TempDir d;
    FakeHost h;
    h.container = d / "g";
    Offer o = file(c.type, c.fileName, "bytes");
    o.name = c.name;
    FakeRequest r;
    r.items.push_back({{std::make_shared<FakeProvider>(o, d.path())}});
    ImportSharedItems(h, &r);
    ASSERT_TRUE(r.cancelled.empty()) << r.cancelled[0].Message();
    auto it = fs::directory_iterator(d / "g/share-inbox");
    auto doc = json::Document::Parse(readFile(it->path().string() + "/manifest.json"));
    ASSERT_TRUE(doc.ok());
    json::ValueRef f = doc->Root().Find("files").At(0);
    EXPECT_EQ(f.Find("name").GetString(), c.wantName);
    EXPECT_EQ(f.Find("type").GetString(), c.wantType);
  }
}

TEST_F(Import, FileLocationsNeedAccessAndMustBeRegularFiles) {
  std::string src = dir / "doc.txt";
  writeFile(src, "hello");
  Offer o;
  o.types = {"public.file-url"};
  o.location = src;
  run({{o}});
  ASSERT_TRUE(request.cancelled.empty());
  // Access is opened before the copy and closed again once, both for the same path.
  EXPECT_EQ(host.accessed, (std::vector<std::string>{"start " + src, "stop " + src}));
  EXPECT_EQ(manifest().Root().Find("files").At(0).Find("name").GetString(), "doc.txt");
  // A file location is read through the item load alone; no temporary file representation is asked
  // for.
  EXPECT_EQ(providers[0]->loads, std::vector<std::string>{"item public.file-url"});

  struct Case {
    std::string what;
    std::string location;
    bool grant;
    int code;
  };
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "Thing.app");
  // Refused access has a code of its own. Directories, including one named like an application
  // package, get the code shared by everything that is not a regular file of a permitted size.
  const Case cases[] = {
      {"access refused", src, false, kFileReadNoPermission},
      {"a directory", dir / "folder", true, kFileReadTooLarge},
      {"a package", dir / "Thing.app", true, kFileReadTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    FakeHost h;
    h.container = d / "g";
    h.grantAccess = c.grant;
    Offer f;
    f.types = {"public.file-url"};
    f.location = c.location;
    FakeRequest r;
    r.items.push_back({{std::make_shared<FakeProvider>(f, d.path())}});
    ImportSharedItems(h, &r);
    ASSERT_EQ(r.cancelled.size(), 1u);
    EXPECT_EQ(CocoaCodeOf(r.cancelled[0]), c.code);
    EXPECT_TRUE(fs::is_empty(d / "g/share-inbox"));
    if (c.grant) {
      // One start and one stop, although the import failed between the two.
      EXPECT_EQ(h.accessed.size(), 2u) << "access ends on every path";
    }
  }
}

TEST_F(Import, NothingToShareOrNowhereToPutIt) {
  run({});
  EXPECT_EQ(cancelCode(), kFileNoSuchFile);
  EXPECT_TRUE(entries().empty());

  FakeRequest noAttachments;
  // Items without attachments count the same as no items at all: there is nothing to share.
  noAttachments.items = {ExtensionItem{}, ExtensionItem{}};
  ImportSharedItems(host, &noAttachments);
  ASSERT_EQ(noAttachments.cancelled.size(), 1u);
  EXPECT_EQ(CocoaCodeOf(noAttachments.cancelled[0]), kFileNoSuchFile);

  // This host's `container` stays unset, so the text is fine but there is no place to write it.
  // The code is the same as for an empty request.
  FakeHost noGroup;
  FakeRequest r;
  r.items.push_back({{std::make_shared<FakeProvider>(text("t"), dir.path())}});
  ImportSharedItems(noGroup, &r);
  ASSERT_EQ(r.cancelled.size(), 1u);
  EXPECT_EQ(CocoaCodeOf(r.cancelled[0]), kFileNoSuchFile);

  // Without a request nothing is shared and nothing is reported.
  ImportSharedItems(host, nullptr);
  EXPECT_TRUE(entries().empty());
}

TEST_F(Import, AFailureAfterCopiesLeavesNothing) {
  // Providers are handled in turn, so the failing one in the second input item is reached only
  // after two files and a text were taken. The copies must then go, and no alert may claim
  // success.
  run({{file("public.data", "a"), file("public.data", "b"), text("t")},
       {file("com.example.nothing", "c")}});
  EXPECT_EQ(cancelCode(), kFileReadUnknown);
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(host.alerts.empty());
}

TEST_F(Import, TheControllerImportsOnce) {
  request.items.push_back({{std::make_shared<FakeProvider>(text("t"), dir.path())}});
  ShareController c(&host, &request);
  c.ViewDidAppear(true);
  // A view can appear more than once for one request; a second import would publish the same items
  // twice.
  c.ViewDidAppear(true);
  EXPECT_TRUE(c.Started());
  ASSERT_EQ(host.tasks.size(), 1u);
  EXPECT_TRUE(entries().empty()) << "the import does not run inside the call";
  // The task is run by hand, which stands for the main thread getting round to it after the call
  // has returned.
  host.tasks[0]();
  EXPECT_EQ(entries().size(), 1u);
}

TEST(Format, PathsIdsAndLimits) {
  EXPECT_EQ(LastPathComponent("a/b/report"), "report");
  EXPECT_EQ(LastPathComponent("/x/y/"), "y");
  // The root has no name below it and is its own last component; on other paths a closing slash is
  // ignored.
  EXPECT_EQ(LastPathComponent("/"), "/");
  EXPECT_EQ(PathExtension("/t/r.tar.gz"), "gz");
  EXPECT_EQ(PathExtension("/t/README"), "");
  // A leading dot marks a hidden file and starts no extension.
  EXPECT_EQ(PathExtension(".hidden"), "");

  EXPECT_TRUE(IsShareID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // Refused in turn: capitals, missing dashes, surrounding braces, a text one digit short, a path
  // that climbs out of the directory, a last character that is no hexadecimal digit, and the empty
  // text.
  for (const char* bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E",
                          "0f8fad5bd9cb469fa16570867728950e",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                          "0f8fad5b-d9cb-469f-a165-70867728950", "../../../../../etc/passwd00000",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", ""}) {
    EXPECT_FALSE(IsShareID(bad)) << bad;
  }
  EXPECT_EQ(SizeLimit("image/heic"), kImageLimit);
  // The "image/" prefix is compared as it stands, so a type with a capital letter gets the smaller
  // limit.
  EXPECT_EQ(SizeLimit("Image/png"), kFileLimit);
  EXPECT_EQ(SizeLimit("text/plain"), kFileLimit);
}

TEST(Format, AppGroupDirectoryIsASettingWithAnXDGDefault) {
  struct Case {
    const char* given;
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  // A given directory wins and loses its closing slash. A relative $XDG_DATA_HOME is passed over
  // in favour of $HOME, while a relative $NORVEL_APP_GROUP_DIR gives no directory, even though
  // $HOME would do.
  const Case cases[] = {
      {"/srv/group/", "/x", "/h", "/srv/group"},
      {nullptr, "/x/data", "/h", "/x/data/group.com.norvel.mobile"},
      {nullptr, "relative", "/h", "/h/.local/share/group.com.norvel.mobile"},
      {nullptr, nullptr, "/h", "/h/.local/share/group.com.norvel.mobile"},
      {"relative/dir", nullptr, "/h", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  // The environment belongs to the whole test process, so the old values are put back at the end.
  // An optional keeps an unset variable apart from an empty one. The checks use EXPECT, because an
  // ASSERT would leave before the restore.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : {"NORVEL_APP_GROUP_DIR", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  for (const Case& c : cases) {
    set("NORVEL_APP_GROUP_DIR", c.given);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(AppGroupContainer(), c.want);
  }
  for (const auto& [n, v] : saved) set(n.c_str(), v ? v->c_str() : nullptr);
}

// norvel-share as a program.
struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the program with these variables added to the inherited environment and waits for its end.
// Output goes to files and not to pipes, so the child cannot block on a full pipe while the parent
// waits.
ProgramRun runShare(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             rlim_t fileSizeLimit = RLIM_INFINITY) {
  TempDir io;
  std::string outPath = io / "out", errPath = io / "err";
  const std::string& program = ::norvel::testenv::programPath("norvel-share");
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // A child killed by a signal on purpose should leave no core file behind.
    struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Resource limits survive execv, so one set in the child binds the program and leaves the test
    // process alone.
    if (fileSizeLimit != RLIM_INFINITY) {
      struct rlimit lim {fileSizeLimit, fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ProgramRun r;
  // A signal is reported as 128 plus its number, the way shells do; 127 means that the program
  // could not be started.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Both files must be read before the function returns, since `io` then deletes them.
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

TEST(Program, SharesFilesTextsAndLinksInTheirOrder) {
  TempDir d;
  writeFile(d / "notes.txt", "some notes");
  writeFile(d / "with space é.md", "# title");
  // $LANGUAGE is tried before the locale variables, so a value inherited from the tester's shell
  // would decide the alert; set to empty, it counts as absent and LC_ALL is used.
  std::map<std::string, std::string> env{{"NORVEL_APP_GROUP_DIR", d / "group"},
                                         {"LANGUAGE", ""},
                                         {"LC_ALL", "zh_CN.UTF-8"}};
  // Files and texts are mixed on purpose: each sort keeps its own order, the texts joined by a
  // line break and the files numbered from 0. The last name has a space and a letter outside
  // ASCII, both of which must reach the manifest unchanged.
  ProgramRun r = runShare({d / "notes.txt", "--text", "first", "--url", "https://example.com/x",
                    "--", d / "with space é.md"},
                   env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Norvel\n打开 Norvel，选择要接收分享的对话。\n");
  auto it = fs::directory_iterator(d / "group/share-inbox");
  auto doc = json::Document::Parse(readFile(it->path().string() + "/manifest.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Root().Find("text").GetString(), "first\nhttps://example.com/x");
  json::ValueRef files = doc->Root().Find("files");
  ASSERT_EQ(files.Size(), 2u);
  EXPECT_EQ(files.At(0).Find("name").GetString(), "notes.txt");
  EXPECT_EQ(files.At(0).Find("type").GetString(), "text/plain");
  EXPECT_EQ(files.At(1).Find("name").GetString(), "with space é.md");
  EXPECT_EQ(readFile(it->path().string() + "/1"), "# title");

  env["LC_ALL"] = "en_GB.UTF-8";
  r = runShare({"--text", "t"}, env);
  EXPECT_EQ(r.out, "Norvel\nOpen Norvel and choose a chat for these items.\n");
}

TEST(Program, FailuresPublishNothing) {
  TempDir d;
  std::map<std::string, std::string> env{{"NORVEL_APP_GROUP_DIR", d / "group"}};
  writeFile(d / "empty", "");
  fs::create_directory(d / "folder");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for arguments the program cannot make sense of, and 1 is for a request that was
  // made but failed. In the row with "ok" the text is fine, yet the missing file beside it fails
  // the whole share.
  const Case cases[] = {
      {{}, 2},
      {{"--text"}, 2},
      {{"--bogus"}, 2},
      {{"--url", "no-scheme"}, 2},
      {{"--text", "ok", d / "missing"}, 1},
      {{d / "empty"}, 1},
      {{d / "folder"}, 1},
      {{"--url", "file:///etc/hosts"}, 1},
  };
  for (const Case& c : cases) {
    ProgramRun r = runShare(c.args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.err.empty());
    // The alert is the only thing printed to standard output, so an empty one shows that success
    // was not announced.
    EXPECT_TRUE(r.out.empty());
  }
  // The inbox may be absent, because wrong usage ends the program before any import; if it exists,
  // it must hold nothing, hidden entries included.
  if (fs::exists(d / "group/share-inbox")) {
    EXPECT_TRUE(fs::is_empty(d / "group/share-inbox"));
  }

  ProgramRun r = runShare({"--text", "t"}, {{"NORVEL_APP_GROUP_DIR", "relative"}});
  EXPECT_EQ(r.status, 1);
  // The child shares the test's working directory, so a relative setting wrongly taken as a path
  // would have left a directory here.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(Program, KilledMidCopyPublishesNothing) {
  TempDir d;
  std::string big = d / "big.bin";
  {
    // Eight blocks of 1 MiB, well past the limit given to the child, so the signal arrives while
    // the copy is still under way.
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 8; i++) out << block;
  }
  // The system kills the program when the copy grows past 1 MiB.
  ProgramRun r = runShare({big}, {{"NORVEL_APP_GROUP_DIR", d / "group"}}, 1 << 20);
  EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d / "group/share-inbox")) {
    left.push_back(e.path().filename());
  }
  // The signal gives the program no chance to clean up, so its staging directory remains. What
  // matters is that it still has its hidden name, a dot followed by a share id, which keeps it
  // from being taken for a published share.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0], '.') << "only a hidden staging directory stays";
  EXPECT_TRUE(IsShareID(left[0].substr(1)));
  // The manifest is not there yet, which shows that it is written only after the file has been
  // copied.
  EXPECT_FALSE(fs::exists(d / ("group/share-inbox/" + left[0] + "/manifest.json")));
}

}  // namespace
}  // namespace norvel::share
