/*
 * Keeps the set of tools by name and builds the JSON schemas and argument errors that go with
 * them. Registration order lives in a list and the tools in a map, both guarded by one lock, and
 * each name in one must be in the other. Replace swaps both at once. The schema helpers produce
 * text fragments that schema parses again and writes with sorted keys, so equal definitions give
 * equal bytes.
 */
#include "tools/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"

namespace norvel::tools {

Error Registry::Register(Tool tool) {
  WriterLock lock(mu);
  if (tool.Name.empty()) return i18n::E("工具名为空");
  if (tools.count(tool.Name) != 0) {
    return i18n::E("工具 {name} 重复注册", {"name", str::Quote(tool.Name)});
  }
  // Added only after both checks, so a rejected tool leaves no name behind. List and Visit look up
  // every listed name with at(), which throws on a missing one.
  order.push_back(tool.Name);
  // The key is a separate copy because the tool that holds the name is moved in the same call.
  std::string name = tool.Name;
  tools.emplace(std::move(name), std::move(tool));
  return Error();
}

std::pair<Tool, bool> Registry::Get(std::string_view name) const {
  ReaderLock lock(mu);
  auto it = tools.find(std::string(name));
  if (it == tools.end()) return {Tool{}, false};
  // The caller gets a copy, which stays usable after a later Replace.
  return {it->second, true};
}

bool Registry::Has(const std::string& name) const {
  ReaderLock lock(mu);
  return tools.count(name) != 0;
}

std::vector<Tool> Registry::List() const {
  ReaderLock lock(mu);
  std::vector<Tool> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(tools.at(n));
  return out;
}

void Registry::Visit(const std::function<void(const Tool&)>& fn) const {
  ReaderLock lock(mu);
  // The callback runs under the reader lock, so it must not call Register or Replace on this
  // registry, which would wait for that same lock. The reference it gets should not be kept past
  // the call.
  for (const auto& n : order) fn(tools.at(n));
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  {
    ReaderLock lock(mu);
    out = order;
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t Registry::Len() const {
  ReaderLock lock(mu);
  return order.size();
}

Error Registry::Replace(std::vector<Tool> list) {
  // Validate into a fresh set first, so readers see either the whole old set
  // or the whole new one.
  Registry fresh;
  // The first empty or repeated name ends the call with the current set untouched.
  for (auto& t : list) NORVEL_RETURN_IF_ERROR(fresh.Register(std::move(t)));
  std::vector<std::string> newOrder;
  std::unordered_map<std::string, Tool> newTools;
  {
    WriterLock lock(fresh.mu);
    newOrder.swap(fresh.order);
    newTools.swap(fresh.tools);
  }
  // Declared after newOrder and newTools, so it is released before they are destroyed: the old
  // tools, now held there, are torn down without blocking readers.
  WriterLock lock(mu);
  order.swap(newOrder);
  tools.swap(newTools);
  return Error();
}

namespace {

[[noreturn]] void schemaFailure(const std::string& cause) {
  std::string msg = str::ReplaceAll(i18n::D("构造工具 schema 失败：%v"), "%v", cause);
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

// Writes a value with the members of every object in byte order of their
// keys.
void writeSorted(json::Writer& w, json::ValueRef v) {
  switch (v.type()) {
    case json::Type::Object: {
      std::vector<std::pair<std::string, json::ValueRef>> members;
      for (auto m : v.GetMembers()) members.emplace_back(m.Name(), m.value);
      // The sort is stable, so members with the same key keep their order in the source.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, val] : members) {
        w.Key(k);
        writeSorted(w, val);
      }
      w.EndObject();
      break;
    }
    case json::Type::Array:
      w.BeginArray();
      for (auto e : v.GetElements()) writeSorted(w, e);
      w.EndArray();
      break;
    case json::Type::String:
      w.String(v.GetString());
      break;
    default:
      // Numbers, booleans and null are copied as written, so a number is not reformatted.
      w.Verbatim(v.raw());
      break;
  }
}

}  // namespace

std::string StringProp(std::string_view description) {
  json::Writer w;
  w.BeginObject().Key("type").String("string");
  if (!description.empty()) w.Key("description").String(description);
  w.EndObject();
  return w.Take();
}

std::string IntegerProp(std::string_view description, std::optional<int64_t> minimum,
                        std::optional<int64_t> maximum) {
  json::Writer w;
  w.BeginObject().Key("type").String("integer");
  if (!description.empty()) w.Key("description").String(description);
  if (minimum) w.Key("minimum").Int(*minimum);
  if (maximum) w.Key("maximum").Int(*maximum);
  w.EndObject();
  return w.Take();
}

// The top-level keys are written by hand in byte order and the map supplies the properties sorted
// by name. A fragment from StringProp has "type" first and comes out with "description" first.
// Names in required keep the caller's order.
std::string schema(const std::map<std::string, std::string>& properties,
                   const std::vector<std::string>& required) {
  json::Writer w;
  w.BeginObject();
  w.Key("additionalProperties").Bool(false);
  w.Key("properties").BeginObject();
  for (const auto& [name, fragment] : properties) {
    auto doc = json::Document::ParseView(fragment);
    // A fragment that does not parse ends the process, since schemas come from code and there is
    // no error to return here.
    if (!doc.ok()) schemaFailure(name + ": " + doc.error().Message());
    w.Key(name);
    writeSorted(w, doc->Root());
  }
  w.EndObject();
  if (!required.empty()) {
    w.Key("required").BeginArray();
    for (const auto& r : required) w.String(r);
    w.EndArray();
  }
  w.Key("type").String("object");
  w.EndObject();
  if (w.error()) schemaFailure(w.error().Message());
  return w.Take();
}

std::string ExplainBadArguments(std::string_view text, const Error& cause) {
  std::string_view trimmed = str::TrimSpace(text);
  // Text that ends in neither bracket is taken as cut off. For {"path":"a/b the count is 12, so
  // the whole text is quoted. Empty text, or text that ends in a bracket but is still invalid,
  // gets the general message below.
  if (!trimmed.empty() && trimmed.back() != '}' && trimmed.back() != ']') {
    size_t n = utf8::RuneCount(trimmed);
    std::string tail;
    if (n <= 12) {
      tail.assign(trimmed);
    } else {
      // The last 12 characters.
      size_t skip = n - 12, pos = 0;
      // Skips whole characters rather than bytes, so the tail never starts inside one. With 15
      // characters, 3 are skipped.
      for (size_t i = 0; i < skip; i++) utf8::Decode(trimmed, &pos);
      tail = "…";
      tail.append(trimmed.substr(pos));
    }
    return i18n::D(
        "工具参数在第 {n} 个字符处被截断（结尾是 "
        "{tail}），多半是这次输出超出了长度上限。把这一步拆成几次调用："
        "先产出一部分、用 store() 存着，或者让工具自己去读文件而不是把内容写进参数。",
        {"n", n, "tail", str::Quote(tail)});
  }
  return i18n::D("参数不是合法 JSON 对象：{error}", {"error", cause.Message()});
}

namespace {

// An absolute path that cleaning leaves as it is: no empty, "." or ".."
// elements and no trailing separator.
bool cleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  // For "/a//b" the second element starts at index 3, where the next separator already stands, so
  // it is empty and the path is refused.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

bool within(std::string_view dir, std::string_view p) {
  if (dir == p) return true;
  // The common case (resolved paths) without building the relative path.
  if (cleanAbsolute(dir) && cleanAbsolute(p)) {
    if (dir.size() == 1) return true;
    // The byte after the prefix must be a separator: "/ws" contains "/ws/f" but not "/ws2/f".
    return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
  }
  std::string rel;
  if (!path::Rel(dir, p, &rel)) return false;
  // Only ".." as a whole element leads outside, so a relative path such as "..data/f" still counts
  // as inside.
  return rel != ".." && !str::HasPrefix(rel, "../");
}

Tool makeTool(const char* name, const char* effect, const char* description,
              std::string schemaText, Handler handler) {
  Tool t;
  t.Name = name;
  t.Description = description;
  t.Schema = std::move(schemaText);
  t.Effect = effect;
  t.Handler = std::move(handler);
  return t;
}

}  // namespace norvel::tools
