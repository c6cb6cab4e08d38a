/*
 * Turns text, JSON arguments and scripts into the short strings that stand for tool calls, cuts
 * long output for history, and works out the wait between model retries. The widest path starts in
 * summarizeCall, which parses the arguments and picks one by tool name. For exec it hands the
 * script to summarizeCode, which finds the tool calls by pattern, reads their string arguments
 * without running anything and describes each tool once. firstLine does most of the shortening,
 * and wording for people goes through i18n::D. The functions keep no state between calls apart
 * from compiled patterns, a constant name set and one random generator per thread.
 */
#include "agent/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"

namespace norvel::agent {

std::string newID(std::string_view prefix) { return ids::NewID(prefix); }

// Trims first, so leading blank lines do not yield an empty result. The limit counts characters
// and not bytes, and the ellipsis comes on top of it: "abcd" with n = 3 becomes "abc…".
std::string firstLine(std::string_view text, size_t n) {
  std::string_view s = str::TrimSpace(text);
  size_t lf = s.find('\n');
  if (lf != std::string_view::npos) s = s.substr(0, lf);
  if (utf8::RuneCount(s) <= n) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); i++) {
    size_t before = pos;
    char32_t r = utf8::Decode(s, &pos);
    // Decode has already moved pos, so validity is tested at the saved position. An undecodable
    // byte becomes the replacement character, which keeps the shortened text valid UTF-8.
    if (utf8::ValidLength(s.substr(before)) == 0) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      utf8::Append(out, r);
    }
  }
  out += "…";
  return out;
}

// 999 gives "999 token" and 1500 gives "1.5K token".
std::string formatTokens(int64_t n) {
  if (n < 1000) return str::Sprintf("%lld token", static_cast<long long>(n));
  return str::Sprintf("%.1fK token", static_cast<double>(n) / 1000.0);
}

// A rough count: four ASCII characters make one token and every other character makes one. "hello
// 世界" has 6 ASCII characters and 2 others, so 6 / 4 + 2 = 3. Fewer than four ASCII characters
// alone give 0.
int64_t estimateTokens(std::string_view text) {
  int64_t ascii = 0, other = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ascii++;
      i++;
      continue;
    }
    size_t l = utf8::ValidLength(text.substr(i));
    other++;
    // An invalid byte has length 0 and must still advance by one, or the loop would never end.
    i += l == 0 ? 1 : l;
  }
  return ascii / 4 + other;
}

namespace {

// End of the longest valid UTF-8 prefix of s.
size_t validPrefixEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t l = utf8::ValidLength(s.substr(i));
    // Also stops at a character cut off by the end of s: two bytes of a three-byte character are
    // not counted.
    if (l == 0) break;
    i += l;
  }
  return i;
}

}  // namespace

// Text up to the limit is returned unchanged; longer text keeps its two ends around a note on what
// was left out. The arithmetic needs a limit of at least twice kHistoryHeadTail, or the ends could
// overlap and the omitted count would be wrong.
std::string truncateForHistory(std::string_view text) {
  if (text.size() <= kHistoryOutputLimit) return std::string(text);
  std::string_view head = text.substr(0, validPrefixEnd(text.substr(0, kHistoryHeadTail)));
  // The tail starts where the rest of the text decodes cleanly.
  size_t pos = text.size() - kHistoryHeadTail;
  while (pos < text.size()) {
    size_t i = pos;
    bool ok = true;
    while (i < text.size()) {
      size_t l = utf8::ValidLength(text.substr(i));
      if (l == 0) {
        ok = false;
        break;
      }
      i += l;
    }
    if (ok) break;
    // Restarts just behind the byte that failed. A cut inside a character therefore costs its few
    // remaining bytes, while an invalid byte further on shortens the tail to what follows it, down
    // to nothing if it is the last byte.
    pos = i + 1;
  }
  std::string_view tail = text.substr(std::min(pos, text.size()));
  // Counts line feeds plus one, so "a\nb" is two lines.
  int64_t lines = std::count(text.begin(), text.end(), '\n') + 1;
  int64_t omitted = static_cast<int64_t>(text.size() - head.size() - tail.size());
  std::string out(head);
  out += "\n\n…";
  out += i18n::D("（输出过长已截断中间部分：共 {bytes} 字节 / {lines} 行，省略 {omitted} 字节）",
                 {"bytes", static_cast<int64_t>(text.size()), "lines", lines, "omitted", omitted});
  out += "…\n\n";
  out += tail;
  return out;
}

// --- plain value formatting ---------------------------------------------------

namespace {

// Writes the shortest digits that read back as the same value and lets the decimal exponent choose
// the form. 123456 has exponent 5 and stays "123456"; 1234567 has exponent 6 and becomes
// "1.234567e+06". At the low end 0.0001 stays fixed and 0.00001 becomes "1e-05".
std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Appends to `out` and calls itself for nested values. Strings go in without quotes, so
// {"b":[1,2],"a":null} becomes map[a:<nil> b:[1 2]].
void formatValue(std::string& out, json::ValueRef v) {
  switch (v.type()) {
    case json::Type::Null:
      out += "<nil>";
      break;
    case json::Type::Bool:
      out += v.GetBool() ? "true" : "false";
      break;
    case json::Type::Number: {
      double d = 0;
      v.GetDouble(&d);
      out += formatNumber(d);
      break;
    }
    case json::Type::String:
      out += v.GetString();
      break;
    case json::Type::Array: {
      out += "[";
      bool first = true;
      for (auto e : v.GetElements()) {
        if (!first) out += " ";
        first = false;
        formatValue(out, e);
      }
      out += "]";
      break;
    }
    case json::Type::Object: {
      // The map sorts the names, which makes the output independent of the order in the source; of
      // a repeated name the last value stays.
      std::map<std::string, json::ValueRef> sorted;
      for (auto m : v.GetMembers()) sorted[m.Name()] = m.value;
      out += "map[";
      bool first = true;
      for (auto& [k, val] : sorted) {
        if (!first) out += " ";
        first = false;
        out += k;
        out += ":";
        formatValue(out, val);
      }
      out += "]";
      break;
    }
  }
}

// The members of an argument object (later repeats win); empty when the text
// is not an object.
struct Args {
  json::Document doc;
  // These values refer into `doc`, so they are usable only while this object lives.
  std::map<std::string, json::ValueRef> members;

  explicit Args(std::string_view text) {
    auto parsed = json::Document::ParseView(text);
    if (!parsed.ok()) return;
    // The document is moved to its final place before the root is taken, so that the references
    // belong to the stored one.
    doc = std::move(parsed).value();
    json::ValueRef root = doc.Root();
    if (!root.IsObject()) return;
    for (auto m : root.GetMembers()) members[m.Name()] = m.value;
  }

  // A missing member and one that is not a string both give an empty result, so callers treat
  // empty as "not given".
  std::string str(const std::string& key) const {
    auto it = members.find(key);
    if (it == members.end() || !it->second.IsString()) return "";
    return it->second.GetString();
  }
};

}  // namespace

// {"b":1,"a":"x"} becomes "a=x b=1", sorted by name. Text that is not an object, or an object
// without members, gives an empty string.
std::string compactArgs(std::string_view argumentsJSON) {
  Args args(argumentsJSON);
  if (args.members.empty()) return "";
  std::vector<std::string> parts;
  for (auto& [k, v] : args.members) {
    std::string p = k + "=";
    formatValue(p, v);
    parts.push_back(std::move(p));
  }
  // firstLine also stops at the first line feed, so a value with several lines hides the arguments
  // after it.
  return firstLine(str::Join(parts, " "), 120);
}

// --- script strings -------------------------------------------------------------

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly n digits. The position and the output change only on success, so a caller can give
// up without undoing anything.
bool readHex(std::string_view s, size_t& i, size_t n, char32_t* out) {
  if (i + n > s.size()) return false;
  char32_t v = 0;
  for (size_t k = 0; k < n; k++) {
    int h = hexValue(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<char32_t>(h);
  }
  i += n;
  *out = v;
  return true;
}

// Processes the escapes of a string or template body.
bool unescapeScript(std::string_view body, std::string* out) {
  std::string res;
  char32_t pendingHigh = 0;
  auto flushHigh = [&] {
    if (pendingHigh) utf8::Append(res, utf8::kReplacement);
    pendingHigh = 0;
  };
  auto appendUnit = [&](char32_t u) {
    if (u >= 0xD800 && u <= 0xDBFF) {
      flushHigh();
      pendingHigh = u;
      return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      if (pendingHigh) {
        utf8::Append(res, 0x10000 + ((pendingHigh - 0xD800) << 10) + (u - 0xDC00));
        pendingHigh = 0;
      } else {
        utf8::Append(res, utf8::kReplacement);
      }
      return;
    }
    flushHigh();
    utf8::Append(res, u);
  };
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c != '\\') {
      // An ordinary character ends the wait for a low surrogate. The flush must come before the
      // push, or the replacement would land behind it.
      flushHigh();
      res.push_back(c);
      i++;
      continue;
    }
    i++;
    if (i >= body.size()) return false;
    char e = body[i++];
    switch (e) {
      case 'n':
        appendUnit('\n');
        break;
      case 't':
        appendUnit('\t');
        break;
      case 'r':
        appendUnit('\r');
        break;
      case 'b':
        appendUnit('\b');
        break;
      case 'f':
        appendUnit('\f');
        break;
      case 'v':
        appendUnit('\v');
        break;
      case '0':
        // \0 followed by a digit would be an old octal escape, which is refused, as \1 to \9 are
        // below.
        if (i < body.size() && body[i] >= '0' && body[i] <= '9') return false;
        appendUnit(0);
        break;
      case 'x': {
        char32_t v;
        if (!readHex(body, i, 2, &v)) return false;
        appendUnit(v);
        break;
      }
      case 'u': {
        char32_t v;
        if (i < body.size() && body[i] == '{') {
          size_t close = body.find('}', i);
          if (close == std::string_view::npos || close == i + 1) return false;
          size_t j = i + 1;
          if (!readHex(body, j, close - i - 1, &v) || v > 0x10FFFF) return false;
          i = close + 1;
        } else if (!readHex(body, i, 4, &v)) {
          return false;
        }
        appendUnit(v);
        break;
      }
      case '\r':
        // A backslash before a line end joins the lines and adds nothing; a CRLF pair counts as
        // one line end.
        if (i < body.size() && body[i] == '\n') i++;
        break;
      case '\n':
        break;
      default:
        if (e >= '1' && e <= '9') return false;
        flushHigh();
        // Any other escaped character stands for itself, such as \' or \\. Of a multi-byte
        // character this is the first byte, and the loop copies the rest as ordinary text.
        res.push_back(e);
        break;
    }
  }
  flushHigh();
  *out = std::move(res);
  return true;
}

}  // namespace

// Returns the value of a quoted literal without running the script. Both ends must carry the same
// quote, and `out` is written only on success.
bool readScriptString(std::string_view literal, std::string* out) {
  if (literal.size() < 2) return false;
  char q = literal.front();
  if ((q != '"' && q != '\'' && q != '`') || literal.back() != q) return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  if (q == '`') {
    // The value of a substitution is known only when the script runs, so such a template is
    // refused.
    if (body.find("${") != std::string_view::npos) return false;
    // Template line ends are normalised to line feeds.
    std::string norm = str::ReplaceAll(str::ReplaceAll(body, "\r\n", "\n"), "\r", "\n");
    return unescapeScript(norm, out);
  }
  for (char c : body) {
    if (c == '\n' || c == '\r') return false;
  }
  return unescapeScript(body, out);
}

// --- call summaries ---------------------------------------------------------------

namespace {

// Compiled once, on first use. The match ends behind the opening parenthesis, so the text after it
// starts with the first argument.
const RE2& callPattern() {
  static const RE2 re(R"(tools\.([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  return re;
}

// Accepts a flat object literal that is the call's only argument. Braces inside strings are fine,
// but a nested object such as {a: {b: 1}} does not match, and the call is then described without
// details.
const RE2& objectPattern() {
  static const RE2 re(
      R"re((?s)^\s*\{(?:"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|`[^`]*`|[^{}'"`])*\}\s*\))re");
  return re;
}

// Finds members whose value is a string literal, with or without quotes around the name. Numbers,
// variables and other expressions do not match.
const RE2& memberPattern() {
  static const RE2 re(
      R"re((?:[,{])\s*["']?([A-Za-z_][A-Za-z0-9_]*)["']?\s*:\s*("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|`[^`]*`))re");
  return re;
}

std::string withDetail(const std::string& action, const std::string& detail) {
  // A blank detail leaves the action alone, with no dangling separator.
  if (str::TrimSpace(detail).empty()) return action;
  return i18n::D("{action}：{detail}", {"action", action, "detail", detail});
}

// The string arguments of the object literal that closes a call.
std::map<std::string, std::string> scriptArgs(std::string_view segment) {
  std::map<std::string, std::string> out;
  re2::StringPiece input(segment.data(), segment.size());
  re2::StringPiece whole;
  // Anchored at the start, because an object further along in the segment belongs to other code.
  if (!objectPattern().Match(input, 0, input.size(), RE2::ANCHOR_START, &whole, 1)) return out;
  std::string_view text(whole.data(), whole.size());
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece key, lit;
  while (RE2::FindAndConsume(&rest, memberPattern(), &key, &lit)) {
    std::string_view after = str::TrimLeftSpace(std::string_view(rest.data(), rest.size()));
    // The literal must be the whole value. In {path: "a" + x} a plus sign follows it, so the
    // member is skipped and half a path is not shown.
    if (after.empty() || (after[0] != ',' && after[0] != '}')) continue;
    std::string value;
    if (!readScriptString(std::string_view(lit.data(), lit.size()), &value)) continue;
    out[std::string(key.data(), key.size())] = value;
  }
  return out;
}

std::string scriptCallSummary(const std::string& name,
                              const std::map<std::string, std::string>& args) {
  auto arg = [&](const char* k) {
    auto it = args.find(k);
    return it == args.end() ? std::string() : it->second;
  };
  if (name == "run_command") {
    std::string reason(str::TrimSpace(arg("reason")));
    // A reason given in the call is preferred to the command text itself.
    if (!reason.empty()) return reason;
    return withDetail(i18n::D("执行命令"), arg("command"));
  }
  // The suffix also covers names that carry a prefix before "__web_search".
  if (name == "web_search" || str::HasSuffix(name, "__web_search")) {
    return withDetail(i18n::D("联网搜索"), arg("query"));
  }
  if (name == "read_file") return withDetail(i18n::D("读取文件"), arg("path"));
  if (name == "write_file") return withDetail(i18n::D("写入文件"), arg("path"));
  if (name == "edit_file") return withDetail(i18n::D("修改文件"), arg("path"));
  if (name == "list_dir") return withDetail(i18n::D("列出目录"), arg("path"));
  if (name == "search_files") return withDetail(i18n::D("搜索文件"), arg("pattern"));
  return i18n::D("调用 {tools}", {"tools", name});
}

}  // namespace

std::string summarizeCode(std::string_view script) {
  struct Match {
    std::string name;
    size_t begin, end;
  };
  std::vector<Match> matches;
  re2::StringPiece input(script.data(), script.size());
  size_t pos = 0;
  re2::StringPiece groups[2];
  // All calls are collected before any is described, since the argument text of one call ends
  // where the next begins.
  while (pos <= script.size() &&
         callPattern().Match(input, pos, script.size(), RE2::UNANCHORED, groups, 2)) {
    size_t b = static_cast<size_t>(groups[0].data() - script.data());
    size_t e = b + groups[0].size();
    matches.push_back({std::string(groups[1].data(), groups[1].size()), b, e});
    pos = e > b ? e : b + 1;
  }
  std::set<std::string> seen;
  std::vector<std::string> summaries;
  for (size_t i = 0; i < matches.size(); i++) {
    const Match& m = matches[i];
    // Each tool is described once, by its first call: reading "a" and then "b" with read_file
    // mentions only "a".
    if (!seen.insert(m.name).second) continue;
    size_t segEnd = i + 1 < matches.size() ? matches[i + 1].begin : script.size();
    std::string_view segment = script.substr(m.end, segEnd > m.end ? segEnd - m.end : 0);
    summaries.push_back(scriptCallSummary(m.name, scriptArgs(segment)));
  }
  // A script in which no call is found gets a general label, so the result is not empty.
  if (summaries.empty()) return i18n::D("运行代码脚本");
  return firstLine(str::Join(summaries, "；"), 100);
}

std::string summarizeCall(std::string_view /*callID*/, std::string_view name,
                          std::string_view arguments) {
  Args args(arguments);
  if (name == "exec") {
    std::string title(str::TrimSpace(args.str("title")));
    // A title in the arguments takes precedence, and the script is examined only when it is blank.
    if (!title.empty()) return firstLine(title, 100);
    return summarizeCode(args.str("code"));
  }
  if (name == "ask_user") {
    return i18n::D("提问：{question}", {"question", firstLine(args.str("question"), 100)});
  }
  static const std::set<std::string_view> kPathTools = {"list_dir",   "read_file",  "edit_file",
                                                        "edit_docx",  "write_file", "write_docx",
                                                        "write_pptx", "write_xlsx", "read_office"};
  // The path is returned whole, without the length limit used for commands and questions, and is
  // empty when the argument is missing.
  if (kPathTools.count(name)) return args.str("path");
  if (name == "search_files") return args.str("pattern");
  if (name == "run_command") return firstLine(args.str("command"), 120);
  if (name == "spawn_agent") {
    return i18n::D("开子 agent {name}：{message}",
                   {"name", args.str("task_name"), "message", firstLine(args.str("message"), 80)});
  }
  if (name == "send_message" || name == "followup_task") {
    return i18n::D("→ {target}：{message}",
                   {"target", args.str("target"), "message", firstLine(args.str("message"), 80)});
  }
  if (name == "interrupt_agent") return i18n::D("打断 {target}", {"target", args.str("target")});
  if (name == "wait_agent") return i18n::D("等子 agent 的结果");
  if (name == "list_agents") return i18n::D("看看子 agent 们在干什么");
  // For tools not handled above, the first non-empty string in this order is shown. Only when none
  // is found are all arguments listed.
  for (const char* k : {"query", "keyword", "path", "name", "text", "q"}) {
    std::string v = args.str(k);
    if (!v.empty()) return v;
  }
  return compactArgs(arguments);
}

// --- retries ------------------------------------------------------------------------

Duration backoffDelay(int attempt) {
  if (attempt < 1) attempt = 1;
  Duration base = std::chrono::seconds(30);
  // The base doubles from 1 s: attempts 1 to 5 give 1, 2, 4, 8 and 16 s, and later ones 30 s. The
  // test also bounds the shift, however large the attempt number grows.
  if (attempt - 1 < 5) base = std::chrono::seconds(int64_t{1} << (attempt - 1));
  int64_t b = std::chrono::duration_cast<std::chrono::nanoseconds>(base).count();
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> jitter(0, b / 4 - 1);
  // Spreads the wait from 7/8 to just under 9/8 of the base, so that clients failing together do
  // not retry together. A base of 8 s gives 7 to 9 s.
  return std::chrono::nanoseconds(b - b / 8 + jitter(rng));
}

std::string retryNotice(Duration delay, int attempt, const Error& err) {
  // Used only in the text. Nothing here stops the retries, so it has to agree with the limit the
  // caller applies.
  constexpr int kMax = 4;
  // Below one second the notice says the retry comes at once, since the rounded number could read
  // as 0 seconds.
  if (delay < std::chrono::seconds(1)) {
    return i18n::D("模型调用失败，马上重试（{attempt}/{max}）：{err}",
                   {"attempt", attempt, "max", kMax, "err", err.Message()});
  }
  double secs = std::chrono::duration<double>(delay).count();
  // Rounded to the nearest second, so a jittered 7.6 s is announced as 8.
  int64_t rounded = static_cast<int64_t>(std::llround(secs));
  return i18n::D("模型调用失败，{seconds} 秒后重试（{attempt}/{max}）：{err}",
                 {"seconds", rounded, "attempt", attempt, "max", kMax, "err", err.Message()});
}

}  // namespace norvel::agent
