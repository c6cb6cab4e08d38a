/*
 * Checks how localised texts are rendered, how a locale is chosen, how network failures are worded
 * and what the embedded English table holds. Many tests run a list of cases and compare exact
 * texts, so rewording a table row can break them. The locale is process-wide state: a test that
 * switches it relies on the fixture's TearDown to restore zh-CN for the next one. The table's JSON
 * is also parsed here directly, because the loaded map no longer shows the order of its rows.
 */
#include "i18n/i18n.h"

#include "base/http.h"
#include "i18n/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"

// The embedded table text, read here to walk every row.
extern "C" const char norvel_i18n_en_table[];
extern "C" const unsigned long norvel_i18n_en_table_size;

namespace norvel::i18n {
namespace {

// Every test leaves the process-wide locale as start-up leaves it.
class I18n : public ::testing::Test {
 protected:
  void TearDown() override { SetLocale("zh-CN"); }
};

// Returns the names as a set, so order and repetition do not count when two texts are compared. An
// opening brace that meets another one before a closing brace is passed over: "{a{b}" yields only
// "b".
std::set<std::string> Placeholders(std::string_view s) {
  std::set<std::string> names;
  for (size_t open = s.find('{'); open != std::string_view::npos; open = s.find('{', open + 1)) {
    size_t close = s.find_first_of("{}", open + 1);
    if (close != std::string_view::npos && s[close] == '}') {
      names.emplace(s.substr(open + 1, close - open - 1));
    }
  }
  return names;
}

// A transport failure as where and why, then the transport's own words;
// other failures as they are.
TEST_F(I18n, NetworkFailuresSayWhereAndWhy) {
  using P = http::TransportError::Phase;
  auto detail = [](P phase, std::string host) {
    auto d = std::make_shared<http::TransportError>();
    d->phase = phase;
    d->host = std::move(host);
    return d;
  };
  // The text becomes the error's message, while phase and host travel only in the detail, which is
  // where ExplainNetworkFailure looks for them.
  auto failed = [&](P phase, std::string host, std::string text) {
    return Error::WithDetail(std::move(text), detail(phase, std::move(host)));
  };
  Error refused = failed(P::Connect, "127.0.0.1:9", "Couldn't connect to server");
  // The wrapped case expects the same text as the bare one, because only the innermost message is
  // appended and the "Post ..." prefix drops out. The address that is not public carries the
  // Connect phase yet gets its own sentence, with no " · " tail. The last two come back unchanged:
  // one has no transport detail, the other an empty host.
  struct Case {
    Error err;
    const char* zh;
    const char* en;
  } cases[] = {
      {refused, "无法连接到 127.0.0.1:9：服务器拒绝了连接，或者无法到达 · Couldn't connect to server",
       "Could not connect to 127.0.0.1:9: the server refused the connection or could not be reached · "
       "Couldn't connect to server"},
      {Error::Wrap("Post \"http://127.0.0.1:9/search\": ", refused),
       "无法连接到 127.0.0.1:9：服务器拒绝了连接，或者无法到达 · Couldn't connect to server",
       "Could not connect to 127.0.0.1:9: the server refused the connection or could not be reached · "
       "Couldn't connect to server"},
      {failed(P::Resolve, "api.example", "Could not resolve host: api.example"),
       "找不到服务器 api.example：这个名字无法解析 · Could not resolve host: api.example",
       "Server api.example not found: its name could not be resolved · Could not resolve host: api.example"},
      {failed(P::TLS, "a.example:8443", "SSL certificate problem"),
       "无法与 a.example:8443 建立安全连接：证书无效或加密握手失败 · SSL certificate problem",
       "Could not set up a secure connection to a.example:8443: the certificate is not valid or the "
       "handshake failed · SSL certificate problem"},
      {failed(P::Timeout, "a.example", "Operation timed out"), "a.example 没有及时回答 · Operation timed out",
       "a.example did not answer in time · Operation timed out"},
      {Error::WithDetail(http::NotPublicAddress().Message(),
                         detail(P::Connect, "10.0.0.1"),
                         http::NotPublicAddress()),
       "不会连接到 10.0.0.1：这不是公网地址", "Norvel won't connect to 10.0.0.1: it is not a public address"},
      {Error::New("model catalog exceeds 4 MiB"), "model catalog exceeds 4 MiB", "model catalog exceeds 4 MiB"},
      {failed(P::Connect, "", "no address"), "no address", "no address"},
  };
  for (const auto& c : cases) {
    SetLocale("zh-CN");
    // Kept across the switch to English so that the detail it carries can be compared with the
    // original's at the end of the round.
    Error zh = ExplainNetworkFailure(c.err);
    EXPECT_EQ(zh.Message(), c.zh);
    SetLocale("en");
    EXPECT_EQ(ExplainNetworkFailure(c.err).Message(), c.en);
    // The cause stays for whoever decides by it.
    EXPECT_EQ(zh.As<http::TransportError>() != nullptr, c.err.As<http::TransportError>() != nullptr);
  }
}

TEST_F(I18n, OnlyExactZhCnIsChinese) {
  struct Case {
    const char* requested;
    const char* want;
  };
  // The near misses differ from zh-CN in letter case, separator, region or a surrounding blank.
  // The comparison is exact, so each of them gives English, as the empty request does.
  const Case cases[] = {
      {"zh-CN", "zh-CN"}, {"zh", "en"},    {"zh-cn", "en"}, {"zh-TW", "en"},
      {"en-US", "en"},    {"", "en"},      {"fr", "en"},    {" zh-CN", "en"},
      {"zh-CN ", "en"},   {"ZH-CN", "en"}, {"zh_CN", "en"}, {"en", "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeLocale(c.requested), c.want) << "requested: \"" << c.requested << "\"";
    // The raw request is passed, not the normalised one, to show that SetLocale normalises by
    // itself.
    SetLocale(c.requested);
    EXPECT_EQ(Locale(), c.want) << "requested: \"" << c.requested << "\"";
  }
}

TEST_F(I18n, LocaleChangesWhatDRenders) {
  // Depends on the locale being zh-CN on entry, either from its initial value or from the TearDown
  // of the test before.
  EXPECT_EQ(Locale(), "zh-CN");
  EXPECT_EQ(D("已中断"), "已中断");
  SetLocale("en");
  EXPECT_EQ(D("已中断"), "Interrupted");
  SetLocale("fr");
  EXPECT_EQ(D("已中断"), "Interrupted");
  SetLocale("zh-CN");
  EXPECT_EQ(D("已中断"), "已中断");
}

TEST_F(I18n, ExplicitLocaleOverridesTheProcessLocale) {
  struct Case {
    const char* process;
    const char* locale;
    const char* want;
  };
  // Only an empty locale defers to the process. Any other value is normalised, not treated as
  // absent: with the process in zh-CN, "zh-cn" still renders "Interrupted".
  const Case cases[] = {
      {"zh-CN", "en", "Interrupted"}, {"zh-CN", "zh-cn", "Interrupted"},
      {"zh-CN", "zh-CN", "已中断"},   {"en", "zh-CN", "已中断"},
      {"en", "", "Interrupted"},      {"zh-CN", "", "已中断"},
      {"en", "de", "Interrupted"},
  };
  for (const Case& c : cases) {
    SetLocale(c.process);
    EXPECT_EQ(T(c.locale, "已中断"), c.want)
        << "process " << c.process << ", locale \"" << c.locale << "\"";
  }
  // The failed-tool-result prefix: the English text with an empty err.
  EXPECT_EQ(T("en", "错误：{err}", {"err", ""}), "Error: ");
}

TEST_F(I18n, UnknownKeysRenderAsThemselves) {
  const std::string key = "这个词条不在表里 {n} / {m}";
  // The checks below mean something only while this key has no row, so the test stops here if one
  // is ever added.
  ASSERT_EQ(English(key), nullptr);
  // Placeholders are filled even when the key stands in for the missing translation; {m} stays as
  // written because no pair names it.
  EXPECT_EQ(T("en", key, {"n", 3}), "这个词条不在表里 3 / {m}");
  EXPECT_EQ(T("zh-CN", key, {"n", 3}), "这个词条不在表里 3 / {m}");
  EXPECT_EQ(T("en", ""), "");
}

TEST_F(I18n, PlaceholderFilling) {
  struct Case {
    const char* name;
    const char* locale;
    std::string key;
    std::vector<Value> args;
    std::string want;
  };
  const Error boom = Error::New("boom");
  // Blanks around the message tell whether an error's text is kept whole, as a string's is, or
  // trimmed like the default text of a number.
  const Error spaced = Error::New("  boom\n");
  // The pair cases fix the order of replacement. With "<{b}>", the pair for a finds nothing, then
  // b inserts "{a}", and no pass goes back to fill it. A value of "{a}{a}" for a stays as it is,
  // since a replacement does not search its own output. The int64 case is one beyond 2^53 in size,
  // which a double cannot hold exactly, so a detour through floating point would show.
  const std::vector<Case> cases = {
      {"filled en",
       "en",
       "命令里有 {pattern}",
       {"pattern", "rm -rf"},
       "The command contains rm -rf"},
      {"filled zh", "zh-CN", "命令里有 {pattern}", {"pattern", "rm -rf"}, "命令里有 rm -rf"},
      {"name without value", "en", "已修改 {path}", {"path"}, "Edited {path}"},
      {"no arguments", "zh-CN", "已修改 {path}", {}, "已修改 {path}"},
      {"odd final argument ignored", "zh-CN", "{a}{b}", {"a", "1", "b"}, "1{b}"},
      {"every occurrence", "zh-CN", "{a}-{a}-{a}", {"a", "x"}, "x-x-x"},
      {"later pair sees inserted text", "zh-CN", "<{a}>", {"a", "{b}", "b", "x"}, "<x>"},
      {"earlier pair does not see later text", "zh-CN", "<{b}>", {"a", "x", "b", "{a}"}, "<{a}>"},
      {"value holding its own placeholder", "zh-CN", "{a}", {"a", "{a}{a}"}, "{a}{a}"},
      {"unused pair", "zh-CN", "无", {"a", "1"}, "无"},
      {"braces must match exactly", "zh-CN", "{ a } {A} {a}", {"a", "1"}, "{ a } {A} 1"},
      {"int", "zh-CN", "{v}", {"v", 3}, "3"},
      {"negative", "zh-CN", "{v}", {"v", -7}, "-7"},
      {"int64", "zh-CN", "{v}", {"v", int64_t{-9007199254740993}}, "-9007199254740993"},
      {"uint64", "zh-CN", "{v}", {"v", UINT64_MAX}, "18446744073709551615"},
      {"size_t", "zh-CN", "{v}", {"v", size_t{42}}, "42"},
      {"double", "zh-CN", "{v}", {"v", 2.5}, "2.5"},
      {"whole double", "zh-CN", "{v}", {"v", 3.0}, "3"},
      {"true", "zh-CN", "{v}", {"v", true}, "true"},
      {"false", "zh-CN", "{v}", {"v", false}, "false"},
      {"absent", "zh-CN", "{v}", {"v", nullptr}, "<nil>"},
      {"no error", "zh-CN", "{v}", {"v", Error()}, "<nil>"},
      {"error", "zh-CN", "错误：{err}", {"err", boom}, "错误：boom"},
      {"error in English", "en", "错误：{err}", {"err", boom}, "Error: boom"},
      {"error untrimmed", "zh-CN", "[{v}]", {"v", spaced}, "[  boom\n]"},
      {"string untrimmed", "zh-CN", "[{v}]", {"v", " x\t"}, "[ x\t]"},
      {"std::string", "zh-CN", "[{v}]", {std::string("v"), std::string("s")}, "[s]"},
      {"string_view", "zh-CN", "[{v}]", {std::string_view("v"), std::string_view("sv")}, "[sv]"},
      {"null C string is empty", "zh-CN", "[{v}]", {"v", static_cast<const char*>(nullptr)}, "[]"},
      {"number as name fills {}", "zh-CN", "a{}b{3}", {3, "v"}, "avb{3}"},
      {"error as name fills {}", "zh-CN", "a{}b", {boom, "v"}, "avb"},
      {"empty string name fills {}", "zh-CN", "a{}b", {"", "v"}, "avb"},
      {"several names",
       "en",
       "已写入 {path}（{slides} 页，{bytes} 字节）",
       {"path", "a.pptx", "slides", 3, "bytes", 2048},
       "Wrote a.pptx (slides: 3, bytes: 2048)"},
      {"names in another order",
       "en",
       "已写入 {path}（{slides} 页，{bytes} 字节）",
       {"bytes", 2048, "slides", 3, "path", "a.pptx"},
       "Wrote a.pptx (slides: 3, bytes: 2048)"},
  };
  for (const Case& c : cases) {
    std::string got;
    switch (c.args.size()) {  // Args is an initializer_list: spell out each length
      case 0:
        got = T(c.locale, c.key);
        break;
      case 1:
        got = T(c.locale, c.key, {c.args[0]});
        break;
      case 2:
        got = T(c.locale, c.key, {c.args[0], c.args[1]});
        break;
      case 3:
        got = T(c.locale, c.key, {c.args[0], c.args[1], c.args[2]});
        break;
      case 4:
        got = T(c.locale, c.key, {c.args[0], c.args[1], c.args[2], c.args[3]});
        break;
      case 6:
        got =
            T(c.locale, c.key, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]});
        break;
      // A case with five arguments, or more than six, needs a branch of its own; until then the
      // test ends here instead of comparing an empty string.
      default:
        FAIL() << c.name << ": unexpected argument count";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(I18n, EMatchesDAtCallTime) {
  for (const char* locale : {"zh-CN", "en"}) {
    SetLocale(locale);
    // The name brings its own quotes: placeholders insert the value as given and add none.
    const Error e = E("工具 {name} 重复注册", {"name", "\"read_file\""});
    ASSERT_TRUE(e) << locale;
    EXPECT_EQ(e.Message(), D("工具 {name} 重复注册", {"name", "\"read_file\""})) << locale;
  }
  SetLocale("en");
  // Built while English is in force and read after the switch back, so the error has to hold the
  // finished text and not its key.
  const Error en = E("已中断");
  SetLocale("zh-CN");
  // Already produced texts are not re-translated.
  EXPECT_EQ(en.Message(), "Interrupted");
  EXPECT_EQ(E("已中断").Message(), "已中断");
  EXPECT_EQ(E("工具 {name} 重复注册", {"name", "x"}).Message(), "工具 x 重复注册");
}

TEST_F(I18n, TellingRows) {
  struct Row {
    const char* key;
    const char* english;
  };
  // These rows pin the exact wording, which the walk over the whole table below does not, so a
  // change to one of them in the table has to be made here too.
  const Row rows[] = {
      {"已中断", "Interrupted"},
      {"、", ", "},
      {"错误：{err}", "Error: {err}"},
      {"数据库损坏，原文件已保留，备份位于 {path}；请关闭应用后从有效备份恢复",
       "Database is corrupt. Original files were retained and copied to {path}; close the app "
       "before restoring from a valid backup"},
      {"会话名称最多 200 个字符", "Chat name must be at most 200 characters"},
      {"命令里有 {pattern}", "The command contains {pattern}"},
      {"已写入 {path}（{slides} 页，{bytes} 字节）",
       "Wrote {path} (slides: {slides}, bytes: {bytes})"},
      {"参数不是合法 JSON 对象", "Arguments are not a valid JSON object"},
      {"执行命令", "Run command"},
      {"写入文件", "Write file"},
      {"修改文件", "Edit file"},
      {"{bytes} 字节", "{bytes} bytes"},
      {"读取失败", "Failed to read"},
      {"写入失败", "Failed to write"},
      {"创建父目录失败", "Failed to create the parent directory"},
      {"已修改 {path}", "Edited {path}"},
      // Keys and texts that carry double quotes.
      {"模型服务「{name}」没有填端点", "Provider \"{name}\" has no endpoint"},
      {"（常驻会话 {id}；下次传 session=\"{id}\" 继续用它）",
       "(persistent session {id}; pass session=\"{id}\" next time to keep using it)"},
      // Texts with leading or trailing blanks keep them.
      {"审批回应格式不对：", "Malformed approval response: "},
      {"（已隐藏）", " (hidden)"},
      {" · 未读", " · unread"},
  };
  for (const Row& r : rows) {
    const std::string* en = English(r.key);
    // Ends the test at a missing row, as the next check dereferences the pointer.
    ASSERT_NE(en, nullptr) << r.key;
    EXPECT_EQ(*en, r.english) << r.key;
  }
}

// Walks the JSON itself and looks each key up through English, so both the embedded text and the
// loaded map are covered.
TEST_F(I18n, EveryRowKeepsItsPlaceholders) {
  auto doc =
      json::Document::ParseView(std::string_view(norvel_i18n_en_table, norvel_i18n_en_table_size));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<std::string> keys;
  for (auto m : doc->Root().GetMembers()) {
    const std::string key(m.Name());
    // The loader would also accept an object of source tables; the embedded table is held to the
    // flat form, which the order check below relies on.
    ASSERT_FALSE(m.value.IsObject()) << "the table is one flat object: " << key;
    const std::string* en = English(key);
    ASSERT_NE(en, nullptr) << key;
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(en->empty()) << key;
    // Compared as sets, so the English text may reorder or repeat names, but a dropped one would
    // lose its value and an invented one would show its braces to the user.
    EXPECT_EQ(Placeholders(key), Placeholders(*en)) << key << " -> " << *en;
    keys.push_back(key);
  }
  // One row per key, sorted by bytes.
  EXPECT_EQ(keys.size(), TableSize());
  // Strictly less, so equal neighbours fail too: in a sorted list that rules out a repeated key,
  // which the loader lets pass when both texts agree.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
}

// Four tasks render one text while this thread switches the locale 2000 times. Each result has to
// equal one of the two complete texts, whichever locale was in force when it was rendered.
TEST_F(I18n, RenderingDuringALocaleChangeUsesOneLocale) {
  std::atomic<bool> stop{false};
  // Tasks only count mismatches; the one check is made after the loop and the group's scope have
  // ended.
  std::atomic<int> mixed{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Spawn("render", [&] {
        while (!stop.load()) {
          const std::string s = D("命令里有 {pattern}", {"pattern", "sudo"});
          if (s != "命令里有 sudo" && s != "The command contains sudo") mixed.fetch_add(1);
        }
      });
    }
    // Even rounds set en and odd ones zh-CN, so the last, 1999, leaves the locale as it was at the
    // start.
    for (int i = 0; i < 2000; ++i) SetLocale(i % 2 ? "zh-CN" : "en");
    // Set before the group leaves its scope, because the tasks loop until they see it.
    stop.store(true);
  }
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace norvel::i18n
