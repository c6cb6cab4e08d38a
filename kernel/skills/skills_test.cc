/*
 * Checks front matter parsing on strings in memory, and loading on real directories built under a
 * temporary root. The parsing cases sit in one table that a single loop runs through
 * SplitFrontMatter. The loading tests share a fixture that makes a fresh root for each test and
 * deletes it afterwards; they write skill files with Make, pass the returned paths to Load and
 * compare the sorted result.
 */
#include "skills/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace norvel::skills {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X characters in place, so root_ can be taken from tmpl only after that
// call.
class SkillDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skills_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the text in binary mode, so its bytes and size reach the loader unchanged. The
  // temporary stream closes at the end of its statement, before the path is returned.
  std::string Make(const std::string& name, const std::string& skillMd) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md", std::ios::binary) << skillMd;
    return dir.string();
  }

  fs::path root_;
};

TEST(FrontMatter, Keys) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantName, wantDesc, wantBody;
  };
  // Each expected body is untrimmed, since trimming happens later in loading. In the deeper indent
  // case the first line sets an indent of 2, so "    b" keeps two spaces, and " c" with one space
  // ends the block and is then skipped as an indented line.
  const Case cases[] = {
      {"plain", "---\nname: Foo\ndescription: does things\n---\nbody\n", "Foo", "does things",
       "body\n"},
      {"capital key", "---\nName: Foo\n---\nx", "Foo", "", "x"},
      {"indented key ignored", "---\n  name: Foo\n---\nx", "", "", "x"},
      {"crlf", "---\r\nname: Foo\r\n---\r\nx\r\ny", "Foo", "", "x\ny"},
      {"quotes stripped", "---\ndescription: \"'word'\"\n---\n", "", "word", ""},
      {"later key wins", "---\nname: a\nname: b\n---\n", "b", "", ""},
      {"value with colon", "---\ndescription: a: b\n---\n", "", "a: b", ""},
      {"no closing line", "---\nname: Foo\nbody", "", "", "---\nname: Foo\nbody"},
      {"no front matter", "name: Foo\n---\n", "", "", "name: Foo\n---\n"},
      {"rest of closing line stays", "---\nname: a\n---x\nbody", "a", "", "x\nbody"},
      {"folded", "---\ndescription: >\n  first\n  second\n\n  third\nname: n\n---\n", "n",
       "first second\nthird", ""},
      {"literal", "---\ndescription: |\n  first\n  second\n\n  third\n\nname: n\n---\n", "n",
       "first\nsecond\n\nthird", ""},
      {"literal keeps deeper indent", "---\ndescription: |-\n  a\n    b\n c\n---\n", "", "a\n  b",
       ""},
      {"block with indicator digits", "---\ndescription: >2+\n  x\n  y\n---\n", "", "x y", ""},
      {"not a block", "---\ndescription: >x\n---\n", "", ">x", ""},
      {"folded trailing spaces dropped", "---\ndescription: >\n  a  \n  b\t\n---\n", "", "a b", ""},
  };
  for (const Case& c : cases) {
    // Puts the case name into failure messages, which would otherwise show only the shared line in
    // the loop.
    SCOPED_TRACE(c.name);
    FrontMatter fm = SplitFrontMatter(c.text);
    EXPECT_EQ(fm.name, c.wantName);
    EXPECT_EQ(fm.description, c.wantDesc);
    EXPECT_EQ(fm.body, c.wantBody);
  }
}

TEST_F(SkillDirs, NamesDescriptionsAndOrder) {
  std::string b = Make("b-skill", "Second skill body\nmore");
  std::string a = Make("a-skill", "## Deploy the app\n\nsteps");
  std::string longDesc = Make("long", std::string(200, 'x'));
  std::string named = Make("dir-name",
                           "---\nname: \"Custom\"\ndescription: |\n  line one\n  "
                           "line two\n---\n\n  body text  \n");
  // The padded path must come back trimmed in Dir, and the empty and blank entries must vanish,
  // leaving four skills out of six entries. "Custom" sorts first because capital letters precede
  // small ones in byte order.
  std::vector<Skill> got = Load({"  " + b + "  ", a, "", "   ", longDesc, named});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "Custom");
  EXPECT_EQ(got[0].Description, "line one\nline two");
  EXPECT_EQ(got[0].Body, "body text");
  EXPECT_EQ(got[1].Name, "a-skill");
  EXPECT_EQ(got[1].Description, "Deploy the app");
  EXPECT_EQ(got[2].Name, "b-skill");
  EXPECT_EQ(got[2].Dir, b);
  EXPECT_EQ(got[2].Description, "Second skill body");
  EXPECT_EQ(got[3].Name, "long");
  // 200 characters are cut to 120 before the ellipsis is added.
  EXPECT_EQ(got[3].Description, std::string(120, 'x') + "…");
}

TEST_F(SkillDirs, SizeLimit) {
  std::string fits = Make("fits", std::string(kMaxSkillFileBytes, 'a'));
  std::string big = Make("big", std::string(kMaxSkillFileBytes + 1, 'a'));
  std::string other = Make("other", "hello");
  // The limit is inclusive: the file of exactly kMaxSkillFileBytes loads, and one byte more drops
  // it. The missing directory is left out without disturbing the others.
  std::vector<Skill> got = Load({big, fits, other, root_.string() + "/missing"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "fits");
  EXPECT_EQ(got[0].Body.size(), kMaxSkillFileBytes);
  EXPECT_EQ(got[1].Name, "other");
}

TEST_F(SkillDirs, DuplicateNamesFirstListedWins) {
  std::string one = Make("one", "---\nname: same\n---\nfirst");
  std::string two = Make("two", "---\nname: same\n---\nsecond");
  std::vector<Skill> got = Load({one, two});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, "first");

  // A disabled skill listed first still takes the name.
  fs::create_directory(fs::path(two) / ".disabled");
  got = Load({two, one});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, "second");
  EXPECT_TRUE(got[0].Disabled);
}

TEST_F(SkillDirs, DisabledMarkerOfAnyKind) {
  std::string d = Make("d", "x");
  // Here the marker is an empty file, whereas the duplicate name test uses a directory; only its
  // existence counts.
  std::ofstream(fs::path(d) / ".disabled") << "";
  std::vector<Skill> got = Load({d});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Disabled);
  EXPECT_EQ(got[0].Dir, d);
}

}  // namespace
}  // namespace norvel::skills
