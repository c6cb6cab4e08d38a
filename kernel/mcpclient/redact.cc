// Masking of a connection's secrets in texts that reach the model.
#include <memory>

#include "base/strings.h"
#include "base/url.h"
#include "mcpclient/client.h"
#include "tools/redact.h"

namespace norvel::mcpclient {

namespace {

// Lists the secrets of one connection and returns a function that masks them in a text. The whole
// URL, its long path segments, its query values and the header values go in; URL parts are listed
// both as written and decoded, because a text may quote either form.
void addWithDecoded(std::vector<std::string>& out, std::string_view raw,
                    const std::optional<std::string>& decoded) {
  out.emplace_back(raw);
  if (decoded && *decoded != raw) out.push_back(*decoded);
}

}  // namespace

std::function<std::string(std::string_view)> ConnectionRedactor(
    std::string_view rawURL, const std::map<std::string, std::string>& headers) {
  std::vector<std::string> secrets;
  secrets.emplace_back(rawURL);
  if (auto u = url::Parse(rawURL)) {
    for (const auto& seg : str::Split(u->path, "/")) {
      if (seg.size() > 11) addWithDecoded(secrets, seg, url::PathUnescape(seg));
    }
    for (const auto& piece : str::Split(u->rawQuery, "&")) {
      auto kv = str::Cut(piece, "=");
      if (kv.found) addWithDecoded(secrets, kv.after, url::QueryUnescape(kv.after));
    }
  }
  for (const auto& [name, value] : headers) {
    secrets.push_back(value);
    auto parts = str::Cut(value, " ");
    if (parts.found && (str::EqualFoldASCII(parts.before, "bearer") ||
                        str::EqualFoldASCII(parts.before, "basic"))) {
      // From "Bearer abc123" both the whole value and abc123 are listed, so the token is also
      // masked where it stands without its scheme.
      secrets.emplace_back(parts.after);
    }
  }
  auto r = std::make_shared<const tools::Redactor>(std::move(secrets));
  return [r](std::string_view text) { return r->Scrub(text, true); };
}

}  // namespace norvel::mcpclient
