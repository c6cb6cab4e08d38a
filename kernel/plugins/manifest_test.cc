#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include <optional>

#include "plugins/test_bundle.h"

namespace norvel::plugins {
namespace {

using testing::TempTree;

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Resolves a bundle made of these files. A case that expects an error
// (err: the start of its message) checks it and gives nothing back.
std::optional<Resolved> resolveFiles(const char* name, const std::map<std::string, std::string>& files,
                                     const std::string& err) {
  TempTree b;
  for (const auto& [rel, data] : files) b.Write(rel, data);
  auto r = Resolve(b.root());
  if (!err.empty()) {
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_TRUE(startsWith(r.error().Message(), err)) << name << ": " << r.error().Message();
    }
    return std::nullopt;
  }
  EXPECT_TRUE(r.ok()) << name << ": " << r.error().Message();
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

TEST(Resolve, NoManifestAndCandidates) {
  TempTree t;
  t.Mkdir("bare-plugin");
  auto r = Resolve(t.path("bare-plugin"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Manifest.Name, "bare-plugin");
  EXPECT_EQ(r->Raw.str(), "{}");
  EXPECT_TRUE(r->Skills.empty());
  EXPECT_TRUE(r->Servers.empty());
  EXPECT_TRUE(r->Permissions.empty());

  EXPECT_EQ(Resolve(t.path("missing")).error().Message(), "invalid plugin directory \"" + t.path("missing") + "\"");
  t.Write("file", "x");
  EXPECT_EQ(Resolve(t.path("file")).error().Message(), "invalid plugin directory \"" + t.path("file") + "\"");

  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string wantName;  // "" when resolution fails
    std::string err;
  } cases[] = {
      {"root only", {{"plugin.json", R"({"name":"Root"})"}}, "Root", ""},
      {"codex over root", {{"plugin.json", R"({"name":"Root"})"}, {".codex-plugin/plugin.json", R"({"name":"Codex"})"}}, "Codex", ""},
      {"norvel first", {{".norvel-plugin/plugin.json", R"({"name":"Norvel"})"}, {".codex-plugin/plugin.json", R"({"name":"Codex"})"}}, "Norvel", ""},
      {"unparsable first stops", {{".norvel-plugin/plugin.json", "{nope"}, {".codex-plugin/plugin.json", R"({"name":"Codex"})"}}, "", "parse .norvel-plugin/plugin.json: "},
      {"directory candidate skipped", {{".norvel-plugin/plugin.json/inner", ""}, {"plugin.json", R"({"name":"Root"})"}}, "Root", ""},
      {"wrong type fails", {{"plugin.json", R"({"name":"n","permissions":"exec"})"}}, "", "parse plugin.json: "},
      {"keys without case, unknown ignored", {{"plugin.json", R"({"NAME":"Caps","Version":"9","whatever":{"x":1}})"}}, "Caps", ""},
      {"too large", {{"plugin.json", std::string(1 << 20, ' ') + "{}"}}, "", "read plugin.json: file too large"},
  };
  for (const Case& c : cases) {
    if (auto res = resolveFiles(c.name, c.files, c.err)) {
      EXPECT_EQ(res->Manifest.Name, c.wantName) << c.name;
    }
  }

  TempTree blank;
  blank.Write("plugin.json", R"({"name":"   ","id":"x"})");
  auto br = Resolve(blank.root());
  ASSERT_TRUE(br.ok());
  EXPECT_EQ(br->Manifest.Name, std::filesystem::path(blank.root()).filename().string());
  EXPECT_EQ(br->Raw.str(), R"({"name":"   ","id":"x"})");
}

TEST(Resolve, SchemaRuntimeAndPermissions) {
  const std::string channel = R"("contributes":{"channels":[{"id":"tg","provider":"builtin:telegram"}]})";
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> perms;
    std::string err;
    bool unsupported = false;
  } cases[] = {
      {"schema 0 derives", "{" + channel + "}",
       {"channel.receive", "channel.send", "network.access", "secrets.read"}, ""},
      {"schema 1 needs them, sorted", R"({"name":"TG","schema_version":1,)" + channel + "}", {},
       "plugin \"TG\" contributes capabilities requiring undeclared permissions: channel.receive, channel.send, "
       "network.access, secrets.read"},
      {"schema 1 declared", R"({"schema_version":1,"permissions":["network","channel:receive","channel:send","secrets"],)" + channel + "}",
       {"channel.receive", "channel.send", "network.access", "secrets.read"}, ""},
      {"schema 2", R"({"schema_version":2})", {}, "plugin manifest schema version 2 is newer than supported version 1"},
      {"runtime blanks and case", R"({"runtime":{"os":[" IOS "]}})", {}, ""},
      {"runtime empty", R"({"runtime":{"os":[]}})", {}, ""},
      {"runtime other", R"({"runtime":{"os":["linux"]}})", {},
       "plugin is not supported on this host: it requires one of linux but this host is ios", true},
      {"runtime two others", R"({"runtime":{"os":["linux","darwin"]}})", {},
       "plugin is not supported on this host: it requires one of linux, darwin but this host is ios", true},
      {"tool prefix", R"({"contributes":{"tools":[{"provider":" builtin:email","names":["a"]}]}})", {},
       "native tool provider \" builtin:email\" must use the \"builtin:\" prefix; ship third-party tools over MCP"},
      {"tool unknown provider", R"({"contributes":{"tools":[{"provider":"builtin:nope","names":["a"]}]}})", {},
       "tool contribution uses unknown provider \"builtin:nope\""},
      {"tool no names", R"({"contributes":{"tools":[{"provider":"builtin:email","names":[]}]}})", {},
       "tool contribution from \"builtin:email\" declares no tool names"},
      {"tool empty name", R"({"contributes":{"tools":[{"provider":"builtin:email","names":[" "]}]}})", {},
       "tool contribution from \"builtin:email\" declares an empty tool name"},
      {"tool twice", R"({"contributes":{"tools":[{"provider":"builtin:email","names":["a"]},{"provider":"builtin:computer_use","names":[" a "]}]}})", {},
       "tool \"a\" is contributed twice by this plugin"},
      {"email tools", R"({"contributes":{"tools":[{"provider":"builtin:email","names":["a","b"]}]}})",
       {"filesystem.read", "filesystem.write", "network.access", "secrets.read"}, ""},
      {"channel no id", R"({"contributes":{"channels":[{"id":" ","provider":"builtin:feishu"}]}})", {},
       "channel contribution is missing \"id\""},
      {"channel twice", R"({"contributes":{"channels":[{"id":"x","provider":"builtin:feishu"},{"id":"x ","provider":"builtin:feishu"}]}})", {},
       "channel \"x\" is contributed twice by this plugin"},
      {"channel prefix", R"({"contributes":{"channels":[{"id":"x","provider":"feishu"}]}})", {},
       "channel \"x\" must use a \"builtin:\" provider"},
      {"channel unknown", R"({"contributes":{"channels":[{"id":"x","provider":"builtin:irc"}]}})", {},
       "channel \"x\" uses unknown provider \"builtin:irc\""},
      {"bad declared permission", R"({"permissions":["root"]})", {}, "unsupported skill permission \"root\""},
  };
  for (const Case& c : cases) {
    TempTree b;
    b.Write("plugin.json", c.manifest);
    auto r = Resolve(b.root());
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Permissions, c.perms) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      EXPECT_EQ(r.error().Is(ErrUnsupportedHost()), c.unsupported) << c.name;
    }
  }
}

TEST(Resolve, Skills) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> relDirs;  // of the resolved skills
    std::string err;
  } cases[] = {
      {"climbs", {{"plugin.json", R"({"contributes":{"skills":[{"dir":"../x"}]}})"}}, {},
       "plugin path \"../x\" escapes the bundle root"},
      {"climbs deeper", {{"plugin.json", R"({"contributes":{"skills":[{"dir":"a/../../x"}]}})"}}, {},
       "plugin path \"a/../../x\" escapes the bundle root"},
      {"absolute", {{"plugin.json", R"({"contributes":{"skills":[{"dir":"/etc"}]}})"}}, {},
       "plugin path \"/etc\" must be relative to the bundle root"},
      {"no dir", {{"plugin.json", R"({"contributes":{"skills":[{"dir":"  "}]}})"}}, {}, "skill contribution is missing \"dir\""},
      {"up and over", {{"plugin.json", R"({"contributes":{"skills":[{"dir":" a/../b "}]}})"}, {"b/SKILL.md", "B"}, {"a/x", ""}}, {"b"}, ""},
      {"contributed ignores root and skills",
       {{"plugin.json", R"({"contributes":{"skills":[{"dir":"only"}]}})"}, {"only/SKILL.md", "O"}, {"SKILL.md", "R"}, {"skills/s/SKILL.md", "S"}},
       {"only"}, ""},
      {"contributed without marker", {{"plugin.json", R"({"contributes":{"skills":[{"dir":"e"}]}})"}, {"e/readme", ""}}, {},
       "parse skill e: no manifest.json, _meta.json, or SKILL.md found in "},
      {"root and skills folder", {{"SKILL.md", "R"}, {"skills/b/SKILL.md", "B"}, {"skills/a/SKILL.md", "A"}}, {"", "skills/a", "skills/b"}, ""},
      {"plain file named skills", {{"skills", "not a folder"}}, {}, "read skills dir: "},
      {"broken skill in folder", {{"skills/ok/SKILL.md", "x"}, {"skills/zz/nothing", ""}}, {}, "parse skill zz: "},
  };
  for (const Case& c : cases) {
    if (auto r = resolveFiles(c.name, c.files, c.err)) {
      std::vector<std::string> rels;
      for (const auto& s : r->Skills) rels.push_back(s.RelDir);
      EXPECT_EQ(rels, c.relDirs) << c.name;
    }
  }
}

TEST(Resolve, MCPServers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> names;
    std::vector<std::string> perms;
    std::string err;
  } cases[] = {
      {"contributes wins over file",
       {{"plugin.json", R"({"contributes":{"mcpServers":{" a ":{"command":"node"}}}})"}, {"mcp.json", "{broken"}},
       {"a"}, {"process.execute"}, ""},
      {"file candidates in order",
       {{".mcp.json", R"({"mcpServers":{"dot":{"url":"https://x"}}})"}, {"mcp.json", R"({"mcpServers":{"plain":{"command":"c"}}})"}},
       {"dot"}, {"network.access"}, ""},
      {"manifest dir file first",
       {{".codex-plugin/mcp.json", R"({"mcpServers":{"codex":{"command":"c"}}})"}, {".mcp.json", R"({"mcpServers":{"dot":{"url":"u"}}})"}},
       {"codex"}, {"process.execute"}, ""},
      {"both is network", {{"mcp.json", R"({"mcpServers":{"b":{"command":"c","url":"https://x"}}})"}}, {"b"}, {"network.access"}, ""},
      {"neither", {{"mcp.json", R"({"mcpServers":{"n":{"command":" "}}})"}}, {}, {}, "MCP server \"n\" declares neither a command nor a url"},
      {"blank name", {{"mcp.json", R"({"mcpServers":{" ":{"command":"c"}}})"}}, {}, {}, "MCP server contribution is missing a name"},
      {"unparsable file", {{"mcp.json", "[1]"}}, {}, {}, "parse mcp.json: "},
  };
  for (const Case& c : cases) {
    if (auto r = resolveFiles(c.name, c.files, c.err)) {
      std::vector<std::string> names;
      for (const auto& [n, s] : r->Servers) names.push_back(n);
      EXPECT_EQ(names, c.names) << c.name;
      EXPECT_EQ(r->Permissions, c.perms) << c.name;
    }
  }
}

// Resolution reads nothing through a link below the root; the root itself
// may be reached through one.
TEST(Resolve, LinksAreRefused) {
  TempTree out;
  out.Write("secret.key", "MASTER KEY");
  out.Write("skill/SKILL.md", "outside skill");
  out.Write("plugin.json", R"({"name":"outside"})");
  struct Case {
    const char* name;
    std::function<void(TempTree&)> make;
    std::string err;
  } cases[] = {
      {"contributed skill folder",
       [&](TempTree& b) {
         b.Write("plugin.json", R"({"contributes":{"skills":[{"dir":"s"}]}})");
         b.Link(out.path("skill"), "s");
       },
       "plugin path \"s\" escapes the bundle root"},
      {"SKILL.md at root",
       [&](TempTree& b) { b.Link(out.path("secret.key"), "SKILL.md"); },
       "plugin path \"SKILL.md\" escapes the bundle root"},
      {"SKILL.md in a skill folder",
       [&](TempTree& b) {
         b.Mkdir("skills/a");
         b.Link(out.path("secret.key"), "skills/a/SKILL.md");
       },
       "parse skill a: plugin path \"skills/a/SKILL.md\" escapes the bundle root"},
      {"plugin.json", [&](TempTree& b) { b.Link(out.path("plugin.json"), "plugin.json"); },
       "plugin path \"plugin.json\" escapes the bundle root"},
      {"manifest folder", [&](TempTree& b) { b.Link(out.root(), ".norvel-plugin"); },
       "plugin path \".norvel-plugin/plugin.json\" escapes the bundle root"},
      {"mcp file", [&](TempTree& b) { b.Link(out.path("plugin.json"), "mcp.json"); },
       "plugin path \"mcp.json\" escapes the bundle root"},
      {"skills folder", [&](TempTree& b) { b.Link(out.root(), "skills"); },
       "plugin path \"skills\" escapes the bundle root"},
  };
  for (const Case& c : cases) {
    TempTree b;
    c.make(b);
    auto r = Resolve(b.root());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
  // A link to the bundle itself is resolved first and reads as usual.
  TempTree b;
  b.Write("real/SKILL.md", "x");
  b.Link(b.path("real"), "alias");
  auto viaLink = Resolve(b.path("alias"));
  ASSERT_TRUE(viaLink.ok()) << viaLink.error().Message();
  EXPECT_EQ(viaLink->Skills.size(), 1u);
}

TEST(InstalledPermissions, FromStoredRows) {
  model::Plugin p;
  p.UUID = "p1";
  p.Manifest = model::JSON(R"({"permissions":["exec"],"contributes":{
      "tools":[{"provider":"builtin:computer_use","names":["computer"]}],
      "channels":[{"id":"x","provider":"builtin:gone"}]}})");
  model::Skill s;
  s.PluginUUID = "p1";
  s.Permissions = model::JSON(R"(["secrets"])");
  model::Skill other;
  other.PluginUUID = "p2";
  other.Permissions = model::JSON(R"(["channel.send"])");
  model::MCPServer http;
  http.PluginUUID = "p1";
  http.Transport = "streamable_http";
  auto perms = InstalledPermissions({s, other}, {http}, p);
  ASSERT_TRUE(perms.ok()) << perms.error().Message();
  EXPECT_EQ(*perms, (std::vector<std::string>{"computer.control", "filesystem.write", "network.access",
                                              "process.execute", "secrets.read"}));
  auto counts = NativeContributions(p);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->tools, 1);
  EXPECT_EQ(counts->channels, 1);
  EXPECT_EQ(NativeContributions(model::Plugin{}).value().tools, 0);
  model::Plugin bad;
  bad.Manifest = model::JSON("{");
  EXPECT_TRUE(startsWith(NativeContributions(bad).error().Message(), "parse stored plugin manifest: "));
}

}  // namespace
}  // namespace norvel::plugins
