/*
 * Exercises the skill readers from the bottom up: front matter text first, then permission lists,
 * then single skill folders, then a whole skills folder. The text and permission tests are tables
 * of inputs with expected results, while the folder tests write real files into a TempTree and
 * hand its paths to the public entry points. Errors are matched by message, because callers see
 * the folder or permission name there. The trees vanish with their test, so no test depends on
 * another.
 */
#include "plugins/skills.h"

#include <gtest/gtest.h>

#include "plugins/test_bundle.h"

namespace norvel::plugins {
namespace {

using testing::TempTree;

// Front matter counts only when both "---" markers are present. Without the closing one the whole
// text, opening marker included, comes back as the body and no key is kept.
TEST(FrontMatter, Table) {
  struct Case {
    const char* name;
    const char* text;
    // Keys are case-sensitive, so "Name" does not fill "name". Nested quotes are both removed:
    // "\"'quoted'\"" ends as quoted.
    std::map<std::string, std::string> keys;
    // The body starts directly after the closing marker, so its first newline is still there;
    // trimming is left to ParseSkillDir.
    const char* body;
  } cases[] = {
      {"none", "just text", {}, "just text"},
      {"unterminated", "---\nname: x\nbody", {}, "---\nname: x\nbody"},
      {"plain with quotes", "---\nname: \"'quoted'\"\ndescription: 'd'\n---\nB", {{"name", "quoted"}, {"description", "d"}}, "\nB"},
      {"case kept", "---\nName: Upper\n---\n", {{"Name", "Upper"}}, "\n"},
      {"folded", "---\ndescription: >\n  one\n  two\n---\nx", {{"description", "one two"}}, "\nx"},
      {"empty then indented", "---\ndescription:\n  first\n  second\n---", {{"description", "first second"}}, ""},
      {"literal", "---\ndescription: |\n    a\n\n    b\n---", {{"description", "a\n\nb"}}, ""},
      {"literal strip", "---\nd: |-\n  x\n  y\nname: n\n---", {{"d", "x\ny"}, {"name", "n"}}, ""},
      {"plain then indented is its own line", "---\nname: a\n  other: b\n  ignored\n---", {{"name", "a"}, {"other", "b"}}, ""},
      {"later key replaces", "---\nname: a\nname: b\n---", {{"name", "b"}}, ""},
      {"line without colon ignored", "---\njunk\nname: a\n---", {{"name", "a"}}, ""},
      {"first line counts", "---name: inline\n---", {{"name", "inline"}}, ""},
      {"carriage returns kept", "---\r\nname: a\r\n---\r\n", {{"name", "a"}}, "\r\n"},
  };
  for (const Case& c : cases) {
    FrontMatter fm = parseFrontMatter(c.text);
    // EXPECT rather than ASSERT lets the remaining rows run, and the streamed name tells which row
    // failed.
    EXPECT_EQ(fm.keys, c.keys) << c.name;
    EXPECT_EQ(fm.body, c.body) << c.name;
  }
}

// Repeats are judged after alias mapping: "Exec" and "exec" both become process.execute, so three
// inputs give two outputs in the order first seen.
TEST(NormalizePermissions, AliasesOrderAndRefusals) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    // Empty means the row must succeed. One unknown name refuses the whole list, even after a
    // valid one, and is quoted in its trimmed, lower-cased form: " Shell " is reported as "shell".
    std::string err;
  } cases[] = {
      {{"Exec", "NETWORK", "exec"}, {"process.execute", "network.access"}, ""},
      {{" filesystem:read ", "FileSystem:Write", "computer", "channel:receive", "channel:send", "secrets", "process"},
       {"filesystem.read", "filesystem.write", "computer.control", "channel.receive", "channel.send", "secrets.read",
        "process.execute"},
       ""},
      {{}, {}, ""},
      {{"filesystem"}, {}, "unsupported skill permission \"filesystem\""},
      {{"network.access", " Shell "}, {}, "unsupported skill permission \"shell\""},
  };
  for (const Case& c : cases) {
    auto r = NormalizePermissions(c.in);
    if (c.err.empty()) {
      // ASSERT stops the test here, as the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // An empty column is a valid empty list, although empty text is not valid JSON.
  EXPECT_TRUE(StoredPermissions("").value().empty());
  EXPECT_EQ(StoredPermissions(R"(["exec","network"])").value(),
            (std::vector<std::string>{"process.execute", "network.access"}));
  auto bad = StoredPermissions("{");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 is a prefix test: it yields 0 on a match and npos otherwise. The rest of
  // the message comes from the JSON parser and is not pinned.
  EXPECT_EQ(bad.error().Message().rfind("parse skill permissions: ", 0), 0u);
}

// Builds every layout in one tree, then checks which source wins for each field.
TEST(ParseSkillDir, Layouts) {
  TempTree t;
  // Manifest layout wins over SKILL.md; its front matter names are unused.
  t.Write("m/manifest.json", R"({"name":"Mani","version":"1.0","description":"from manifest","author":"me",
    "main":"run.sh","permissions":["Exec","NETWORK","exec"],
    "config":{"token":{"type":"string","required":true,"secret":true}},
    "tools":[{"name":"t1","description":"d","parameters":{"type":"object"}}]})");
  // The file has to exist for MainFile to be kept; compare "nomain" below.
  t.Write("m/run.sh", "#!/bin/sh\n", 0755);
  // The blank line and padding around the body show that Instruction is trimmed.
  t.Write("m/SKILL.md", "---\nname: Other\ndescription: other\n---\n\n  Do it.  \n");
  // Hub layout: slug names it, front matter overrides.
  t.Write("h/_meta.json", R"({"ownerId":"o","slug":"hub-slug","version":"2.0","publishedAt":1700000000000})");
  t.Write("h/SKILL.md", "---\nname: Hub Name\ndescription:\n---\nHub body");
  // No "SKILL.md" here: the slug then serves as the name and the instruction stays empty, without
  // an error. Missing hub members are tolerated too.
  t.Write("h2/_meta.json", R"({"slug":"only-slug","version":"3"})");
  // Bare layout.
  t.Write("b/SKILL.md", "---\nName: not the name\ndescription: >\n  folded\n  text\n---\nBare body\n");
  // Main missing: dropped, no error.
  t.Write("nomain/manifest.json", R"({"name":"n","main":"gone.sh","permissions":["process"]})");

  auto m = ParseSkillDir(t.path("m"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->DirName, "m");
  EXPECT_EQ(m->Name, "Mani");
  EXPECT_EQ(m->Description, "from manifest");
  EXPECT_EQ(m->Version, "1.0");
  EXPECT_EQ(m->Author, "me");
  EXPECT_EQ(m->MainFile, "run.sh");
  EXPECT_EQ(m->Instruction, "Do it.");
  EXPECT_EQ(m->Permissions, R"(["process.execute","network.access"])");
  // Written back from the parsed fields: the unset description is left out rather than written as
  // empty text.
  EXPECT_EQ(m->Config, R"({"token":{"type":"string","required":true,"secret":true}})");
  EXPECT_EQ(m->ToolDefs, R"([{"name":"t1","description":"d","parameters":{"type":"object"}}])");

  auto h = ParseSkillDir(t.path("h"));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->Name, "Hub Name");
  EXPECT_EQ(h->Slug, "hub-slug");
  EXPECT_EQ(h->Version, "2.0");
  EXPECT_EQ(h->Description, "");  // present and empty replaces
  EXPECT_EQ(h->Instruction, "Hub body");
  auto h2 = ParseSkillDir(t.path("h2"));
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2->Name, "only-slug");
  EXPECT_EQ(h2->Instruction, "");

  auto b = ParseSkillDir(t.path("b"));
  ASSERT_TRUE(b.ok());
  // Falls back to the folder name, since the front matter has "Name" and not "name".
  EXPECT_EQ(b->Name, "b");
  EXPECT_EQ(b->Description, "folded text");
  EXPECT_EQ(b->Instruction, "Bare body");
  EXPECT_EQ(b->Permissions, "");
  EXPECT_EQ(b->Config, "");

  auto nm = ParseSkillDir(t.path("nomain"));
  ASSERT_TRUE(nm.ok()) << nm.error().Message();
  EXPECT_EQ(nm->MainFile, "");
}

TEST(ParseSkillDir, Failures) {
  TempTree t;
  // "run.sh" is never written, yet the permission error is expected: naming a main file is enough
  // to require process.execute. "nomain" above declares that permission and so parses.
  t.Write("exe/manifest.json", R"({"name":"exe","main":"run.sh","permissions":["network"]})");
  t.Write("fs/manifest.json", R"({"name":"fs","permissions":["filesystem"]})");
  t.Write("badjson/manifest.json", "{");
  t.Write("badtype/manifest.json", R"({"name":7})");
  t.Write("badmeta/_meta.json", R"({"slug":[]})");
  t.Mkdir("empty");
  // One byte over the limit: 1048576 + 1.
  t.Write("big/SKILL.md", std::string((1 << 20) + 1, 'x'));
  // Writing a file below it makes "manifest.json" a directory, which must fail as unreadable
  // instead of counting as absent.
  t.Write("dirmarker/manifest.json/x", "");
  t.Write("outside/secret.key", "KEY");
  // The target lies inside the temporary tree but outside "linked", the folder being parsed, so
  // the link is refused.
  t.Link(t.path("outside/secret.key"), "linked/SKILL.md");
  struct Case {
    const char* dir;
    std::string prefix;
  } cases[] = {
      {"exe", "executable skill \"exe\" requires \"process.execute\" permission"},
      {"fs", "unsupported skill permission \"filesystem\""},
      {"badjson", "parse manifest.json: "},
      {"badtype", "parse manifest.json: "},
      {"badmeta", "parse _meta.json: "},
      {"empty", "no manifest.json, _meta.json, or SKILL.md found in " + t.path("empty")},
      {"big", "read SKILL.md: file too large"},
      {"dirmarker", "read manifest.json: "},
      {"linked", "plugin path \"SKILL.md\" escapes the bundle root"},
  };
  for (const Case& c : cases) {
    auto r = ParseSkillDir(t.path(c.dir));
    ASSERT_FALSE(r.ok()) << c.dir;
    EXPECT_EQ(r.error().Message().substr(0, c.prefix.size()), c.prefix) << c.dir << ": " << r.error().Message();
  }
  // Exactly 1 MiB still reads.
  t.Write("edge/SKILL.md", std::string(1 << 20, 'y'));
  EXPECT_TRUE(ParseSkillDir(t.path("edge")).ok());
}

// "b" is written before "a" so that creation order cannot pass for name order.
TEST(ScanAll, OrderFilesLinksAndFailures) {
  TempTree t;
  t.Write("skills/b/SKILL.md", "B");
  t.Write("skills/a/SKILL.md", "A");
  t.Write("skills/file.txt", "not a skill");
  t.Write("elsewhere/c/SKILL.md", "C");
  // Points to a valid skill, so its absence from the result shows that linked folders are skipped,
  // not that they failed to parse.
  t.Link(t.path("elsewhere/c"), "skills/c-link");
  auto all = ScanAll(t.path("skills"));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // Guards the indexing below.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "a");
  EXPECT_EQ((*all)[1].Name, "b");

  // One folder without a marker file fails the whole scan, and the error names that folder.
  t.Mkdir("skills/broken");
  auto bad = ScanAll(t.path("skills"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse skill broken: no manifest.json", 0), 0u) << bad.error().Message();

  auto missing = ScanAll(t.path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("read skills dir: ", 0), 0u);
}

}  // namespace
}  // namespace norvel::plugins
