/*
 * Runs the Installer against a real application store in a temporary data directory and checks
 * both the rows it writes and the files it leaves. Most tests build a bundle in a temporary tree,
 * install it, then compare the store's lists with the contents of the plugins directory, so a
 * refused bundle has to leave both as they were. The fixture owns the store and the installer that
 * points at it, and reopening the pair stands for a restart of the kernel. A few tests write to
 * the database file through SQLite directly, to inject a fault or to put back values in the clear.
 */
#include "plugins/installer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "appdb/appdb.h"
#include "plugins/test_bundle.h"

namespace norvel::plugins {
namespace {

using testing::TempTree;

// The value of a result, by value (a range-for over a temporary's value()
// would dangle).
template <class R>
auto val(R r) {
  // The parameter is a copy owned by this function, so its value can be moved out, and the plain
  // auto return type hands the caller an object instead of a reference.
  return std::move(r).value();
}

// Collects standard output and drops the trailing newlines, so "a\nb\n" is returned as "a\nb". A
// pipe that cannot be opened gives an empty string, and the exit status is not looked at.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Works on its own connection beside the store's, so a test can plant what the store's interface
// would not write. A failed ASSERT here returns from this function and marks the test failed, but
// the calling test goes on.
void sql(const std::string& db, const std::string& stmt) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, stmt.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // The message is still null after a successful statement, which sqlite3_free accepts.
  sqlite3_free(err);
  sqlite3_close(h);
}

// Gives each test a fresh data directory with an open store and an installer on it.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory lies one level below the temporary root, so data.root() is a true parent
    // of it; the test on bundles holding the data directory depends on that.
    dataDir = data.path("d");
    dbPath = dataDir + "/norvel.db";
    db = appdb::Open(dbPath).value();
    inst = std::make_unique<Installer>(db.get(), dataDir);
  }
  // The installer keeps a bare pointer to the store, so it goes first and is rebuilt last. The
  // explicit Close matters because the assignment below opens the new store before it destroys the
  // old one.
  void reopen() {
    inst.reset();
    ASSERT_FALSE(db->Close());
    db = appdb::Open(dbPath).value();
    inst = std::make_unique<Installer>(db.get(), dataDir);
  }
  // Lists whatever lies directly in the plugins directory, folders under the installing prefix
  // included, so an empty list also proves that no staging copy is left.
  std::vector<std::string> pluginFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code passed in, a plugins directory that does not exist gives an empty range
    // instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(inst->PluginsDir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts the plugin's own row together with the skill and MCP server rows that refer to it, so
  // zero means that nothing of it remains in those three tables.
  size_t rowsOf(const std::string& uuid) {
    size_t n = 0;
    for (const auto& s : val(db->ListSkills(ctx))) n += s.PluginUUID == uuid;
    for (const auto& s : val(db->ListMCPServers(ctx))) n += s.PluginUUID == uuid;
    for (const auto& p : val(db->ListPlugins(ctx))) n += p.UUID == uuid;
    return n;
  }

  Context ctx;
  TempTree data, src;
  std::string dataDir, dbPath;
  // Members are destroyed in reverse order: the installer before the store it points to, and the
  // store before the temporary trees that hold its database.
  std::unique_ptr<appdb::ApplicationStore> db;
  std::unique_ptr<Installer> inst;
};

// Letters are lowered, underscores and digits stay, and other characters inside the name become
// one dash apiece: the four in "/../" turn "x/../y" into "x----y". Dashes at the ends are dropped,
// which leaves "--" empty, while "" and "插件" give the word "plugin".
TEST(SafeName, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello World!", "hello-world"}, {"  My_Plugin-2 ", "my_plugin-2"}, {"插件", "plugin"},
      {"", "plugin"},                  {"a  b", "a--b"},                  {"--", ""},
      {"!Lead", "lead"},               {"中文 Name", "name"},              {"x/../y", "x----y"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.in), c.out) << c.in;
}

TEST_F(InstallerTest, InstallCopiesAndRecords) {
  // The blanks around the id, the url and the command are there for the assertions below, which
  // expect the trimmed forms. The server "both" has a command and a url, to show which one decides
  // its transport.
  src.Write("b/plugin.json", R"({"id":" demo.id ","name":"Hello World!","version":"1.2","description":"d",
      "contributes":{"mcpServers":{"both":{"command":"node","url":" https://mcp.test/x ","headers":{"A":"b"}},
                                   "cmd":{"command":" node ","args":["s.js"],"env":{"K":"v"}}},
                     "tools":[{"provider":"builtin:email","names":["a","b"]}]}})");
  src.Write("b/skills/one/SKILL.md", "---\nname: One\n---\nbody");
  src.Write("b/skills/two/manifest.json", R"({"name":"Two","permissions":["network"]})");
  // This mode and the next differ from the usual 0644, so the copy has to carry over the
  // permission bits of the source.
  src.Write("b/secret.txt", "s", 0600);
  src.Write("b/tool.sh", "#!/bin/sh\n", 0750);
  // The link, the pipe and the socket are entries that the copy must leave out without failing the
  // installation.
  src.Link("/etc/hostname", "b/link");
  ASSERT_EQ(::mkfifo(src.path("b/fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sp = src.path("b/sock");
  // The socket path must fit the fixed array in sockaddr_un together with its terminating zero, or
  // the strcpy below would write past it.
  ASSERT_LT(sp.size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, sp.c_str());
  // Binding is what creates the socket's entry in the bundle folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  auto r = inst->Install(ctx, src.path("b"));
  ::close(sock);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const model::Plugin& p = r->plugin;
  // The folder is the safe form of the name, a dash and the first eight characters of the uuid,
  // which keeps two plugins of the same name apart.
  EXPECT_EQ(p.InstallDir, inst->PluginsDir() + "/hello-world-" + p.UUID.substr(0, 8));
  EXPECT_EQ(p.PluginID, "demo.id");
  EXPECT_EQ(p.Source, "local");
  // Installing does not switch a plugin on; its skills below are disabled as well.
  EXPECT_FALSE(p.Enabled);
  EXPECT_EQ(r->counts.Skills, 2);
  EXPECT_EQ(r->counts.MCP, 2);
  // Tools are counted by name: the one contribution lists "a" and "b", so the count is 2.
  EXPECT_EQ(r->counts.Tools, 2);

  // Gives the permission bits of a copied entry, or -1 when it is absent. It uses lstat so that a
  // copied link would be found even if its target were missing.
  auto st = [&](const std::string& rel) {
    struct stat s {};
    if (::lstat((p.InstallDir + "/" + rel).c_str(), &s) != 0) return -1;
    return static_cast<int>(s.st_mode & 07777);
  };
  EXPECT_EQ(st("secret.txt"), 0600);
  EXPECT_EQ(st("tool.sh"), 0750);
  EXPECT_EQ(st("skills/one/SKILL.md"), 0644);
  EXPECT_EQ(st("link"), -1);
  EXPECT_EQ(st("fifo"), -1);
  EXPECT_EQ(st("sock"), -1);

  auto skills = val(db->ListSkills(ctx));
  ASSERT_EQ(skills.size(), 2u);
  for (const auto& s : skills) {
    // The rows hold the final folder, although the files are first copied under the installing
    // prefix.
    EXPECT_EQ(s.InstallDir, p.InstallDir + "/skills/" + s.DirName);
    EXPECT_FALSE(s.Enabled);
    EXPECT_EQ(s.Source, "local");
  }
  auto servers = val(db->ListMCPServers(ctx));
  ASSERT_EQ(servers.size(), 2u);
  for (const auto& s : servers) {
    if (s.Name == "both") {
      // The url wins over the command, so the server is remote, its endpoint is the trimmed url
      // and its argument list stays empty.
      EXPECT_EQ(s.Transport, "streamable_http");
      EXPECT_EQ(s.Endpoint, "https://mcp.test/x");
      EXPECT_EQ(s.Args.str(), "[]");
      EXPECT_EQ(s.GetHeaders(), (std::map<std::string, std::string>{{"A", "b"}}));
    } else {
      EXPECT_EQ(s.Transport, "stdio");
      EXPECT_EQ(s.Endpoint, "node");
      EXPECT_EQ(s.GetArgs(), std::vector<std::string>{"s.js"});
      EXPECT_EQ(s.GetEnv(), (std::map<std::string, std::string>{{"K", "v"}}));
      EXPECT_EQ(s.Headers.str(), "{}");
    }
  }

  // The same bundle again is a second, independent plugin.
  auto again = inst->Install(ctx, src.path("b"));
  // Nothing is matched by manifest id here: the second installation gets its own uuid and two more
  // skill rows, which makes four.
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->plugin.UUID, p.UUID);
  EXPECT_EQ(val(db->ListSkills(ctx)).size(), 4u);
}

// An installation that fails while its rows are being written has to take back both the rows and
// the copied files.
TEST_F(InstallerTest, StoreFaultLeavesNothing) {
  for (int i = 0; i < 3; i++) src.Write("b/skills/s" + std::to_string(i) + "/SKILL.md", "x");
  src.Write("b/mcp.json", R"({"mcpServers":{"m":{"command":"c"}}})");
  // The trigger lets the first skill of a plugin in and aborts the second, so the fault strikes
  // midway. With three skills in the bundle a second insert is certain to be tried.
  sql(dbPath,
      "CREATE TRIGGER fail_second BEFORE INSERT ON skills WHEN "
      "(SELECT COUNT(*) FROM skills WHERE plugin_uuid = NEW.plugin_uuid) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'injected fault'); END;");
  auto r = inst->Install(ctx, src.path("b"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("injected fault"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(val(db->ListPlugins(ctx)).empty());
  EXPECT_TRUE(val(db->ListSkills(ctx)).empty());
  EXPECT_TRUE(val(db->ListMCPServers(ctx)).empty());
  EXPECT_TRUE(pluginFolders().empty());
}

TEST_F(InstallerTest, RefusesBundlesHoldingTheDataDirectory) {
  src.Write("b/SKILL.md", "x");
  src.Link(dataDir, "b/data-link");  // a link is never copied: fine
  EXPECT_TRUE(inst->Install(ctx, src.path("b")).ok());
  // Covers the data directory itself, its parent and the plugins directory inside it; copying one
  // of these would place the copy within its own source.
  for (const std::string& bundle : {dataDir, data.root(), inst->PluginsDir()}) {
    // The last of the three bundles has to exist as a folder, or it could be refused for a
    // different reason.
    std::filesystem::create_directories(inst->PluginsDir());
    auto r = inst->Install(ctx, bundle);
    ASSERT_FALSE(r.ok()) << bundle;
    EXPECT_NE(r.error().Message().find("contains the kernel's data directory"), std::string::npos)
        << r.error().Message();
  }
  // Through a link to the data directory's parent too.
  src.Link(data.root(), "up");
  // The path given is a link, so the check must compare the folder it leads to and not its
  // spelling.
  EXPECT_FALSE(inst->Install(ctx, src.path("up")).ok());
  // The single row belongs to the bundle with the link, installed at the start.
  EXPECT_EQ(val(db->ListPlugins(ctx)).size(), 1u);
}

TEST_F(InstallerTest, UninstallAndManaged) {
  src.Write("b/SKILL.md", "x");
  auto r = inst->Install(ctx, src.path("b"));
  ASSERT_TRUE(r.ok());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(inst->Uninstall(ctx, r->plugin));
  EXPECT_EQ(rowsOf(r->plugin.UUID), 0u);
  EXPECT_FALSE(std::filesystem::exists(r->plugin.InstallDir));
  // With the row gone, a second uninstall reports that nothing was found instead of succeeding
  // silently.
  EXPECT_TRUE(inst->Uninstall(ctx, r->plugin).Is(appdb::ErrNotFound()));

  // Unmanaged directories keep their files.
  for (const std::string& dir : {src.path("outside"), inst->PluginsDir(), dataDir, std::string("  ")}) {
    src.Write("outside/keep", "k");
    model::Plugin p;
    // The same uuid can serve in each round because the uninstall at the end of the previous one
    // has removed its row.
    p.UUID = "11111111-1111-4111-8111-111111111111";
    p.Name = "x";
    p.Source = "local";
    // None of these is a folder directly inside the plugins directory: one lies elsewhere, two are
    // the plugins and data directories themselves, and one is blank. The row goes, the files stay.
    p.InstallDir = dir;
    ASSERT_FALSE(db->CreatePlugin(ctx, p));
    EXPECT_FALSE(inst->Uninstall(ctx, p)) << dir;
    EXPECT_TRUE(src.Exists("outside/keep"));
    // The database lies in the data directory, so its survival shows that the directory was not
    // deleted as if it were a plugin folder.
    EXPECT_TRUE(std::filesystem::exists(dbPath));
  }
  // This record was not stored, so the refusal follows from its source alone, ahead of any lookup
  // that would report a missing row.
  model::Plugin b;
  b.Name = "钉钉";
  b.Source = "builtin";
  EXPECT_EQ(inst->Uninstall(ctx, b).Message(), "plugin \"钉钉\" ships with the application and can only be disabled");
}

// Built-in plugins must keep the same uuid across starts, since the user's choice to enable one is
// stored in its row.
TEST_F(InstallerTest, BuiltinsKeepTheirChoiceAndUuids) {
  ASSERT_FALSE(inst->EnsureBuiltins(ctx, builtinBundles()));
  auto rows = val(db->ListPlugins(ctx));
  ASSERT_EQ(rows.size(), 7u);
  std::string script = "import uuid\n";
  for (const auto& p : rows) {
    // Python's uuid5 works out the expected ids independently. The name hashed is a fixed prefix
    // followed by the manifest id, so changing either would give existing rows new uuids.
    script += "print(uuid.uuid5(uuid.NAMESPACE_URL, 'norvel/builtin-plugin/" + p.PluginID + "'))\n";
  }
  std::string tmp = src.Write("oracle.py", script);
  std::string want = run("/usr/bin/python3 " + tmp);
  std::string got;
  // Joined with newlines but none at the end, to match what run returns for one print per row.
  for (const auto& p : rows) got += (got.empty() ? "" : "\n") + p.UUID;
  EXPECT_EQ(got, want);
  EXPECT_EQ(pluginFolders(), (std::vector<std::string>{"computer-use", "dingtalk", "email", "feishu", "telegram",
                                                       "wechat", "wecom"}));
  for (const auto& p : rows) {
    EXPECT_EQ(p.Source, "builtin");
    EXPECT_FALSE(p.Enabled);
    // Rebuilding the path from its last component proves that the folder sits directly in the
    // plugins directory.
    EXPECT_EQ(p.InstallDir, inst->PluginsDir() + "/" + std::filesystem::path(p.InstallDir).filename().string());
  }
  // Reads the rows afresh at each call, so it sees changes made since, and works with a reopened
  // store. An unknown id gives a default record.
  auto find = [&](const std::string& id) {
    for (const auto& p : val(db->ListPlugins(ctx))) {
      if (p.PluginID == id) return p;
    }
    return model::Plugin{};
  };
  ASSERT_FALSE(db->SetPluginEnabled(ctx, find("norvel.feishu").UUID, true));
  // A damaged folder is rewritten at the next start; choices stay.
  src.Write("junk", "");
  // Deleting the manifest makes the damage that the next EnsureBuiltins has to repair.
  std::filesystem::remove(inst->PluginsDir() + "/dingtalk/plugin.json");
  reopen();
  ASSERT_FALSE(inst->EnsureBuiltins(ctx, builtinBundles()));
  EXPECT_TRUE(find("norvel.feishu").Enabled);
  EXPECT_FALSE(find("norvel.dingtalk").Enabled);
  EXPECT_TRUE(std::filesystem::exists(inst->PluginsDir() + "/dingtalk/plugin.json"));
  // Still seven rows: the second pass found the existing ones by their stable uuids and added
  // none.
  EXPECT_EQ(val(db->ListPlugins(ctx)).size(), 7u);
  ASSERT_FALSE(db->SetPluginEnabled(ctx, find("norvel.feishu").UUID, false));
  reopen();
  ASSERT_FALSE(inst->EnsureBuiltins(ctx, builtinBundles()));
  // Switching off must survive a restart just as switching on did.
  EXPECT_FALSE(find("norvel.feishu").Enabled);
}

TEST_F(InstallerTest, BuiltinTreeCases) {
  const std::string other = R"({"schema_version":1,"id":"x.other","name":"Other","runtime":{"os":["linux"]}})";
  const std::string noID = R"({"schema_version":1,"name":"NoID"})";
  const std::string bad = R"({"schema_version":3,"id":"x.bad"})";
  // The plugin asks for linux, so this case relies on the tests running on a host with another
  // name. Such a plugin is passed over without an error, a row or a folder.
  ASSERT_FALSE(inst->EnsureBuiltins(ctx, BuiltinTree({{"other/plugin.json", other}})));
  EXPECT_TRUE(val(db->ListPlugins(ctx)).empty());
  EXPECT_TRUE(pluginFolders().empty());
  // A built-in's uuid is derived from its manifest id, so a missing id is an error. The message
  // gives the folder, not the manifest's name.
  EXPECT_EQ(inst->EnsureBuiltins(ctx, BuiltinTree({{"noid/plugin.json", noID}})).Message(),
            "bundled plugin noid must declare a manifest id");
  EXPECT_EQ(inst->EnsureBuiltins(ctx, BuiltinTree({{"bad/plugin.json", bad}})).Message(),
            "bundled plugin bad: plugin manifest schema version 3 is newer than supported version 1");
}

TEST_F(InstallerTest, RecoverInstalls) {
  std::filesystem::create_directories(inst->PluginsDir());
  // Rows written, folder still staged: moved into place.
  model::Plugin p;
  p.UUID = "22222222-2222-4222-8222-222222222222";
  p.Name = "done";
  p.Source = "local";
  p.InstallDir = inst->PluginsDir() + "/done-22222222";
  ASSERT_FALSE(db->CreatePlugin(ctx, p));
  src.Write("x", "");
  // The staging name is the prefix followed by the final folder name, which is how it can be
  // matched to the InstallDir of the row above.
  std::filesystem::create_directories(inst->PluginsDir() + "/.installing-done-22222222");
  // No row points to this one, so it is removed, along with the folder nested in it.
  std::filesystem::create_directories(inst->PluginsDir() + "/.installing-lost-33333333/deep");
  ASSERT_FALSE(inst->RecoverInstalls(ctx));
  // One name without the prefix shows both outcomes: the first folder was renamed and the second
  // is gone.
  EXPECT_EQ(pluginFolders(), std::vector<std::string>{"done-22222222"});
}

// Whether any file under dir, or the file itself, holds needle.
bool anyFileHolds(const std::string& dir, const std::string& needle) {
  // Reads the file as raw bytes, so a value is also found inside the database's binary pages.
  auto holds = [&](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return data.find(needle) != std::string::npos;
  };
  std::error_code ec;
  // A plain file is tested first, because the walk below needs a directory. A path that does not
  // exist, such as a log not yet created, ends in false.
  if (std::filesystem::is_regular_file(dir, ec)) return holds(dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && holds(e.path())) return true;
  }
  return false;
}

TEST_F(InstallerTest, MCPSecretsAreKeptSealedOnly) {
  // Three distinct values, so that a leak tells which kind of secret it came from.
  const std::string env = "env-value-4d1f", header = "header-value-9c2e", key = "url-key-5e71";
  const std::string address = "https://mcp.example.test/mcp?key=" + key + "&team=blue";
  // "Headers" and "URL" here, and "Contributes" below, are capitalised unlike in the other tests,
  // so reading and redacting both have to match keys without regard to case.
  const std::string servers = R"({"srv":{"command":"node","env":{"TOKEN":")" + env +
                              R"("},"Headers":{"Authorization":"Bearer )" + header +
                              R"("}},"web":{"URL":")" + address + R"("}})";
  struct Case {
    const char* name;
    std::string manifestRel, manifest;
    std::string mcpRel, mcp;  // empty: no MCP server file
    std::string passedOver;   // another MCP server file, which the resolution does not read
  };
  // The cases differ in which file holds the servers. In the last, the file in .norvel-plugin is
  // the one read, and the mcp.json at the top must not reach the copy.
  const Case cases[] = {
      {"in the manifest", ".norvel-plugin/plugin.json",
       R"({"name":"Inline","Contributes":{"mcpServers":)" + servers + "}}", "", "", ""},
      {"in the MCP server file", "plugin.json", R"({"name":"File"})", ".mcp.json",
       R"({"mcpServers":)" + servers + "}", ""},
      {"in a file the resolution passes over", ".norvel-plugin/plugin.json",
       R"({"name":"Shadowed"})", ".norvel-plugin/mcp.json", R"({"mcpServers":)" + servers + "}",
       "mcp.json"},
  };
  for (const Case& c : cases) {
    TempTree bundle;
    bundle.Write(c.manifestRel, c.manifest);
    // Mode 0640 differs from the usual 0644, so the check below can tell that a rewritten file
    // keeps its source's mode.
    if (!c.mcpRel.empty()) bundle.Write(c.mcpRel, c.mcp, 0640);
    if (!c.passedOver.empty()) bundle.Write(c.passedOver, R"({"mcpServers":)" + servers + "}");
    auto r = inst->Install(ctx, bundle.root());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // The servers' rows give them back.
    int found = 0;
    for (const auto& s : val(db->ListMCPServers(ctx))) {
      // Plugins from the earlier cases are still installed, and their servers have the same names.
      if (s.PluginUUID != r->plugin.UUID) continue;
      found++;
      if (s.Name == "web") {
        EXPECT_EQ(s.Endpoint, address) << c.name;
        continue;
      }
      EXPECT_EQ(s.GetEnv(), (std::map<std::string, std::string>{{"TOKEN", env}})) << c.name;
      EXPECT_EQ(s.GetHeaders(), (std::map<std::string, std::string>{{"Authorization", "Bearer " + header}}))
          << c.name;
    }
    EXPECT_EQ(found, 2) << c.name;
    // The copies keep their shape, and their keys, without the values.
    std::string copied = r->plugin.InstallDir + "/" + (c.mcpRel.empty() ? c.manifestRel : c.mcpRel);
    std::ifstream in(copied);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"("TOKEN":"")"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(R"("Authorization":"")"), std::string::npos) << c.name << ": " << text;
    // Both query values are emptied, the harmless "blue" as well: redaction goes by position in
    // the address and does not judge which parameter is secret.
    EXPECT_NE(text.find(R"("URL":"https://mcp.example.test/mcp?key=&team=")"), std::string::npos)
        << c.name << ": " << text;
    struct stat st {};
    ASSERT_EQ(::stat(copied.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mcpRel.empty() ? 0644u : 0640u) << c.name;
    if (!c.passedOver.empty()) {
      EXPECT_FALSE(std::filesystem::exists(r->plugin.InstallDir + "/" + c.passedOver)) << c.name;
    }
    for (const auto& p : val(db->ListPlugins(ctx))) {
      if (p.UUID == r->plugin.UUID) {
        // The manifest stored in the row is a further copy of the bundle's text and must be
        // redacted too.
        EXPECT_EQ(p.Manifest.str().find(env), std::string::npos) << c.name;
        EXPECT_EQ(p.Manifest.str().find(key), std::string::npos) << c.name;
      }
    }
  }
  // No value is anywhere on disk in the clear: plugin files, the database
  // and its log.
  auto inTheClear = [&] {
    // Recent writes may still be in SQLite's write-ahead log and not in the main file, so both are
    // searched. The first hit is returned as text, which the failed comparison then prints.
    for (const std::string& v : {env, header, key}) {
      for (const std::string& f : {inst->PluginsDir(), dbPath, dbPath + "-wal"}) {
        if (anyFileHolds(f, v)) return f + " holds " + v;
      }
    }
    return std::string();
  };
  EXPECT_EQ(inTheClear(), "");

  // A plugin installed while the values were still copied loses them at the
  // next start: its rows when the store opens, its files with the host.
  auto installed = val(db->ListPlugins(ctx));
  ASSERT_FALSE(installed.empty());
  // The list is a copy held by this test, so the reference stays valid when the store is reopened
  // below.
  const model::Plugin& old = installed[0];
  const std::string plain = R"({"name":"Old","contributes":{"mcpServers":)" + servers + "}}";
  // The JSON holds no single quote, so it can stand inside an SQL literal as it is.
  sql(dbPath, "UPDATE plugins SET manifest = '" + plain + "' WHERE uuid = '" + old.UUID + "'");
  sql(dbPath, "UPDATE mcp_servers SET endpoint = '" + address + "' WHERE name = 'web'");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // restart.
  std::ofstream(old.InstallDir + "/plugin.json") << plain;
  std::ofstream(old.InstallDir + "/mcp.json") << R"({"mcpServers":)" + servers + "}";
  reopen();
  ASSERT_FALSE(inst->RedactInstalledSecrets(ctx));
  EXPECT_EQ(inTheClear(), "");
  auto kept = val(db->ListMCPServers(ctx));
  ASSERT_FALSE(kept.empty());
  // Emptying the files must not lose the settings: the rows still give back the full address and
  // the environment.
  for (const auto& s : kept) {
    if (s.Name == "web") {
      EXPECT_EQ(s.Endpoint, address);
    } else {
      EXPECT_EQ(s.GetEnv(), (std::map<std::string, std::string>{{"TOKEN", env}}));
    }
  }
}

TEST_F(InstallerTest, BundlesWithinTheirLimits) {
  // At most 4 entries and 100 bytes, small enough to reach each limit exactly and then exceed it
  // by one.
  inst = std::make_unique<Installer>(db.get(), dataDir, BundleLimits{4, 100});
  struct Case {
    const char* name;
    std::map<std::string, size_t> files;  // path and size
    std::string refusal;                  // empty: installs
  };
  const Case cases[] = {
      // plugin.json, skills/, skills/a/, skills/a/SKILL.md
      {"entries at the limit", {{"plugin.json", 2}, {"skills/a/SKILL.md", 1}}, ""},
      {"one entry over",
       {{"plugin.json", 2}, {"skills/a/SKILL.md", 1}, {"extra", 1}},
       "plugin bundle holds more than 4 files and folders"},
      {"bytes at the limit", {{"plugin.json", 2}, {"blob", 98}}, ""},
      {"one byte over", {{"plugin.json", 2}, {"blob", 99}}, "plugin bundle is larger than 100 bytes"},
  };
  for (const Case& c : cases) {
    TempTree bundle;
    for (const auto& [rel, size] : c.files) {
      // The manifest has to parse, so it is written as "{}", whose 2 bytes agree with the table.
      // With a blob of 98 the total is exactly 100 and passes; with 99 it is 101 and is refused.
      std::string data = rel == "plugin.json" ? std::string("{}") : std::string(size, 'x');
      if (rel == "skills/a/SKILL.md") data = "x";
      bundle.Write(rel, data);
    }
    // Accepted cases leave their folders behind, so each case is measured against the count just
    // before it.
    size_t before = pluginFolders().size();
    auto r = inst->Install(ctx, bundle.root());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(pluginFolders().size(), before + 1) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.refusal) << c.name;
      EXPECT_EQ(pluginFolders().size(), before) << c.name;  // no staging copy either
    }
  }
  EXPECT_EQ(val(db->ListPlugins(ctx)).size(), 2u);

  // The default size limit refuses a file past it before copying a byte of
  // it (the file is sparse: nothing of it is written).
  inst = std::make_unique<Installer>(db.get(), dataDir);
  TempTree big;
  big.Write("plugin.json", "{}");
  std::string blob = big.Write("blob", "");
  // One byte past 256 MiB. Truncating upwards sets the size without writing data, so the test
  // needs no such space on disk.
  ASSERT_EQ(::truncate(blob.c_str(), static_cast<off_t>(BundleLimits{}.bytes + 1)), 0);
  auto r = inst->Install(ctx, big.root());
  ASSERT_FALSE(r.ok());
  // A limit of whole mebibytes is given in MiB, whereas the limit of 100 above was given in bytes.
  EXPECT_EQ(r.error().Message(), "plugin bundle is larger than 256 MiB");
  EXPECT_EQ(pluginFolders().size(), 2u);
}

// A hard link looks like an ordinary file, so a bundle could carry in a file that belongs
// elsewhere. The link count gives it away, without telling where the other name is, so two names
// inside one bundle are refused too.
TEST_F(InstallerTest, HardLinkedFilesAreNeitherReadNorCopied) {
  TempTree outside;
  std::string secret = outside.Write("secret", "the user's own file");
  struct Case {
    const char* name;
    std::string link;     // the bundle path made a second name
    std::string target;   // of this file
  };
  const Case cases[] = {
      {"a file linked from outside", "data.txt", secret},
      {"a skill file linked from outside", "skills/a/SKILL.md", secret},
      {"the manifest linked from outside", "plugin.json", secret},
      {"two names inside the bundle", "copy.txt", "inside.txt"},
  };
  for (const Case& c : cases) {
    TempTree bundle;
    // When the manifest is itself the linked name it must not exist yet, because link fails on an
    // existing name.
    if (c.link != "plugin.json") bundle.Write("plugin.json", R"({"name":"Linked"})");
    bundle.Write("inside.txt", "inside");
    // link does not create folders, so the parents of skills/a/SKILL.md have to be there first.
    std::filesystem::create_directories(std::filesystem::path(bundle.path(c.link)).parent_path());
    // An absolute target is the file outside; a relative one is looked up in the bundle.
    std::string target = c.target[0] == '/' ? c.target : bundle.path(c.target);
    ASSERT_EQ(::link(target.c_str(), bundle.path(c.link).c_str()), 0) << c.name;
    auto r = inst->Install(ctx, bundle.root());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find("has other hard links"), std::string::npos)
        << c.name << ": " << r.error().Message();
    EXPECT_TRUE(pluginFolders().empty()) << c.name;
  }
  // The refusal alone is not enough: the outside file's content must not have reached the data
  // directory, the database included.
  EXPECT_FALSE(anyFileHolds(dataDir, "the user's own file"));
  EXPECT_TRUE(val(db->ListPlugins(ctx)).empty());
}

TEST_F(InstallerTest, NamesAndIdsABundleMayTake) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string refusal;  // empty: installs
  };
  auto named = [](const std::string& name) { return R"({"name":")" + name + R"("})"; };
  // The raw strings in the table keep their backslashes, so the bundle holds a JSON escape and the
  // control character appears only once the manifest is decoded.
  auto withID = [](const std::string& id) { return R"({"name":"P","id":")" + id + R"("})"; };
  // The first name is 127 letters and one two-byte letter: 129 bytes but 128 characters, so it
  // passes because the limit counts characters. Ids are compared with the built-in ones after
  // trimming, and an id that merely begins like one is allowed.
  const Case cases[] = {
      {"a name at the limit", named(std::string(127, 'a') + "\u00e9"), ""},
      {"a name one over", named(std::string(129, 'a')), "plugin name is longer than 128 characters"},
      {"a very long name", named(std::string(5000, 'n')), "plugin name is longer than 128 characters"},
      {"a built-in's id", withID("norvel.telegram"), R"(plugin id "norvel.telegram" belongs to a built-in plugin)"},
      {"a built-in's id with blanks", withID(" norvel.email "), R"(plugin id "norvel.email" belongs to a built-in plugin)"},
      {"an id near a built-in's", withID("norvel.telegram2"), ""},
      {"a control character", withID(R"(a\u0001b)"), R"(plugin id "a\x01b" holds a control character)"},
      {"a line feed inside", withID(R"(a\nb)"), R"(plugin id "a\nb" holds a control character)"},
      {"a C1 control", withID(R"(a\u0085b)"), R"(plugin id "a\u0085b" holds a control character)"},
      {"a channel id with a control",
       R"({"name":"C","contributes":{"channels":[{"id":"c\u0007","provider":"builtin:telegram"}]}})",
       R"(channel id "c\a" holds a control character)"},
  };
  for (const Case& c : cases) {
    TempTree bundle;
    bundle.Write("plugin.json", c.manifest);
    auto r = inst->Install(ctx, bundle.root());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.refusal) << c.name;
      // A refusal is shown to the user and must not contain the path of the data directory.
      EXPECT_EQ(r.error().Message().find(dataDir), std::string::npos) << c.name;
    }
  }
  // Two cases have an empty refusal: the name at the limit and the id near a built-in's.
  EXPECT_EQ(val(db->ListPlugins(ctx)).size(), 2u);
  // At most 128 for the name, then a dash and eight characters of the uuid.
  for (const std::string& f : pluginFolders()) EXPECT_LE(f.size(), 128u + 9u) << f;
}

}  // namespace
}  // namespace norvel::plugins
