// Session search: folded matching, snippets and the two passes.
#include <string.h>
#include <utf8proc.h>

#include <cstring>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "store/internal.h"
#include "store/store.h"

namespace norvel::store {

namespace internal {

namespace {

// The top bit of each of eight bytes. If none is set, all eight are ASCII.
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Appends the full case folding of one code point.
void foldRune(char32_t r, std::string& out) {
  // One character can fold to several, as "ß" does to "ss", so folded text may differ in length
  // from its source.
  utf8proc_int32_t buf[8];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 8,
                                               UTF8PROC_CASEFOLD, &boundclass);
  // A character that cannot be folded is kept as it is, so the text around it can still be found.
  if (n <= 0 || n > 8) {
    utf8::Append(out, r);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; i++) utf8::Append(out, static_cast<char32_t>(buf[i]));
}

// Bytes of the folded form of the character at s[*pos]; advances *pos.
size_t foldedLength(std::string_view s, size_t* pos) {
  // Must give exactly the length that FoldInto writes for the same character, since FoldedIndex
  // uses it to map a folded position back.
  unsigned char c = static_cast<unsigned char>(s[*pos]);
  if (c < 0x80) {
    (*pos)++;
    return 1;
  }
  char32_t r = utf8::Decode(s, pos);
  std::string tmp;
  foldRune(r, tmp);
  return tmp.size();
}

}  // namespace

void FoldInto(std::string_view s, std::string& out) {
  // Appends without clearing, which MayHold needs to build its text piece by piece. The reserved
  // size is only an estimate.
  out.reserve(out.size() + s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time: set bit 5 of every 'A'..'Z'.
    if (i + 8 <= n) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if ((x & kHigh) == 0) {
        // 'A' is 0x41 and 0x41 + 0x3F = 0x80; 'Z' is 0x5A and 0x5A + 0x25 = 0x7F, while the next
        // byte value reaches 0x80. With all bytes below 0x80 the largest sum is 0xBE, so nothing
        // carries into a neighbour.
        uint64_t geA = x + 0x3F3F3F3F3F3F3F3FULL;  // high bit set where byte >= 'A'
        uint64_t gtZ = x + 0x2525252525252525ULL;  // high bit set where byte > 'Z'
        // Shifting 0x80 right by two gives 0x20, the bit that turns 0x41 into 0x61. The bytes do
        // not affect each other, so the machine's byte order does not matter.
        x |= ((geA & ~gtZ) & kHigh) >> 2;
        char buf[8];
        std::memcpy(buf, &x, 8);
        out.append(buf, 8);
        i += 8;
        continue;
      }
    }
    // Takes one character from a block with non-ASCII bytes or from the short tail, then the loop
    // tries the fast way again.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      i++;
      continue;
    }
    foldRune(utf8::Decode(s, &i), out);
  }
}

int64_t FoldedIndex(std::string_view text, std::string_view foldedQuery, std::string& scratch) {
  // The result is a character index into the unfolded text, -1 when the query is absent. An empty
  // query matches at 0.
  if (foldedQuery.empty()) return 0;
  scratch.clear();
  FoldInto(text, scratch);
  const void* hit = memmem(scratch.data(), scratch.size(), foldedQuery.data(), foldedQuery.size());
  if (hit == nullptr) return -1;
  const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - scratch.data());
  size_t sum = 0;
  int64_t index = 0;
  for (size_t i = 0; i < text.size(); index++) {
    sum += foldedLength(text, &i);
    // In "Straße" the query "e" hits byte 6 of "strasse"; the lengths 1, 1, 1, 1, 2, 1 first
    // exceed 6 at index 5. A hit inside a folded character gives that character, so "se" gives
    // index 4.
    if (sum > p) return index;
  }
  return index;
}

bool MayHold(std::string_view raw, std::string_view foldedQuery, std::string& scratch) {
  // A cheap filter over the raw JSON, keys and punctuation included. True may be wrong and costs
  // only a decode; false must be right, because SearchStream then skips the messages. So every
  // doubtful escape returns true.
  scratch.clear();
  size_t i = 0;
  while (i < raw.size()) {
    const void* bs = std::memchr(raw.data() + i, '\\', raw.size() - i);
    const size_t j =
        bs ? static_cast<size_t>(static_cast<const char*>(bs) - raw.data()) : raw.size();
    // A backslash byte never occurs inside a multi-byte character.
    FoldInto(raw.substr(i, j - i), scratch);
    if (bs == nullptr) break;
    // A backslash with nothing after it is broken JSON, which is left to the parser.
    if (j + 1 >= raw.size()) return true;
    char32_t r = 0;
    size_t next = j + 2;
    switch (raw[j + 1]) {
      case '"':
        r = '"';
        break;
      case '\\':
        r = '\\';
        break;
      case '/':
        r = '/';
        break;
      case 'b':
        r = '\b';
        break;
      case 'f':
        r = '\f';
        break;
      case 'n':
        r = '\n';
        break;
      case 'r':
        r = '\r';
        break;
      case 't':
        r = '\t';
        break;
      case 'u': {
        if (j + 6 > raw.size()) return true;
        for (size_t k = j + 2; k < j + 6; k++) {
          char c = raw[k];
          int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (v < 0) return true;
          r = (r << 4) | static_cast<char32_t>(v);
        }
        // Surrogate pairs are left to the full decoding.
        if (r >= 0xD800 && r < 0xE000) return true;
        next = j + 6;
        break;
      }
      default:
        return true;
    }
    if (r < 0x80) {
      scratch.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r));
    } else {
      foldRune(r, scratch);
    }
    i = next;
  }
  return memmem(scratch.data(), scratch.size(), foldedQuery.data(), foldedQuery.size()) != nullptr;
}

}  // namespace internal

namespace {

using internal::FoldedIndex;

// An empty snippet means that no message matched; SearchStream tests for just that.
struct Match {
  std::string snippet;
  std::string itemID;
};

// Byte offset of character index `chars` in s (s.size() past the end).
size_t byteOffset(std::string_view s, size_t chars) {
  size_t i = 0;
  while (chars > 0 && i < s.size()) {
    utf8::Decode(s, &i);
    chars--;
  }
  return i;
}

std::string makeSnippet(std::string_view text, int64_t index, size_t queryChars) {
  const size_t n = utf8::RuneCount(text);
  const size_t i = static_cast<size_t>(index);
  // Keeps 30 characters before the hit and 40 after the query. In a text of 200 characters, a hit
  // at 100 with a query of 5 shows characters 70 to 145.
  const size_t end = std::min(i + queryChars + 40, n);
  const size_t start = i > 30 ? i - 30 : 0;
  const size_t b = byteOffset(text, start);
  // Counted onward from b, so the part before the snippet is not walked twice.
  const size_t e = b + byteOffset(text.substr(b), end - start);
  std::string out;
  if (start > 0) out += "…";
  out += str::TrimSpace(text.substr(b, e - b));
  if (end < n) out += "…";
  return out;
}

// The member as a string; false when it has another type than string/null.
bool stringMember(json::ValueRef obj, std::string_view key, std::string* out) {
  // A missing or null member passes and leaves *out untouched, so callers start with an empty
  // string.
  json::ValueRef v = obj.Find(key);
  if (!v.valid() || v.IsNull()) return true;
  if (!v.IsString()) return false;
  if (out) *out = v.GetString();
  return true;
}

// The snippet of the first shown message holding the query. The messages
// must decode as a list of message objects (a member of the wrong type
// anywhere means no snippet, as a whole-list decode would fail).
Match findInMessages(std::string_view messages, std::string_view foldedQuery, size_t queryChars,
                     std::string& scratch) {
  Match found;
  auto doc = json::Document::ParseView(messages);
  if (!doc.ok()) return {};
  json::ValueRef root = doc->Root();
  if (root.IsNull()) return {};
  if (!root.IsArray()) return {};
  // The loop runs on after a hit, because a malformed message further down still discards the
  // snippet.
  bool matched = false;
  for (json::ValueRef m : root.GetElements()) {
    if (m.IsNull()) continue;
    if (!m.IsObject()) return {};
    if (!stringMember(m, "ID", nullptr) || !stringMember(m, "ToolCallID", nullptr) ||
        !stringMember(m, "Role", nullptr) || !stringMember(m, "Content", nullptr)) {
      return {};
    }
    json::ValueRef shown = m.Find("Shown");
    bool hasShown = shown.valid() && !shown.IsNull();
    if (hasShown) {
      if (!shown.IsObject() || !stringMember(shown, "Text", nullptr)) return {};
      json::ValueRef hidden = shown.Find("Hidden");
      if (hidden.valid() && !hidden.IsNull() && !hidden.IsBool()) return {};
    }
    if (matched) continue;  // only checking the rest decodes

    std::string role;
    stringMember(m, "Role", &role);
    if (utf8::EqualFold(role, "system")) continue;
    std::string text;
    // Shown takes the place of Content even when its Text is empty, so what the model got but the
    // user did not see is never quoted.
    if (hasShown) {
      json::ValueRef hidden = shown.Find("Hidden");
      if (hidden.valid() && hidden.GetBool()) continue;
      stringMember(shown, "Text", &text);
    } else {
      stringMember(m, "Content", &text);
    }
    int64_t i = FoldedIndex(text, foldedQuery, scratch);
    if (i < 0) continue;
    found.snippet = makeSnippet(text, i, queryChars);
    // A tool message is identified by its call, any other by its own ID.
    stringMember(m, role == "tool" ? "ToolCallID" : "ID", &found.itemID);
    matched = true;
  }
  return found;
}

}  // namespace

Result<std::vector<Summary>> Store::SearchStream(const Context& ctx, std::string_view query,
                                                 int limit, const BatchFn& batchFn) {
  const std::string_view q = str::TrimSpace(query);
  // An empty query returns the whole list and does not call batchFn.
  if (q.empty()) return List(ctx);
  const size_t max = limit <= 0 ? 50 : static_cast<size_t>(limit);
  std::string folded;
  internal::FoldInto(q, folded);
  const size_t queryChars = utf8::RuneCount(q);
  std::string scratch;
  auto fieldsMatch = [&](const Summary& s) {
    return FoldedIndex(s.Title, folded, scratch) >= 0 ||
           FoldedIndex(s.Workdir, folded, scratch) >= 0;
  };

  // IDs already offered, shared by both passes, so that the second does not hand a session over
  // again.
  std::unordered_set<std::string> seen;
  std::vector<Summary> batch;
  auto handOver = [&] {
    if (batch.empty()) return;
    batchFn(batch);
    batch.clear();
  };
  auto offer = [&](const Summary& s) {
    if (!seen.insert(s.ID).second) return;
    batch.push_back(s);
    if (batch.size() >= 10) handOver();
  };

  Reading r(*this, /*scan=*/true);
  const std::string base = "SELECT " + std::string(internal::kSummaryColumns);
  // Runs only when the caller takes batches; without batchFn the second pass alone does the work.
  if (batchFn) {
    // Title and directory matches first, before any message body is read.
    NORVEL_ASSIGN_OR_RETURN(
        sqlite::Stmt st,
        r.db().Prepare(base + " FROM sessions WHERE archived_at = 0 ORDER BY updated_at DESC"));
    while (seen.size() < max) {
      if (ctx.Done()) return ctx.Err();
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      Summary s = internal::ReadSummary(st);
      if (fieldsMatch(s)) offer(s);
    }
    // Hands over an incomplete batch now, so quick matches do not wait for the slow pass.
    handOver();
  }

  Result<sqlite::Stmt> st = r.db().Prepare(
      base + ", messages FROM sessions WHERE archived_at = 0 ORDER BY updated_at DESC");
  if (!st.ok()) return Error::Wrap(i18n::D("搜索会话失败："), st.error());
  Result<sqlite::Stmt> rows = r.db().Prepare(internal::kHistoryRows);
  if (!rows.ok()) return Error::Wrap(i18n::D("搜索会话失败："), rows.error());
  std::string history;
  std::vector<Summary> result;
  while (result.size() < max) {
    if (ctx.Done()) break;
    Result<bool> row = st->Step(ctx);
    if (!row.ok()) {
      // A step that fails because of cancellation leaves the loop, so the caller gets the
      // context's error and not a wrapped search error.
      if (ctx.Done()) break;
      return Error::Wrap(i18n::D("搜索会话失败："), row.error());
    }
    if (!*row) break;
    Summary s = internal::ReadSummary(*st);
    // The messages are read even when the title or directory matches, because the result should
    // carry a snippet too.
    bool fields = fieldsMatch(s);
    // A history is read from its rows; the column holds only what is no
    // list.
    history.clear();
    Result<bool> kept = internal::ReadHistory(ctx, *rows, s.ID, history);
    if (!kept.ok()) {
      if (ctx.Done()) break;
      return Error::Wrap(i18n::D("搜索会话失败："), kept.error());
    }
    // Column 9 is messages, which follows the nine summary columns at 0 to 8. Adding a column to
    // kSummaryColumns moves it.
    std::string_view messages = *kept ? std::string_view(history) : st->ColumnText(9);
    // Most bodies do not hold the query at all: rule them out before decoding.
    Match m;
    if (internal::MayHold(messages, folded, scratch)) {
      m = findInMessages(messages, folded, queryChars, scratch);
    }
    if (!fields && m.snippet.empty()) continue;
    s.Snippet = std::move(m.snippet);
    s.MatchItemID = std::move(m.itemID);
    // Sessions offered in the first pass are skipped here; their snippets reach the caller only
    // through the returned list.
    if (batchFn) offer(s);
    result.push_back(std::move(s));
  }
  // Cancellation drops the collected results and the batch not yet handed over.
  if (ctx.Done()) return ctx.Err();
  if (batchFn) handOver();
  return result;
}

}  // namespace norvel::store
