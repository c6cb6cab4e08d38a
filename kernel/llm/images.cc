// Pieces the dialect encoders share: refusals, tool schemas and the media
// types of images.
#include "base/base64.h"
#include "base/strings.h"
#include "llm/adapter.h"

namespace norvel::llm {

Error badRequest(std::string message) {
  Error e;
  e.Status = 400;
  e.Message = std::move(message);
  return e;
}

void writeSchema(json::Writer& w, std::string_view parameters) {
  if (parameters.empty()) {
    w.Verbatim(R"({"type":"object","properties":{}})");
  } else {
    w.RawValue(parameters);
  }
}

std::string_view imageMediaType(std::string_view b) {
  if (str::HasPrefix(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (str::HasPrefix(b, "\xff\xd8\xff")) return "image/jpeg";
  if (str::HasPrefix(b, "GIF87a") || str::HasPrefix(b, "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

std::string imageDataURL(std::string_view bytes) {
  std::string_view type = imageMediaType(bytes);
  std::string out;
  out.reserve(18 + type.size() + (bytes.size() + 2) / 3 * 4);
  out += "data:";
  out += type;
  out += ";base64,";
  out += base64::StdEncode(bytes);
  return out;
}

}  // namespace norvel::llm
