// Every Chinese text in the kernel's sources has its row in the English
// table, unless it is one the kernel never shows: a log line, a phrase it
// looks for in what it reads, or a text sent as it is on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "i18n/i18n.h"
#include "testing/paths.h"

namespace norvel::i18n {
namespace {

namespace fs = std::filesystem;

// One string literal (adjacent pieces joined) and the calls it sits in,
// innermost last.
struct Literal {
  std::string file;
  int line = 0;
  std::string text;
  std::vector<std::string> calls;
};

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A C++ source as string literals with their enclosing calls. Comments,
// character literals and preprocessor lines are skipped.
class Scanner {
 public:
  Scanner(std::string file, std::string src) : file_(std::move(file)), s_(std::move(src)) {}

  std::vector<Literal> Run() {
    bool lineStart = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        line_++;
        i_++;
        lineStart = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        i_++;
        continue;
      }
      if (lineStart && c == '#') {
        skipPreprocessor();
        continue;
      }
      lineStart = false;
      if (c == '/' && peek(1) == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        i_ += 2;
        while (i_ < s_.size() && !(s_[i_] == '*' && peek(1) == '/')) {
          if (s_[i_] == '\n') line_++;
          i_++;
        }
        i_ += 2;
        continue;
      }
      if (c == '"') {
        stringLiteral(false);
        continue;
      }
      if (c == 'R' && peek(1) == '"') {
        i_++;
        stringLiteral(true);
        continue;
      }
      if (c == '\'') {
        // A digit separator (1'000) or a character literal.
        if (i_ > 0 && identChar(s_[i_ - 1])) {
          i_++;
          continue;
        }
        i_++;
        while (i_ < s_.size() && s_[i_] != '\'') i_ += s_[i_] == '\\' ? 2 : 1;
        i_++;
        lastIdent_.clear();
        endLiteral();
        continue;
      }
      if (identChar(c)) {
        size_t start = i_;
        while (i_ < s_.size() && identChar(s_[i_])) i_++;
        std::string word = s_.substr(start, i_ - start);
        // Literal prefixes: u8"..", L"..", u8R"(..)".
        if (i_ < s_.size() && (s_[i_] == '"' || (s_[i_] == 'R' && peek(1) == '"')) &&
            (word == "u8" || word == "L" || word == "u" || word == "U")) {
          continue;
        }
        lastIdent_ = word;
        endLiteral();
        continue;
      }
      if (c == '(') {
        stack_.push_back(lastIdent_);
      } else if (c == '{' || c == '[') {
        stack_.push_back(std::string(1, c));
      } else if ((c == ')' || c == '}' || c == ']') && !stack_.empty()) {
        stack_.pop_back();
      }
      // "::" keeps the name that follows as the call's name.
      if (c != ':') lastIdent_.clear();
      endLiteral();
      i_++;
    }
    endLiteral();
    return std::move(out_);
  }

 private:
  char peek(size_t n) const { return i_ + n < s_.size() ? s_[i_ + n] : '\0'; }

  void skipPreprocessor() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && peek(1) == '\n') {
        line_++;
        i_++;
      }
      i_++;
    }
  }

  // s_[i_] is the opening quote.
  void stringLiteral(bool raw) {
    int startLine = line_;
    std::string text;
    i_++;
    if (raw) {
      size_t open = s_.find('(', i_);
      std::string delim = ")" + s_.substr(i_, open - i_) + "\"";
      size_t close = s_.find(delim, open);
      text = s_.substr(open + 1, close - open - 1);
      for (char ch : text) line_ += ch == '\n';
      i_ = close + delim.size();
    } else {
      while (i_ < s_.size() && s_[i_] != '"') {
        char ch = s_[i_++];
        if (ch != '\\') {
          text += ch;
          continue;
        }
        char e = s_[i_++];
        switch (e) {
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          case 'r': text += '\r'; break;
          case '0': text += '\0'; break;
          case 'x': {
            int v = 0;
            while (hexValue(peek(0)) >= 0) v = v * 16 + hexValue(s_[i_++]);
            text += static_cast<char>(v);
            break;
          }
          default: text += e;
        }
      }
      i_++;
    }
    if (inLiteral_) {
      out_.back().text += text;
    } else {
      out_.push_back(Literal{file_, startLine, text, stack_});
      inLiteral_ = true;
    }
    lastIdent_.clear();
  }

  void endLiteral() { inLiteral_ = false; }

  std::string file_;
  std::string s_;
  size_t i_ = 0;
  int line_ = 1;
  std::string lastIdent_;
  std::vector<std::string> stack_;
  bool inLiteral_ = false;
  std::vector<Literal> out_;
};

bool hasHan(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = utf8::Decode(text, &i);
    if ((r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3000 && r <= 0x303F) || (r >= 0xFF00 && r <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Calls whose texts only reach the log.
const std::set<std::string> kLogCalls = {"logf", "Logf", "fprintf", "Log"};

// Chinese texts the kernel never shows, by file: phrases it looks for in
// what the user, the model or a service wrote, and pieces of its own
// diagnostic log.
struct Unshown {
  const char* file;
  const char* text;
};
const Unshown kUnshown[] = {
    // The MCP dial summary of the diagnostic log lines.
    {"kernel/server/host.cc", "0 个"},
    {"kernel/server/host.cc", " 失败"},
    {"kernel/server/host.cc", "另 %d 个均 <200ms"},
    {"kernel/server/host.cc", "%d 个：%s"},
    {"kernel/server/host.cc", "，"},
    // Phrases looked for in the user's input.
    {"kernel/agent/session.cc", "*"},
    // Prefixes of stored texts recognised in older histories.
    {"kernel/agent/history.cc", "*"},
    {"kernel/agent/internal.h", "上一个模型已经开始处理这个任务，并留下了它的思考过程摘要。"},
    // Phrases of quota and context-window failures in service messages.
    {"kernel/llm/error.cc", "余额不足"},
    {"kernel/llm/error.cc", "欠费"},
    {"kernel/llm/error.cc", "额度已用完"},
    {"kernel/llm/error.cc", "上下文长度"},
    {"kernel/llm/error.cc", "上下文过长"},
    {"kernel/llm/error.cc", "输入过长"},
    // Punctuation picked by locale, or the same in every language.
    {"kernel/office/kind.cc", " 或 "},
    {"kernel/office/kind.cc", "、"},
    {"kernel/office/kind.cc", "；"},
    {"kernel/office/kind.cc", "（"},
    {"kernel/office/kind.cc", "）"},
    {"kernel/agent/text.cc", "；"},
    {"kernel/providers/catalog.cc", "："},
    {"kernel/mail/account.cc", "："},
    // A folder name looked for on the mail server.
    {"kernel/mail/read.cc", "已发送"},
    // The workspace folder of saved attachments (the same in every locale),
    // named in tool texts for the model, and reply prefixes looked for in
    // subjects.
    {"kernel/agent/families/email.cc", "邮件附件"},
    {"kernel/agent/families/email.cc",
     "Save an email attachment to a file (by default into the workspace's \"邮件附件\" folder) and "
     "return the "
     "path; then read it with the file tools. Attachment numbers are in email_read's attachment "
     "list."},
    {"kernel/agent/families/email.cc",
     "Where to save it (file path). Defaults to \"邮件附件/<original file name>\""},
    {"kernel/agent/families/email.cc", "re："},
    {"kernel/agent/families/email.cc", "回复："},
    {"kernel/agent/families/email.cc", "回复:"},
    // Number format codes and the names dates show, as spreadsheets write them.
    {"kernel/office/xlsx/numfmt.cc", "*"},
    // The default texts and shape names of the slide templates, written into
    // the deck.
    {"kernel/office/pptx/pptx_write.cc", "*"},
    // The row-number header of a sheet table in the Chinese locale.
    {"kernel/office/xlsx/xlsx_read.cc", "行"},
    // A range separator the model may type.
    {"kernel/office/pptx/pptx_read.cc", "～"},
    // A JSON-RPC error as the MCP server worded it.
    {"kernel/mcpclient/client.cc", "%.*s（code %lld）"},
    // A status prefix looked for in MCP status lines.
    {"kernel/agent/families/codemode.cc", "已挂载 "},
    // The exec guide is read by the model; its example title is Chinese.
    {"kernel/codemode/catalog.cc", "*"},
    // Release lookups fail with these; the interface shows its own text.
    {"kernel/mobile/release.cc", "*"},
    // A suffix looked for in plugin names when a connection is named.
    {"kernel/pluginhost/channels.cc", "连接器"},
    // The WeChat link client's texts are fixed: its log lines, and errors
    // that the WeChat channel logs or wraps in texts of its own.
    {"kernel/wechatlink/client.cc", "*"},
    // So are the WeCom media errors, which the WeCom channel logs, and the
    // note it hands the model for a video.
    {"kernel/wecomaibot/media.cc", "*"},
    {"kernel/wecomaibot/client.h", "[用户发来一段视频，暂不支持查看]"},
    // The full-width separator the WeChat channel puts between its text and
    // a cause in the Chinese locale (": " in English).
    {"kernel/channels/wechat.cc", "："},
};

// Texts the kernel sends in Chinese in every locale: the interface's own
// table translates them.
const char* const kSentAsTheyAre[] = {"请先选择用于对话的邮箱", "邮箱不存在", "请输入邮箱授权码"};

// Whether the interface's table (web/src/texts.ts) has a row for text.
bool interfaceHasRow(const std::string& table, const std::string& text) {
  return table.find("\n  " + text + ":") != std::string::npos ||
         table.find("\n  '" + text + "':") != std::string::npos;
}

bool unshown(const Literal& lit) {
  for (const std::string& call : lit.calls) {
    if (kLogCalls.count(call)) return true;
  }
  for (const Unshown& u : kUnshown) {
    if (lit.file == u.file && (std::string_view(u.text) == "*" || lit.text == u.text)) return true;
  }
  for (const char* text : kSentAsTheyAre) {
    if (lit.text == text) return true;
  }
  // Markup the Office writers put into documents (font names).
  if (lit.file.rfind("kernel/office/", 0) == 0 && !lit.text.empty() && lit.text[0] == '<') return true;
  return false;
}

TEST(Sources, TheScannerFindsTextsAndTheirCalls) {
  Scanner sc("x.cc", R"src(
#include "not/a/text.h"
// "中文 in a comment"
/* "another" */
int n = 1'000; char q = '"';
auto e = i18n::E("第一段"
                 "第二段", {"n", 1});
s.logf("日志 %s", f("内层"));
const char* raw = R"x(原样 "引号")x";
)src");
  std::vector<Literal> lits;
  for (auto& l : sc.Run()) {
    if (hasHan(l.text)) lits.push_back(l);
  }
  ASSERT_EQ(lits.size(), 4u);
  EXPECT_EQ(lits[0].text, "第一段第二段");
  EXPECT_EQ(lits[0].calls, std::vector<std::string>{"E"});
  EXPECT_EQ(lits[0].line, 6);
  EXPECT_EQ(lits[1].text, "日志 %s");
  EXPECT_EQ(lits[1].calls, (std::vector<std::string>{"logf"}));
  EXPECT_EQ(lits[2].text, "内层");
  EXPECT_EQ(lits[2].calls, (std::vector<std::string>{"logf", "f"}));
  EXPECT_EQ(lits[3].text, "原样 \"引号\"");
}

TEST(Sources, EveryShownTextHasAnEnglishRow) {
  const fs::path root = ::norvel::testenv::sourceDir();
  std::vector<std::string> missing;
  size_t seen = 0;
  for (const char* dir : {"kernel", "shell", "share"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file()) continue;
      const fs::path& p = e.path();
      std::string name = p.filename().string();
      if (p.extension() != ".cc" && p.extension() != ".h") continue;
      if (name.find("_test") != std::string::npos || name.find("test_") == 0) continue;
      std::string rel = fs::relative(p, root).string();
      for (const Literal& lit : Scanner(rel, readFile(p)).Run()) {
        if (!hasHan(lit.text) || unshown(lit)) continue;
        seen++;
        if (English(lit.text) == nullptr) {
          missing.push_back(lit.file + ":" + std::to_string(lit.line) + ": " + lit.text);
        }
      }
    }
  }
  EXPECT_GT(seen, 0u);
  const std::string web = readFile(root / "web/src/texts.ts");
  for (const char* text : kSentAsTheyAre) {
    if (!interfaceHasRow(web, text)) missing.push_back(std::string("web/src/texts.ts: ") + text);
  }
  std::string all;
  for (const auto& m : missing) all += m + "\n";
  EXPECT_TRUE(missing.empty()) << "texts without an English row:\n" << all;
}

}  // namespace
}  // namespace norvel::i18n
