// The share inbox as both sides see it: where it lives, how a share is laid
// out and the limits a published share keeps. norvel-share writes it, the
// app's device plugin reads it; nothing else is shared between the two.
//
//   <app group>/share-inbox/.<id>/   a share being written (hidden)
//   <app group>/share-inbox/<id>/    a published share: "manifest.json" and
//                                    the files "0" … "31"
//
// The manifest is {"id": <id>, "text": <texts joined by "\n">,
// "files": [{"name": <display name>, "type": <MIME type>}, …]}; file i holds
// the bytes of files[i].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::share {

inline constexpr std::string_view kAppGroup = "group.com.norvel.mobile";
inline constexpr std::string_view kInboxName = "share-inbox";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr size_t kMaxFiles = 32;
inline constexpr uint64_t kFileLimit = 26214400;   // 25 MiB
inline constexpr uint64_t kImageLimit = 33554432;  // 32 MiB, types "image/…"

// The largest a file of this MIME type may be.
uint64_t SizeLimit(std::string_view mimeType);

// The app-group directory: $NORVEL_APP_GROUP_DIR, else
// $XDG_DATA_HOME/group.com.norvel.mobile, else
// ~/.local/share/group.com.norvel.mobile; none when no absolute path can be
// made of these.
std::optional<std::string> AppGroupContainer();

// True for a canonical lower-case UUID text (8-4-4-4-12 hexadecimal digits).
bool IsShareID(std::string_view id);

// Removes the entry `name` of the directory dirfd with everything below it,
// following no link (a link is removed itself). Returns 0 or the errno value
// (ENOENT when there is no such entry).
int RemoveTree(int dirfd, const std::string& name);

// The platform's file errors, by the codes the two sides report.
enum CocoaCode : int {
  kFileNoSuchFile = 4,
  kFileReadUnknown = 256,
  kFileReadNoPermission = 257,
  kFileReadInvalidFileName = 258,
  kFileReadUnsupportedScheme = 262,
  kFileReadTooLarge = 263,
};

struct CocoaError : ErrorDetail {
  explicit CocoaError(int c) : code(c) {}
  int code;
};

// The error of this code with its description.
Error Cocoa(int code);
// The code an error carries; 0 when it is not one of these.
int CocoaCodeOf(const Error& e);

}  // namespace norvel::share
