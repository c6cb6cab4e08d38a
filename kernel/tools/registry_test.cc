#include "tools/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "tools/clock.h"
#include "tools/env.h"
#include "tools/file_tools.h"

namespace norvel::tools {
namespace {

Tool named(const std::string& name, const char* effect = kEffectRead) {
  Tool t;
  t.Name = name;
  t.Effect = effect;
  t.Schema = schema({});
  return t;
}

TEST(Registry, NamesSortedListInRegistrationOrder) {
  Registry r;
  ASSERT_FALSE(RegisterFileTools(r));
  EXPECT_EQ(r.Len(), 7u);
  std::vector<std::string> listed;
  for (const auto& t : r.List()) listed.push_back(t.Name);
  EXPECT_EQ(listed, (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir",
                                              "search_files", "view_image", "current_time"}));
  std::vector<std::string> visited;
  r.Visit([&](const Tool& t) { visited.push_back(t.Name); });
  EXPECT_EQ(visited, listed);
  EXPECT_EQ(r.Names(),
            (std::vector<std::string>{"current_time", "edit_file", "list_dir", "read_file",
                                      "search_files", "view_image", "write_file"}));
  auto [t, found] = r.Get("write_file");
  ASSERT_TRUE(found);
  EXPECT_EQ(t.Effect, "write");
  EXPECT_FALSE(t.ParallelSafe());
  EXPECT_TRUE(r.Get("read_file").first.ParallelSafe());
  auto [missing, ok] = r.Get("nope");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(missing.Name.empty());
  EXPECT_TRUE(r.Has("write_file"));
  EXPECT_FALSE(r.Has("nope"));
}

TEST(Registry, RefusalsLeaveTheSetAlone) {
  Registry r;
  ASSERT_FALSE(r.Register(named("read_file")));
  Error dup = r.Register(named("read_file", kEffectWrite));
  EXPECT_EQ(dup.Message(), "工具 \"read_file\" 重复注册");
  EXPECT_EQ(r.Get("read_file").first.Effect, "read");
  EXPECT_EQ(r.Register(named("")).Message(), "工具名为空");

  Error rep = r.Replace({named("a"), named("b"), named("a")});
  EXPECT_EQ(rep.Message(), "工具 \"a\" 重复注册");
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_TRUE(r.Get("read_file").second);

  ASSERT_FALSE(r.Replace({named("b"), named("a")}));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.List()[0].Name, "b");
  EXPECT_FALSE(r.Get("read_file").second);
  EXPECT_FALSE(r.Has("read_file"));
}

// A remount swaps the set while a request lists it: each visit sees the
// whole old set or the whole new one, in its order.
TEST(Registry, VisitDuringReplaceSeesOneWholeSet) {
  const std::vector<std::string> sets[] = {{"a", "b", "c"}, {"c", "b"}};
  auto tools = [](const std::vector<std::string>& names) {
    std::vector<Tool> out;
    for (const auto& n : names) out.push_back(named(n));
    return out;
  };
  Registry r;
  ASSERT_FALSE(r.Replace(tools(sets[0])));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i++) ASSERT_FALSE(r.Replace(tools(sets[i % 2])));
  });
  for (int i = 0; i < 2000; i++) {
    std::vector<std::string> seen;
    r.Visit([&](const Tool& t) { seen.push_back(t.Name); });
    ASSERT_TRUE(seen == sets[0] || seen == sets[1]) << str::Join(seen, ",");
  }
  stop = true;
  writer.join();
}

TEST(Schema, SortedCompactEscaped) {
  EXPECT_EQ(schema({}), R"j({"additionalProperties":false,"properties":{},"type":"object"})j");
  std::string s =
      schema({{"z", IntegerProp("count <n> & more", 1, 1000)}, {"a", StringProp("A path")}}, {"z"});
  EXPECT_EQ(
      s,
      R"j({"additionalProperties":false,"properties":{"a":{"description":"A path","type":"string"},)j"
      R"j("z":{"description":"count \u003cn\u003e \u0026 more","maximum":1000,"minimum":1,"type":"integer"}},)j"
      R"j("required":["z"],"type":"object"})j");
  EXPECT_FALSE(json::Validate(s));
  // Fragments of any shape get their members sorted too.
  EXPECT_EQ(
      schema({{"k", R"j({"type":"array","items":{"type":"string","description":"d"}})j"}}),
      R"j({"additionalProperties":false,"properties":{"k":{"items":{"description":"d","type":"string"},"type":"array"}},"type":"object"})j");
}

TEST(Schema, FileToolSchemas) {
  EXPECT_EQ(currentTimeTool().Schema,
            R"j({"additionalProperties":false,"properties":{},"type":"object"})j");
  EXPECT_EQ(
      listDirTool().Schema,
      R"j({"additionalProperties":false,"properties":{"path":{"description":"Directory path; omit to list the workspace root (the home directory when no workspace is set)","type":"string"}},"type":"object"})j");
  EXPECT_EQ(
      readFileTool().Schema,
      R"j({"additionalProperties":false,"properties":{)j"
      R"j("byte_offset":{"description":"UTF-8 byte position to resume from; cannot be combined with offset","minimum":0,"type":"integer"},)j"
      R"j("limit":{"description":"Maximum number of lines to read","minimum":1,"type":"integer"},)j"
      R"j("offset":{"description":"Line to start reading from, 1-based; omit to read from the beginning","minimum":1,"type":"integer"},)j"
      R"j("path":{"description":"File path. Relative paths resolve against the workspace; absolute paths also work","type":"string"}},)j"
      R"j("required":["path"],"type":"object"})j");
}

struct Args {
  std::string path;
  int64_t limit = 0;
  std::optional<int64_t> byte_offset;
  bool flag = false;
  NORVEL_JSON_FIELDS(json::Field("path", &Args::path), json::Field("limit", &Args::limit),
                     json::Field("byte_offset", &Args::byte_offset, json::Optional),
                     json::Field("flag", &Args::flag))
};

TEST(DecodeArgs, LenientRules) {
  Args a;
  ASSERT_FALSE(decodeArgs("", a));
  EXPECT_EQ(a.path, "");
  EXPECT_EQ(a.limit, 0);
  EXPECT_FALSE(a.byte_offset);

  Args b;
  ASSERT_FALSE(decodeArgs(R"j({"PATH":"x","limit":null,"byte_offset":0,"other":[1]})j", b));
  EXPECT_EQ(b.path, "x");
  EXPECT_EQ(b.limit, 0);
  ASSERT_TRUE(b.byte_offset);
  EXPECT_EQ(*b.byte_offset, 0);

  Args c;
  Error e = decodeArgs(R"j({"path":5})j", c);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().rfind("参数不是合法 JSON 对象：", 0) == 0) << e.Message();
}

TEST(ExplainBadArguments, CutOffAndMalformed) {
  Error cause = Error::New("boom");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[1,2", "工具参数在第 4 个字符处被截断（结尾是 \"[1,2\"）"},
      {" [1,2,\n", "工具参数在第 5 个字符处被截断（结尾是 \"[1,2,\"）"},
      {R"j({"path":"abcdefghijk)j",
       "工具参数在第 20 个字符处被截断（结尾是 \"…\\\"abcdefghijk\"）"},
      {"{\"a\":\"日本語テキストの途中です",
       "工具参数在第 18 个字符处被截断（结尾是 \"…日本語テキストの途中です\"）"},
  };
  for (const auto& c : cases) {
    std::string got = ExplainBadArguments(c.text, cause);
    EXPECT_TRUE(got.rfind(c.want, 0) == 0) << c.text << " -> " << got;
    EXPECT_NE(got.find("store()"), std::string::npos);
  }
  EXPECT_EQ(ExplainBadArguments(R"j({"a":})j", cause), "参数不是合法 JSON 对象：boom");
  EXPECT_EQ(ExplainBadArguments("   ", cause), "参数不是合法 JSON 对象：boom");
}

TEST(Within, Lexical) {
  struct Case {
    const char* dir;
    const char* path;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},        {"/a/b", "/a/b/", true},      {"/a/b", "/a/bc", false},
      {"/a/b", "/a/b/c/../d", true}, {"/a/b", "/a/b/../c", false}, {"/a/b", "a/b", false},
      {"/", "/etc", true},           {"a", "a/b", true},           {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.dir, c.path), c.want) << c.dir << " " << c.path;
}

}  // namespace
}  // namespace norvel::tools
