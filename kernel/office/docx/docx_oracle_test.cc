// What write_docx and edit_docx produce, read by independent readers:
// python-docx (Debian's python3-docx) and LibreOffice, which converts every
// document of the suite to PDF in one run whose text pdftotext extracts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "office/docx/docx.h"
#include "office/office_tools.h"
#include "office/testing/docx_test_util.h"
#include "testing/paths.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using nlohmann::json;
using tools::testing::Get;
using tools::testing::Put;
using tools::testing::TempDir;

// Runs argv (no shell); stdout is returned in out, stderr dropped. The exit
// status, or -1 when the program could not run.
int run(const std::vector<std::string>& argv, std::string* out) {
  // fds[0] is the read end, kept by the parent; fds[1] is the write end, which becomes the child's
  // stdout.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(fds[0]);
    // Only pointers into argv are collected, so argv must stay alive until execvp. The list must
    // end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[65536];
  // Reads to the end before waiting. The other way round, a child that writes more than the pipe
  // holds would block while the parent waits for it. The end is reached only when all write ends
  // are closed, which is why the parent closes its own first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, and one whose execvp failed gives 127. Callers only
  // compare with 0, so both count as failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds the sample documents of other writers and the Python script that prints what python-docx
// sees.
const std::string kFixtures = ::norvel::testenv::sourceDir() + "/kernel/office/testdata";

// The documents of the suite: written from Markdown-style text, then some
// edited in place, including documents of other writers.
const char* const kStructure =
    "# Quarterly report\n"
    "## Sales\n"
    "Plain **bold** and *italic* with `code` inline.\n"
    "- First bullet\n"
    "  - Nested bullet\n"
    "1. Step one\n"
    "2. Step two\n"
    "Interruption\n"
    "1. Again one\n"
    "| Region | Amount |\n"
    "|---|---|\n"
    "| North | 120 |\n"
    "| South |\n"
    "---\n"
    "> A quoted line\n"
    "```\n"
    "int x = 1;\n"
    "```\n"
    "中文段落：测试文字";

// The outside programs are slow to start, so each document is written, edited and converted once
// for the whole suite. The results land in static maps that the tests only look things up in.
class DocxOracles : public ::testing::Test {
 protected:
  // The order matters: documents are written, then edited, and only then given to the readers, so
  // facts and pdfText describe the final files. Problems are gathered in failures instead of
  // stopping at the first, and SetUp reports them.
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    tools::Env env;
    env.Workspace = dir->path();
    env.Policy = "bypass";
    auto write = [&](const std::string& name, const std::string& content,
                     const std::string& title) {
      // Building the arguments with the JSON library takes care of escaping the newlines, quotes
      // and other special characters in the contents.
      json args = {{"path", name}, {"content", content}, {"title", title}};
      auto out = writeDocxTool().Handler(Context::Background(), args.dump(), env);
      if (out.error) failures += name + ": " + out.error.Message() + "\n";
    };
    auto edit = [&](const std::string& name, const std::string& old, const std::string& repl) {
      json args = {{"path", name}, {"old_text", old}, {"new_text", repl}};
      auto out = editDocxTool().Handler(Context::Background(), args.dump(), env);
      if (out.error) failures += name + ": " + out.error.Message() + "\n";
    };
    write("structure.docx", kStructure, "Report & notes");
    write("plain_table.docx", "| a | b |\n| c | d |", "");
    write("two_tables.docx", "| a | b |\n|---|---|\n| 1 | 2 |\n\n| c | d |\n| 3 | 4 |", "");
    write("edited.docx", "Hello **World** again\nSecond line", "");
    // The match begins in the bold "World" and runs on into the plain " again". The replacement
    // brings a line break and characters that XML must escape.
    edit("edited.docx", "World again", "Planet\nnext <line> & more");
    // The sample documents are copied under an "edited_" name first, so the edits don't touch the
    // originals.
    for (const char* f : {"python_docx.docx", "office_text.docx", "text_box.docx"}) {
      Put(dir->path() + "/edited_" + f, Get(kFixtures + "/" + f));
    }
    edit("edited_python_docx.docx", "Step two", "Step 2 changed");
    edit("edited_office_text.docx", "important line", "changed words");
    edit("edited_text_box.docx", "Second box line", "Changed box line");

    // Every document the tests look up must be listed here, as only these are given to the
    // readers.
    std::vector<std::string> docs = {"structure.docx",          "plain_table.docx",
                                     "two_tables.docx",         "edited.docx",
                                     "edited_python_docx.docx", "edited_office_text.docx",
                                     "edited_text_box.docx"};
    std::vector<std::string> paths;
    for (const auto& d : docs) paths.push_back(dir->path() + "/" + d);

    // python-docx, with Debian's own interpreter.
    std::vector<std::string> py = {"/usr/bin/python3", kFixtures + "/docx_facts.py"};
    // One interpreter run handles all the documents.
    py.insert(py.end(), paths.begin(), paths.end());
    std::string out;
    if (run(py, &out) != 0) failures += "docx_facts.py failed (is python3-docx installed?)\n";
    // The script prints one JSON object per line.
    for (size_t at = 0; at < out.size();) {
      size_t lf = out.find('\n', at);
      // With exceptions turned off, a line that isn't JSON gives a value that is not an object,
      // and it is skipped.
      json line = json::parse(out.substr(at, lf - at), nullptr, false);
      // Cuts off the directory and its slash, so the key is the bare file name such as
      // "edited.docx". The path has to be one that was passed in: substr throws if it is shorter
      // than the directory.
      if (line.is_object()) facts[line.value("path", "").substr(dir->path().size() + 1)] = line;
      // A last line without a newline ends the loop.
      at = lf == std::string::npos ? out.size() : lf + 1;
    }

    // One LibreOffice run converts them all, with a profile of its own.
    std::vector<std::string> lo = {"timeout", "300", "soffice",
                                   "-env:UserInstallation=file://" + dir->path() + "/profile",
                                   "--headless", "--convert-to", "pdf", "--outdir",
                                   dir->path() + "/pdf"};
    lo.insert(lo.end(), paths.begin(), paths.end());
    // The output isn't used, but reading it keeps the converter from blocking on a full pipe.
    std::string ignored;
    if (run(lo, &ignored) != 0) failures += "soffice failed (is libreoffice-writer-nogui installed?)\n";
    for (const auto& d : docs) {
      // Drops the five characters of ".docx", so "edited.docx" is looked for as "edited.pdf".
      std::string pdf = dir->path() + "/pdf/" + d.substr(0, d.size() - 5) + ".pdf";
      std::string text;
      // The final "-" sends the text to stdout, where run() picks it up.
      if (run({"pdftotext", "-enc", "UTF-8", "-layout", pdf, "-"}, &text) != 0) {
        failures += "pdftotext failed on " + pdf + "\n";
      }
      pdfText[d] = text;
    }
  }
  // Lets go of the directory when the suite ends instead of when the program exits.
  static void TearDownTestSuite() { dir.reset(); }

  // Runs before each test, so a failed preparation fails all of them with the collected messages
  // instead of with puzzling mismatches.
  void SetUp() override { ASSERT_EQ(failures, ""); }

  // An unknown name inserts a null value and returns it. The tests therefore check for an expected
  // key first and print what they got.
  static const json& doc(const std::string& name) { return facts[name]; }

  static inline std::unique_ptr<TempDir> dir;
  static inline std::string failures;
  static inline std::map<std::string, json> facts;
  static inline std::map<std::string, std::string> pdfText;
};

// Checks the structure python-docx sees, as opposed to the look of the page: style ids, numbering,
// run properties and table cells.
TEST_F(DocxOracles, PythonDocxReadsStylesNumberingAndRuns) {
  const json& d = doc("structure.docx");
  ASSERT_TRUE(d.contains("paragraphs")) << d.dump();
  EXPECT_EQ(d["title"], "Report & notes");
  struct Para {
    std::string style;
    std::string text;
    // The level and the numbering id, or null outside a list. The two steps share id 2, while the
    // item after the interruption has id 3, so it belongs to a new list and starts counting again.
    json num;
  } want[] = {
      {"Heading1", "Quarterly report", nullptr},
      {"Heading2", "Sales", nullptr},
      {"Normal", "Plain bold and italic with code inline.", nullptr},
      {"Normal", "First bullet", {0, 1}},
      {"Normal", "Nested bullet", {1, 1}},
      {"Normal", "Step one", {0, 2}},
      {"Normal", "Step two", {0, 2}},
      {"Normal", "Interruption", nullptr},
      {"Normal", "Again one", {0, 3}},
      {"Normal", "\n", nullptr},  // the page break
      {"Quote", "A quoted line", nullptr},
      {"CodeBlock", "int x = 1;", nullptr},
      {"Normal", "中文段落：测试文字", nullptr},
  };
  const json& ps = d["paragraphs"];
  // The table's cells are not among these paragraphs; they are checked through "tables" below.
  ASSERT_EQ(ps.size(), std::size(want)) << ps.dump();
  for (size_t i = 0; i < ps.size(); i++) {
    EXPECT_EQ(ps[i]["style"], want[i].style) << i;
    EXPECT_EQ(ps[i]["text"], want[i].text) << i;
    EXPECT_EQ(ps[i]["num"], want[i].num) << i;
  }
  EXPECT_EQ(ps[9]["pageBreaks"], 1);
  const json& inline_ = ps[2]["runs"];
  // The plain stretches count as runs too: "Plain ", bold, " and ", italic, " with ", code and "
  // inline." make seven, with the formatted ones at 1, 3 and 5.
  ASSERT_EQ(inline_.size(), 7u) << inline_.dump();
  // Null means that the run doesn't set the property, which python-docx keeps apart from an
  // explicit false.
  EXPECT_EQ(inline_[1], json({{"text", "bold"}, {"bold", true}, {"italic", nullptr}, {"font", nullptr}}));
  EXPECT_EQ(inline_[3]["italic"], true);
  EXPECT_EQ(inline_[5]["font"], "Consolas");
  EXPECT_EQ(ps[11]["runs"][0]["font"], "Consolas");

  ASSERT_EQ(d["tables"].size(), 1u);
  const json& t = d["tables"][0];
  EXPECT_EQ(t["style"], "TableGrid");
  ASSERT_EQ(t["rows"].size(), 3u);
  EXPECT_EQ(t["rows"][0]["header"], true);
  EXPECT_EQ(t["rows"][1]["header"], false);
  EXPECT_EQ(t["rows"][0]["cells"][0], json({{"text", "Region"}, {"fill", "D9E2F3"}, {"bold", {true}}}));
  EXPECT_EQ(t["rows"][1]["cells"][1], json({{"text", "120"}, {"fill", nullptr}, {"bold", {nullptr}}}));
  // The source row "| South |" has one cell, so the second must be there and be empty.
  EXPECT_EQ(t["rows"][2]["cells"][1]["text"], "");

  // Without a separator row in the source, the first row is an ordinary one: no header flag and no
  // fill.
  const json& plain = doc("plain_table.docx");
  ASSERT_EQ(plain["tables"].size(), 1u) << plain.dump();
  EXPECT_EQ(plain["tables"][0]["rows"][0]["header"], false);
  EXPECT_EQ(plain["tables"][0]["rows"][0]["cells"][0]["fill"], nullptr);

  // Tables apart by a blank line stay two tables, with a paragraph between.
  const json& two = doc("two_tables.docx");
  ASSERT_EQ(two["tables"].size(), 2u) << two.dump();
  EXPECT_EQ(two["tables"][0]["rows"][1]["cells"][1]["text"], "2");
  EXPECT_EQ(two["tables"][1]["rows"][0]["cells"][0]["text"], "c");
  // A paragraph also follows the last table.
  EXPECT_EQ(two["blocks"], json({"tbl", "p", "tbl", "p"}));
}

TEST_F(DocxOracles, PythonDocxReadsEditedDocuments) {
  const json& e = doc("edited.docx");
  ASSERT_TRUE(e.contains("paragraphs")) << e.dump();
  // The replacement takes the bold run's formatting; the line break stays
  // inside the paragraph.
  EXPECT_EQ(e["paragraphs"][0]["text"], "Hello Planet\nnext <line> & more");
  EXPECT_EQ(e["paragraphs"][0]["runs"][1]["bold"], true);
  EXPECT_EQ(e["paragraphs"][1]["text"], "Second line");

  struct Case {
    const char* doc;
    // The beginning of some paragraph, wherever it stands in the document.
    const char* text;
  } cases[] = {
      {"edited_python_docx.docx", "Step 2 changed"},
      {"edited_office_text.docx", "An changed words"},
  };
  for (const auto& c : cases) {
    const json& d = doc(c.doc);
    ASSERT_TRUE(d.contains("paragraphs")) << c.doc << ": " << d.dump();
    bool found = false;
    // Goes over all paragraphs, since their positions in documents of other writers are not fixed
    // here.
    for (const auto& p : d["paragraphs"]) found = found || p["text"].get<std::string>().rfind(c.text, 0) == 0;
    EXPECT_TRUE(found) << c.doc << ": " << d.dump();
  }
}

// Checks the rendered text. The absent strings show that Markdown marks did not leak into the page
// and that replaced text is gone.
TEST_F(DocxOracles, LibreOfficeShowsTheText) {
  struct Case {
    const char* doc;
    // Strings are looked for as they stand, so the two halves of a text with a line break are
    // listed apart: "Hello Planet" and "next <line> & more".
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"structure.docx",
       {"Quarterly report", "Sales", "Plain bold and italic with code inline.", "First bullet",
        "Nested bullet", "Step one", "Step two", "Again one", "Region", "Amount", "North", "120",
        "A quoted line", "int x = 1;", "中文段落：测试文字"},
       {"**", "|---|", "```"}},
      {"plain_table.docx", {"a", "b", "c", "d"}, {"|"}},
      {"edited.docx", {"Hello Planet", "next <line> & more", "Second line"}, {"World again"}},
      {"edited_python_docx.docx", {"Step 2 changed", "Quarterly report"}, {"Step two"}},
      {"edited_office_text.docx", {"An changed words", "Project notes"}, {"important line"}},
      {"edited_text_box.docx", {"Changed box line", "After the box."}, {}},
  };
  for (const auto& c : cases) {
    const std::string& text = pdfText[c.doc];
    // Prints the whole extracted text on a miss, as the layout may have broken a line inside the
    // string.
    for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << c.doc << ": " << s << "\n" << text;
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.doc << ": " << s;
  }
}

}  // namespace
}  // namespace norvel::office
