// Identifiers, schema rendering, the exec description and the discovery
// tools.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "codemode/catalog.h"
#include "codemode/test_util.h"
#include "sqlite/temp_dir.h"
#include "testing/paths.h"

namespace norvel::codemode {
namespace {

// Leaves Ident and Call unset, so a list built from these goes through AssignIdentifiers before
// Description reads it. An empty schema renders as "unknown", which is why such tools show up
// below as tools.t(unknown).
Tool named(std::string name, std::string description = "", std::string schema = "") {
  Tool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.Schema = std::move(schema);
  return t;
}

// A leading digit counts as a character to replace: "3d.view" becomes "_d_view" and is then
// trimmed to "d_view". "读文件" turns into nothing but "_", so trimming leaves it empty and "tool"
// steps in. Inner runs such as the "__" in "a__b" survive.
TEST(IdentifierTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"read-file", "read_file"}, {"3d.view", "d_view"},   {"读文件", "tool"},
      {"", "tool"},               {"__a__b__", "a__b"},    {"mcp__srv__tool", "mcp__srv__tool"},
      {"a1", "a1"},               {"x y", "x_y"},          {"é", "tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(Identifier(c.in), c.want) << c.in;
  // All four names reduce to a_b. The exact duplicate "a-b" gets a suffix like any other clash, so
  // equal names still end up with distinct identifiers.
  std::vector<Tool> list = {named("a-b"), named("a.b"), named("a_b"), named("a-b")};
  auto out = AssignIdentifiers(list);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Ident, "a_b");
  EXPECT_EQ(out[1].Ident, "a_b_2");
  EXPECT_EQ(out[2].Ident, "a_b_3");
  EXPECT_EQ(out[3].Ident, "a_b_4");
  // The input must stay untouched, since the identifiers belong to the returned copy.
  EXPECT_EQ(list[0].Ident, "");
}

// Two tests use these rows: one compares the text, the other feeds it to the TypeScript parser, so
// a new row's rendering must also be valid TypeScript. The rows pin that properties are sorted by
// name, that those not required get "?", that a repeated key keeps its last schema, that oneOf
// wins over anyOf, and that equal alternatives merge (integer and number give one "number").
// Arrays and objects inside an enum are left out, and if no value remains the type is "unknown".
const std::pair<std::string, std::string> kRenderings[] = {
    {R"({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":20}},"required":["query"]})",
     "{ limit?: number; query: string }"},
    {R"({"type":["string","null"]})", "string | null"},
    {R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"boolean"}}}})",
     "({ a?: boolean })[]"},
    {R"({"type":"array","items":{"enum":["a","b"]}})", R"(("a" | "b")[])"},
    {R"({"type":"array","items":{"type":"string"}})", "string[]"},
    {R"({"type":"array"})", "unknown[]"},
    {R"({"type":"object"})", "Record<string, unknown>"},
    {R"({"type":"object","properties":{}})", "Record<string, unknown>"},
    {R"({"properties":{"my-key":{"type":"number"},"ok_$":{},"":{"type":"null"}}})",
     R"({ ""?: null; "my-key"?: number; ok_$?: unknown })"},
    {"", "unknown"},
    {"{}", "unknown"},
    {"not json", "unknown"},
    {"[1,2]", "unknown"},
    {R"({"oneOf":[{"type":"string"},{"type":"integer"},{"type":"number"}]})", "string | number"},
    {R"({"anyOf":[]})", "unknown"},
    {R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"boolean"}]})", "boolean"},
    {R"({"enum":[1,2.5,1000000,0.00001,-3,123456,1e21,true,null,[1],{"a":1},"q\"\\"]})",
     R"(1 | 2.5 | 1e+06 | 1e-05 | -3 | 123456 | 1e+21 | true | null | "q\"\\")"},
    {R"({"enum":[[1],{}]})", "unknown"},
    {R"({"enum":["tab\t","\u0007","\u00a0é\ud83d\ude00"]})", R"("tab\t" | "\a" | "\u00a0é😀")"},
    {R"({"type":"strange"})", "unknown"},
    {R"({"type":[1,"string"]})", "unknown | string"},
    {R"({"type":"object","properties":{"a":{"type":"string"},"a":{"type":"number"}},"required":["a",3]})",
     "{ a: number }"},
};

TEST(RenderTypeTest, Table) {
  for (const auto& [schema, want] : kRenderings) EXPECT_EQ(RenderType(schema), want) << schema;
  // Thirty enumeration strings: 24 shown and the count.
  std::string e = "{\"enum\":[";
  std::string want;
  for (int i = 0; i < 30; i++) {
    e += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    if (i < 24) want += (i ? " | \"v" : "\"v") + std::to_string(i) + "\"";
  }
  e += "]}";
  // The trailing "string" keeps the six values that are not listed, v24 to v29, within the type.
  EXPECT_EQ(RenderType(e), want + " | string /* 30 values in total */");
}

TEST(RenderTypeTest, DepthAndSize) {
  // Nested arrays: items at depth 8 still render, at 9 they do not.
  auto nested = [](int n) {
    // Wraps a string schema in n arrays, which puts the string at depth n. With n = 9 the nine
    // array levels still render, and only the innermost item turns into "unknown".
    std::string s = "{\"type\":\"string\"}";
    for (int i = 0; i < n; i++) s = "{\"type\":\"array\",\"items\":" + s + "}";
    return s;
  };
  std::string eight = "string";
  for (int i = 0; i < 8; i++) eight += "[]";
  EXPECT_EQ(RenderType(nested(8)), eight);
  EXPECT_EQ(RenderType(nested(9)), "unknown[][][][][][][][][]");
  // A rendering over 4096 bytes is not shown at all.
  std::string props;
  // Each property renders to some 33 characters, so 300 of them make about 10,000 bytes, well past
  // the cap. The result is the plain "unknown", not a type cut off in the middle.
  for (int i = 0; i < 300; i++) props += (i ? ",\"" : "\"") + std::string(20, 'p') + std::to_string(i) + "\":{\"type\":\"string\"}";
  EXPECT_EQ(RenderType("{\"properties\":{" + props + "}}"), "unknown");
  // Type lists multiply the work at every level (and take a level of
  // depth each); the renderer stays bounded.
  std::string types = "[";
  // Expanding 200 entries at each of eight levels would mean 200^8 renderings. The entries are
  // identical, so they merge into a single alternative in the result.
  for (int i = 0; i < 200; i++) types += std::string(i ? "," : "") + "\"object\"";
  types += "]";
  std::string s = "{\"type\":\"string\"}";
  for (int i = 0; i < 8; i++) s = "{\"type\":" + types + ",\"properties\":{\"a\":" + s + "}}";
  // An object takes two levels here, one for the type list and one for its entry. The lists
  // therefore sit at depths 0, 2, 4, 6 and 8; the entries of the last one would be at depth 9, so
  // the fourth "a" is "unknown".
  EXPECT_EQ(RenderType(s), "{ a?: { a?: { a?: { a?: unknown } } } }");
}

// What a TypeScript parser says of a file; empty when it parses.
std::string parseWithTypeScript(const std::string& source) {
  sqlite::TempDir dir;
  // The parser comes from the web project's node_modules, so this helper needs that package
  // installed as well as a node program.
  std::string ts = ::norvel::testenv::sourceDir() + "/web/node_modules/typescript";
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before node reads it. The script below is written the same way.
  std::ofstream(dir / "decl.ts") << source;
  std::ofstream(dir / "check.js")
      << "const ts = require(process.argv[2]);\n"
         "const text = require('fs').readFileSync(process.argv[3], 'utf8');\n"
         "const sf = ts.createSourceFile('decl.ts', text, ts.ScriptTarget.Latest, true);\n"
         "for (const d of sf.parseDiagnostics) console.log(ts.flattenDiagnosticMessageText(d.messageText, '\\n'));\n"
         "console.log('parsed');\n";
  std::string out = dir / "out.txt";
  // Standard error goes into the same file, so when node fails its own message ends up in the
  // returned text.
  std::string cmd = "'" + ::norvel::testenv::nodeProgram() + "' " + (dir / "check.js") + " " + ts +
                    " " + (dir / "decl.ts") + " > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  if (rc != 0) return "node failed: " + got.str();
  std::string text = got.str();
  // createSourceFile only parses and does no type checking, so what precedes the "parsed" line is
  // syntax errors. They are returned as printed, to appear in the test's failure message.
  if (text != "parsed\n") return text;
  return "";
}

// Checks each rendering in two places: as the right side of a type alias, and as the argument type
// in the signature that Description prints for it.
TEST(RenderTypeTest, TypeScriptParsesRenderings) {
  std::string source;
  int n = 0;
  for (const auto& [schema, want] : kRenderings) {
    source += "type T" + std::to_string(n++) + " = " + RenderType(schema) + ";\n";
  }
  std::vector<Tool> catalog;
  // Every tool is called "t", so AssignIdentifiers has to tell them apart as t, t_2, t_3 and so
  // on. The table has fewer than forty rows, so Description lists each one with its signature.
  for (const auto& [schema, want] : kRenderings) catalog.push_back(named("t", "", schema));
  catalog = AssignIdentifiers(catalog);
  // The signature lines of the description, as declarations.
  std::string d = Description(catalog);
  source += "declare const tools: {\n";
  for (const auto& line : str::Split(d, "\n")) {
    if (!str::HasPrefix(line, "- tools.")) continue;
    // The last ")" is needed because a type may hold parentheses itself, as in ({ a?: boolean
    // })[]; the descriptions are empty, so no later ")" can follow. In "- tools.t(string[])" open
    // is 9 and close is 18: one character from 8 gives "t", and eight from 10 give "string[]".
    size_t open = line.find('('), close = line.rfind(')');
    source += "  " + line.substr(8, open - 8) + "(args: " + line.substr(open + 1, close - open - 1) +
              "): Promise<unknown>;\n";
  }
  source += "};\n";
  EXPECT_EQ(parseWithTypeScript(source), "") << source;
  // A control: without it, a helper that never reported an error would let the check above pass.
  EXPECT_NE(parseWithTypeScript("type Bad = { a: ;\n"), "");
}

TEST(DescriptionTest, ListsFortyToolsAndSamplesTheRest) {
  std::vector<Tool> catalog;
  for (int i = 0; i < 41; i++) {
    // Names are added in falling order, from tool_40 with "does thing 0" to tool_00 with "does
    // thing 40". Finding tool_00 first in the list shows that Description sorts by name.
    catalog.push_back(named(str::Sprintf("tool_%02d", 40 - i), "does thing " + std::to_string(i),
                            R"({"type":"object","properties":{"x":{"type":"string"}}})"));
  }
  catalog = AssignIdentifiers(catalog);
  std::string d = Description(catalog);
  EXPECT_TRUE(str::HasPrefix(d, "Run a snippet of JavaScript that calls tools and combines their "
                                "results.\n"));
  EXPECT_TRUE(str::Contains(d, "Available tools (41 in total):\n- tools.tool_00({ x?: string }) — "
                               "does thing 40\n"));
  // The forty-first tool gets no signature line and appears only as an example in the closing
  // sentence.
  EXPECT_FALSE(str::Contains(d, "- tools.tool_40("));
  EXPECT_TRUE(str::HasSuffix(d, "…and 1 more without signatures listed, e.g. tools.tool_40. Search "
                                "ALL_TOOLS by name or description to find the full name, then use "
                                "tools.tool_describe({name}) for its full parameters before "
                                "calling it.\n"));
  // 61 tools: 21 unlisted, ten spread from the first to the last.
  catalog.clear();
  for (int i = 0; i < 61; i++) catalog.push_back(named(str::Sprintf("t%02d", i)));
  d = Description(AssignIdentifiers(catalog));
  // The examples match i*20/9 rounded down for i from 0 to 9, counted from t40. For i = 4 that is
  // 8 and for i = 5 it is 11, hence the jump from t48 to t51.
  EXPECT_TRUE(str::Contains(d, "…and 21 more without signatures listed, e.g. tools.t40, tools.t42, "
                               "tools.t44, tools.t46, tools.t48, tools.t51, tools.t53, tools.t55, "
                               "tools.t57, tools.t60. "))
      << d;
}

// Only the trimmed first line is shown, and an empty first line drops the dash as well. The second
// case holds a literal backslash and "n", which ends the line just as a real newline does. Ninety
// characters pass unchanged, while a hundred are cut to ninety plus "…".
TEST(DescriptionTest, Summaries) {
  std::string hundred(100, 'd');
  struct Case {
    std::string description, line;
  } cases[] = {
      {"\nsecond line", "- tools.t(unknown)\n"},
      {"first\\nsecond", "- tools.t(unknown) — first\n"},
      {"  first  \r\nsecond", "- tools.t(unknown) — first\n"},
      {hundred, "- tools.t(unknown) — " + std::string(90, 'd') + "…\n"},
      {std::string(90, 'e'), "- tools.t(unknown) — " + std::string(90, 'e') + "\n"},
  };
  for (const auto& c : cases) {
    std::string d = Description(AssignIdentifiers({named("t", c.description)}));
    EXPECT_TRUE(str::HasSuffix(d, "Available tools (1 in total):\n" + c.line)) << d;
  }
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::make_shared<Runtime>(TestLimits());
    std::vector<Tool> list = {
        named("read_file", "Read a text file from the workspace.",
              R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"),
        named("list_dir", "List the entries of a directory, file by file."),
        named("write_file", "Write a file.", R"({"type":"object","properties":{"m":{"type":"object","properties":{"k":{"type":"string"}}}}})"),
        named("run_command", "Run a shell command."),
    };
    catalog = AssignIdentifiers(list);
    // The discovery tools are added after AssignIdentifiers and so bring their own Ident, by which
    // the calls map is keyed. Being part of the catalog, they can turn up in search results, as
    // tool_search does below.
    for (auto& t : rt->DiscoveryTools()) catalog.push_back(t);
    rt->UpdateTools(catalog);
    for (auto& t : catalog) calls[t.Ident] = t.Call;
  }
  // The background context has no catalog pinned, so these calls see whatever UpdateTools set
  // last. A misspelt tool name makes the map insert an empty function, and calling that throws.
  tools::ToolOutput call(const std::string& tool, std::string_view args) {
    return calls[tool](Context::Background(), args);
  }
  // Keeps the order of the result, so comparisons against it also check the ranking.
  std::vector<std::string> names(const std::string& result) {
    auto doc = json::Document::Parse(result);
    EXPECT_TRUE(doc.ok()) << result;
    std::vector<std::string> out;
    for (auto t : doc->Root().Find("tools").GetElements()) out.push_back(t.Find("name").GetString());
    return out;
  }

  std::shared_ptr<Runtime> rt;
  std::vector<Tool> catalog;
  std::map<std::string, std::function<tools::ToolOutput(const Context&, std::string_view)>> calls;
};

TEST_F(DiscoveryTest, Search) {
  auto r = call("tool_search", R"({"query":"read file"})");
  ASSERT_FALSE(r.error) << r.error.Message();
  // read_file scores 4 + 4 and +1 for "file" in its description, write_file
  // 4 + 1; the others only mention a term in their descriptions.
  EXPECT_EQ(names(r.text),
            (std::vector<std::string>{"read_file", "write_file", "list_dir", "tool_search"}));
  // Letter case matters neither in the argument's key nor in the query terms. tool_describe is
  // stricter about names, as the refusal of "Read_File" shows.
  EXPECT_EQ(names(call("tool_search", R"({"Query":"RUN_COMMAND","limit":1})").text),
            (std::vector<std::string>{"run_command"}));
  EXPECT_EQ(call("tool_search", R"({"query":"nothing matches"})").text, R"({"tools":[]})");
  struct Refusal {
    std::string tool, args, error;
  } refusals[] = {
      {"tool_search", R"({"query":"  "})", "query must not be empty"},
      {"tool_search", R"({"query":"x","limit":21})", "limit must be between 1 and 20"},
      {"tool_search", R"({"query":"x","limit":-1})", "limit must be between 1 and 20"},
      {"tool_describe", R"({})", "name must not be empty"},
      {"tool_describe", R"({"name":"Read_File"})", "unknown tool: Read_File"},
  };
  for (const auto& f : refusals) EXPECT_EQ(call(f.tool, f.args).error.Message(), f.error) << f.args;
  EXPECT_TRUE(call("tool_search", R"({"query":1})").error);
  // A limit of 0 is the default.
  auto all = names(call("tool_search", R"({"query":"e"})").text);
  // More than one hit is needed here, or the limit of 1 below would cut nothing.
  EXPECT_GT(all.size(), 1u);
  EXPECT_EQ(names(call("tool_search", R"({"query":"e","limit":0})").text), all);
  EXPECT_EQ(names(call("tool_search", R"({"query":"e","limit":1})").text).size(), 1u);
}

TEST_F(DiscoveryTest, Describe) {
  // The name may carry the "tools." prefix, the way a script writes the call.
  auto r = call("tool_describe", R"({"name":"tools.write_file"})");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.text,
            R"({"tools":[{"name":"write_file","description":"Write a file.","declaration":"tools.write_file({ m?: { k?: string } }): Promise\u003cunknown\u003e","inputSchema":{"type":"object","properties":{"m":{"type":"object","properties":{"k":{"type":"string"}}}}}}]})");
  // A tool without a schema is described with an empty object as its inputSchema, and its
  // declaration takes "unknown".
  EXPECT_EQ(call("tool_describe", R"({"name":"list_dir"})").text,
            R"({"tools":[{"name":"list_dir","description":"List the entries of a directory, file by file.","declaration":"tools.list_dir(unknown): Promise\u003cunknown\u003e","inputSchema":{}}]})");
}

TEST_F(DiscoveryTest, SearchUsesThePinnedCatalog) {
  // The snapshot has to be taken before UpdateTools replaces the catalog. The search through it
  // still finds run_command, while the same function called with a plain context sees only "other"
  // and finds nothing.
  Context pinned = rt->snapshot(Context::Background());
  rt->UpdateTools({named("other")});
  auto& search = calls["tool_search"];
  EXPECT_EQ(names(search(pinned, R"({"query":"run"})").text), (std::vector<std::string>{"run_command"}));
  EXPECT_EQ(search(Context::Background(), R"({"query":"run"})").text, R"({"tools":[]})");
}

TEST_F(DiscoveryTest, ScriptsSeeResultsAsObjects) {
  auto out = rt->Run(Context::Background(),
                     "const r = await tools.tool_search({query: 'dir'}); return r.tools[0].declaration");
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.text, "tools.list_dir(unknown): Promise<unknown>");
}

}  // namespace
}  // namespace norvel::codemode
