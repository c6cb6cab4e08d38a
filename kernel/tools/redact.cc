/*
 * Decides by name which values are secret and replaces those values in text. An Env gathers them
 * from AddSecret, and commandRedactor adds the process environment's before building one Redactor
 * that its returned function shares. Scrub then works on values alone, without names.
 */
#include "tools/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "base/strings.h"
#include "tools/env.h"

extern char** environ;

namespace norvel::tools {

namespace {

constexpr std::string_view kMarker = "[REDACTED]";

const RE2& secretNamePattern() {
  // The word must be bounded by "-", "_" or an end of the name. The object is never deleted, so it
  // stays usable during program exit.
  static const RE2* re = new RE2(
      "(?i)(^|[-_])(token|password|passwd|secret|api[-_]?key|key|credentials?|authorization|"
      "cookie|private[-_]?key)([-_]|$)");
  return *re;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), secretNamePattern());
}

Redactor::Redactor(std::vector<std::string> in) {
  std::stable_sort(in.begin(), in.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The set holds views into the input strings, so the values are copied out below. Moving them
  // would leave those views pointing at changed strings.
  std::set<std::string_view> seen;
  for (auto& v : in) {
    if (v.size() < kMinSecretLength || !seen.insert(v).second) continue;
    values.push_back(v);
  }
  // Indexing the first byte is valid because shorter values were dropped above.
  for (const auto& v : values) first[static_cast<unsigned char>(v[0])] = true;
}

std::string Redactor::Scrub(std::string_view text, bool complete) const {
  if (values.empty()) return std::string(text);
  std::string_view body = text;
  bool cutTail = false;
  if (!complete) {
    // The longest beginning of any secret with which the text ends.
    size_t best = 0;
    for (const auto& v : values) {
      size_t maxLen = std::min(v.size(), text.size());
      // Lengths run downwards and stop at the best so far, so a later secret counts only if it
      // hides more. For "abcdef" and a text ending in "ab", lengths 6 to 3 fail and 2 matches.
      for (size_t n = maxLen; n > best; n--) {
        if (std::memcmp(text.data() + text.size() - n, v.data(), n) == 0) {
          best = n;
          break;
        }
      }
    }
    if (best > 0) {
      body = text.substr(0, text.size() - best);
      cutTail = true;
    }
  }
  std::string out;
  out.reserve(body.size());
  size_t i = 0, copied = 0;
  while (i < body.size()) {
    // Most positions are skipped by this table without comparing against every secret.
    if (!first[static_cast<unsigned char>(body[i])]) {
      i++;
      continue;
    }
    const std::string* hit = nullptr;
    for (const auto& v : values) {
      if (v.size() <= body.size() - i && std::memcmp(body.data() + i, v.data(), v.size()) == 0) {
        hit = &v;
        break;
      }
    }
    if (hit == nullptr) {
      i++;
      continue;
    }
    // Copies the plain text since the last match, then resumes behind the secret, so matches
    // cannot overlap.
    out.append(body.substr(copied, i - copied));
    out.append(kMarker);
    i += hit->size();
    copied = i;
  }
  out.append(body.substr(copied));
  if (cutTail) out.append(kMarker);
  return out;
}

void Env::AddSecret(std::string_view name, std::string_view value) {
  if (!IsSecretName(name)) return;
  SecretValues.emplace_back(value);
  if (auto cut = str::Cut(value, " "); cut.found) SecretValues.emplace_back(cut.after);
}

std::function<std::string(std::string_view, bool)> Env::commandRedactor() const {
  std::vector<std::string> values = SecretValues;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    auto kv = str::Cut(*e, "=");
    if (kv.found && IsSecretName(kv.before)) values.emplace_back(kv.after);
  }
  auto r = std::make_shared<Redactor>(std::move(values));
  return [r](std::string_view text, bool complete) { return r->Scrub(text, complete); };
}

}  // namespace norvel::tools
