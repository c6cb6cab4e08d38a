// Our decks shown by LibreOffice: every deck is converted to PDF in one
// soffice run, and pdftotext must find one page per slide with its title and
// bullets (soffice exits 0 even when it could not read a file).
#include <gtest/gtest.h>

#include "office/pptx/pptx_write.h"
#include "office/testing/office_testing.h"
#include "tools/test_util.h"

namespace norvel::office {
namespace {

using tools::testing::Put;
using tools::testing::TempDir;

TEST(PptxLibreOffice, DecksShowOnePagePerSlide) {
  TempDir tmp;
  std::vector<std::vector<pptxSlideSpec>> decks = {
      {{"Cover title", {"Subtitle line"}, "", "title"},
       {"Agenda", {"First bullet", "  Nested bullet", "\tDeeper bullet"}, "Say hello", ""},
       {"Closing", {"Thanks & questions <now>"}, "", ""}},
      {{"标题页", {"中文要点一", "中文要点二"}, "备注内容", ""}, {"", {"Only bullets"}, "", ""}},
  };
  std::vector<std::string> files;
  for (size_t i = 0; i < decks.size(); i++) {
    auto bytes = buildPptx(decks[i], "deck");
    ASSERT_TRUE(bytes.ok());
    std::string name = "deck" + std::to_string(i) + ".pptx";
    Put(tmp / name, *bytes);
    files.push_back(name);
  }
  testing::soffice(tmp.path(), "pdf", files);
  for (size_t i = 0; i < decks.size(); i++) {
    std::string pdf = tmp / ("deck" + std::to_string(i) + ".pdf");
    std::string text = testing::run("pdftotext -layout " + testing::shellQuote(pdf) + " -");
    auto pages = str::Split(text, "\f");
    if (!pages.empty() && str::TrimSpace(pages.back()).empty()) pages.pop_back();
    ASSERT_EQ(pages.size(), decks[i].size()) << pdf << "\n" << text;
    for (size_t p = 0; p < pages.size(); p++) {
      const auto& s = decks[i][p];
      if (!s.title.empty()) {
        EXPECT_NE(pages[p].find(s.title), std::string::npos) << pages[p];
      }
      for (const auto& b : s.bullets) {
        std::string want(str::TrimSpace(b));
        EXPECT_NE(pages[p].find(want), std::string::npos) << want << "\n" << pages[p];
      }
    }
  }
}

}  // namespace
}  // namespace norvel::office
