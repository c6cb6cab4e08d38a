/*
 * Exercises the page's saved state from two sides. Some tests send JSON commands through the
 * shell's command table with a small app handle and compare the JSON answers; others open a
 * PageStore directly, to set its limits or to open one directory twice. Every store lives in a
 * fresh TempDir, so no test depends on another. Within a test the order counts: a file has to be
 * put before a record or a chat attachment may name its id, and what a start removes shows only
 * once the directory is opened again.
 */
#include "page_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "commands.h"
#include "server.h"
#include "shell_test_support.h"
#include "workspace_commands.h"

namespace norvel::shell {
namespace page_store_test {

using test::TempDir;

// The data directory of one test, and the port the shell would tell once.
class App : public AppHandle {
 public:
  explicit App(std::string data) : data_(std::move(data)) {}
  // Reports each event as delivered and drops it; the tests look at answers and files, not at
  // events.
  bool Emit(std::string_view, std::string_view, std::string) override { return true; }
  Result<std::string> DataDir() const override { return data_; }
  // Cache and downloads are folders inside the data directory, so whatever a command puts there
  // stays within the test's own tree.
  Result<std::string> CacheDir() const override { return data_ + "/cache"; }
  Result<std::string> DownloadDir() const override { return data_ + "/downloads"; }
  Error OpenURL(std::string_view) override { return Error(); }
  // The Result succeeds while the optional inside it is empty: a dialog that worked but gave no
  // path.
  Result<std::optional<std::string>> SaveDialog(std::string_view) override {
    return std::optional<std::string>();
  }
  // Reads and clears in one step: with busy at 8123 the first call returns 8123 and the next one
  // 0.
  uint16_t TakeBusyKeptPort() override { return std::exchange(busy, 0); }
  uint16_t busy = 0;

 private:
  std::string data_;
};

// Invokes one command and blocks until it has answered. The table is built once for the whole run,
// while each call gets its own Runtime. A command that never replied would block here for good,
// and one that replied twice would make set_value throw.
Result<std::string> run(const std::string& name, const std::string& args, AppHandle* app) {
  static const CommandTable table = CommandTable::Shell();
  Runtime rt;
  std::promise<Result<std::string>> p;
  if (!table.Invoke(name, args, app, &rt,
                    [&](Result<std::string> r) { p.set_value(std::move(r)); })) {
    return Error::New("not handled");
  }
  auto r = p.get_future().get();
  // The reply callback holds p by reference, and p is destroyed before rt; waiting here keeps a
  // task that is still finishing from outliving what it points to.
  rt.Wait();
  return r;
}

// Unwraps an answer. A failure is recorded with its message but does not end the test; the caller
// then compares against an empty text.
std::string ok(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

// The mirror of ok(): expects a failure and returns its message. The streamed *r is evaluated only
// when the expectation fails, which is when r does hold a value.
std::string failure(const Result<std::string>& r) {
  EXPECT_FALSE(r.ok()) << *r;
  return r.ok() ? std::string() : r.error().Message();
}

// Ids in the form the store accepts: 32 lower-case hexadecimal digits.
const std::string A(32, 'a');
const std::string B(32, 'b');

// Builds the arguments of page_file_put. Id and name are pasted in without JSON escaping, so they
// must hold no quote or backslash; the bytes go in as Base64, "alpha" as "YWxwaGE=".
std::string putFile(const std::string& id, const std::string& name, const std::string& bytes) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","type":"text/plain","encoded":")" +
         base64::StdEncode(bytes) + R"("})";
}

TEST(PageStore, RecordsOfEachStoreAreWrittenReadAndDeleted) {
  TempDir dir;
  App app(dir / "data");
  // The assets record below names A, and such a record is refused while no file is kept under that
  // id.
  ok(run("page_file_put", putFile(A, "a.md", "alpha"), &app));
  // The value is raw JSON text, pasted into the write as it stands; only the key is quoted by the
  // loop.
  struct Case {
    std::string store, key, value;
  } cases[] = {
      {"local", "mobile-language", R"("en")"},
      {"text", "", R"("half typed")"},
      {"text", "s_1", R"("line\nand \"quotes\" 中文")"},
      {"assets", "s_1",
       R"({"photos":["iVBOR"],"attachments":[{"id":")" + A +
           R"(","name":"a (1).md","pages":"1-2"}]})"},
      {"imports", "share-1", "true"},
  };
  for (const auto& c : cases) {
    std::string write = R"({"writes":[{"store":")" + c.store + R"(","key":)" + json::Quote(c.key) +
                        R"(,"value":)" + c.value + "}]}";
    // Fatal on a mismatch, since reading back a record that was not written would tell nothing
    // more.
    ASSERT_EQ(ok(run("page_write", write, &app)), "null") << c.store;
    std::string read = R"({"store":")" + c.store + R"(","key":)" + json::Quote(c.key) + "}";
    // The store answers with compact JSON, so the expected value goes through Compact before the
    // comparison.
    EXPECT_EQ(ok(run("page_read", read, &app)), *json::Compact(c.value)) << c.store;
  }
  // Records lie in four stores by now, yet page_state returns those of "local" alone.
  EXPECT_EQ(ok(run("page_state", "{}", &app)), R"({"local":{"mobile-language":"en"}})");
  // Two ways to delete in one batch: a value of null, and no value at all. Both keys must read as
  // null afterwards.
  ok(run("page_write",
         R"({"writes":[{"store":"text","key":"s_1","value":null},{"store":"text","key":""}]})",
         &app));
  EXPECT_EQ(ok(run("page_read", R"({"store":"text","key":"s_1"})", &app)), "null");
  EXPECT_EQ(ok(run("page_read", R"({"store":"text","key":""})", &app)), "null");
}

// A batch with one bad write changes nothing, and says what was wrong.
TEST(PageStore, BadWritesAreRefusedWhole) {
  TempDir dir;
  App app(dir / "data");
  // Valid by itself and placed before the bad write in each batch. If writes were applied one by
  // one, this one would be left behind under s_1.
  std::string good = R"({"store":"text","key":"s_1","value":"kept?"})";
  // The text in says is a part of the expected message, not the whole of it. The long key has 1025
  // characters, one more than the bound of 1024.
  struct Case {
    std::string write, says;
  } cases[] = {
      {R"({"store":"../x","key":"k","value":"v"})", "unknown store"},
      {R"({"store":"local","key":"","value":"v"})", "empty key"},
      {R"({"store":"local","key":")" + std::string(1025, 'k') + R"(","value":"v"})",
       "longer than 1024"},
      {R"({"store":"local","key":"k","value":1})", "must be a text"},
      {R"({"store":"answers","key":"k","value":[{"requestId":"r","text":"t"}]})", "must be a text"},
      {R"({"store":"imports","key":"k","value":false})", "must be true"},
      {R"({"store":"assets","key":"k","value":{"photos":[]}})", "photos and attachments"},
      {R"({"store":"assets","key":"k","value":{"photos":[1],"attachments":[]}})",
       "photo must be a text"},
      {R"({"store":"assets","key":"k","value":{"photos":[],"attachments":[{"id":"../../etc/passwd","name":"p"}]}})",
       "32 hexadecimal digits"},
      {R"({"store":"assets","key":"k","value":{"photos":[],"attachments":[{"id":")" + B +
           R"(","name":"b"}]}})",
       "no file is kept for attachment " + B},
      {R"({"key":"k","value":"v"})", "needs a store and a key"},
  };
  for (const auto& c : cases) {
    std::string msg =
        failure(run("page_write", R"({"writes":[)" + good + "," + c.write + "]}", &app));
    EXPECT_NE(msg.find(c.says), std::string::npos) << c.write << " → " << msg;
    // The good write before the bad one must have left no trace, checked after every case so that
    // a leak is tied to its cause.
    EXPECT_EQ(ok(run("page_read", R"({"store":"text","key":"s_1"})", &app)), "null") << c.write;
  }
  // The text alone has kPageValueLimit bytes; its two quotes take the JSON value two bytes past
  // that number.
  std::string big = R"({"writes":[{"store":"text","key":"k","value":")" +
                    std::string(kPageValueLimit, 'x') + R"("}]})";
  EXPECT_NE(failure(run("page_write", big, &app)).find("larger than 16 MiB"), std::string::npos);
}

TEST(PageStore, MissingOnlyKeepsWhatIsThere) {
  TempDir dir;
  App app(dir / "data");
  ok(run("page_write", R"({"writes":[{"store":"local","key":"mobile-model","value":"[1,\"a\"]"}]})",
         &app));
  // Three writes with missingOnly: a new value for a key that exists, a value for one that does
  // not, and a null for the existing key. Only the second may have an effect; the null must not
  // delete.
  ok(run(
      "page_write",
      R"({"missingOnly":true,"writes":[{"store":"local","key":"mobile-model","value":"[2,\"b\"]"},)"
      R"({"store":"local","key":"mobile-language","value":"en"},{"store":"local","key":"mobile-model","value":null}]})",
      &app));
  EXPECT_EQ(ok(run("page_state", "{}", &app)),
            R"({"local":{"mobile-language":"en","mobile-model":"[1,\"a\"]"}})");
}

TEST(PageStore, AttachmentsNameKeptFilesUnderTheirChat) {
  TempDir dir;
  App app(dir / "data");
  std::string list = R"({"session":"s_1"})";
  // A chat nobody has written to has an empty list; it is not an error.
  EXPECT_EQ(ok(run("attachments_list", list, &app)), "[]");
  // B comes before A here while the list below gives A first, so the order of the request is not
  // what comes back.
  std::string both = R"({"session":"s_1","attachments":[{"id":")" + B +
                     R"(","name":"b (1).txt"},{"id":")" + A + R"(","name":"a.md"}]})";
  // Files come first; without them nothing is written.
  EXPECT_NE(failure(run("attachments_put", both, &app)).find("no file is kept"), std::string::npos);
  // The refused put must not have stored a part of its list.
  EXPECT_EQ(ok(run("attachments_list", list, &app)), "[]");
  ok(run("page_file_put", putFile(A, "a.md", "alpha"), &app));
  ok(run("page_file_put", putFile(B, "b.txt", "bb"), &app));
  // A file kept under an id stays as it was.
  ok(run("page_file_put", putFile(A, "other.md", "other bytes"), &app));
  ok(run("attachments_put", both, &app));
  // A is already attached to s_1, so with missingOnly the new name is ignored and "a.md" stays.
  ok(run("attachments_put",
         R"({"session":"s_1","missingOnly":true,"attachments":[{"id":")" + A +
             R"(","name":"renamed"}]})",
         &app));
  // The name comes from the attachment, while fileName, type and size come from the kept file.
  // That is why B shows both "b (1).txt" and "b.txt". Size 5 is "alpha", which also proves that
  // the second put under A changed nothing.
  EXPECT_EQ(ok(run("attachments_list", list, &app)),
            R"([{"id":")" + A +
                R"(","name":"a.md","fileName":"a.md","type":"text/plain","size":5},)"
                R"({"id":")" +
                B + R"(","name":"b (1).txt","fileName":"b.txt","type":"text/plain","size":2}])");
  // Attachments belong to their chat: s_2 sees none of those of s_1.
  EXPECT_EQ(ok(run("attachments_list", R"({"session":"s_2"})", &app)), "[]");
  EXPECT_EQ(
      ok(run("page_file", R"({"id":")" + A + R"("})", &app)),
      R"({"name":"a.md","type":"text/plain","encoded":")" + base64::StdEncode("alpha") + R"("})");
  // An id of the right form with no file behind it answers null; only a malformed id is an error.
  EXPECT_EQ(ok(run("page_file", R"({"id":")" + std::string(32, 'c') + R"("})", &app)), "null");

  // The upper-case id shows that only lower-case digits pass. "QQ" fails for its missing padding:
  // the complete form of that one byte is "QQ==".
  struct Case {
    std::string command, args, says;
  } bad[] = {
      {"page_file", R"({"id":"../../shell.json"})", "32 hexadecimal digits"},
      {"page_file_put", putFile("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "x", "x"),
       "32 hexadecimal digits"},
      {"page_file_put", R"({"id":")" + A + R"(","name":"x","type":"t","encoded":"QQ"})", "Base64"},
      {"attachments_put", R"({"session":"","attachments":[]})", "chat id"},
      {"attachments_put", R"({"session":"s","attachments":[{"id":")" + A + R"("}]})",
       "needs an id and a name"},
  };
  for (const auto& c : bad) {
    std::string msg = failure(run(c.command, c.args, &app));
    EXPECT_NE(msg.find(c.says), std::string::npos) << c.command << " " << c.args << " → " << msg;
  }
  // Nothing the page names becomes a path: the folder holds the database.
  for (const auto& e : std::filesystem::directory_iterator(dir / "data/page")) {
    // A search from position 0 that finds its text at 0 is a prefix test: page.db passes, and so
    // do the log files named after it.
    EXPECT_EQ(e.path().filename().string().rfind("page.db", 0), 0u) << e.path();
  }
}

TEST(PageStore, FilesUpToTwentyFiveMebibytes) {
  TempDir dir;
  App app(dir / "data");
  // Exactly at the limit, so it must be taken; the put further down is one byte longer and must be
  // refused.
  std::string exact(kImportFileLimit, 'x');
  ok(run("page_file_put", putFile(A, "big.bin", exact), &app));
  auto back = json::Document::Parse(ok(run("page_file", R"({"id":")" + A + R"("})", &app)));
  ASSERT_TRUE(back.ok());
  // Compares all the bytes after a strict decode, so a file cut short or padded on its way would
  // show.
  EXPECT_EQ(*base64::StrictStdDecode(back->Root().Find("encoded").GetString()), exact);
  EXPECT_EQ(failure(run("page_file_put", putFile(B, "more.bin", exact + "y"), &app)),
            "File exceeds 25 MiB");
  // Here the encoded text itself is over its limit, by one whole Base64 group of four characters.
  // The message has to be the same as for a file that is too large after decoding.
  std::string huge = R"({"id":")" + B + R"(","name":"x","type":"t","encoded":")" +
                     std::string(kImportEncodedLimit + 4, 'A') + R"("})";
  EXPECT_EQ(failure(run("page_file_put", huge, &app)), "File exceeds 25 MiB");
}

// What was written is there at the next start; files that nothing names
// any more (a draft's attachment taken out) are gone then.
TEST(PageStore, KeptAcrossStartsAndUnnamedFilesDropped) {
  TempDir dir;
  // The third file, which no chat and no record will name.
  const std::string c(32, 'c');
  {
    // The inner scope ends this store before the same directory is opened a second time.
    auto store = PageStore::Open(dir / "page");
    ASSERT_TRUE(store.ok()) << store.error().Message();
    // PutFile returns an Error that is true on failure, so ASSERT_FALSE asks for success.
    for (const auto& id : {A, B, c})
      ASSERT_FALSE((*store)->PutFile(id, {id + ".txt", "text/plain", id}));
    // A is held by a chat's attachment and B only by an assets record; each kind of name alone has
    // to keep its file.
    ASSERT_FALSE((*store)->PutAttachments("s_1", {{A, "a.txt"}}, false));
    std::string assets = R"({"photos":[],"attachments":[{"id":")" + B + R"(","name":"b.txt"}]})";
    ASSERT_FALSE(
        (*store)->Apply({{"assets", "", assets}, {"local", "mobile-language", R"("en")"}}, false));
  }
  auto again = PageStore::Open(dir / "page");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*(*again)->All("local"), R"({"mobile-language":"en"})");
  for (const auto& [id, kept] :
       std::vector<std::pair<std::string, bool>>{{A, true}, {B, true}, {c, false}}) {
    // A file that is gone gives a successful result with an empty optional, so ok() is checked
    // apart from has_value().
    auto f = (*again)->GetFile(id);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->has_value(), kept) << id;
  }
  auto list = (*again)->Attachments("s_1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The attachment was named "a.txt"; fileName is still the name under which the file itself was
  // put.
  EXPECT_EQ((*list)[0].fileName, A + ".txt");
}

// Bytes of the store's files on disk: the database and its log.
int64_t storeBytes(const std::string& dir) {
  int64_t n = 0;
  for (const char* f : {"page.db", "page.db-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(std::filesystem::path(dir) / f, ec);
    if (!ec) n += static_cast<int64_t>(size);
  }
  return n;
}

// Pads the number to a valid id: idOf(11) is 31 zeros and a "b". The buffer has one byte more for
// the terminator.
std::string idOf(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

constexpr int64_t MiB = 1 << 20;

// Floods of what the page may write: files nothing names make room for
// each other; the store as a whole refuses what would take it past its
// bound, and a refused write changes nothing; one batch is bounded by
// itself. What was freed goes back to the file system.
TEST(PageStore, FloodsStayWithinTheirBounds) {
  // Limits small enough that twelve steps of 1 MiB run past them.
  PageStoreLimits limits;
  limits.unnamedFiles = 3 * MiB;
  limits.total = 8 * MiB;
  const std::string mib(MiB, 'x');
  // The loop below uses ids 0 to 11, so no flooded file can replace this one.
  const std::string named = idOf(999);
  // Each case is a flood: step makes the write, says gives the answer that is expected, and holds
  // looks at the contents afterwards, also when the write was refused.
  struct Case {
    std::string name;
    // Writes step i; its outcome.
    std::function<Error(PageStore&, int)> step;
    // The outcome of step i: "" when it is taken.
    std::function<std::string(int)> says;
    // What the store holds after step i was answered.
    std::function<void(PageStore&, int)> holds;
  } cases[] = {
      {"unnamed-file flood",
       [&](PageStore& s, int i) {
         return s.PutFile(idOf(i), {"f", "t", mib});
       },
       [](int) { return std::string(); },
       [&](PageStore& s, int i) {
         // The three newest stay, the older ones went, the named one stays.
         for (int j = 0; j <= i; j++) {
           // After step 5 the files 3, 4 and 5 are there and 0 to 2 are gone; before step 3
           // nothing has had to go yet.
           EXPECT_EQ(s.GetFile(idOf(j))->has_value(), j > i - 3) << "file " << j << " after " << i;
         }
         EXPECT_TRUE(s.GetFile(named)->has_value());
       }},
      {"record flood",
       [&](PageStore& s, int i) {
         return s.Apply({{"local", "k" + std::to_string(i), json::Quote(mib)}}, false);
       },
       // Some records of 1 MiB fit beside the named file, then the store
       // is full.
       [](int i) { return i < 5   ? std::string()
                          : i > 8 ? std::string(kPageStoreFull)
                                  : "?"; },
       [&](PageStore& s, int i) {
         // Counts the members of the JSON object, one for each record kept.
         auto all = json::Document::Parse(*s.All("local"));
         ASSERT_TRUE(all.ok());
         size_t n = 0;
         for (auto m : all->Root().GetMembers()) {
           (void)m;
           n++;
         }
         // A step adds one record at most, and eight values of 1 MiB would already fill the total
         // of 8 MiB.
         EXPECT_LE(n, static_cast<size_t>(i + 1));
         EXPECT_LE(n, 8u);
       }},
      {"one oversized batch",
       [&](PageStore& s, int i) {
         std::vector<PageStore::Write> batch;
         for (int j = 0; j < 3; j++) {
           // Each value of 12 MiB is below the bound of 16 MiB for one value; the three together
           // make 36 MiB, over the batch's 32.
           batch.push_back({"text", "b" + std::to_string(i) + "-" + std::to_string(j),
                            json::Quote(std::string(12 * MiB, 'y'))});
         }
         return s.Apply(batch, false);
       },
       [](int) { return std::string("invalid page state: a batch of values larger than 32 MiB"); },
       [&](PageStore& s, int) { EXPECT_TRUE(*s.All("text") == "{}") << "the batch was written"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = PageStore::Open(dir / "page", "", limits);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    PageStore& s = **opened;
    ASSERT_FALSE(s.PutFile(named, {"n", "t", mib}));
    // Gives the file its name in a record, which is what keeps it from making room for the flood.
    ASSERT_FALSE(
        s.Apply({{"assets", "s_1",
                  R"({"photos":[],"attachments":[{"id":")" + named + R"(","name":"n"}]})"}},
                false));
    bool refused = false;
    for (int i = 0; i < 12; i++) {
      std::string want = c.says(i);
      Error e = c.step(s, i);
      std::string got = e ? e.Message() : "";
      // A "?" leaves the outcome open: for records that is steps 5 to 8, where the overhead of the
      // store decides when it is full.
      if (want != "?") {
        EXPECT_EQ(got, want) << "step " << i;
      }
      // Once refused, the store stays full until something goes.
      if (refused) {
        // Turns an open step into a definite one: if step 6 was refused, steps 7 and 8 must be
        // refused as well.
        EXPECT_EQ(got, want == "?" ? std::string(kPageStoreFull) : want) << "step " << i;
      }
      // Only a full store sets this. The oversized batch is refused with another message and
      // leaves the store open to later writes.
      refused = refused || got == kPageStoreFull;
      c.holds(s, i);
      // The files on disk may exceed the total by up to 4 MiB, which leaves room for the log.
      EXPECT_LE(storeBytes(dir / "page"), limits.total + 4 * MiB) << "step " << i;
    }
    // What the page takes out always goes, and its space goes back: what
    // stays is what files nothing names may hold.
    std::vector<PageStore::Write> out = {{"assets", "s_1", std::nullopt}};
    // Deletes all twelve keys whether they were written or not; a key that is not there must not
    // fail the batch.
    for (int i = 0; i < 12; i++) out.push_back({"local", "k" + std::to_string(i), std::nullopt});
    ASSERT_FALSE(s.Apply(out, false));
    // A store that was full has to take writes again once records were deleted. The file called
    // named has lost its record by now.
    ASSERT_FALSE(s.PutFile(idOf(500), {"f", "t", "tiny"}));
    EXPECT_LT(storeBytes(dir / "page"), limits.unnamedFiles + MiB);
  }
}

TEST(PageStore, ItsFilesAreTheUsersAlone) {
  TempDir dir;
  const std::string page = dir / "page";
  // Lists each file with its permission bits. A missing file becomes an entry of its own, so the
  // comparison reports it instead of stopping.
  auto modes = [&] {
    std::vector<std::string> out;
    for (const char* f : {"page.db", "page.db-wal", "page.db-shm"}) {
      struct stat st;
      if (::stat((std::filesystem::path(page) / f).c_str(), &st) != 0) {
        out.push_back(std::string(f) + " missing");
        continue;
      }
      char mode[8];
      // The mask drops the bits of the file type, which leaves 600 for a file only its owner may
      // read and write.
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
      out.push_back(std::string(f) + " " + mode);
    }
    return out;
  };
  const std::vector<std::string> own = {"page.db 600", "page.db-wal 600", "page.db-shm 600"};
  // Whatever the umask lets through.
  mode_t mask = ::umask(0);
  {
    // With a umask of 0 nothing is taken from the mode a file is created with, so 600 can only
    // come from the store itself.
    auto store = PageStore::Open(page);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Apply({{"text", "", R"("draft")"}}, false));
    // Taken while the store is open, because SQLite normally removes the log files at the last
    // close.
    EXPECT_EQ(modes(), own);
  }
  // A store an earlier version left open to others is narrowed.
  for (const char* f : {"page.db", "page.db-wal", "page.db-shm"}) {
    ::chmod((std::filesystem::path(page) / f).c_str(), 0644);
  }
  {
    auto store = PageStore::Open(page);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    EXPECT_EQ(modes(), own);
    // Narrowing the modes must not cost the contents.
    EXPECT_EQ(*(*store)->Read("text", ""), R"("draft")");
  }
  ::umask(mask);
}

// A copy import_file made that no draft or attachment names by the next
// start (its chip went with the page or the process) is removed then; one
// that is named, changed since, or never noted stays.
TEST(PageStore, WorkspaceCopiesNoChatNamesGoAtTheNextStart) {
  TempDir dir;
  App app(dir / "data");
  const std::string workspace = dir / "data/workspace";
  std::filesystem::create_directories(workspace);
  // Imports a file whose content is its own name. The answer must be that same name; another one
  // would mean the copy went elsewhere and the checks below would look at the wrong file.
  auto put = [&](const std::string& name) {
    auto r =
        run("import_file",
            R"({"name":")" + name + R"(","encoded":")" + base64::StdEncode(name) + R"("})", &app);
    return ok(r) == json::Quote(name);
  };
  for (const char* n : {"drafted.md", "attached.md", "lost.md", "changed.md"}) ASSERT_TRUE(put(n));
  {
    // Written around import_file, so no note of it exists.
    std::ofstream(workspace + "/mine.md") << "the user's own";
    // Appending makes the copy differ from what was imported, which must save it although nothing
    // names it.
    std::ofstream(workspace + "/changed.md", std::ios::app) << " and more";
  }
  // The kept file shares only its name with the workspace copy; their bytes differ.
  ok(run("page_file_put", putFile(A, "drafted.md", "d"), &app));
  ok(run("page_file_put", putFile(B, "attached.md", "a"), &app));
  ok(run("page_write",
         R"({"writes":[{"store":"assets","key":"s_1","value":{"photos":[],"attachments":[{"id":")" +
             A + R"(","name":"drafted.md"}]}}]})",
         &app));
  // Names the second copy through a chat's attachments; the first is named by a draft's record.
  ok(run("attachments_put",
         R"({"session":"s_2","attachments":[{"id":")" + B + R"(","name":"attached.md"}]})", &app));
  // The next start of the store.
  auto again = PageStore::Open(dir / "data/page", workspace);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(workspace)) {
    left.push_back(e.path().filename().string());
  }
  // The iterator gives no fixed order, so the names are sorted before comparing. Of the five files
  // only lost.md may be gone.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"attached.md", "changed.md", "drafted.md", "mine.md"}));
}

TEST(PageStore, TheBusyKeptPortIsToldOnce) {
  TempDir dir;
  App app(dir / "data");
  app.busy = 8123;
  EXPECT_EQ(ok(run("page_state", "{}", &app)), R"({"local":{},"keptPortBusy":8123})");
  // After the port was told the member is left out altogether, not sent as 0.
  EXPECT_EQ(ok(run("page_state", "{}", &app)), R"({"local":{}})");
}

}  // namespace page_store_test
}  // namespace norvel::shell
