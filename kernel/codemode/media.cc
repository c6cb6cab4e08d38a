// Media items that scripts emit: only base64 data URLs of the right kind and
// local audio files, never web addresses or provider file ids.
#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "codemode/internal.h"

namespace norvel::codemode {

namespace {

// The padded base64 length of 8 MiB.
constexpr size_t kMaxMediaPayload = 11184812;

// Refuses spaces, control bytes, DEL and non-ASCII first, then the separators in the list. The
// casts matter where char is signed: a byte such as 0xC3 would otherwise be negative.
bool tokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// The string member name of a record; empty when absent or not a string.
std::string member(const json::ValueRef& rec, std::string_view name, bool* present = nullptr) {
  // With a repeated name the last one wins. present tells whether the name was found even if its
  // value is no string, so {"file_id": 7} returns "" but sets present to true.
  json::ValueRef v;
  for (auto m : rec.GetMembers()) {
    if (m.Name() == name) v = m.value;
  }
  if (present) *present = v.valid();
  if (!v.valid() || !v.IsString()) return "";
  return v.GetString();
}

bool hasString(const json::ValueRef& rec, std::string_view name) {
  for (auto m : rec.GetMembers()) {
    if (m.Name() == name && m.value.IsString()) return true;
  }
  return false;
}

Result<OutputItem> dataURL(std::string_view kind, std::string url, std::string hint) {
  auto cut = str::Cut(url, ",");
  std::string_view want = kind == "audio" ? "data:audio/" : "data:image/";
  if (!cut.found || !str::HasPrefix(cut.before, want) || !str::HasSuffix(cut.before, ";base64")) {
    return Error::New("media must be a base64 data URL of the matching kind");
  }
  // Measured on the encoded text, so an oversized payload is refused before it is decoded. 8388608
  // bytes need 2796203 groups of 4 characters, which is 11184812.
  if (cut.after.size() > kMaxMediaPayload) return Error::New("media exceeds 8 MiB");
  auto decoded = base64::StdDecode(cut.after);
  // The decoded bytes serve only as a check; the item carries the URL as it came.
  if (!decoded || decoded->empty()) return Error::New("invalid or empty base64 media");
  OutputItem item;
  item.Type = std::string(kind);
  item.URL = std::move(url);
  item.Hint = std::move(hint);
  return item;
}

}  // namespace

// Returns only the lowercased type and subtype: parameters are checked, then dropped, so
// "Audio/MPEG; rate=8" gives "audio/mpeg". A second slash fails because "/" is no token character.
std::optional<std::string> parseMediaType(std::string_view text) {
  auto parts = str::Split(text, ";");
  std::string type(str::TrimSpace(parts[0]));
  auto slash = str::Cut(type, "/");
  if (!slash.found || !isToken(slash.before) || !isToken(slash.after)) return std::nullopt;
  for (size_t i = 1; i < parts.size(); i++) {
    std::string_view p = str::TrimSpace(parts[i]);
    if (p.empty() && i + 1 == parts.size()) break;  // a trailing ";"
    auto kv = str::Cut(p, "=");
    if (!kv.found || !isToken(str::TrimSpace(kv.before))) return std::nullopt;
    std::string_view v = str::TrimSpace(kv.after);
    // Anything between the quotes is accepted. The length test keeps a lone quote from counting as
    // both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') continue;
    if (!isToken(v)) return std::nullopt;
  }
  return str::ToLowerASCII(type);
}

Result<OutputItem> mediaItem(std::string_view kind, const MediaArg& arg) {
  if (arg.text) return dataURL(kind, *arg.text, "");
  if (!arg.record) return Error::New("expected a data URL or media content block");
  auto doc = json::Document::ParseView(*arg.record);
  if (!doc.ok() || !doc->Root().IsObject()) {
    return Error::New("expected a data URL or media content block");
  }
  json::ValueRef rec = doc->Root();
  bool hasFileID = false;
  member(rec, "file_id", &hasFileID);
  // Comes before the other forms, so a record with a file_id is refused even if it also has a path
  // or a URL.
  if (hasFileID) {
    return Error::New(
        "provider file_id is not portable; materialize it with the owning provider tool and emit a "
        "local audio file");
  }
  if (hasString(rec, "path")) {
    const Error bad = Error::New("local audio requires {path, mimeType: 'audio/...'}");
    if (kind != "audio") return bad;
    std::string path = member(rec, "path");
    std::string trimmed(str::TrimSpace(path));
    // The explicit length 3 keeps the NUL in the search set; without it the string would end there
    // and be empty. Trimming only detects a blank path: the item gets the path untrimmed.
    if (trimmed.empty() || path.size() > 4096 || path.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
      return bad;
    }
    auto mt = parseMediaType(member(rec, "mimeType"));
    if (!mt || !str::HasPrefix(*mt, "audio/")) return bad;
    OutputItem item;
    item.Type = "audio";
    item.Path = path;
    item.Hint = member(rec, "output_hint");
    item.MIME = *mt;
    return item;
  }
  std::string url = member(rec, kind == "audio" ? "audio_url" : "image_url");
  // A data and mimeType pair is turned into a URL so that it passes the same checks: "image/png"
  // and "AAAA" become "data:image/png;base64,AAAA". If neither form is there, the empty URL fails
  // in dataURL for want of a comma.
  if (url.empty() && hasString(rec, "data") && hasString(rec, "mimeType")) {
    url = "data:" + member(rec, "mimeType") + ";base64," + member(rec, "data");
  }
  return dataURL(kind, std::move(url), member(rec, "output_hint"));
}

}  // namespace norvel::codemode
