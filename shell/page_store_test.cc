#include "page_store.h"

#include <gtest/gtest.h>

#include <filesystem>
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
  bool Emit(std::string_view, std::string_view, std::string) override { return true; }
  Result<std::string> DataDir() const override { return data_; }
  Result<std::string> CacheDir() const override { return data_ + "/cache"; }
  Result<std::string> DownloadDir() const override { return data_ + "/downloads"; }
  Error OpenURL(std::string_view) override { return Error(); }
  Result<std::optional<std::string>> SaveDialog(std::string_view) override {
    return std::optional<std::string>();
  }
  uint16_t TakeBusyKeptPort() override { return std::exchange(busy, 0); }
  uint16_t busy = 0;

 private:
  std::string data_;
};

Result<std::string> run(const std::string& name, const std::string& args, AppHandle* app) {
  static const CommandTable table = CommandTable::Shell();
  Runtime rt;
  std::promise<Result<std::string>> p;
  if (!table.Invoke(name, args, app, &rt,
                    [&](Result<std::string> r) { p.set_value(std::move(r)); })) {
    return Error::New("not handled");
  }
  auto r = p.get_future().get();
  rt.Wait();
  return r;
}

std::string ok(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

std::string failure(const Result<std::string>& r) {
  EXPECT_FALSE(r.ok()) << *r;
  return r.ok() ? std::string() : r.error().Message();
}

const std::string A(32, 'a');
const std::string B(32, 'b');

std::string putFile(const std::string& id, const std::string& name, const std::string& bytes) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","type":"text/plain","encoded":")" +
         base64::StdEncode(bytes) + R"("})";
}

TEST(PageStore, RecordsOfEachStoreAreWrittenReadAndDeleted) {
  TempDir dir;
  App app(dir / "data");
  ok(run("page_file_put", putFile(A, "a.md", "alpha"), &app));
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
    ASSERT_EQ(ok(run("page_write", write, &app)), "null") << c.store;
    std::string read = R"({"store":")" + c.store + R"(","key":)" + json::Quote(c.key) + "}";
    EXPECT_EQ(ok(run("page_read", read, &app)), *json::Compact(c.value)) << c.store;
  }
  EXPECT_EQ(ok(run("page_state", "{}", &app)), R"({"local":{"mobile-language":"en"}})");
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
  std::string good = R"({"store":"text","key":"s_1","value":"kept?"})";
  struct Case {
    std::string write, says;
  } cases[] = {
      {R"({"store":"../x","key":"k","value":"v"})", "unknown store"},
      {R"({"store":"local","key":"","value":"v"})", "empty key"},
      {R"({"store":"local","key":")" + std::string(1025, 'k') + R"(","value":"v"})",
       "longer than 1024"},
      {R"({"store":"local","key":"k","value":1})", "must be a text"},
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
    EXPECT_EQ(ok(run("page_read", R"({"store":"text","key":"s_1"})", &app)), "null") << c.write;
  }
  std::string big = R"({"writes":[{"store":"text","key":"k","value":")" +
                    std::string(kPageValueLimit, 'x') + R"("}]})";
  EXPECT_NE(failure(run("page_write", big, &app)).find("larger than 16 MiB"), std::string::npos);
}

TEST(PageStore, MissingOnlyKeepsWhatIsThere) {
  TempDir dir;
  App app(dir / "data");
  ok(run("page_write", R"({"writes":[{"store":"local","key":"mobile-model","value":"[1,\"a\"]"}]})",
         &app));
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
  EXPECT_EQ(ok(run("attachments_list", list, &app)), "[]");
  std::string both = R"({"session":"s_1","attachments":[{"id":")" + B +
                     R"(","name":"b (1).txt"},{"id":")" + A + R"(","name":"a.md"}]})";
  // Files come first; without them nothing is written.
  EXPECT_NE(failure(run("attachments_put", both, &app)).find("no file is kept"), std::string::npos);
  EXPECT_EQ(ok(run("attachments_list", list, &app)), "[]");
  ok(run("page_file_put", putFile(A, "a.md", "alpha"), &app));
  ok(run("page_file_put", putFile(B, "b.txt", "bb"), &app));
  // A file kept under an id stays as it was.
  ok(run("page_file_put", putFile(A, "other.md", "other bytes"), &app));
  ok(run("attachments_put", both, &app));
  ok(run("attachments_put",
         R"({"session":"s_1","missingOnly":true,"attachments":[{"id":")" + A +
             R"(","name":"renamed"}]})",
         &app));
  EXPECT_EQ(ok(run("attachments_list", list, &app)),
            R"([{"id":")" + A +
                R"(","name":"a.md","fileName":"a.md","type":"text/plain","size":5},)"
                R"({"id":")" +
                B + R"(","name":"b (1).txt","fileName":"b.txt","type":"text/plain","size":2}])");
  EXPECT_EQ(ok(run("attachments_list", R"({"session":"s_2"})", &app)), "[]");
  EXPECT_EQ(
      ok(run("page_file", R"({"id":")" + A + R"("})", &app)),
      R"({"name":"a.md","type":"text/plain","encoded":")" + base64::StdEncode("alpha") + R"("})");
  EXPECT_EQ(ok(run("page_file", R"({"id":")" + std::string(32, 'c') + R"("})", &app)), "null");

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
    EXPECT_EQ(e.path().filename().string().rfind("page.db", 0), 0u) << e.path();
  }
}

TEST(PageStore, FilesUpToTwentyFiveMebibytes) {
  TempDir dir;
  App app(dir / "data");
  std::string exact(kImportFileLimit, 'x');
  ok(run("page_file_put", putFile(A, "big.bin", exact), &app));
  auto back = json::Document::Parse(ok(run("page_file", R"({"id":")" + A + R"("})", &app)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*base64::StrictStdDecode(back->Root().Find("encoded").GetString()), exact);
  EXPECT_EQ(failure(run("page_file_put", putFile(B, "more.bin", exact + "y"), &app)),
            "File exceeds 25 MiB");
  std::string huge = R"({"id":")" + B + R"(","name":"x","type":"t","encoded":")" +
                     std::string(kImportEncodedLimit + 4, 'A') + R"("})";
  EXPECT_EQ(failure(run("page_file_put", huge, &app)), "File exceeds 25 MiB");
}

// What was written is there at the next start; files that nothing names
// any more (a draft's attachment taken out) are gone then.
TEST(PageStore, KeptAcrossStartsAndUnnamedFilesDropped) {
  TempDir dir;
  const std::string c(32, 'c');
  {
    auto store = PageStore::Open(dir / "page");
    ASSERT_TRUE(store.ok()) << store.error().Message();
    for (const auto& id : {A, B, c})
      ASSERT_FALSE((*store)->PutFile(id, {id + ".txt", "text/plain", id}));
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
    auto f = (*again)->GetFile(id);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->has_value(), kept) << id;
  }
  auto list = (*again)->Attachments("s_1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].fileName, A + ".txt");
}

TEST(PageStore, TheBusyKeptPortIsToldOnce) {
  TempDir dir;
  App app(dir / "data");
  app.busy = 8123;
  EXPECT_EQ(ok(run("page_state", "{}", &app)), R"({"local":{},"keptPortBusy":8123})");
  EXPECT_EQ(ok(run("page_state", "{}", &app)), R"({"local":{}})");
}

}  // namespace page_store_test
}  // namespace norvel::shell
