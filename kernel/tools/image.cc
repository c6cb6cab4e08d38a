/*
 * Decodes PNG, JPEG and GIF bytes into 8-bit RGBA pixels, scales images down and encodes them as
 * JPEG. The leading bytes of the data choose the decoder, which loads its library first and checks
 * the image size against the caller's pixel budget before allocating the output. readImageHeader
 * finds the format and size without decoding pixels and applies no budget. downscale works on
 * premultiplied colour, and the flag on the image keeps that step from being done twice.
 */
#include "tools/image.h"

#include <cstring>
#include <memory>

#include "base/strings.h"
#include "libs/gif_api.h"
#include "libs/png_api.h"
#include "libs/turbojpeg_api.h"

namespace norvel::tools {

namespace {

Error tooLarge(uint64_t w, uint64_t h) {
  return Error::New(str::Sprintf("image is too large to decode (%llux%llu pixels)",
                                 static_cast<unsigned long long>(w),
                                 static_cast<unsigned long long>(h)));
}

// Both sides are compared alone before the product is. A negative int cast by a caller becomes a
// huge value, which the side checks catch for ordinary budgets. With a budget of 1000000,
// 1000x1000 passes and 1001x1000 does not.
bool withinBudget(uint64_t w, uint64_t h, uint64_t maxPixels) {
  return w > 0 && h > 0 && w <= maxPixels && h <= maxPixels && w * h <= maxPixels;
}

Result<Image> decodePNG(std::string_view data, uint64_t maxPixels) {
  NORVEL_RETURN_IF_ERROR(libs::Png().Load());
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  // libpng refuses a png_image whose version is not set, and the rest must be zero before the
  // first call.
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, data.data(), data.size())) {
    Error e = Error::New(std::string("png: ") + pi.message);
    png_image_free(&pi);
    return e;
  }
  // The header alone gives the size here, so a small file claiming huge dimensions is turned away
  // before the resize below.
  if (!withinBudget(pi.width, pi.height, maxPixels)) {
    Error e = tooLarge(pi.width, pi.height);
    png_image_free(&pi);
    return e;
  }
  // The format is set between begin and finish because begin fills in the file's own; finish then
  // converts to this one.
  pi.format = PNG_FORMAT_RGBA;
  Image img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.pix.resize(static_cast<size_t>(pi.width) * pi.height * 4);
  // A row stride of 0 means tightly packed rows, which matches the width * height * 4 buffer.
  if (!png_image_finish_read(&pi, nullptr, img.pix.data(), 0, nullptr)) {
    Error e = Error::New(std::string("png: ") + pi.message);
    png_image_free(&pi);
    return e;
  }
  png_image_free(&pi);
  return img;
}

// Owns a TurboJPEG handle so that each return path destroys it. A null handle is allowed, and
// callers test h before use. Copying it would destroy the handle twice.
struct TJHandle {
  tjhandle h;
  explicit TJHandle(tjhandle x) : h(x) {}
  ~TJHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

Result<Image> decodeJPEG(std::string_view data, uint64_t maxPixels) {
  NORVEL_RETURN_IF_ERROR(libs::TurboJpeg().Load());
  TJHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return Error::New("jpeg: cannot start the decoder");
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  auto size = static_cast<unsigned long>(data.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, src, size, &w, &h, &subsamp, &colorspace) != 0) {
    return Error::New(std::string("jpeg: ") + tjGetErrorStr2(tj.h));
  }
  if (!withinBudget(static_cast<uint64_t>(w), static_cast<uint64_t>(h), maxPixels)) {
    return tooLarge(static_cast<uint64_t>(w), static_cast<uint64_t>(h));
  }
  Image img;
  img.width = w;
  img.height = h;
  img.pix.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // TurboJPEG cannot turn four-component files into RGB, so they are decoded as CMYK and converted
  // below.
  bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // Progressive files with absurd scan counts cost time without end.
  int flags = TJFLAG_LIMITSCANS;
  // A warning means the decoder met damaged data but still produced pixels, so that image is kept;
  // other errors fail the call. The pitch of 0 means packed rows.
  if (tjDecompress2(tj.h, src, size, img.pix.data(), w, 0, h, cmyk ? TJPF_CMYK : TJPF_RGBA,
                    flags) != 0 &&
      tjGetErrorCode(tj.h) != TJERR_WARNING) {
    return Error::New(std::string("jpeg: ") + tjGetErrorStr2(tj.h));
  }
  if (cmyk) {
    // Four-component files store inverted ink values (as image editors
    // write them), so each channel times black gives the colour.
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      // The fourth byte holds black until it is overwritten with opaque alpha. With c = 200 and k
      // = 128, red becomes 200 * 128 / 255 = 100.
      uint32_t c = img.pix[i], m = img.pix[i + 1], y = img.pix[i + 2], k = img.pix[i + 3];
      img.pix[i] = static_cast<uint8_t>(c * k / 255);
      img.pix[i + 1] = static_cast<uint8_t>(m * k / 255);
      img.pix[i + 2] = static_cast<uint8_t>(y * k / 255);
      img.pix[i + 3] = 255;
    }
  }
  return img;
}

struct MemReader {
  std::string_view data;
  size_t pos = 0;
};

// The read callback for giflib. It copies at most what is left, so pos never passes the end of
// data, and a short count or 0 tells giflib that the input ran out.
int readGIF(GifFileType* g, GifByteType* buf, int n) {
  auto* r = static_cast<MemReader*>(g->UserData);
  size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

// GifErrorString returns null for a code it does not know, so a general text stands in.
Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error::New(std::string("gif: ") + (s != nullptr ? s : "decoding failed"));
}

// Walks the records up to the first image and returns that frame alone, at the frame's own size
// rather than the screen's. Extensions on the way matter only for the transparent index; reaching
// the terminator first is an error.
Result<Image> decodeGIF(std::string_view data, uint64_t maxPixels) {
  NORVEL_RETURN_IF_ERROR(libs::Gif().Load());
  // giflib keeps a pointer to reader, so it is declared before closer and outlives the open file.
  MemReader reader{data, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&reader, readGIF, &err);
  if (g == nullptr) return gifError(err);
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> closer(g, [](GifFileType* p) {
    int e = 0;
    DGifCloseFile(p, &e);
  });
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return gifError(g->Error);
    if (rt == TERMINATE_RECORD_TYPE) return Error::New("gif: no image found");
    if (rt == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return gifError(g->Error);
      // ext[0] is the block length, bit 0 of ext[1] says whether a transparent index is present,
      // and ext[4] is that index. A later control block without the bit resets it to -1, which no
      // pixel matches.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks must be read until giflib gives null, or the next record would
      // start in the middle of this extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return gifError(g->Error);
      }
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return gifError(g->Error);
    const GifImageDesc& d = g->Image;
    if (d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0 || d.Left + d.Width > g->SWidth ||
        d.Top + d.Height > g->SHeight) {
      return Error::New("gif: frame bounds larger than image bounds");
    }
    if (!withinBudget(static_cast<uint64_t>(d.Width), static_cast<uint64_t>(d.Height), maxPixels)) {
      return tooLarge(static_cast<uint64_t>(d.Width), static_cast<uint64_t>(d.Height));
    }
    // A frame's own colour table takes precedence over the shared one.
    const ColorMapObject* cmap = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (cmap == nullptr) return Error::New("gif: no color table");
    int w = d.Width, h = d.Height;
    std::vector<GifPixelType> idx(static_cast<size_t>(w) * static_cast<size_t>(h));
    auto line = [&](int row) -> bool {
      return DGifGetLine(g, idx.data() + static_cast<size_t>(row) * static_cast<size_t>(w), w) !=
             GIF_ERROR;
    };
    // Interlaced rows arrive in four passes, while line() stores each at its final place. For h =
    // 10 the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (d.Interlace) {
      static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++) {
        for (int row = kStart[pass]; row < h; row += kStep[pass]) {
          if (!line(row)) return gifError(g->Error);
        }
      }
    } else {
      for (int row = 0; row < h; row++) {
        if (!line(row)) return gifError(g->Error);
      }
    }
    Image img;
    img.width = w;
    img.height = h;
    img.pix.resize(idx.size() * 4);
    for (size_t i = 0; i < idx.size(); i++) {
      int p = idx[i];
      // This check must precede the table lookup: a table of 4 colours accepts 0 to 3. It also
      // comes before the transparency test, so a transparent index beyond the table fails as well.
      if (p >= cmap->ColorCount) return Error::New("gif: invalid pixel value");
      uint8_t* o = img.pix.data() + i * 4;
      if (p == transparent) {
        o[0] = o[1] = o[2] = o[3] = 0;
      } else {
        o[0] = cmap->Colors[p].Red;
        o[1] = cmap->Colors[p].Green;
        o[2] = cmap->Colors[p].Blue;
        o[3] = 255;
      }
    }
    return img;
  }
}

}  // namespace

namespace {

// Most significant byte first: 00 00 01 2C gives 300. The caller must make sure that at + 4 bytes
// exist.
uint32_t be32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

// Returns false for unknown or unusable headers, and an error only when the JPEG library fails to
// load. The outputs may already be written when the result is false, so read them only after true.
Result<bool> readImageHeader(std::string_view data, std::string* format, int* width, int* height) {
  if (str::HasPrefix(data, "\x89PNG\r\n\x1a\n")) {
    // The signature takes 8 bytes and the chunk length 4, so the type sits at 12, the width at 16
    // and the height at 20, ending at 24.
    if (data.size() < 24 || data.substr(12, 4) != "IHDR") return false;
    uint32_t w = be32(data, 16), h = be32(data, 20);
    // The upper bound keeps the casts to int from going negative.
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return false;
    *format = "png";
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
  }
  if (str::HasPrefix(data, "\xff\xd8")) {
    NORVEL_RETURN_IF_ERROR(libs::TurboJpeg().Load());
    TJHandle tj(tjInitDecompress());
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tj.h == nullptr || tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(data.data()),
                                               static_cast<unsigned long>(data.size()), &w, &h, &subsamp,
                                               &colorspace) != 0) {
      return false;
    }
    *format = "jpeg";
    *width = w;
    *height = h;
    return w > 0 && h > 0;
  }
  if ((str::HasPrefix(data, "GIF87a") || str::HasPrefix(data, "GIF89a")) && data.size() >= 13) {
    // GIF stores the low byte first: 2C 01 gives 0x2C + 0x01 * 256 = 300.
    auto le16 = [&](size_t at) {
      return static_cast<int>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8);
    };
    *format = "gif";
    *width = le16(6);
    *height = le16(8);
    return *width > 0 && *height > 0;
  }
  return false;
}

Result<Image> decodeImage(std::string_view data, std::string* format, uint64_t maxPixels) {
  if (str::HasPrefix(data, "\x89PNG\r\n\x1a\n")) {
    *format = "png";
    return decodePNG(data, maxPixels);
  }
  if (str::HasPrefix(data, "\xff\xd8")) {
    *format = "jpeg";
    return decodeJPEG(data, maxPixels);
  }
  if (str::HasPrefix(data, "GIF87a") || str::HasPrefix(data, "GIF89a")) {
    *format = "gif";
    return decodeGIF(data, maxPixels);
  }
  return Error::New("image: unknown format");
}

// Scales colour by alpha in place and leaves alpha alone. Opaque pixels are skipped since they
// would not change.
void premultiply(Image& img) {
  if (img.premultiplied) return;
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    uint32_t a = img.pix[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; c++) {
      // The factor 0x101 widens the channel to 16 bits before the division. For colour 200 and
      // alpha 128, 200 * 257 * 128 / 255 = 25800, and the top byte is 100. The largest product
      // fits in 32 bits.
      uint32_t v = static_cast<uint32_t>(img.pix[i + c]) * 0x101 * a / 0xff;
      img.pix[i + c] = static_cast<uint8_t>(v >> 8);
    }
  }
  img.premultiplied = true;
}

// Shrinks the longer side to longest and keeps the proportions, averaging a box of source pixels
// for each output pixel. Premultiplying first keeps the colour of transparent pixels out of the
// averages. An image that already fits comes back at its old size, but premultiplied too.
Image downscale(Image img, int longest) {
  premultiply(img);
  int64_t w = img.width, h = img.height;
  if (w <= 0 || h <= 0 || std::max(w, h) <= longest) return img;
  int64_t L = longest, nw, nh;
  // Round half away from zero: (2ab + c) / 2c.
  if (w < h) {
    nw = (2 * w * L + h) / (2 * h);
    nh = L;
  } else {
    nw = L;
    // For 1000x333 and longest 200 this is (2 * 200 * 333 + 1000) / 2000 = 67, from an exact 66.6.
    nh = (2 * L * h + w) / (2 * w);
  }
  // A very thin image can round to 0: 3000x1 at longest 100 would get a height of 0 without this.
  nw = std::max<int64_t>(nw, 1);
  nh = std::max<int64_t>(nh, 1);
  Image out;
  out.width = static_cast<int>(nw);
  out.height = static_cast<int>(nh);
  out.premultiplied = true;
  out.pix.resize(static_cast<size_t>(nw * nh * 4));
  for (int64_t y = 0; y < nh; y++) {
    // Each box ends where the next begins, so no source row is skipped. With h = 333 and nh = 67
    // the first boxes are rows 0 to 3 and 4 to 8. The y0 + 1 bound keeps a box from being empty,
    // so n below is never 0.
    int64_t y0 = y * h / nh, y1 = std::max((y + 1) * h / nh, y0 + 1);
    for (int64_t x = 0; x < nw; x++) {
      int64_t x0 = x * w / nw, x1 = std::max((x + 1) * w / nw, x0 + 1);
      uint64_t s[4] = {0, 0, 0, 0};
      for (int64_t sy = y0; sy < y1; sy++) {
        const uint8_t* row = img.pix.data() + static_cast<size_t>((sy * w + x0) * 4);
        for (int64_t sx = x0; sx < x1; sx++, row += 4) {
          s[0] += row[0];
          s[1] += row[1];
          s[2] += row[2];
          s[3] += row[3];
        }
      }
      uint64_t n = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
      uint8_t* o = out.pix.data() + static_cast<size_t>((y * nw + x) * 4);
      // The division rounds down, for alpha as for colour.
      for (int c = 0; c < 4; c++) o[c] = static_cast<uint8_t>(s[c] / n);
    }
  }
  return out;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0) return Error::New("jpeg: empty image");
  NORVEL_RETURN_IF_ERROR(libs::TurboJpeg().Load());
  TJHandle tj(tjInitCompress());
  if (tj.h == nullptr) return Error::New("jpeg: cannot start the encoder");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // RGBX ignores the fourth byte, so alpha is dropped and premultiplied pixels look as if laid
  // over black. A null buf makes TurboJPEG allocate the output, which has to be released with
  // tjFree on both paths.
  if (tjCompress2(tj.h, img.pix.data(), img.width, 0, img.height, TJPF_RGBX, &buf, &size,
                  TJSAMP_420, quality, 0) != 0) {
    Error e = Error::New(std::string("jpeg: ") + tjGetErrorStr2(tj.h));
    if (buf != nullptr) tjFree(buf);
    return e;
  }
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace norvel::tools
