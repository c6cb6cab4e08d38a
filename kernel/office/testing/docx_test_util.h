// Test support for the Word tests: small documents built from XML snippets.
#pragma once

#include <string>
#include <vector>

#include "office/writer.h"
#include "tools/test_util.h"

namespace norvel::office::testing {

// Builds small Word packages in memory and stores them as test files. Paragraphs from para are
// joined into a body, wordDoc wraps that body as the main part, docxParts adds the parts and
// relationships around it, and putDocx packs the list and writes it. Strings go into the XML
// unescaped, so callers must pass markup-ready text. The fixture at the end is independent of this
// chain and scripts the answers to approval requests.
inline std::string wordDoc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
         "xmlns:v=\"urn:schemas-microsoft-com:vml\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
         "<w:body>" +
         body + "<w:sectPr/></w:body></w:document>";
}

// The root is a bare local name used in both tags, so it cannot carry attributes: "styles" gives
// <w:styles ...> and </w:styles>. Only the w prefix is declared for inner.
inline std::string wordPart(const std::string& root, const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<w:" + root +
         " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" + inner +
         "</w:" + root + ">";
}

// A paragraph of plain runs.
inline std::string para(const std::string& text, const std::string& pPr = "") {
  std::string p = "<w:p>";
  // The schema wants paragraph properties before any run.
  if (!pPr.empty()) p += "<w:pPr>" + pPr + "</w:pPr>";
  return p + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// The parts of a Word package around a main part: styles and numbering are
// joined through relationships when given.
inline std::vector<zipPart> docxParts(const std::string& document, const std::string& styles = "",
                                      const std::string& numbering = "",
                                      const std::string& mainName = "word/document.xml") {
  std::vector<PartRel> rels;
  std::vector<zipPart> parts = {
      {"[Content_Types].xml", contentTypesXML({{mainName, "application/vnd.openxmlformats-"
                                                          "officedocument.wordprocessingml."
                                                          "document.main+xml"}})},
      {"_rels/.rels", packageRelsXML(mainName)},
      {mainName, document},
  };
  if (!styles.empty()) {
    // The target resolves against the main part's folder, so mainName must lie in word/ for it to
    // reach word/styles.xml.
    rels.push_back({"rIdS", "styles", "styles.xml"});
    parts.push_back({"word/styles.xml", styles});
  }
  if (!numbering.empty()) {
    rels.push_back({"rIdN", "numbering", "numbering.xml"});
    parts.push_back({"word/numbering.xml", numbering});
  }
  // "word/document.xml" splits into "word" and "document.xml", giving
  // "word/_rels/document.xml.rels". The name must contain a slash.
  std::string dir = mainName.substr(0, mainName.rfind('/'));
  std::string base = mainName.substr(mainName.rfind('/') + 1);
  parts.push_back({dir + "/_rels/" + base + ".rels", relsXML(rels)});
  return parts;
}

inline std::string putDocx(const std::string& path, const std::vector<zipPart>& parts) {
  auto bytes = buildPackage(parts);
  // A failed build marks the test failed but does not stop it: an empty file is written and the
  // path still returned.
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  tools::testing::Put(path, bytes.ok() ? *bytes : "");
  return path;
}

// A workspace whose approvals are recorded and answered by approve.
class ApprovingWorkspace : public tools::testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    env.Approve = [this](const Context&,
                         const tools::ApprovalRequestParams& p) -> Result<tools::ApprovalResponse> {
      asked.push_back(p);
      return tools::ApprovalResponse{approve, ""};
    };
  }
  std::vector<tools::ApprovalRequestParams> asked;
  // Read at each request, so a test can change the answer midway.
  bool approve = true;
};

}  // namespace norvel::office::testing
