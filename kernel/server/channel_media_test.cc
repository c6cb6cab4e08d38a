/*
 * Checks how channel attachments become model input, from the single helpers up to
 * prepareAttachments. Pictures are built in memory, as pixel gradients encoded to PNG or JPEG or
 * as hand-assembled PNG bytes, so sizes and dimensions sit on chosen sides of the limits. Shrunk
 * pictures are read back by Pillow, a decoder independent of the code under test. The tests that
 * save files share a fixture with a temporary inbox, a fixed clock and a list that collects log
 * lines, which makes paths and failures predictable.
 */
#include "server/channel_media.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"
#include "testing/mail_peers.h"
#include "testing/python_oracle.h"

namespace norvel::server {
namespace {

using mail::testing::python;

// Pixels are packed RGBA rows without padding, the layout encodePNG relies on. Red grows with x
// and green with y, while blue stays at 128.
tools::Image gradient(int w, int h, uint8_t alpha = 255) {
  tools::Image img;
  img.width = w;
  img.height = h;
  img.pix.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.pix.data() + (static_cast<size_t>(y) * w + x) * 4;
      // The max keeps a one-pixel side, as in the 10000 x 1 case, from dividing by zero.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
      p[3] = alpha;
    }
  }
  return img;
}

std::string encodePNG(const tools::Image& img) {
  png_image pi;
  // libpng's simplified API needs the struct zeroed, with only the version, size and format filled
  // in before the write.
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes into a buffer
  // of that size. The row stride of 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_to_memory(&pi, nullptr, &size, 0, img.pix.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, img.pix.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string jpegOf(int w, int h) {
  auto r = tools::encodeJPEG(gradient(w, h), 90);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

// A valid PNG that declares 30000 x 30000 one-bit pixels: about a hundred
// kilobytes on disk, 3.6 GB once decoded to RGBA.
std::string hugeDeclaredPNG() {
  const uint32_t side = 30000;
  // Appends one PNG chunk: big-endian length, type, body, CRC. The length counts the body alone,
  // but the CRC covers type and body, hence the joined string.
  auto chunk = [](std::string& out, const char* type, const std::string& body) {
    auto be = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    };
    be(static_cast<uint32_t>(body.size()));
    std::string typed = std::string(type) + body;
    out += typed;
    be(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  };
  std::string ihdr;
  for (uint32_t v : {side, side}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>(v >> s));
  }
  // The explicit length of 5 keeps the zero bytes, at which a plain C string would end. With the
  // two sides this makes the 13 bytes an IHDR must have.
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, grey
  // One filter byte and 30000 / 8 = 3750 bytes of pixels, all zero. The same row is fed to deflate
  // 30000 times, so the full picture never exists in memory.
  std::string row(1 + side / 8, '\0');
  z_stream z{};
  deflateInit(&z, 1);
  std::string idat;
  char buf[1 << 16];
  // Runs one step past the last row: that extra pass has no input and only finishes the stream.
  for (uint32_t y = 0; y <= side; y++) {
    bool last = y == side;
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A completely filled buffer may mean deflate has more to give, so it is called again until
    // some room is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

// What Pillow reads in a picture: format, size and the colour of its
// top-left pixel.
std::string pillow(const std::string& data) {
  return python(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "print(im.format, im.size[0], im.size[1], im.mode, im.convert('RGB').getpixel((0, 0)))\n",
      data);
}

// The fixed seed gives the same bytes on each run, and noise hardly compresses, so the encoded
// size stays close to n.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ShrinkImage, PicturesAsTheModelGetsThem) {
  struct Case {
    const char* name;
    std::string data;
    bool unchanged;
    const char* pillowSays;  // for re-encoded pictures
  };
  tools::Image noisy = gradient(800, 600, 0);
  std::string noise = randomBytes(noisy.pix.size(), 7);
  // Noisy colours keep the PNG above 1 MiB, the size up to which small pictures pass unchanged.
  // Since alpha is 0, none of that noise may show in the result.
  for (size_t i = 0; i < noisy.pix.size(); i += 4) {
    std::memcpy(&noisy.pix[i], &noise[i], 3);
    noisy.pix[i + 3] = 0;  // transparent everywhere: white once flattened
  }
  std::string bigPNG = encodePNG(noisy);
  ASSERT_GT(bigPNG.size(), size_t{1} << 20);
  // Expected sizes keep the proportions, rounded down: 3000 * 1568 / 4000 = 1176 and 10 * 1568 /
  // 3000 = 5. For 10000 x 1 the height would be 0 and is raised to 1. The 3000 x 10 picture is
  // small in bytes, so its side alone forces the re-encoding.
  const Case cases[] = {
      {"small PNG byte for byte", encodePNG(gradient(800, 600)), true, ""},
      {"2 MB PNG re-encoded, transparency white", bigPNG, false, "JPEG 800 600 RGB (255, 255, 255)"},
      {"4000 x 3000 JPEG", jpegOf(4000, 3000), false, "JPEG 1568 1176 RGB"},
      {"3000 x 10 JPEG", jpegOf(3000, 10), false, "JPEG 1568 5 RGB"},
      {"10000 x 1 JPEG", jpegOf(10000, 1), false, "JPEG 1568 1 RGB"},
      {"3 MB WebP without a readable header", "RIFF\x10\x00\x00\x00WEBPVP8 " + randomBytes(3 << 20, 1), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = shrinkImage(c.data);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    if (c.unchanged) {
      EXPECT_EQ(*out, c.data);
      continue;
    }
    EXPECT_NE(*out, c.data);
    // Only a prefix is compared, because JPEG is lossy and the gradients' corner colour is not
    // exact. The transparent case does spell out its white pixel.
    EXPECT_TRUE(str::HasPrefix(pillow(*out), c.pillowSays)) << pillow(*out);
  }
}

TEST(ShrinkImage, RefusedPicturesFail) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"5 MB WebP", "RIFF\x10\x00\x00\x00WEBPVP8 " + randomBytes(5 << 20, 2)},
      {"empty", ""},
      {"PNG declaring 30000 x 30000", hugeDeclaredPNG()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = shrinkImage(c.data);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(str::HasPrefix(out.error().Message(), "图片解不开：")) << out.error().Message();
  }
}

TEST(ShrinkImage, BoxesAndWhiteBackground) {
  // onWhite: 16-bit premultiplied in, transparent parts white.
  EXPECT_EQ(onWhite(0, 0, 0, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(onWhite(65535, 0, 0, 65535), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  // Half-transparent black: white fills the remaining 65535 - 32896 = 32639, which is 127 * 257,
  // so 127 in 8 bits.
  EXPECT_EQ(onWhite(0, 0, 0, 128 * 257), (std::array<uint8_t, 4>{127, 127, 127, 255}));

  // 3 x 1 to a longest side of 2: W = 2, H = max(1, 0); boxes [0,1) and [1,3).
  tools::Image row;
  row.width = 3;
  row.height = 1;
  row.pix = {0, 0, 0, 255, 100, 10, 1, 255, 201, 11, 2, 255};
  tools::Image out = scaleDown(row, 2);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  // The second box averages two pixels and drops the fraction: (100 + 201) / 2 gives 150, (10 +
  // 11) / 2 gives 10 and (1 + 2) / 2 gives 1.
  EXPECT_EQ(out.pix, (std::vector<uint8_t>{0, 0, 0, 255, 150, 10, 1, 255}));

  // An image within the side is only flattened.
  tools::Image half;
  half.width = 1;
  half.height = 1;
  // Red is 200 although alpha is 0, so image pixels are not premultiplied and the hidden colour
  // must vanish.
  half.pix = {200, 0, 0, 0};
  EXPECT_EQ(scaleDown(half, 2).pix, (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(ChannelText, NamesTextsAndSizes) {
  struct NameCase {
    std::string in, want;
  };
  // 200 bytes in all: the cut shortens the stem to 116 bytes so that ".txt" still fits within 120.
  std::string longTxt = std::string(196, 'a') + ".txt";
  // This extension is longer than the 16 bytes worth keeping, so the name is simply cut at 120
  // bytes, just after the last e. In the é case below, 116 bytes are left for the stem, which
  // would split the two-byte é; it is dropped whole, giving 119 bytes.
  std::string longExt = std::string(100, 'b') + "." + std::string(19, 'e') + std::string(10, 'z');
  const NameCase names[] = {
      {"a\\b/c\\x:y", "x_y"},
      {"   ", "file"},
      {"", "file"},
      {"..", "file"},
      {"dir/", "dir"},
      {"tab\there", "tab_here"},
      {longTxt, std::string(116, 'a') + ".txt"},
      {longExt, longExt.substr(0, 120)},
      {std::string(115, 'x') + "é" + std::string(10, 'y') + ".md5", std::string(115, 'x') + ".md5"},
  };
  for (const NameCase& c : names) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;

  struct TextCase {
    const char* ext;
    std::string data;
    bool text;
  };
  std::string cutChar = std::string(8191, 'a') + "é";  // the sample ends inside é
  // Empty data is not text, and a zero byte rules text out whatever the extension. Two invalid
  // bytes are tolerated, five are not.
  const TextCase texts[] = {
      {"txt", "hello", true},      {"", "hello", true},         {"bin", "hello", false},
      {"txt", "", false},          {"txt", std::string("a\0b", 3), false},
      {"md", cutChar, true},       {"txt", "\xff\xfe", true}, {"txt", "\xff\xfe\xfd\xfc\xfb", false},
  };
  for (const TextCase& c : texts) EXPECT_EQ(isText(c.ext, c.data), c.text) << c.ext << " " << c.data.size();

  // The limit of 131072 bytes falls between the two bytes of é, so the cut moves back to 131071.
  std::string big = std::string(131071, 'a') + "é" + "tail";
  auto [clamped, cut] = clampText(big);
  EXPECT_TRUE(cut);
  EXPECT_EQ(clamped, std::string(131071, 'a'));
  EXPECT_EQ(clampText("short"), (std::pair<std::string, bool>{"short", false}));

  EXPECT_EQ(humanSize(512), "512 B");
  EXPECT_EQ(humanSize(2047), "2 KB");
  EXPECT_EQ(humanSize(1572864), "1.5 MB");
}

class ChannelInbox : public ::testing::Test {
 protected:
  fake::TempDir dir{"norvel-inbox"};
  std::vector<std::string> logs;
  // Must stay declared after dir, whose path it reads while being initialised. The frozen clock
  // puts saves in the same second, which forces name clashes.
  InboxEnv env{dir.path(), [this](const std::string& l) { logs.push_back(l); }, [] { return std::time_t{1700000000}; }};

  PreparedInput prepare(std::string text, std::vector<plugins::InboundFile> files,
                        std::vector<std::string> images = {}) {
    plugins::Inbound in;
    in.Text = std::move(text);
    in.Files = std::move(files);
    in.Images = std::move(images);
    return prepareAttachments(env, "c_1", in);
  }
  // A file that cannot be opened reads as an empty string.
  static std::string slurp(const std::string& p) {
    std::stringstream ss;
    ss << std::ifstream(p, std::ios::binary).rdbuf();
    return ss.str();
  }
};

TEST_F(ChannelInbox, FilesBecomeNotesImagesAndAudio) {
  // Each line is 20 bytes, so the text ends at 200000 bytes, well past the 128 KiB that are copied
  // into a turn.
  std::string utf8Text;
  while (utf8Text.size() < 200000) utf8Text += "第一行 text line\n";
  struct Case {
    const char* name;
    plugins::InboundFile file;
    const char* notePrefix;  // the note as it begins, "" for a copied text
    size_t images, audio;
  };
  // Notes are matched by their beginning, since sizes and paths follow. Audio over 25 MiB is still
  // saved, but announced as a plain file and left out of audioPaths. The broken picture keeps the
  // first 33 bytes, the signature and the IHDR chunk, so its dimensions can be read while its
  // pixels cannot; it falls back to a file note.
  const Case cases[] = {
      {"image file by upper-case extension", {"report.PNG", encodePNG(gradient(20, 10))},
       "[The user sent image report.PNG as a file (", 1, 0},
      {"audio within the limit", {"voice.m4a", std::string(3 << 20, 'a')}, "[The user sent audio voice.m4a (3.0 MB), saved to ", 0,
       1},
      {"audio over the limit", {"long.m4a", std::string(30 << 20, 'a')}, "[The user sent file long.m4a (30.0 MB), saved to ", 0,
       0},
      {"text under another extension", {"notes.bin", utf8Text}, "[The user sent file notes.bin (", 0, 0},
      {"empty file", {"empty.txt", ""}, "[The user sent file empty.txt (0 B), saved to ", 0, 0},
      {"zero byte in the sample", {"z.txt", std::string("ab\0cd", 5)}, "[The user sent file z.txt (5 B)", 0, 0},
      {"broken image file", {"bad.png", encodePNG(gradient(2000, 2000)).substr(0, 33) + std::string(2 << 20, 'x')}, "[The user sent file bad.png", 0,
       0},
      {"PDF", {"a.pdf", "%PDF-1.4"}, "[The user sent file a.pdf (8 B), saved to ", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedInput p = prepare("", {c.file});
    EXPECT_TRUE(str::HasPrefix(p.text, c.notePrefix)) << p.text.substr(0, 200);
    EXPECT_EQ(p.images.size(), c.images);
    EXPECT_EQ(p.audioPaths.size(), c.audio);
    if (c.audio == 1) {
      EXPECT_EQ(slurp(p.audioPaths[0]), c.file.Data);
    }
  }

  PreparedInput copied = prepare("look", {{"notes.txt", utf8Text}, {"plain", "no extension"}});
  std::string want = "look\n\nAttachment notes.txt (only the first 128KB is included), saved to ";
  EXPECT_TRUE(str::HasPrefix(copied.text, want)) << copied.text.substr(0, 200);
  EXPECT_NE(copied.text.find(":\n```\n" + std::string(clampText(utf8Text).first) + "\n```\n\nAttachment plain, saved to "),
            std::string::npos);
  EXPECT_TRUE(str::HasSuffix(copied.text, "-plain:\n```\nno extension\n```"));

  // The surrounding spaces of the text are trimmed. The good picture adds no note, while the empty
  // one leaves a note in place of an image.
  PreparedInput pictures = prepare("  two  ", {}, {encodePNG(gradient(4, 4)), ""});
  EXPECT_EQ(pictures.images.size(), 1u);
  EXPECT_EQ(pictures.text,
            "two\n\n[The user sent an image, but it could not be passed on: unsupported format or too large]");

  PreparedInput huge = prepare("", {}, {hugeDeclaredPNG()});
  EXPECT_TRUE(huge.images.empty());
  EXPECT_TRUE(str::HasPrefix(huge.text, "[The user sent an image, but it could not be passed on"));
}

TEST_F(ChannelInbox, SavedPrivatelyAndNeverOverwritten) {
  Result<std::string> first = saveInbound(env, "c_1", "a.txt", "first");
  // Same name and same second as the first save, so only the handling of an existing file can keep
  // the two apart.
  Result<std::string> second = saveInbound(env, "c_1", "a.txt", "second");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(slurp(*first), "first");
  EXPECT_EQ(slurp(*second), "second");
  EXPECT_EQ(path::Dir(*first), dir.path() + "/inbox/c_1");
  EXPECT_TRUE(str::HasSuffix(path::Base(*first), "-a.txt"));
  EXPECT_EQ(path::Base(*first).size(), 15 + 1 + 5u);  // YYYYMMDD-HHMMSS-a.txt
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& d : {dir.path() + "/inbox", dir.path() + "/inbox/c_1"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // A session id that is not a plain name stays inside the inbox.
  Result<std::string> odd = saveInbound(env, "../../x", "b", "b");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(path::Dir(*odd), dir.path() + "/inbox/x");

  // A file that cannot be saved is still announced, without a path.
  InboxEnv broken{dir.path() + "/inbox/c_1/" + path::Base(*first), env.logf, env.now};
  plugins::Inbound in;
  in.Files = {{"v.mp3", "abc"}};
  PreparedInput p = prepareAttachments(broken, "c_1", in);
  EXPECT_EQ(p.text, "[The user sent file v.mp3 (3 B)]");
  EXPECT_TRUE(p.audioPaths.empty());
  // The log is shared with the earlier saves of this test, so a count of one also shows that those
  // reported nothing.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(str::HasPrefix(logs[0], "通道文件落盘失败：")) << logs[0];
}

}  // namespace
}  // namespace norvel::server
