// The embedded web interface: every built file, Brotli-compressed, and the
// content-security-policy hashes of its scripts. The table is generated at
// build time (embed_assets.cc) and read-only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::shell {

struct Asset {
  std::string_view path;       // "/index.html", "/assets/index-XXXX.js", ...
  std::string_view mediaType;  // Content-Type of the file
  std::string_view brotli;     // the compressed bytes
};

struct HtmlHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetDescriptor {
  std::span<const Asset> assets;              // sorted by path
  std::span<const std::string_view> scripts;  // "'sha256-…'" of every script file
  std::span<const HtmlHashes> html;           // inline-script hashes per HTML page
};

// The table compiled into this program.
const AssetDescriptor& EmbeddedAssets();

// The asset of this path, or null.
const Asset* FindAsset(const AssetDescriptor& d, std::string_view path);

// Decompresses an asset's bytes; empty on a damaged stream.
bool Decompress(std::string_view brotli, std::string* out);

}  // namespace norvel::shell
