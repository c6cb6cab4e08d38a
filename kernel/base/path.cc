/*
 * Works on paths as text, so ".." after a symbolic link is resolved by name alone. Join, Dir, Rel
 * and Within build on the normal form that Clean produces, which lets them compare elements
 * directly, while Base and Ext look at the text as given.
 */
#include "base/path.h"

#include <vector>

namespace norvel::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  const size_t n = p.size();
  size_t dotdot = 0;  // leading ".." elements that cannot be removed
  while (i < n) {
    while (i < n && p[i] == '/') i++;
    if (i >= n) break;
    size_t j = i;
    while (j < n && p[j] != '/') j++;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el == ".") continue;
    if (el == "..") {
      // Only elements above the kept ".." ones can be cancelled. "a/../../b" drops "a", keeps the
      // second ".." and gives "../b"; in a rooted path the extra ".." vanishes, so "/../b" gives
      // "/b".
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        dotdot++;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return std::string();
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = Join(a, b);
  return Join(ab, c);
}

std::string Dir(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash stays in the slice, so "/a" gives "/" and not ".".
  return Clean(p.substr(0, k + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; i--) {
    char c = p[i - 1];
    // A dot in a directory name does not count: "a.b/c" has no extension.
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return std::string();
}

bool Rel(std::string_view base, std::string_view target, std::string* out) {
  std::string b = Clean(base), t = Clean(target);
  if (IsAbs(b) != IsAbs(t)) return false;
  if (b == t) {
    out->assign(1, '.');
    return true;
  }
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == '/') i++;
      size_t j = i;
      while (j < s.size() && s[j] != '/') j++;
      if (j > i) v.emplace_back(s.substr(i, j - i));
      i = j;
    }
    // "." stands for no elements; otherwise going from "." to "a" would give "../a".
    if (v.size() == 1 && v[0] == ".") v.clear();
    return v;
  };
  auto bp = split(b), tp = split(t);
  size_t k = 0;
  while (k < bp.size() && k < tp.size() && bp[k] == tp[k]) k++;
  // Each base element past the common prefix costs one step up: from "/a/b" to "/a/c/d" the prefix
  // is "a" and the result "../c/d". A ".." among them cannot be undone, because the name of the
  // directory it left is unknown.
  for (size_t i = k; i < bp.size(); i++) {
    if (bp[i] == "..") return false;
  }
  std::string r;
  for (size_t i = k; i < bp.size(); i++) {
    if (!r.empty()) r.push_back('/');
    r.append("..");
  }
  for (size_t i = k; i < tp.size(); i++) {
    if (!r.empty()) r.push_back('/');
    r.append(tp[i]);
  }
  if (r.empty()) r.push_back('.');
  *out = std::move(r);
  return true;
}

bool Within(std::string_view dir, std::string_view p) {
  std::string d = Clean(dir), c = Clean(p);
  if (d == c) return true;
  if (d == "/") return IsAbs(c);
  // The slash test keeps "/ab" from counting as below "/a".
  return c.size() > d.size() && c.compare(0, d.size(), d) == 0 && c[d.size()] == '/';
}

}  // namespace norvel::path
