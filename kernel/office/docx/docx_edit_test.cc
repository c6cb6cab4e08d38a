/*
 * Tests the docx scanner and the in-place edit at three levels: scanDocxParagraphs on raw XML
 * strings, editDocx on packages built in a temporary workspace, and the tool's handler with JSON
 * arguments, approvals and error texts. The edit tests write a package, edit it, reopen the result
 * and run its main part through the same scanner, so a text element that was split, emptied or
 * added shows up in the comparison. Zip entries are compared in their compressed form before and
 * after an edit, which proves that the untouched ones were copied and not packed again. The last
 * test edits stored sample documents and reads them back with readDocx.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include "office/docx/docx.h"
#include "office/office_tools.h"
#include "office/package.h"
#include "office/testing/docx_test_util.h"
#include "office/xml.h"
#include "testing/paths.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using testing::docxParts;
using testing::para;
using testing::putDocx;
using testing::wordDoc;
using tools::testing::AnyTemp;
using tools::testing::Get;
using tools::testing::ModeOf;
using tools::testing::Put;
using tools::testing::TempDir;

// The text goes in unescaped, so callers pass text that is already valid XML. There is no
// xml:space attribute, which lets the tests tell an untouched element from one the edit rewrote.
std::string T(const std::string& text) { return "<w:t>" + text + "</w:t>"; }

// Hello World in three runs, the middle one italic.
const std::string kSplit = "<w:p><w:r><w:rPr><w:b/></w:rPr>" + T("Hel") +
                           "</w:r><w:r><w:rPr><w:i/></w:rPr>" + T("lo Wo") + "</w:r><w:r>" +
                           T("rld") + "</w:r></w:p>";

// The text elements of every paragraph, as "a|b|c" per paragraph.
std::vector<std::string> texts(std::string_view main) {
  auto ps = scanDocxParagraphs(main);
  // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. After a failed scan the caller gets an empty list and the failure stays recorded.
  EXPECT_TRUE(ps.ok()) << ps.error().Message();
  std::vector<std::string> out;
  if (!ps.ok()) return out;
  for (const auto& p : *ps) {
    std::string line;
    // The separator depends on the index and not on the text so far, so empty elements stay
    // visible: "Hi||" is one filled element followed by two empty ones.
    for (size_t i = 0; i < p.size(); i++) line += (i ? "|" : "") + p[i].text;
    out.push_back(line);
  }
  return out;
}

// Each case compares the texts first and then scans again to check the byte ranges. A text box's
// paragraph is expected before the paragraph around it, and its text is no part of the outer one:
// "box" comes first, then "out|tail".
TEST(ScanDocx, ParagraphsAndTextElements) {
  struct Case {
    const char* name;
    std::string xml;
    // One string per paragraph, in the form texts() gives; a paragraph without text elements is an
    // empty string.
    std::vector<std::string> want;
  } cases[] = {
      {"runs and entities", wordDoc(kSplit + "<w:p><w:r><w:t xml:space=\"preserve\">a &amp; "
                                             "&#x4E2D;&#20013;<![CDATA[<x>]]></w:t></w:r></w:p>"),
       {"Hel|lo Wo|rld", "a & 中中<x>"}},
      {"text boxes are their own paragraphs; fallback copies are skipped",
       wordDoc("<w:p><w:r>" + T("out") + "<mc:AlternateContent><mc:Choice><w:txbxContent>" +
               para("box") + "</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent>" +
               para("box") + "</w:txbxContent><mc:Fallback/></mc:Fallback></mc:AlternateContent>" +
               T("tail") + "</w:r></w:p>"),
       {"box", "out|tail"}},
      {"other prefixes, deletions and field codes are ignored",
       wordDoc("<w:p><w:r><a:t>drawing</a:t><w:delText>gone</w:delText><w:instrText>PAGE"
               "</w:instrText>" + T("kept") + "<w:t/></w:r></w:p>"),
       {"kept|"}},
      {"the main prefix is the one the document element declares",
       "<?xml version=\"1.0\"?><!-- c --><ns0:document xmlns:ns0=\"http://schemas.openxmlformats."
       "org/wordprocessingml/2006/main\" xmlns:w=\"urn:other\"><ns0:body><ns0:p><ns0:r><ns0:t>"
       "mine</ns0:t><w:t>not</w:t></ns0:r></ns0:p></ns0:body></ns0:document>",
       {"mine"}},
      // Tags are not matched, so broken nesting must still give ranges in
      // order that do not overlap.
      {"a text element inside a text element", wordDoc("<w:p><w:t>a<w:t>b</w:t>c</w:t></w:p>"),
       {"abc"}},
      {"unmatched ends and a text element outside paragraphs",
       wordDoc("</w:t></w:p><w:t>loose</w:t><w:p><w:r>" + T("x") + "</w:r></w:p>"), {"x"}},
      {"a paragraph closed inside a text element",
       wordDoc("<w:p><w:t>a</w:p><w:p>b</w:t>" + T("c") + "</w:p>"), {"", "ab|c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(c.xml), c.want) << c.name;
    auto ps = scanDocxParagraphs(c.xml);
    ASSERT_TRUE(ps.ok());
    for (const auto& p : *ps) {
      for (const auto& n : p) {
        // The range covers the whole element with its tags. end is exclusive, so the closing
        // bracket sits at end - 1.
        EXPECT_LT(n.start, n.end) << c.name;
        EXPECT_EQ(c.xml.substr(n.start, 1), "<") << c.name;
        EXPECT_EQ(c.xml.substr(n.end - 1, 1), ">") << c.name;
      }
      // Neighbours may touch but not overlap. An edit that cuts and pastes by these offsets would
      // damage the markup if they were out of order.
      for (size_t i = 1; i < p.size(); i++) EXPECT_LE(p[i - 1].end, p[i].start) << c.name;
    }
  }
  for (const char* bad : {"<w:p><w:t>a &bogus; b</w:t></w:p>", "<w:p a=b>", "<w:p", "<!-- x",
                          "<w:t>&#0;</w:t>"}) {
    auto r = scanDocxParagraphs(std::string("<w:p>") + bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 is a prefix test; the parser's own wording after the colon is not
    // pinned down.
    EXPECT_EQ(r.error().Message().rfind("XML syntax error on line 1: ", 0), 0u)
        << r.error().Message();
  }
}

// The workspace paths, the tool environment and the approval switch used by the tests come from
// the base class. edit() goes straight to editDocx, while call() goes through the tool's handler
// and so also covers argument checks, approval and writing the file.
class EditDocx : public testing::ApprovingWorkspace {
 protected:
  // Edits a document of body in the workspace; the new main part, or
  // "error: " and the error's text.
  std::string edit(const std::string& body, const std::string& old, const std::string& repl) {
    // editDocx returns the bytes of the new package, so the result is written under a second name
    // and opened from there.
    std::string p = putDocx(ws + "/e.docx", docxParts(wordDoc(body)));
    auto bytes = editDocx(p, old, repl);
    if (!bytes.ok()) return "error: " + bytes.error().Message();
    Put(ws + "/out.docx", *bytes);
    auto pkg = openPackage(ws + "/out.docx");
    EXPECT_TRUE(pkg.ok());
    std::string main = *pkg->read("word/document.xml");
    // The edit must leave well-formed XML, whatever the replacement contains.
    EXPECT_TRUE(parseXML(main).ok()) << main;
    return main;
  }
  // args is the raw JSON text. A refusal comes back in the error field of the output.
  tools::ToolOutput call(const std::string& args) {
    return editDocxTool().Handler(Context::Background(), args, env);
  }
};

TEST_F(EditDocx, Replacements) {
  const std::string table = "<w:tbl><w:tr><w:tc>" + para("in a cell") + "</w:tc></w:tr></w:tbl>";
  const std::string box = "<w:p><w:r><w:drawing><w:txbxContent>" + para("in a box") +
                          "</w:txbxContent></w:drawing></w:r></w:p>";
  // A case fills in either want or error. The match runs over the joined text of a paragraph: "lo
  // Wor" takes all of "lo Wo" and the "r" of "rld", so the elements become "Hel", "X" and "ld".
  // Matches are counted over the whole document: two in "ab ab" and two in "abab" make the 4 in
  // the message.
  struct Case {
    const char* name;
    std::string body;
    std::string old, repl;
    // The paragraphs' text elements after the edit, or the error.
    std::vector<std::string> want;
    // The complete message after the "error: " prefix; empty when the edit must succeed.
    std::string error;
  } cases[] = {
      {"the whole split text", kSplit, "Hello World", "Hi", {"Hi||"}, ""},
      {"from inside the first run to inside the last", kSplit, "lo Wor", "X", {"Hel|X|ld"}, ""},
      {"inside one run", kSplit, "o W", "Y", {"Hel|lYo|rld"}, ""},
      {"in a table cell", table, "a cell", "the cell", {"in the cell"}, ""},
      {"in a text box", box, "a box", "the box", {"in the box", ""}, ""},
      {"in two paragraphs", para("same") + para("same"), "same", "x", {},
       "old_text 在文档里出现了 2 次，无法确定改哪一处；请带上更多上下文使其唯一"},
      {"twice in one paragraph", para("ab ab") + para("abab"), "ab", "x", {},
       "old_text 在文档里出现了 4 次，无法确定改哪一处；请带上更多上下文使其唯一"},
      {"in a deletion or a field code",
       "<w:p><w:del><w:r><w:delText>secret</w:delText></w:r></w:del><w:r><w:instrText>secret"
       "</w:instrText></w:r></w:p>",
       "secret", "x", {},
       "文档正文里找不到 old_text；先用 read_office 确认原文（它不能跨段落，也不能含 Markdown "
       "标记）"},
      {"only in a fallback copy",
       "<w:p><mc:AlternateContent><mc:Fallback>" + para("fallback") +
           "</mc:Fallback></mc:AlternateContent></w:p>" + para("fallback?"),
       "fallback", "x", {"", "x?"}, ""},
  };
  for (const auto& c : cases) {
    std::string got = edit(c.body, c.old, c.repl);
    if (!c.error.empty()) {
      EXPECT_EQ(got, "error: " + c.error) << c.name;
      continue;
    }
    // Fatal, so that an error text is not handed to the scanner as if it were XML.
    ASSERT_EQ(got.rfind("error: ", 0), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(texts(got), c.want) << c.name;
  }

  // The replacement takes the first run's formatting; elements emptied by
  // the match stay in place, and every other byte is as it was.
  std::string got = edit(kSplit, "Hello World", "A\nB\t<&>");
  // A newline becomes w:br and a tab becomes w:tab. Each of them closes one w:t and opens the next
  // inside the same run, so "A\nB\t<&>" gives three text elements. All elements the match touched
  // carry xml:space="preserve", the emptied ones too.
  EXPECT_NE(got.find("<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">A</w:t><w:br/><w:t "
                     "xml:space=\"preserve\">B</w:t><w:tab/><w:t xml:space=\"preserve\">&lt;&amp;"
                     "&gt;</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">"
                     "</w:t></w:r><w:r><w:t xml:space=\"preserve\"></w:t></w:r></w:p>"),
            std::string::npos)
      << got;
  // The original is built again from the same body. Its part before the first text element and its
  // last 30 bytes must reappear unchanged.
  std::string before = wordDoc(kSplit);
  EXPECT_EQ(got.substr(0, before.find("<w:t>")), before.substr(0, before.find("<w:t>")));
  EXPECT_EQ(got.substr(got.size() - 30), before.substr(before.size() - 30));
}

// The raw compressed bytes, method, time, comment and extra fields of every
// entry, in order.
struct EntryFacts {
  std::string name, raw, comment, extra;
  int32_t method;
  time_t mtime;
  // Compares every field. As raw holds compressed bytes, an entry that was unpacked and packed
  // again can differ here even with equal contents.
  bool operator==(const EntryFacts&) const = default;
};

// Reads the archive with libzip directly, so the check doesn't depend on the package code under
// test.
std::vector<EntryFacts> entries(const std::string& path) {
  std::vector<EntryFacts> out;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) return out;
  for (zip_int64_t k = 0; k < zip_get_num_entries(za, 0); k++) {
    auto i = static_cast<zip_uint64_t>(k);
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // st.name points into memory of the archive; f takes its copy before zip_close.
    EntryFacts f{st.name, "", "", "", static_cast<int32_t>(st.comp_method), st.mtime};
    // ZIP_FL_COMPRESSED makes zip_fread hand out the bytes as they lie in the archive, without
    // unpacking them.
    zip_file_t* zf = zip_fopen_index(za, i, ZIP_FL_COMPRESSED);
    char buf[65536];
    // If the entry can't be opened the loop doesn't run and raw stays empty.
    for (zip_int64_t n; zf != nullptr && (n = zip_fread(zf, buf, sizeof buf)) > 0;) {
      f.raw.append(buf, static_cast<size_t>(n));
    }
    if (zf != nullptr) zip_fclose(zf);
    zip_uint32_t len = 0;
    if (const char* c = zip_file_get_comment(za, i, &len, 0)) f.comment.assign(c, len);
    // Zip keeps extra fields in the local header and again in the central directory, and the two
    // lists may differ. Both are collected, the local ones first.
    for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
      for (zip_int16_t e = 0; e < zip_file_extra_fields_count(za, i, where); e++) {
        zip_uint16_t id = 0, size = 0;
        auto* d = zip_file_extra_field_get(za, i, static_cast<zip_uint16_t>(e), &id, &size, where);
        // The id is written in decimal, so 0x5455 appears as "21589:". The length is passed
        // explicitly because the data may hold zero bytes.
        f.extra += std::to_string(id) + ":" + std::string(reinterpret_cast<const char*>(d), size);
      }
    }
    out.push_back(std::move(f));
  }
  zip_close(za);
  return out;
}

TEST_F(EditDocx, OtherEntriesKeepTheirBytesAndOrder) {
  // Stored and deflated media, a comment and an extra field, and the main
  // part in the middle.
  auto parts = docxParts(wordDoc(kSplit));
  // Larger than the 65536-byte read buffer, so reading it back takes several rounds. The pattern
  // repeats every 251 bytes.
  std::string png(300000, '\0');
  for (size_t i = 0; i < png.size(); i++) png[i] = static_cast<char>((i * 7919) % 251);
  // Inserting at index 2 moves the later parts back by one. The indexes used below rely on this: 2
  // is the image and 3 the main part.
  parts.insert(parts.begin() + 2, zipPart{"word/media/image1.png", png});
  parts.push_back({"word/media/image2.png", png.substr(0, 1000)});
  parts.push_back({"customXml/item1.xml", "<a>" + std::string(5000, 'x') + "</a>"});
  std::string p = putDocx(ws + "/media.docx", parts);
  {
    zip_t* za = zip_open(p.c_str(), 0, nullptr);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_set_file_compression(za, 2, ZIP_CM_STORE, 0), 0);
    ASSERT_EQ(zip_file_set_comment(za, 3, "main", 4, 0), 0);
    ASSERT_EQ(zip_file_extra_field_set(za, 5, 0x5455, ZIP_EXTRA_FIELD_NEW,
                                       reinterpret_cast<const zip_uint8_t*>("\x01\x02\x03\x04\x05"),
                                       5, ZIP_FL_LOCAL | ZIP_FL_CENTRAL),
              0);
    // libzip writes the changes only on closing, so this must succeed before the entries are read.
    ASSERT_EQ(zip_close(za), 0);
  }
  auto before = entries(p);
  // These checks are on the setup itself: without the stored method and the extra field in place,
  // the comparison below would prove less.
  ASSERT_EQ(before[2].method, ZIP_CM_STORE);
  ASSERT_NE(before[5].extra.find("21589:\x01\x02\x03\x04\x05"), std::string::npos);
  std::string main = before[3].name;
  ASSERT_EQ(main, "word/document.xml");

  auto out = call(R"({"path":"media.docx","old_text":"Hello World","new_text":"Hi"})");
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.text, "已修改 media.docx");
  auto after = entries(p);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); i++) {
    // The main part is the one entry that may change; it is checked by itself below.
    if (i == 3) continue;
    EXPECT_TRUE(after[i] == before[i]) << before[i].name;
  }
  EXPECT_EQ(after[3].name, main);
  // The new main part is deflated, but its name, comment and time carry over from the old entry.
  EXPECT_EQ(after[3].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(after[3].comment, "main");
  EXPECT_EQ(after[3].mtime, before[3].mtime);
  EXPECT_NE(after[3].raw, before[3].raw);
  // The replacement went into the first, bold run and the other two are empty, so the reader sees
  // one bold word.
  EXPECT_EQ(*readDocx(p, 0), "**Hi**");
  EXPECT_FALSE(AnyTemp(ws));
}

// missing.docx and old.doc are not created here, so the errors expected for them show that
// old_text and the extension are checked before the file is opened.
TEST_F(EditDocx, ChecksComeFirstAndARefusalChangesNothing) {
  putDocx(ws + "/a.docx", docxParts(wordDoc(kSplit)));
  putDocx(ws + "/m.docm", docxParts(wordDoc(kSplit)));
  // Eight bytes and "rest" make the 12. The extension is .docx, yet the contents must be
  // recognised as the old binary format.
  Put(ws + "/ole.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12));
  Put(ws + "/notzip.docx", "plain text");
  struct Case {
    std::string args;
    // The start of the message; what follows is not compared.
    std::string want;
  } cases[] = {
      {R"({"path":"missing.docx","old_text":"","new_text":"x"})",
       "old_text 不能为空；要写全新文档用 write_docx"},
      {R"({"path":"missing.docx","old_text":"a\nb","new_text":"x"})",
       "old_text 不能跨段落（不能含换行）；请分段各替换一次"},
      {R"({"path":"old.doc","old_text":"a","new_text":"x"})",
       "文件扩展名必须是 .docx 或 .docm，当前是 \".doc\""},
      {R"({"path":"~/.ssh/k.docx","old_text":"a","new_text":"x"})",
       tools::ProtectedError().Message()},
      {R"({"path":"ole.docx","old_text":"a","new_text":"x"})", "ole.doc 是 97-2003 的旧二进制格式"},
      {R"({"path":"notzip.docx","old_text":"a","new_text":"x"})",
       "打不开 " + ws + "/notzip.docx：不是有效的 docx（"},
      {R"({"path":"a.docx","old_text":"nowhere","new_text":"x"})", "文档正文里找不到 old_text"},
  };
  for (const auto& c : cases) {
    auto out = call(c.args);
    ASSERT_TRUE(out.error) << c.args;
    EXPECT_EQ(out.error.Message().rfind(c.want, 0), 0u) << c.args << " -> " << out.error.Message();
  }
  // None of the refused calls got as far as asking for approval.
  EXPECT_TRUE(asked.empty());

  // A .docm is edited too.
  auto docm = call(R"({"path":"m.docm","old_text":"World","new_text":"There"})");
  ASSERT_FALSE(docm.error) << docm.error.Message();
  // "World" lies across "lo Wo" and "rld", so "There" lands in the italic run and the last run is
  // emptied. Italics leave no mark in the reader's output.
  EXPECT_EQ(*readDocx(ws + "/m.docm", 0), "**Hel**lo There");

  // Outside the workspace the approval is asked; refused, the file and its
  // mode stay as they were.
  std::string outside = putDocx(tmp / "o.docx", docxParts(wordDoc(kSplit)));
  // A mode that a newly created file would not normally get, so replacing the file without copying
  // its mode would show.
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  std::string bytes = Get(outside);
  approve = false;
  auto out = call(R"({"path":")" + outside + R"(","old_text":"World","new_text":"x"})");
  ASSERT_TRUE(out.error);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "修改 Word 文档");
  EXPECT_EQ(asked[0].ScopePath, tmp.path());
  EXPECT_EQ(Get(outside), bytes);
  EXPECT_EQ(ModeOf(outside), 0600u);
  EXPECT_FALSE(AnyTemp(tmp.path()));
  // The same call with approval granted must edit the file and still keep mode 0600.
  approve = true;
  out = call(R"({"path":")" + outside + R"(","old_text":"World","new_text":"x"})");
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(ModeOf(outside), 0600u);
}

TEST_F(EditDocx, DocumentsOfOtherWriters) {
  struct Case {
    const char* file;
    std::string old, repl;
    std::string readPrefix;
  } cases[] = {
      // Across a bold run and the plain run after it.
      {"office_text.docx", "important line", "key sentence",
       "# Project notes\n\nAn **key sentence**\nwith a break"},
      // The text box is counted once: its fallback copy is left as it was.
      {"text_box.docx", "in the box", "inside", "Anchor paragraph\nText inside\nSecond box line"},
      {"python_docx.docx", "Step two", "Step 2", "# Quarterly report"},
  };
  for (const auto& c : cases) {
    // Edits a copy in the workspace, so the sample documents stay as they are.
    Put(ws + "/" + c.file, Get(::norvel::testenv::sourceDir() + "/kernel/office/testdata/" + c.file));
    // The JSON is put together by hand, which works as long as names and texts need no escaping.
    auto out = call(R"({"path":")" + std::string(c.file) + R"(","old_text":")" + c.old +
                    R"(","new_text":")" + c.repl + R"("})");
    ASSERT_FALSE(out.error) << c.file << ": " << out.error.Message();
    auto text = readDocx(ws + "/" + c.file, 0);
    ASSERT_TRUE(text.ok()) << c.file;
    EXPECT_EQ(text->rfind(c.readPrefix, 0), 0u) << c.file << ": " << *text;
    // The expected prefix may end before the edited place, as with "# Quarterly report", so the
    // replacement is looked for separately.
    EXPECT_NE(text->find(c.repl), std::string::npos) << c.file;
  }
}

}  // namespace
}  // namespace norvel::office
