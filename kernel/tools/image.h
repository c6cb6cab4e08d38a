// Decoding PNG, JPEG and GIF (first frame) within a pixel budget, the box
// downscale and JPEG encoding used by view_image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvel::tools {

// A small file can declare a huge image; nothing larger than this is
// decoded (about 200 MB of RGBA at the limit).
inline constexpr uint64_t kMaxImagePixels = 50'000'000;

// 8-bit RGBA, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  bool premultiplied = false;
  std::vector<uint8_t> pix;  // width * height * 4
};

// The format and size that a PNG, JPEG or GIF header declares, without
// decoding the pixels; false when no header can be read, an error when the
// JPEG library cannot be loaded.
Result<bool> readImageHeader(std::string_view data, std::string* format, int* width, int* height);
// Decodes by content ("png", "jpeg" or "gif" in format).
Result<Image> decodeImage(std::string_view data, std::string* format,
                          uint64_t maxPixels = kMaxImagePixels);
// Multiplies the colours by alpha (transparent areas become black).
void premultiply(Image& img);
// Box-averages the image down to a longest side of longest; smaller images
// come back unchanged (premultiplied).
Image downscale(Image img, int longest);
// Baseline JPEG of the colour channels.
Result<std::string> encodeJPEG(const Image& img, int quality);

}  // namespace norvel::tools
