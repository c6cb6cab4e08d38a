// Reading long files page by page through a session: a fake model follows
// the continuation each page names, and what it received (the tool results
// as the history carries them) must add up to the whole text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "agent/test_support.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/pptx/pptx_read.h"
#include "office/pptx/pptx_write.h"
#include "office/xlsx/xlsx_write.h"
#include "tools/limits.h"

namespace norvel::agent {
namespace {

// A model that calls one tool again and again with the continuation the last
// result names, until a result names none.
class PagingModel {
 public:
  using Next = std::function<std::optional<std::string>(const std::string& result)>;

  explicit PagingModel(AgentHarness& h) : h_(h) {
    h_.server.SetCheck([this](const fake::RecordedRequest& r) -> std::optional<fake::Reply> {
      auto msgs = RequestMessages(r);
      std::lock_guard<std::mutex> g(mu_);
      if (msgs.empty()) return fake::chat::Text({"?"});
      const auto& [role, text] = msgs.back();
      std::optional<std::string> args;
      if (role == "user") {
        args = first_;
      } else if (role == "tool") {
        received_.push_back(text);
        args = next_(text);
      }
      if (!args) return fake::chat::Text({"done"});
      return ToolCallReply("call_" + std::to_string(received_.size()), tool_, *args);
    });
  }
  ~PagingModel() { h_.server.SetCheck(nullptr); }

  // Runs one turn that reads path with tool, then again with arg set to
  // what pattern's first group finds in the last result, until it finds
  // nothing; returns every result the model received, in order.
  std::vector<std::string> Read(std::string tool, const std::string& path, const std::string& pattern,
                                const std::string& arg, bool quoted) {
    const std::string base = "{\"path\":" + json::Quote(path);
    {
      std::lock_guard<std::mutex> g(mu_);
      tool_ = std::move(tool);
      first_ = base + "}";
      next_ = [=](const std::string& result) -> std::optional<std::string> {
        std::smatch m;
        if (!std::regex_search(result, m, std::regex(pattern))) return std::nullopt;
        return base + ",\"" + arg + "\":" + (quoted ? json::Quote(m[1].str()) : m[1].str()) + "}";
      };
      received_.clear();
    }
    h_.Run("read it");
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  AgentHarness& h_;
  std::mutex mu_;
  std::string tool_, first_;
  Next next_;
  std::vector<std::string> received_;
};

// Every page reached the model whole: no cut of the history in it.
void expectWhole(const std::vector<std::string>& pages) {
  for (size_t i = 0; i < pages.size(); i++) {
    EXPECT_LE(pages[i].size(), tools::kHistoryResultBytes) << "page " << i;
    EXPECT_EQ(pages[i].find("middle truncated"), std::string::npos) << "page " << i;
    EXPECT_EQ(pages[i].find("read_tool_output"), std::string::npos) << "page " << i;
  }
}

// The pages without their closing notes, one after the other.
std::string joined(const std::vector<std::string>& pages, const std::regex& note) {
  std::string out;
  for (const auto& p : pages) out += std::regex_replace(p, note, "");
  return out;
}

class ReadPaging : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("en");
    h.OpenStore();
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file", "read_office"};
    s = h.Open(p);
    ASSERT_TRUE(s);
    std::filesystem::create_directories(h.workdir);
  }
  void TearDown() override { i18n::SetLocale("zh-CN"); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(h.workdir + "/" + name, std::ios::binary) << bytes;
  }

  AgentHarness h;
  std::shared_ptr<Session> s;
};

// A long Word document: the pages, each followed by its offset note, add up
// to the whole text.
TEST_F(ReadPaging, LongWordDocumentThroughOffsets) {
  std::vector<std::string> paras;
  for (int i = 0; i < 3000; i++) {
    paras.push_back("Paragraph " + std::to_string(i) + " of the long report: 第" + std::to_string(i) +
                    "段，内容很长 with some more words to fill the line up.");
  }
  auto doc = office::buildDocx(str::Join(paras, "\n"), "long");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  write("long.docx", doc->bytes);
  const std::string whole = str::Join(paras, "\n\n");
  ASSERT_GT(whole.size(), 8 * tools::kHistoryResultBytes);

  PagingModel model(h);
  const std::regex note("\n\n\\[Content truncated: [0-9]+ characters in total, returned up to character "
                        "([0-9]+); pass offset=[0-9]+ to continue\\]$");
  auto pages = model.Read("read_office", "long.docx", "pass offset=([0-9]+) to continue\\]$", "offset", false);
  ASSERT_GT(pages.size(), 8u);
  expectWhole(pages);
  std::string got = joined(pages, note);
  EXPECT_TRUE(got == whole) << "received " << got.size() << " of " << whole.size() << " bytes";
}

// A wide sheet (50 columns of long cells): every row reaches the model once,
// in order, by following the range each page names.
TEST_F(ReadPaging, WideSheetThroughRanges) {
  const int rows = 700, cols = 50;
  std::string table = "[";
  auto cell = [](int r, int c) { return "r" + std::to_string(r) + "c" + std::to_string(c) + " 单元格 value"; };
  for (int r = 1; r <= rows; r++) {
    table += r > 1 ? ",[" : "[";
    for (int c = 1; c <= cols; c++) table += (c > 1 ? "," : "") + json::Quote(cell(r, c));
    table += "]";
  }
  table += "]";
  office::xlsxSheetSpec sheet;
  sheet.name = "Data";
  sheet.rows.text = table;
  auto written = office::writeXlsx(h.workdir + "/wide.xlsx", {sheet}, false, false);
  ASSERT_TRUE(written.ok()) << written.error().Message();

  PagingModel model(h);
  auto pages = model.Read("read_office", "wide.xlsx", "read the rest with range=([A-Z]+[0-9]+:[A-Z]+[0-9]+)",
                          "range", true);
  ASSERT_GT(pages.size(), 4u);
  expectWhole(pages);
  std::vector<int> seen;
  for (const auto& p : pages) {
    for (std::string_view line : str::Split(p, "\n")) {
      if (!str::HasPrefix(line, "| ") || str::HasPrefix(line, "| Row ") || str::HasPrefix(line, "| ---")) continue;
      std::vector<std::string> cells;
      for (std::string_view c : str::Split(line.substr(1, line.size() - 2), " | ")) cells.emplace_back(str::TrimSpace(c));
      ASSERT_EQ(cells.size(), size_t(cols) + 1) << line;
      int r = std::stoi(cells[0]);
      seen.push_back(r);
      for (int c = 1; c <= cols; c++) ASSERT_EQ(cells[size_t(c)], cell(r, c));
    }
  }
  std::vector<int> all(rows);
  for (int r = 0; r < rows; r++) all[size_t(r)] = r + 1;
  EXPECT_EQ(seen, all);
}

// A large deck: every slide reaches the model whole, as it reads alone.
TEST_F(ReadPaging, LargeDeckThroughSlideRanges) {
  std::vector<office::pptxSlideSpec> slides;
  for (int i = 1; i <= 300; i++) {
    office::pptxSlideSpec sl;
    sl.title = "Slide title " + std::to_string(i);
    for (int b = 0; b < 6; b++) {
      sl.bullets.push_back("Point " + std::to_string(b) + " of slide " + std::to_string(i) +
                           ": 要点的文字 and a longer explanation of what it means.");
    }
    sl.notes = "Speaker notes for slide " + std::to_string(i);
    slides.push_back(std::move(sl));
  }
  auto deck = office::buildPptx(slides, "deck");
  ASSERT_TRUE(deck.ok()) << deck.error().Message();
  const std::string path = h.workdir + "/deck.pptx";
  write("deck.pptx", *deck);

  PagingModel model(h);
  auto pages = model.Read("read_office", "deck.pptx", "pass slides=([0-9]+-[0-9]+) to continue\\]$", "slides", true);
  ASSERT_GT(pages.size(), 4u);
  expectWhole(pages);
  std::string got;
  for (const auto& p : pages) got += p;
  for (int i = 1; i <= 300; i++) {
    auto alone = office::readPptx(path, std::to_string(i));
    ASSERT_TRUE(alone.ok());
    // The slide as read alone, without the deck's header line.
    std::string slide = alone->substr(alone->find("\n## ") + 1);
    ASSERT_NE(got.find("\n" + slide), std::string::npos) << "slide " << i << " did not arrive whole";
  }
}

// The plain file reader: byte offsets through a long text reach every byte.
TEST_F(ReadPaging, LongTextFileThroughByteOffsets) {
  std::string text;
  for (int i = 0; text.size() < 300000; i++) text += "line " + std::to_string(i) + " 文字 text\n";
  write("long.txt", text);
  PagingModel model(h);
  const std::regex note("\n\n\\[content truncated\\] Partial file page; .*$");
  auto pages = model.Read("read_file", "long.txt", "byte_offset=([0-9]+)\\)\\. Do not", "byte_offset", false);
  ASSERT_GT(pages.size(), 8u);
  expectWhole(pages);
  std::string got = joined(pages, note);
  EXPECT_TRUE(got == text) << "received " << got.size() << " of " << text.size() << " bytes";
}

}  // namespace
}  // namespace norvel::agent
