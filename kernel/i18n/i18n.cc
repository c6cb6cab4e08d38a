/*
 * Renders user-visible texts, using each Chinese text as its own key into an English table. The
 * table is parsed from embedded JSON on first use and is read-only from then on, so the locale is
 * the only shared state that changes. T chooses the text for one locale and then fills
 * placeholders pair by pair; D and E reach it with the process-wide locale.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/json.h"
#include "base/strings.h"

namespace norvel::i18n {

// The table's JSON text, embedded at build time (en_table.json).
extern "C" const char norvel_i18n_en_table[];
extern "C" const unsigned long norvel_i18n_en_table_size;

namespace {

constexpr std::string_view kZh = "zh-CN";
constexpr std::string_view kEn = "en";

// 0 = zh-CN, 1 = en. One atomic cell: a text never mixes two locales.
std::atomic<int> gLocale{0};

struct Table {
  std::unordered_map<std::string, std::string> rows;

  Table() {
    std::string_view text(norvel_i18n_en_table, norvel_i18n_en_table_size);
    auto doc = json::Document::ParseView(text);
    if (!doc.ok()) {
      std::fprintf(stderr, "i18n: table unreadable: %s\n", doc.error().Message().c_str());
      std::abort();
    }
    // Either one object of key -> English, or an object of source tables.
    json::ValueRef root = doc->Root();
    for (auto m : root.GetMembers()) {
      if (m.value.IsObject()) {
        for (auto row : m.value.GetMembers()) add(row.Name(), row.value.GetString());
      } else {
        add(m.Name(), m.value.GetString());
      }
    }
  }

  // A repeated key is accepted when both English texts agree and aborts the process when they
  // differ, so no text depends on which source table was read last.
  void add(std::string key, std::string en) {
    auto it = rows.find(key);
    if (it != rows.end() && it->second != en) {
      std::fprintf(stderr, "i18n: 词条重复且英文不一致：%s\n", key.c_str());
      std::abort();
    }
    rows[std::move(key)] = std::move(en);
  }
};

// The static is initialised once even if several threads make the first call together; later
// readers need no lock, as the rows are handed out const.
const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

Value::Value(double v) : text_(json::FormatDouble(v)), trim_(true) {}

std::string_view NormalizeLocale(std::string_view requested) {
  return requested == kZh ? kZh : kEn;
}

void SetLocale(std::string_view requested) {
  gLocale.store(NormalizeLocale(requested) == kZh ? 0 : 1, std::memory_order_release);
}

std::string_view Locale() { return gLocale.load(std::memory_order_acquire) == 0 ? kZh : kEn; }

size_t TableSize() { return table().rows.size(); }

const std::string* English(std::string_view key) {
  const auto& rows = table().rows;
  auto it = rows.find(std::string(key));
  return it == rows.end() ? nullptr : &it->second;
}

std::string T(std::string_view locale, std::string_view key, Args args) {
  std::string_view loc = locale.empty() ? Locale() : NormalizeLocale(locale);
  std::string text;
  if (loc == kEn) {
    const std::string* en = English(key);
    text = en ? *en : std::string(key);
  } else {
    text = std::string(key);
  }
  const Value* a = args.begin();
  size_t n = args.size();
  // Each pair works on the text as filled so far: "<{a}>" with a = "{b}", then b = "x", gives
  // "<x>". The bound i + 1 < n drops a final name that has no value.
  for (size_t i = 0; i + 1 < n; i += 2) {
    // A name that is not a string, such as 3, counts as empty and so fills "{}".
    std::string name = a[i].plain() ? a[i].text() : std::string();
    const Value& v = a[i + 1];
    std::string value = v.trimmed() ? std::string(str::TrimSpace(v.text())) : v.text();
    text = str::ReplaceAll(text, "{" + name + "}", value);
  }
  return text;
}

std::string D(std::string_view key, Args args) { return T("", key, args); }

Error E(std::string_view key, Args args) { return Error::New(D(key, args)); }

}  // namespace norvel::i18n
