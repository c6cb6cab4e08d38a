// Pictures in stored messages, kept once per session. A message shows a
// picture where the model sees it (its images, or those of what was shown
// instead) and where the interface shows it (the data URL of a tool's
// content part); the same picture in the history and in the journal, or in
// two places of one message, would otherwise be stored as often as it is
// shown. A body is stored with a reference in place of each large Base64
// payload, the bytes once in the session's media rows, and is read back
// with the payloads in place again: what the rest of the kernel writes and
// reads is unchanged, and a body stored whole still reads as it was.
#include <functional>

#include "base/base64.h"
#include "base/ids.h"
#include "base/json.h"
#include "store/internal.h"

namespace norvel::store::internal {

namespace {

// Payloads shorter than this stay in the body.
constexpr size_t kKeptApart = 32u << 10;
// A reference in place of a payload: no Base64 text holds a colon.
constexpr std::string_view kReference = "media:sha256:";
constexpr size_t kHashLength = 64;

// One string of a body that may hold a payload: where the payload starts
// and how long it is in the body's text.
struct Payload {
  size_t at = 0;
  size_t size = 0;
};

// The payloads of the places that show pictures in one message object,
// in the order of the text. Strings with escapes are left alone: no
// payload needs one.
void payloadsOf(std::string_view text, json::ValueRef message, std::vector<Payload>& out) {
  if (!message.valid() || !message.IsObject()) return;
  auto add = [&](json::ValueRef v, bool dataURL) {
    if (!v.valid() || !v.IsString()) return;
    std::string_view raw = v.raw();
    if (raw.size() < 2 || raw.find('\\') != std::string_view::npos) return;
    std::string_view s = raw.substr(1, raw.size() - 2);
    size_t skip = 0;
    if (dataURL) {
      size_t comma = s.find(',');
      if (s.substr(0, 5) != "data:" || comma == std::string_view::npos ||
          s.substr(0, comma).find(";base64") == std::string_view::npos) {
        return;
      }
      skip = comma + 1;
    }
    out.push_back({static_cast<size_t>(raw.data() - text.data()) + 1 + skip, s.size() - skip});
  };
  auto images = [&](json::ValueRef list) {
    if (!list.valid() || !list.IsArray()) return;
    for (json::ValueRef v : list.GetElements()) add(v, false);
  };
  for (const json::Member& m : message.GetMembers()) {
    std::string_view name = m.RawName();
    if (name == "Images") {
      images(m.value);
    } else if (name == "Shown" && m.value.IsObject()) {
      images(m.value.Find("Images"));
    } else if (name == "outputContent" && m.value.IsArray()) {
      for (json::ValueRef part : m.value.GetElements()) {
        if (part.IsObject()) add(part.Find("url"), true);
      }
    }
  }
}

// text with each payload replaced by what with() makes of it (none: kept).
Result<std::optional<std::string>> rewrite(
    std::string_view text, bool array,
    const std::function<Result<std::optional<std::string>>(std::string_view)>& with) {
  NORVEL_ASSIGN_OR_RETURN(json::Document doc, json::Document::ParseView(text));
  std::vector<Payload> found;
  if (array && doc.Root().IsArray()) {
    for (json::ValueRef m : doc.Root().GetElements()) payloadsOf(text, m, found);
  } else {
    payloadsOf(text, doc.Root(), found);
  }
  std::string out;
  size_t done = 0;
  for (const Payload& p : found) {
    NORVEL_ASSIGN_OR_RETURN(std::optional<std::string> by, with(text.substr(p.at, p.size)));
    if (!by) continue;
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(done, p.at - done));
    out.append(*by);
    done = p.at + p.size;
  }
  if (done == 0) return std::optional<std::string>();
  out.append(text.substr(done));
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> KeepMediaApart(const Context& ctx, sqlite::Db* db,
                                                  std::string_view sessionID,
                                                  std::string_view body) {
  if (body.size() < kKeptApart) return std::optional<std::string>();
  return rewrite(body, false, [&](std::string_view payload) -> Result<std::optional<std::string>> {
    if (payload.size() < kKeptApart) return std::optional<std::string>();
    std::optional<std::string> bytes = base64::StdDecode(payload);
    // Only a payload that reads back the same can be put back.
    if (!bytes || bytes->empty() || base64::StdEncode(*bytes) != payload) {
      return std::optional<std::string>();
    }
    std::string hash = ids::Sha256Hex(*bytes);
    if (db) {
      NORVEL_ASSIGN_OR_RETURN(
          sqlite::Stmt held,
          Prepare(*db, "SELECT 1 FROM media WHERE session_id = ? AND sha256 = ?", sessionID, hash));
      NORVEL_ASSIGN_OR_RETURN(bool present, held.Step(ctx));
      if (!present) {
        NORVEL_RETURN_IF_ERROR(Exec(ctx, *db,
                                    "INSERT INTO media (session_id, sha256, body) VALUES (?, ?, ?)",
                                    sessionID, hash, sqlite::BlobView{*bytes})
                                   .error());
      }
    }
    return std::optional<std::string>(std::string(kReference) + hash);
  });
}

Error PutMediaBack(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                   std::string& text, bool array) {
  if (text.find(kReference) == std::string::npos) return Error();
  std::optional<sqlite::Stmt> find;
  auto back =
      rewrite(text, array, [&](std::string_view payload) -> Result<std::optional<std::string>> {
        if (payload.size() != kReference.size() + kHashLength ||
            payload.substr(0, kReference.size()) != kReference) {
          return std::optional<std::string>();
        }
        if (!find) {
          NORVEL_ASSIGN_OR_RETURN(
              sqlite::Stmt st,
              db.Prepare("SELECT body FROM media WHERE session_id = ? AND sha256 = ?"));
          find = std::move(st);
        }
        find->Reset();
        NORVEL_RETURN_IF_ERROR(find->BindAll(sessionID, payload.substr(kReference.size())));
        NORVEL_ASSIGN_OR_RETURN(bool row, find->Step(ctx));
        // A picture gone missing leaves its reference, as damage would.
        if (!row) return std::optional<std::string>();
        return std::optional<std::string>(base64::StdEncode(find->ColumnBlob(0)));
      });
  if (!back.ok()) return back.error();
  if (*back) text = std::move(**back);
  return Error();
}

}  // namespace norvel::store::internal
