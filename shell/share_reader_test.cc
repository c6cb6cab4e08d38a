// The share-inbox reader against the writer and against hand-made inboxes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "importer.h"
#include "inbox_format.h"
#include "share_reader.h"
#include "shell_test_support.h"

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The temporary stream closes at the end of the statement, so the data is in the file before the
// next line looks at it.
void writeFile(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, not as a failure.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The writer's side, driven as the share program drives it.
class Texts : public share::ItemProvider {
 public:
  // One attachment offering a single type. The same item serves both ways of loading, as text or
  // URL through LoadItem and as a path through LoadFileRepresentation.
  Texts(std::string type, share::LoadedItem item, std::optional<std::string> name = {})
      : type_(std::move(type)), item_(std::move(item)), name_(std::move(name)) {}
  std::vector<std::string> RegisteredTypeIdentifiers() const override { return {type_}; }
  std::optional<std::string> SuggestedName() const override { return name_; }
  // The handler runs before the call returns, so the tests have no callback to wait for.
  void LoadItem(const std::string&, ItemHandler h) override { h(item_, Error()); }
  void LoadFileRepresentation(const std::string&, FileHandler h) override {
    h(item_.path, Error());
  }

 private:
  std::string type_;
  share::LoadedItem item_;
  std::optional<std::string> name_;
};

// Feeds one item to the importer and keeps the error of a cancelled request. Completion is not
// recorded, so share() judges success by an empty error and a new directory in the inbox.
class Request : public share::ExtensionContext {
 public:
  std::vector<share::ExtensionItem> InputItems() const override { return {item}; }
  void CompleteRequest() override {}
  void CancelRequest(const Error& e) override { error = e; }
  share::ExtensionItem item;
  Error error;
};

// Stands in for the system around the importer: whatever group is asked for, it answers with the
// one container, which it copies when it is built.
class Host : public share::ExtensionHost {
 public:
  explicit Host(std::string c) : container(std::move(c)) {}
  std::optional<std::string> ContainerForAppGroup(std::string_view) override { return container; }
  std::vector<std::string> PreferredLanguages() override { return {"en"}; }
  // Dismisses the alert at once; otherwise an importer waiting for done would never go on.
  void PresentAlert(const share::Alert&, std::function<void()> done) override { done(); }
  bool StartAccessing(const std::string&) override { return true; }
  void StopAccessing(const std::string&) override {}
  // Runs the task in place, since these tests have no main loop to hand it to.
  void SpawnOnMain(std::function<void()> task) override { task(); }
  std::string container;
};

// Holds a reader and a writer's view of the same container. Shares are made by the real importer
// through share(), or by hand under inbox(), and read back through the reader's commands.
class Reader : public testing::Test {
 protected:
  // The lambda reads the member at each call, so a test can point container elsewhere or reset it
  // and the same reader follows.
  Reader() : reader([this] { return container; }) {
    container = dir / "group";
    fs::create_directories(dir / "src");
  }
  // Needs a container: it must not be called after container.reset().
  std::string inbox() const { return *container + "/share-inbox"; }

  // Writes one share with these texts and files (name, content); its id.
  std::string share(const std::vector<std::string>& texts,
                    const std::vector<std::pair<std::string, std::string>>& files = {}) {
    Request r;
    for (const auto& t : texts) {
      r.item.attachments.push_back(std::make_shared<Texts>(
          "public.plain-text", share::LoadedItem{share::LoadedItem::Kind::String, t, ""}));
    }
    for (const auto& [name, content] : files) {
      std::string p = dir / ("src/" + name);
      writeFile(p, content);
      // The item carries both the URL and the plain path, because the file handler above passes on
      // the path.
      r.item.attachments.push_back(std::make_shared<Texts>(
          "public.file-url", share::LoadedItem{share::LoadedItem::Kind::URL, "file://" + p, p}));
    }
    // Lists the published names only. The check for a missing inbox comes first because
    // directory_iterator throws on a directory that does not exist.
    auto visible = [this] {
      std::set<std::string> names;
      if (!fs::exists(inbox())) return names;
      for (const auto& e : fs::directory_iterator(inbox())) {
        std::string n = e.path().filename();
        if (n[0] != '.') names.insert(n);
      }
      return names;
    };
    // The writer picks the id itself, so the new share is found as the name that was not there
    // before the import. Hand-made entries already in the inbox are thereby not mistaken for it.
    std::set<std::string> before = visible();
    Host h(*container);
    share::ImportSharedItems(h, &r);
    EXPECT_FALSE(r.error) << r.error.Message();
    for (const auto& n : visible()) {
      if (!before.count(n)) {
        laterThan(inbox() + "/" + n);
        return n;
      }
    }
    ADD_FAILURE() << "no share was published";
    return "";
  }

  // File times advance in clock ticks of a few milliseconds: waits until a
  // new entry would be younger than p, so shares made one after another
  // have different ages.
  void laterThan(const std::string& p) {
    struct statx was;
    ASSERT_EQ(::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &was), 0);
    // Makes the same choice between creation and change time as the reader's ageKey, so the wait
    // is measured by the value the reader sorts by.
    auto key = [](const struct statx& x) {
      const auto& t = (x.stx_mask & STATX_BTIME) ? x.stx_btime : x.stx_mtime;
      return std::make_pair(t.tv_sec, t.tv_nsec);
    };
    std::string probe = dir / "probe";
    for (;;) {
      // The probe must be made anew each round. Writing to an existing file keeps its creation
      // time, and the loop would then never end.
      fs::remove(probe);
      writeFile(probe, "");
      struct statx now;
      ASSERT_EQ(::statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME | STATX_MTIME, &now), 0);
      if (key(now) > key(was)) return;
    }
  }

  // The id of the share `inbox` answers; "" for none.
  std::string offered() {
    Result<std::string> r = reader.inbox();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok() || *r == "null") return "";
    auto doc = json::Document::Parse(*r);
    EXPECT_TRUE(doc.ok());
    // The answer holds the manifest as a string, so it takes a second parse to reach the id
    // inside.
    auto m = json::Document::Parse(doc->Root().Find("manifest").GetString());
    EXPECT_TRUE(m.ok());
    return m->Root().Find("id").GetString();
  }

  // The index is pasted in as raw JSON, which lets a case pass 1.5 or a quoted "0" to the decoder.
  // An empty one leaves the key out.
  std::string args(const std::string& id, const std::string& index = "") {
    return "{\"id\":" + json::Quote(id) + (index.empty() ? "" : ",\"index\":" + index) + "}";
  }

  TempDir dir;
  std::optional<std::string> container;
  ShareReader reader;
};

TEST_F(Reader, TakesWhatTheWriterWritesOldestFirst) {
  EXPECT_EQ(offered(), "") << "no inbox yet";
  std::string first = share({"hello <b>", "https://example.com/?a=1&b=2"},
                            {{"photo.png", "\x89PNG bytes"}, {"notes.txt", "line one\n"}});
  std::string second = share({"later"});

  Result<std::string> r = reader.inbox();
  ASSERT_TRUE(r.ok());
  auto doc = json::Document::Parse(*r);
  ASSERT_TRUE(doc.ok());
  // The comparison is with the bytes on disk, so parsing the manifest and writing it out again
  // with other escapes or key order would fail here.
  std::string manifest = doc->Root().Find("manifest").GetString();
  EXPECT_EQ(manifest, readFile(inbox() + "/" + first + "/manifest.json"))
      << "the manifest is handed over as it was written";

  struct Want {
    std::string index, bytes;
  };
  // Files are numbered by themselves: the two texts attached before them take no index, so
  // photo.png is 0 and notes.txt is 1.
  for (const Want& w : {Want{"0", "\x89PNG bytes"}, Want{"1", "line one\n"}}) {
    Result<std::string> f = reader.sharedfile(args(first, w.index));
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(*f, "{\"encoded\":\"" + base64::StdEncode(w.bytes) + "\"}");
  }
  // Index 2 is within the permitted range and is refused only when the file is opened, hence a
  // system message and not a Cocoa code.
  Result<std::string> beyond = reader.sharedfile(args(first, "2"));
  ASSERT_FALSE(beyond.ok());
  EXPECT_NE(beyond.error().Message().find("no such file"), std::string::npos)
      << beyond.error().Message();

  EXPECT_EQ(offered(), first) << "until it is acknowledged";
  EXPECT_EQ(*reader.ackshare(args(first)), "null");
  EXPECT_FALSE(fs::exists(inbox() + "/" + first));
  EXPECT_EQ(offered(), second);
  // ackshare() decodes the index but uses the id alone, so 7 does no harm although the share has
  // no such file.
  EXPECT_EQ(*reader.ackshare(args(second, "7")), "null") << "index is ignored";
  EXPECT_EQ(*reader.ackshare(args(second)), "null") << "a second ack succeeds too";
  EXPECT_EQ(offered(), "");
}

TEST_F(Reader, WithoutTheAppGroupEveryCommandFails) {
  container.reset();
  // The id and index are well formed, so the failure can only come from the missing container.
  std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const Result<std::string>& r :
       {reader.inbox(), reader.sharedfile(args(id, "0")), reader.ackshare(args(id))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(share::CocoaCodeOf(r.error()), share::kFileNoSuchFile);
    EXPECT_EQ(r.error().Message(), share::Cocoa(share::kFileNoSuchFile).Message());
  }
}

TEST_F(Reader, ArgumentsAndIds) {
  std::string id = share({}, {{"a.bin", "a"}});
  struct Case {
    std::string what, args;
    int code;      // the Cocoa code, or 0 for a decoding failure
    // True keeps the case away from ackshare(), which takes a missing or out-of-range index and
    // would delete the real share that the checks after the loop still need.
    bool sharedfileOnly;
  };
  // The index cases sit at both edges: -1 is just below the first file and 32 just above the last,
  // 31. The malformed ids have a good index, so the id alone is at fault.
  const Case cases[] = {
      {"no index", args(id), share::kFileReadInvalidFileName, true},
      {"index -1", args(id, "-1"), share::kFileReadInvalidFileName, true},
      {"index 32", args(id, "32"), share::kFileReadInvalidFileName, true},
      {"upper-case id", args("0F8FAD5B-D9CB-469F-A165-70867728950E", "0"),
       share::kFileReadInvalidFileName, false},
      {"id in braces", args("{0f8fad5b-d9cb-469f-a165-70867728950e}", "0"),
       share::kFileReadInvalidFileName, false},
      {"a path for an id", args("../../../etc/passwd", "0"), share::kFileReadInvalidFileName,
       false},
      {"no id", "{\"index\":0}", 0, false},
      {"id not a string", "{\"id\":7,\"index\":0}", 0, false},
      {"index not an integer", args(id, "1.5"), 0, true},
      {"index a string", args(id, "\"0\""), 0, true},
      {"not an object", "[]", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> f = reader.sharedfile(c.args);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(share::CocoaCodeOf(f.error()), c.code) << f.error().Message();
    if (c.code == 0) {
      // Decoding failures carry no Cocoa code, so they are known by the prefix that
      // decodeShareArgs puts in its messages.
      EXPECT_NE(f.error().Message().find("ShareArgs"), std::string::npos);
    }
    if (!c.sharedfileOnly) {
      Result<std::string> a = reader.ackshare(c.args);
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(share::CocoaCodeOf(a.error()), c.code);
    }
  }
  EXPECT_TRUE(fs::exists(inbox() + "/" + id)) << "no failure changed the inbox";
  // The one byte "a" encodes to YQ==, and index 0 is the lowest that passes.
  EXPECT_EQ(*reader.sharedfile(args(id, "0")), "{\"encoded\":\"YQ==\"}");
  EXPECT_EQ(*reader.ackshare(args("0f8fad5b-d9cb-469f-a165-70867728950e")), "null")
      << "a canonical id that names no share";
}

TEST_F(Reader, FileThirtyOneOfAFullShare) {
  std::vector<std::pair<std::string, std::string>> files;
  // Each file holds its own number, so the answer shows which one was read: "#31" can only come
  // from the last.
  for (int i = 0; i < 32; i++) files.push_back({"f" + std::to_string(i), "#" + std::to_string(i)});
  std::string id = share({}, files);
  EXPECT_EQ(offered(), id);
  EXPECT_EQ(*reader.sharedfile(args(id, "31")),
            "{\"encoded\":\"" + base64::StdEncode("#31") + "\"}");
}

// Hand-made entries older than one good share: each is passed over (and
// left where it is), and the good share is offered.
TEST_F(Reader, EntriesNotInTheFormatAreSkippedNotBlocking) {
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  writeFile(outside + "/secret", "outside the inbox");

  // Builds a manifest with the three expected keys. files is raw JSON, and extra is put after it
  // so that a case can add a fourth key.
  auto manifest = [](const std::string& id, const std::string& files,
                     const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"text\":\"t\",\"files\":" + files + extra + "}";
  };
  // One listed file, which the reader expects on disk as "0" and not as "a.txt".
  const std::string one = "[{\"name\":\"a.txt\",\"type\":\"text/plain\"}]";
  struct Case {
    std::string what;
    // Makes the entry inside the share directory d (named id).
    std::function<void(const std::string& d, const std::string& id)> make;
    std::string name = "";  // the entry's name when not a fresh id
  };
  // Most entries keep to the format except in one point, so that a check dropped from readShare
  // makes its own case fail.
  std::vector<Case> cases = {
      {"no manifest", [](auto& d, auto&) { writeFile(d + "/0", "x"); }},
      {"a manifest of another format",
       [&](auto& d, auto& id) {
         // The fourth key alone is at fault; the other three are as they should be.
         writeFile(d + "/manifest.json", manifest(id, "[]", ",\"version\":2"));
       }},
      {"a manifest that is not JSON", [&](auto& d, auto&) { writeFile(d + "/manifest.json", "{"); }},
      {"a manifest that is not UTF-8",
       [&](auto& d, auto& id) {
         // The byte 0xff occurs nowhere in valid UTF-8, and the rest is well-formed JSON.
         writeFile(d + "/manifest.json",
                   "{\"id\":\"" + id + "\",\"text\":\"\xff\",\"files\":[]}");
       }},
      {"a manifest of another share",
       [&](auto& d, auto&) {
         writeFile(d + "/manifest.json", manifest("0f8fad5b-d9cb-469f-a165-70867728950e", "[]"));
       }},
      {"a file listed but absent",
       [&](auto& d, auto& id) { writeFile(d + "/manifest.json", manifest(id, one)); }},
      {"an empty file",
       [&](auto& d, auto& id) {
         writeFile(d + "/manifest.json", manifest(id, one));
         writeFile(d + "/0", "");
       }},
      {"a file beyond its type's limit",
       [&](auto& d, auto& id) {
         writeFile(d + "/manifest.json", manifest(id, one));
         int fd = ::open((d + "/0").c_str(), O_WRONLY | O_CREAT, 0600);
         // Extending the file sets its size to one byte past the limit without writing the data,
         // so the case stays quick.
         ASSERT_EQ(::ftruncate(fd, share::kFileLimit + 1), 0);
         ::close(fd);
       }},
      {"a file that is a link outside",
       [&](auto& d, auto& id) {
         writeFile(d + "/manifest.json", manifest(id, one));
         // The reader looks at the link and not at its target, which is a regular file and would
         // otherwise pass.
         fs::create_symlink(outside + "/secret", d + "/0");
       }},
      {"a manifest that is a link",
       [&](auto& d, auto& id) {
         // The manifest behind the link has the right id and no files, so it would be accepted if
         // the link were followed.
         writeFile(outside + "/m.json", manifest(id, "[]"));
         fs::create_symlink(outside + "/m.json", d + "/manifest.json");
       }},
      {"an entry that is not listed",
       [&](auto& d, auto& id) {
         writeFile(d + "/manifest.json", manifest(id, "[]"));
         writeFile(d + "/extra", "x");
       }},
      {"a name with a slash",
       [&](auto& d, auto& id) {
         writeFile(d + "/manifest.json",
                   manifest(id, "[{\"name\":\"../../secret\",\"type\":\"text/plain\"}]"));
         // File "0" is in place, so the listed name is the only reason to refuse the share.
         writeFile(d + "/0", "x");
       }},
      {"a name with a NUL byte",
       [&](auto& d, auto& id) {
         // The escape becomes a real NUL byte once parsed, so it has to be looked for in the
         // decoded name and not in the manifest's text.
         writeFile(d + "/manifest.json",
                   manifest(id, "[{\"name\":\"a\\u0000b\",\"type\":\"text/plain\"}]"));
         writeFile(d + "/0", "x");
       }},
      {"more than 32 files", [&](auto& d, auto& id) {
         std::string files = "[";
         // Files 0 to 32 make 33, one over the limit, and they are written as well as listed so
         // that the count is what fails.
         for (int i = 0; i < 33; i++) {
           files += std::string(i ? "," : "") + "{\"name\":\"n\",\"type\":\"text/plain\"}";
           writeFile(d + "/" + std::to_string(i), "x");
         }
         writeFile(d + "/manifest.json", manifest(id, files + "]"));
       }},
      {"an upper-case name",
       [&](auto& d, auto&) {
         // The manifest agrees with the directory's name, so only the rule on the form of an id
         // refuses it.
         writeFile(d + "/manifest.json", manifest("0F8FAD5B-D9CB-469F-A165-70867728950E", "[]"));
       },
       "0F8FAD5B-D9CB-469F-A165-70867728950E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // Each case gets an inbox of its own, and the fixture's reader picks it up at its next call.
    container = d / "group";
    fs::create_directories(inbox());
    std::string id = c.name.empty() ? std::string("1b4e28ba-2fa1-41d2-883f-0016d3cca427") : c.name;
    fs::create_directory(inbox() + "/" + id);
    c.make(inbox() + "/" + id, id);
    // A plain file and a link to a share outside, older still.
    writeFile(inbox() + "/stray.txt", "x");
    // The link has a well-formed id as its name, so it passes the id check and has to be refused
    // when it is opened.
    fs::create_directory_symlink(outside, inbox() + "/9b2d1c8e-0a4f-4c6e-9d7a-5e3f2b1a0c9d");

    std::string good = share({"good"});
    EXPECT_EQ(offered(), good);
    EXPECT_TRUE(fs::exists(inbox() + "/" + id)) << "left for the user";
    EXPECT_TRUE(fs::exists(inbox() + "/stray.txt"));
  }
}

TEST_F(Reader, LinksNeverLeadOutOfTheInbox) {
  const std::string outside = dir / "outside";
  fs::create_directories(outside + "/share");
  writeFile(outside + "/secret", "outside");
  writeFile(outside + "/share/0", "outside");
  fs::create_directories(inbox());
  // Both ids are well formed, so the requests get past the argument checks and meet the links
  // themselves: one in place of the share, one in place of its file.
  const std::string linkedShare = "9b2d1c8e-0a4f-4c6e-9d7a-5e3f2b1a0c9d";
  fs::create_directory_symlink(outside + "/share", inbox() + "/" + linkedShare);
  const std::string linkedFile = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  fs::create_directory(inbox() + "/" + linkedFile);
  fs::create_symlink(outside + "/secret", inbox() + "/" + linkedFile + "/0");

  for (const std::string& id : {linkedShare, linkedFile}) {
    Result<std::string> f = reader.sharedfile(args(id, "0"));
    ASSERT_FALSE(f.ok()) << id;
    const std::string& m = f.error().Message();
    // On Linux a link opened with O_NOFOLLOW gives ELOOP, but ENOTDIR when O_DIRECTORY is asked
    // for too, so either message will do.
    EXPECT_TRUE(m.find("symbolic links") != std::string::npos ||
                m.find("not a directory") != std::string::npos)
        << m;
  }
  // Acknowledging removes the links themselves, never what they point at.
  EXPECT_EQ(*reader.ackshare(args(linkedShare)), "null");
  EXPECT_EQ(*reader.ackshare(args(linkedFile)), "null");
  // symlink_status does not follow the link, so one left behind would be seen even if its target
  // were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(inbox() + "/" + linkedShare)));
  EXPECT_FALSE(fs::exists(inbox() + "/" + linkedFile));
  EXPECT_EQ(readFile(outside + "/secret"), "outside");
  EXPECT_EQ(readFile(outside + "/share/0"), "outside");

  // An inbox that is itself a link is not read.
  fs::remove_all(inbox());
  fs::create_directory_symlink(outside, inbox());
  // The open fails with something other than ENOENT, so this is an error and not the "null" of an
  // absent inbox.
  EXPECT_FALSE(reader.inbox().ok());
}

TEST_F(Reader, ASharebeingWrittenIsNotSeenUntilItIsPublished) {
  const std::string id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // A staging directory is the share's id behind a dot, in the inbox itself, so publishing it is a
  // single rename.
  const std::string staging = inbox() + "/." + id;
  fs::create_directories(staging);
  writeFile(staging + "/0", "half");
  EXPECT_EQ(offered(), "");
  writeFile(staging + "/manifest.json",
            "{\"id\":\"" + id + "\",\"text\":\"\",\"files\":[{\"name\":\"a\",\"type\":\"x/y\"}]}");
  // The content is complete by now; the dot alone still hides it.
  EXPECT_EQ(offered(), "");
  fs::rename(staging, inbox() + "/" + id);
  EXPECT_EQ(offered(), id);
}

TEST_F(Reader, StagingLeftByAKilledWriterGoesAfterADay) {
  fs::create_directories(inbox());
  auto stage = [&](const std::string& name, int64_t ageSeconds) {
    std::string d = inbox() + "/" + name;
    fs::create_directory(d);
    writeFile(d + "/0", "partial");
    // Both times are set after the file is written, since creating it renews the directory's own.
    // The reader goes by the newest of the two, so backdating just one would leave the directory
    // looking fresh.
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - ageSeconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, (d + "/0").c_str(), t, 0);
    ::utimensat(AT_FDCWD, d.c_str(), t, 0);
    return d;
  };
  const int64_t day = ShareReader::kStaleStagingSeconds;
  // A minute on either side of the limit leaves room for the time the test itself takes.
  std::string old = stage(".1b4e28ba-2fa1-41d2-883f-0016d3cca427", day + 60);
  std::string recent = stage(".9b2d1c8e-0a4f-4c6e-9d7a-5e3f2b1a0c9d", day - 60);
  // Far past the limit, but what follows the dot is not a share id, so age is never considered.
  std::string other = stage(".not-a-share", 10 * day);
  // The call is needed for more than its answer: stale staging directories are removed while
  // inbox() lists the entries.
  EXPECT_EQ(offered(), "");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent)) << "a writer may still be at work";
  EXPECT_TRUE(fs::exists(other)) << "not the writer's";
}

}  // namespace
}  // namespace norvel::shell
