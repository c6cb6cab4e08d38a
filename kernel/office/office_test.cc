/*
 * Exercises the Office layer from path names up to approved writes: kinds and refusals, text
 * clipping, XML parsing, package reading and rewriting, and atomic file writes. The package tests
 * mostly build their input with the writer under test, reopen it with openPackage and compare
 * parts, so reader and writer check each other; libzip is used directly where the stored bytes
 * matter. Files live in a temporary directory for each test. The expected messages are Chinese, so
 * the tests depend on the zh-CN locale being active, and a test that switches it has to switch it
 * back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "office/kind.h"
#include "office/package.h"
#include "office/text.h"
#include "office/writer.h"
#include "office/xml.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using tools::testing::AnyTemp;
using tools::testing::Exists;
using tools::testing::Get;
using tools::testing::ModeOf;
using tools::testing::Put;
using tools::testing::TempDir;

// Sets a locale for one scope. The destructor goes back to zh-CN rather than to the locale found
// on entry, so nested guards would not restore the outer one.
class LocaleGuard {
 public:
  explicit LocaleGuard(std::string_view l) { i18n::SetLocale(l); }
  ~LocaleGuard() { i18n::SetLocale("zh-CN"); }
};

TEST(OfficeKind, Extensions) {
  struct Case {
    const char* path;
    const char* kind;
    bool legacy;
  } cases[] = {
      {"Report.DOCX", "docx", false}, {"archive.tar.docx", "docx", false},
      {"dir.docx/notes", "", false},  {"show.ppsm", "", false},
      {"show.ppsx", "pptx", false},   {"a/b.doc", "docx", true},
      {"t.XLT", "xlsx", true},        {"s.xlsm", "xlsx", false},
      {"p.pot", "pptx", true},        {"noext", "", false},
  };
  // Each failure prints the path, since the loop would otherwise not tell which row broke.
  for (const auto& c : cases) {
    OfficeKind k = officeKind(c.path);
    EXPECT_EQ(k.kind, c.kind) << c.path;
    EXPECT_EQ(k.legacy, c.legacy) << c.path;
  }
}

TEST(OfficeKind, LegacyMessagesAndOLEFiles) {
  // The whole text is pinned because the extension appears in three forms: .xls as found, .xlsx as
  // the advice and xlsx as the converter's format.
  EXPECT_EQ(legacyOfficeError("/x/old.xls").Message(),
            "old.xls 是 97-2003 的旧二进制格式（.xls），暂不支持读取。请用 Office/WPS 另存为 .xlsx "
            "后再读；也可以用本机的转换工具先转一下，例如 macOS 上 `textutil -convert docx "
            "文件.doc`（仅限 Word），或装了 LibreOffice 时用 `soffice --headless --convert-to xlsx "
            "文件.xls`");
  // An extension outside the table still gets a message, with the general phrase in place of a
  // single replacement.
  EXPECT_NE(legacyOfficeError("x.bin").Message().find("另存为 新格式（docx/xlsx/pptx） 后再读"),
            std::string::npos);

  TempDir tmp;
  // Eight signature bytes and four more make the length of 12; the modern name must not hide the
  // old format.
  Put(tmp / "Fake.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12));
  Error e = checkNotOLE(tmp / "Fake.docx");
  ASSERT_TRUE(e);
  // The message names Fake.doc, not the real Fake.docx, because checkNotOLE swaps the extension
  // before it asks for the text.
  EXPECT_EQ(e.Message().rfind("Fake.doc 是 97-2003 的旧二进制格式（.doc）", 0), 0u) << e.Message();
  // Three bytes cannot hold the eight-byte signature, so checkNotOLE lets the file pass and the
  // refusal comes from openPackage.
  Put(tmp / "tiny.docx", "PK\x03");
  EXPECT_FALSE(checkNotOLE(tmp / "tiny.docx"));
  auto pkg = openPackage(tmp / "tiny.docx");
  ASSERT_FALSE(pkg.ok());
  EXPECT_EQ(pkg.error().Message().rfind("打不开 tiny.docx：不是有效的 Office 文件（", 0), 0u)
      << pkg.error().Message();
  // A file that cannot be opened is reported as a read failure, not as a legacy format.
  EXPECT_EQ(checkNotOLE(tmp / "none.docx").Message().rfind("读取失败: open ", 0), 0u);
  // Only regular files are opened: a pipe would wait for a writer.
  ASSERT_EQ(::mkfifo((tmp / "pipe.xlsx").c_str(), 0600), 0);
  EXPECT_EQ(checkNotOLE(tmp / "pipe.xlsx").Message(),
            "读取失败: open " + tmp / "pipe.xlsx" + ": not a regular file");
}

TEST(OfficeKind, RequireExtAndPunctuation) {
  {
    // The inner block ends the guard's life before the Chinese expectations below.
    LocaleGuard en("en");
    Error e = requireExt("notes.txt", {".docx"});
    ASSERT_TRUE(e);
    // Without a table entry the key comes back with its placeholders filled.
    EXPECT_NE(e.Message().find(".docx"), std::string::npos);
    // The extension is quoted in the message, which keeps an empty one visible, as the \"\" of the
    // case without an extension shows.
    EXPECT_NE(e.Message().find("\".txt\""), std::string::npos);
    EXPECT_EQ(officeListSep(), ", ");
    EXPECT_EQ(officeParen("x"), " (x)");
  }
  // The path's extension is lowered before the comparison; an empty Error stands for success.
  EXPECT_EQ(requireExt("a/Book.XLSX", {".xlsx", ".xlsm"}), Error());
  EXPECT_EQ(requireExt("book", {".xlsx", ".xlsm"}).Message(),
            "文件扩展名必须是 .xlsx 或 .xlsm，当前是 \"\"");
  EXPECT_EQ(officeListSep(), "、");
  EXPECT_EQ(officeClauseSep(), "；");
  EXPECT_EQ(officeParen("x"), "（x）");
}

TEST(Text, ClipAndTables) {
  std::string exact(kOfficeClipBytes, 'a');
  EXPECT_EQ(clipOffice(exact, "h"), exact);
  // The last character takes three bytes, so the text is two bytes over the limit and the cut
  // would fall inside it. The whole character is dropped, leaving one byte less than the limit
  // before the notice.
  std::string over = std::string(kOfficeClipBytes - 1, 'a') + "中";
  std::string clipped = clipOffice(over, "用 offset 继续");
  EXPECT_EQ(clipped, std::string(kOfficeClipBytes - 1, 'a') + "\n\n[内容已截断：用 offset 继续]");
  // A text exactly as long as the limit is neither shortened nor flagged.
  auto [t, cut] = clipText("abc", 3);
  EXPECT_EQ(t, "abc");
  EXPECT_FALSE(cut);
  // Outer blanks go, the pipe is escaped so that it does not end the cell, and CR LF counts as one
  // break.
  EXPECT_EQ(mdCell("  a|b\r\nc  "), "a\\|b<br>c");
  // The first row becomes the header, and the shorter second row is filled up with an empty cell.
  EXPECT_EQ(mdTable({{"a", "b"}, {"c"}}), "| a | b |\n| --- | --- |\n| c |  |");
  EXPECT_EQ(mdTable({}), "");
  // A row without cells gives no columns, so the result is empty just as it is without rows.
  EXPECT_EQ(mdTable({{}}), "");
}

TEST(XML, TreeNamespacesAndText) {
  auto root = parseXML(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c --><w:document "
      "xmlns:w=\"urn:w\" xmlns:r=\"urn:r\" xmlns=\"urn:d\"><w:body><w:p id=\"p1\" "
      "r:id=\"rId7\">a &amp; <![CDATA[<b>]]><w:r>x</w:r> tail&#x4E2D;</w:p><?pi x?><q:u/>"
      "</w:body></w:document>");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(root->name, "document");
  ASSERT_EQ(root->attrs.size(), 3u);
  // Namespace declarations stay in the attribute list. A prefixed one has space xmlns and the
  // prefix as its local name; the default one, at index 2, has the local name xmlns.
  EXPECT_EQ(root->attrs[0].space, "xmlns");
  EXPECT_EQ(root->attrs[0].local, "w");
  EXPECT_EQ(root->attrs[2].local, "xmlns");
  // The path is matched by local names, so the w prefix plays no part.
  const xnode* p = root->find({"body", "p"});
  ASSERT_NE(p, nullptr);
  // Both id and r:id have the local name id; attr must return the plain one, while relID picks the
  // one in the relationship namespace.
  EXPECT_EQ(p->attr("id"), "p1");
  EXPECT_EQ(p->relID(), "rId7");
  // The space holds the declared URI, not the prefix r.
  EXPECT_EQ(p->attrs[1].space, "urn:r");
  // The text joins the pieces around child elements: the decoded entity, the CDATA content and the
  // tail after the child with its character reference. The child's own x is left out.
  EXPECT_EQ(p->text, "a & <b> tail中");
  EXPECT_EQ(p->child("r")->text, "x");
  // An undeclared prefix keeps its own text.
  EXPECT_NE(root->find({"body", "u"}), nullptr);
  // A missing step ends the search with null, and the free helpers below accept that null and
  // return an empty text, so lookups can be chained.
  EXPECT_EQ(root->find({"body", "missing", "p"}), nullptr);
  EXPECT_EQ(attrOf(nullptr, "id"), "");
  EXPECT_EQ(relIDOf(root->find({"nope"})), "");
}

TEST(XML, Refusals) {
  EXPECT_EQ(parseXML("").error().Message().rfind("XML syntax error", 0), 0u);
  EXPECT_EQ(parseXML("<a><b></a>").error().Message().rfind("XML syntax error on line 1", 0), 0u);
  EXPECT_EQ(parseXML("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>").error().Message(),
            "xml: encoding \"ISO-8859-1\" declared, but only UTF-8 is read");
  EXPECT_EQ(parseXML("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>").error().Message(),
            "xml: entity declarations are not supported");
  std::string deep;
  // The <= opens one element more than kMaxXMLDepth. None is closed, yet the depth error must come
  // first, so the parser has to stop while it descends.
  for (int i = 0; i <= kMaxXMLDepth; i++) deep += "<a>";
  EXPECT_EQ(parseXML(deep).error().Message(), "xml: exceeded max depth");
  // A balanced document 100 levels deep must still parse, which keeps the limit from being set too
  // low.
  std::string ok;
  for (int i = 0; i < 100; i++) ok += "<a>";
  for (int i = 0; i < 100; i++) ok += "</a>";
  EXPECT_TRUE(parseXML(ok).ok());
  // Tab, line feed and carriage return become character references. The control character \x01 and
  // the stray byte \xff each turn into U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(xmlEscape("a&b<c>\"d'\t\n\r\x01\xff中"),
            "a&amp;b&lt;c&gt;&#34;d&#39;&#x9;&#xA;&#xD;\xEF\xBF\xBD\xEF\xBF\xBD中");
}

TEST(Parts, NamesAndTargets) {
  EXPECT_EQ(relsPathOf("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(relsPathOf("/document.xml"), "_rels/document.xml.rels");
  // An empty source stands for the package itself, whose relationships sit in _rels/.rels.
  EXPECT_EQ(relsPathOf(""), "_rels/.rels");
  // Relative targets start from the directory of the source part, so .. climbs from there; a
  // leading slash starts at the package root instead.
  EXPECT_EQ(resolvePartTarget("word/document.xml", "media/image1.png"), "word/media/image1.png");
  EXPECT_EQ(resolvePartTarget("ppt/slides/slide1.xml", "../slides/slide2.xml"),
            "ppt/slides/slide2.xml");
  EXPECT_EQ(resolvePartTarget("", "word/document.xml"), "word/document.xml");
  EXPECT_EQ(resolvePartTarget("word/document.xml", "/word/media/a.png"), "word/media/a.png");
  EXPECT_EQ(resolvePartTarget("word/document.xml", "../media/a.png"), "media/a.png");
}

// Builds a package and returns its path. A function that returns a value cannot use ASSERT macros,
// so a failed build is recorded, an empty file is written and the caller goes on.
std::string writePackage(const TempDir& tmp, const std::string& name,
                         const std::vector<zipPart>& parts) {
  auto bytes = buildPackage(parts);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  Put(tmp / name, bytes.ok() ? *bytes : "");
  return tmp / name;
}

TEST(Package, ReadsPartsAndRelationships) {
  TempDir tmp;
  // The main part is stored as Word/Document.xml while the relationship says word/document.xml, so
  // the lookups below work only if names are compared without regard to case.
  std::string p = writePackage(
      tmp, "doc.docx",
      {{"[Content_Types].xml", contentTypesXML({{"word/document.xml", "application/x-doc"}})},
       {"_rels/.rels", packageRelsXML("word/document.xml")},
       {"Word/Document.xml", "<w:document xmlns:w=\"urn:w\"/>"},
       {"word/_rels/document.xml.rels", relsXML({{"rId1", "image", "media/a.png"},
                                                 {"rId2", "image", "/word/media/b.png"},
                                                 {"rId3", "hyperlink", "https://example.com/x"}})},
       {"docProps/core.xml", corePropsXML("T & T")},
       {"docProps/app.xml", appPropsXML("")}});
  auto pkg = openPackage(p);
  ASSERT_TRUE(pkg.ok()) << pkg.error().Message();
  EXPECT_TRUE(pkg->has("/word/document.xml"));
  EXPECT_TRUE(pkg->has("WORD/DOCUMENT.XML"));
  EXPECT_EQ(*pkg->read("word/document.xml"), "<w:document xmlns:w=\"urn:w\"/>");
  // The root relationships name the main part, so the fallback must not be returned.
  EXPECT_EQ(pkg->mainPartOf("fallback.xml"), "word/document.xml");

  auto rels = pkg->relsOf("word/document.xml");
  ASSERT_TRUE(rels.ok()) << rels.error().Message();
  ASSERT_EQ(rels->size(), 3u);
  // Targets come back as full part names: the relative one is joined to word/, the absolute one
  // loses its slash.
  EXPECT_EQ(rels->at("rId1").Target, "word/media/a.png");
  EXPECT_EQ(rels->at("rId2").Target, "word/media/b.png");
  EXPECT_EQ(rels->at("rId1").Type,
            "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image");
  // No relationships part: none, and no error.
  auto none = pkg->relsOf("docProps/app.xml");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Error missing = pkg->read("word/styles.xml").error();
  EXPECT_EQ(missing.Message(), "包内缺少 word/styles.xml: file does not exist");
  // Callers can tell an absent part from a damaged one by the error's class, which must survive
  // the added message prefix.
  EXPECT_TRUE(tools::fs::IsNotExist(missing));

  auto core = parseXML(*pkg->read("docProps/core.xml"));
  ASSERT_TRUE(core.ok());
  // The ampersand is escaped when the part is built and decoded when it is parsed, so the title
  // returns unchanged.
  EXPECT_EQ(core->child("title")->text, "T & T");
  EXPECT_EQ(core->child("creator")->text, "Norvel");
  EXPECT_EQ(core->child("created")->text, core->child("modified")->text);
  // Twenty characters is the length of a UTC time to the second, as in YYYY-MM-DDThh:mm:ssZ.
  EXPECT_EQ(core->child("created")->text.size(), 20u);
  // An Error converts to true when something failed, so EXPECT_FALSE means success here and in the
  // tests below.
  EXPECT_FALSE(pkg->Close());
  EXPECT_FALSE(pkg->has("word/document.xml"));

  // Written entries are deflated.
  int code = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // zip_discard closes the archive without writing anything back.
  zip_discard(za);
}

TEST(Package, ExternalTargetsAndBrokenRelationships) {
  TempDir tmp;
  // Id a occurs twice to show that the later entry wins, and TargetMode is in upper case to show
  // that its letter case does not matter.
  std::string rels =
      "<Relationships xmlns=\"urn:r\"><Relationship Id=\"a\" Type=\"t\" Target=\"../x.xml\"/>"
      "<Relationship Id=\"h\" Type=\"t\" Target=\"https://example.com/#f\" "
      "TargetMode=\"EXTERNAL\"/>"
      "<Relationship Id=\"a\" Type=\"t2\" Target=\"y.xml\"/></Relationships>";
  std::string p = writePackage(tmp, "p.pptx",
                               {{"ppt/slides/_rels/slide1.xml.rels", rels},
                                {"ppt/slides/slide1.xml", "<p/>"},
                                {"_rels/.rels", "<Relationships><oops></Relationships>"}});
  auto pkg = openPackage(p);
  ASSERT_TRUE(pkg.ok());
  auto r = pkg->relsOf("ppt/slides/slide1.xml");
  ASSERT_TRUE(r.ok());
  // An external target is kept as written and not joined to ppt/slides/.
  EXPECT_EQ(r->at("h").Target, "https://example.com/#f");
  EXPECT_EQ(r->at("a").Type, "t2");
  EXPECT_EQ(r->at("a").Target, "ppt/slides/y.xml");
  auto broken = pkg->relsOf("");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind("解析 _rels/.rels 失败: XML syntax error", 0), 0u);
  // With root relationships that do not parse, mainPartOf returns the fallback instead of failing.
  EXPECT_EQ(pkg->mainPartOf("ppt/presentation.xml"), "ppt/presentation.xml");
}

TEST(Package, CorruptedArchives) {
  TempDir tmp;
  std::string body(200000, 'z');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 13);
  std::string p = writePackage(tmp, "c.xlsx", {{"xl/workbook.xml", body}});
  std::string bytes = Get(p);
  // Damage the compressed data of the one entry (after its 30-byte local
  // header and name).
  size_t data = 30 + std::string("xl/workbook.xml").size();
  // The name has 15 bytes, so data is 45 and the loop inverts the 40 bytes at 145 to 184. The
  // central directory at the end stays whole.
  for (size_t i = data + 100; i < data + 140; i++) bytes[i] = static_cast<char>(~bytes[i]);
  Put(p, bytes);
  auto pkg = openPackage(p);
  // Opening succeeds because it does not unpack the entry; the damage shows when the part is read.
  ASSERT_TRUE(pkg.ok()) << pkg.error().Message();
  auto part = pkg->read("xl/workbook.xml");
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.error().Message().rfind("解压 xl/workbook.xml 失败: ", 0), 0u)
      << part.error().Message();

  // A cut-off archive has no central directory.
  Put(p, bytes.substr(0, bytes.size() / 2));
  auto cut = openPackage(p);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message().rfind("打不开 c.xlsx：不是有效的 Office 文件（", 0), 0u);
}

TEST(Package, PartSizeCap) {
  TempDir tmp;
  // One part exactly at the cap and one a byte above it pin the limit as inclusive.
  std::string exact(kMaxPartBytes, '\0');
  std::string over(kMaxPartBytes + 1, '\0');
  std::string p = writePackage(tmp, "big.docx", {{"exact.xml", exact}, {"over.xml", over}});
  exact.clear();
  // clear alone keeps the capacity, so shrink_to_fit asks for these large buffers to be released
  // before the parts are unpacked.
  exact.shrink_to_fit();
  over.clear();
  over.shrink_to_fit();
  auto pkg = openPackage(p);
  // An oversized part does not spoil the package: it opens, and its other part can be read.
  ASSERT_TRUE(pkg.ok());
  auto ok = pkg->read("exact.xml");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), kMaxPartBytes);
  auto refused = pkg->read("over.xml");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "over.xml 解压后超过 64 MB，不读");
}

// The stored (compressed) bytes of an entry, as they sit in the archive.
std::string rawEntry(const std::string& archive, const char* name) {
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
  if (za == nullptr) return "";
  std::string out;
  // ZIP_FL_COMPRESSED hands out the bytes without inflating them, so two archives can be compared
  // in their stored form.
  zip_file_t* f = zip_fopen(za, name, ZIP_FL_COMPRESSED);
  if (f != nullptr) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  zip_discard(za);
  return out;
}

TEST(Writer, RepackageCopiesUntouchedEntriesCompressed) {
  TempDir tmp;
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string src = writePackage(tmp, "in.xlsx",
                                 {{"[Content_Types].xml", "<Types/>"},
                                  {"xl/workbook.xml", "<workbook/>"},
                                  {"xl/calcChain.xml", "<calcChain/>"},
                                  {"xl/media/big.bin", big}});
  auto pkg = openPackage(src);
  ASSERT_TRUE(pkg.ok());
  // The replaced name has a leading slash and other letter case, and the dropped one is in lower
  // case; both must still find their entries.
  auto out = repackage(*pkg, {{"/XL/Workbook.xml", "<workbook new=\"1\"/>"}},
                       {"xl/calcchain.xml"}, {{"xl/worksheets/sheet2.xml", "<worksheet/>"}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  Put(tmp / "out.xlsx", *out);
  auto re = openPackage(tmp / "out.xlsx");
  ASSERT_TRUE(re.ok());
  // Kept entries hold their order, the replaced one stays in its place, the dropped one leaves no
  // gap and the new one goes to the end.
  EXPECT_EQ(re->entryNames(),
            (std::vector<std::string>{"[Content_Types].xml", "xl/workbook.xml", "xl/media/big.bin",
                                      "xl/worksheets/sheet2.xml"}));
  EXPECT_EQ(*re->read("xl/workbook.xml"), "<workbook new=\"1\"/>");
  EXPECT_EQ(*re->read("xl/media/big.bin"), big);
  EXPECT_FALSE(re->has("xl/calcChain.xml"));
  std::string before = rawEntry(src, "xl/media/big.bin");
  // rawEntry returns an empty text on failure, so without this check two failed reads would
  // compare as equal.
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(rawEntry(tmp / "out.xlsx", "xl/media/big.bin"), before);
  // Streaming hands the same bytes over in pieces.
  std::string streamed;
  size_t pieces = 0;
  EXPECT_FALSE(re->stream("xl/media/big.bin", [&](std::string_view piece) {
    streamed.append(piece);
    pieces++;
    return Error();
  }));
  EXPECT_EQ(streamed, big);
  // More than one piece shows that the part was not handed over in a single call.
  EXPECT_GT(pieces, 1u);
  Error stop = Error::New("stop");
  // An error from the callback comes back to the caller unchanged.
  EXPECT_EQ(re->stream("xl/media/big.bin", [&](std::string_view) { return stop; }), stop);
}

TEST(Writer, StandardParts) {
  std::string ct = contentTypesXML({{"word/document.xml", "a/b"}});
  EXPECT_EQ(ct.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types ", 0), 0u);
  EXPECT_NE(ct.find("<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override "
                    "PartName=\"/word/document.xml\" ContentType=\"a/b\"/><Override "
                    "PartName=\"/docProps/core.xml\""),
            std::string::npos);
  auto rels = parseXML(packageRelsXML("word/document.xml"));
  ASSERT_TRUE(rels.ok());
  ASSERT_EQ(rels->kids.size(), 3u);
  EXPECT_EQ(rels->kids[0].attr("Target"), "word/document.xml");
  EXPECT_EQ(
      rels->kids[1].attr("Type"),
      "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties");
  // A title of blanks leaves out the element, but a title with content keeps its outer blanks, so
  // the blank test must not trim what is written.
  EXPECT_EQ(corePropsXML("   ").find("dc:title"), std::string::npos);
  EXPECT_NE(corePropsXML(" a&b ").find("<dc:title> a&amp;b </dc:title>"), std::string::npos);
  // The extra text is inserted as markup, not escaped, right before the closing tag.
  EXPECT_NE(appPropsXML("<Slides>3</Slides>")
                .find("<Application>Norvel</Application><Slides>3</Slides></Properties>"),
            std::string::npos);
}

TEST(Writer, AtomicWrite) {
  TempDir tmp;
  // Neither a nor b exists yet, so the writer has to create the parent directories.
  std::string p = tmp / "a/b/new.docx";
  ASSERT_FALSE(writeFileAtomic(p, "one"));
  EXPECT_EQ(Get(p), "one");
  EXPECT_EQ(ModeOf(p), 0644u);
  // Replacing a file keeps its mode: 0600 must not widen to the 0644 a new file gets.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_FALSE(writeFileAtomic(p, "two"));
  EXPECT_EQ(Get(p), "two");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_FALSE(AnyTemp(tmp / "a/b"));
  // The target is a directory: the rename fails, nothing is left behind.
  ASSERT_FALSE(tools::fs::MkdirAll(tmp / "a/b/dir.docx", 0755));
  Error e = writeFileAtomic(tmp / "a/b/dir.docx", "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("写入失败: rename ", 0), 0u) << e.Message();
  EXPECT_FALSE(AnyTemp(tmp / "a/b"));
  // A file where the parent directory should be.
  Put(tmp / "file", "x");
  // The parent path is a regular file, so the failure comes while creating directories, before the
  // target is written.
  EXPECT_EQ(writeFileAtomic(tmp / "file/x.docx", "x").Message().rfind("创建父目录失败: ", 0), 0u);
}

class ApproveTest : public tools::testing::WorkspaceTest {};

TEST_F(ApproveTest, ApproveOfficeWrite) {
  std::vector<tools::ApprovalRequestParams> asked;
  // The callback grants each request and records it, so the size of asked tells whether the user
  // would have been bothered.
  env.Approve = [&](const Context&,
                    const tools::ApprovalRequestParams& p) -> Result<tools::ApprovalResponse> {
    asked.push_back(p);
    return tools::ApprovalResponse{true, ""};
  };
  auto inside = approveOfficeWrite(Context::Background(), env, "r.docx", "写入 Word 文档");
  ASSERT_TRUE(inside.ok());
  // A relative path resolves against the workspace, and a target inside it needs no approval.
  EXPECT_EQ(*inside, ws + "/r.docx");
  EXPECT_TRUE(asked.empty());
  std::string seen;
  // The optional check receives the absolute path, and its success lets the write go on.
  auto outside = approveOfficeWrite(Context::Background(), env, tmp / "o.xlsx", "写入表格",
                                    [&](const std::string& abs) {
                                      seen = abs;
                                      return Error();
                                    });
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(seen, tmp / "o.xlsx");
  ASSERT_EQ(asked.size(), 1u);
  // The request's scope is the parent directory, not the single file.
  EXPECT_EQ(asked[0].ScopePath, tmp.path());
  EXPECT_EQ(asked[0].Title, "写入表格");
  auto refused = approveOfficeWrite(Context::Background(), env, "x.xlsx", "t",
                                    [](const std::string&) { return Error::New("no"); });
  EXPECT_EQ(refused.error().Message(), "no");
  // The callback would say yes, so this refusal shows that approval cannot open a protected path.
  EXPECT_TRUE(tools::IsProtectedError(
      approveOfficeWrite(Context::Background(), env, "~/.ssh/x.docx", "t").error()));
  // Nothing after a NUL reaches the file system, so such a path is refused.
  size_t before = asked.size();
  // The NUL is added as a counted string because a literal holding it would be cut off there when
  // converted.
  auto nul = approveOfficeWrite(Context::Background(), env,
                                home + "/.netrc" + std::string(1, '\0') + ".docx", "t");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Message().rfind("路径里不允许出现空字符：", 0), 0u)
      << nul.error().Message();
  // An unchanged count shows that the path was refused without asking for approval.
  EXPECT_EQ(asked.size(), before);
}

}  // namespace
}  // namespace norvel::office
