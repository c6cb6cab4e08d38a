// Pictures and files that arrive with a channel message, made into the three
// inputs of a turn: the text with notes for the model, the images, and the
// paths of saved audio files.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/gateway.h"
#include "tools/image.h"

namespace norvel::server {

inline constexpr int kChannelImageSide = 1568;
inline constexpr size_t kChannelImagePassBytes = 1 << 20;
inline constexpr size_t kChannelImageOpaqueBytes = 4 << 20;
inline constexpr int kChannelJPEGQuality = 85;
inline constexpr size_t kChannelAudioBytes = 25 << 20;
inline constexpr size_t kChannelTextSample = 8192;
inline constexpr size_t kChannelTextBytes = 128 << 10;
inline constexpr size_t kSafeNameBytes = 120;
inline constexpr size_t kSafeExtensionBytes = 16;

// By lower-case extension without its dot.
bool isImageExtension(std::string_view ext);
bool isAudioExtension(std::string_view ext);
bool isTextExtension(std::string_view ext);

// A file name that is one plain path element of at most 120 bytes.
std::string safeFileName(std::string_view name);
// Whether a file of this extension holding data reads as UTF-8 text.
bool isText(std::string_view ext, std::string_view data);
// At most 128 KiB of the data, cut at a character; true when cut.
std::pair<std::string, bool> clampText(std::string_view data);
std::string humanSize(int64_t n);

// A colour given as 16-bit alpha-premultiplied components, flattened onto
// white: 8-bit red, green, blue and alpha (always 255).
std::array<uint8_t, 4> onWhite(uint32_t r, uint32_t g, uint32_t b, uint32_t a);
// The image flattened onto white and box-averaged to a longest side of at
// most longest.
tools::Image scaleDown(const tools::Image& img, int longest);
// The picture as it can go to the model: small ones as they are, others
// shrunk and re-encoded as JPEG.
Result<std::string> shrinkImage(std::string_view data);

// Where the files of channel messages are kept.
struct InboxEnv {
  std::string base;  // the directory that holds "inbox"
  std::function<void(const std::string&)> logf;
  // The time of saving; tests fix it.
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// The base of the inbox for an application database path: its directory,
// else ".norvel" in the home directory (empty when there is none).
std::string inboxBase(std::string_view appDB);
// The folder of one session's files.
std::string inboxFolder(std::string_view base, std::string_view sessionID);

// Saves one file of a session (the name already safe) and returns its path.
// A file already there keeps its place: the new one goes beside it.
Result<std::string> saveInbound(const InboxEnv& env, std::string_view sessionID, std::string_view name,
                                std::string_view data);

struct PreparedInput {
  std::string text;
  std::vector<json::Bytes> images;
  std::vector<std::string> audioPaths;
};

PreparedInput prepareAttachments(const InboxEnv& env, std::string_view sessionID, const plugins::Inbound& in);

}  // namespace norvel::server
