// The libraries opened on first use, each in a process started afresh:
// nothing maps them before a use needs them, the first use opens the real
// one and works, and a library that cannot be opened fails its use with an
// error that names it while the next use opens it after all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "channels/wechat.h"
#include "libs/gif_api.h"
#include "libs/png_api.h"
#include "libs/qrencode_api.h"
#include "libs/turbojpeg_api.h"
#include "libs/zip_api.h"
#include "office/package.h"
#include "office/writer.h"
#include "testing/fresh_process.h"
#include "tools/image.h"

namespace norvel::libs {
namespace {

// Two pixels: opaque red, half-transparent blue.
constexpr char kPNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
    "\x01"
    "\x08\x06\x00\x00\x00\xf4\x22\x7f\x8a\x00\x00\x00\x0e\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0"
    "\x00"
    "\x42\x0d\x00\x0f\x7a\x03\x7e\x77\xe9\x7f\x97\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
// One green pixel.
constexpr char kGIF[] =
    "\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x80\x00\x00\x00\xff\x00\xff\xff\xff\x2c\x00\x00\x00"
    "\x00"
    "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";

// The pixels decoded from data, or the error.
std::string decoded(std::string_view data, const std::vector<uint8_t>& want) {
  std::string format;
  // An empty result means an exact match. A mismatch is reported with the format that decodeImage
  // detected.
  auto img = tools::decodeImage(data, &format);
  if (!img.ok()) return img.error().Message();
  if (img->pix != want) return format + ": other pixels";
  return "";
}

// One library with a use that reaches it through the kernel's own code. The reference leads to the
// process-wide object, so copies of a Case share its load state and hooks.
struct Case {
  // Also labels the failures and forms the file name of the missing path in the second test.
  const char* mapped;  // in the path of the library's file
  LazyLibrary& library;
  std::function<std::string()> use;  // empty when it worked
};

// Building the list opens nothing: the accessors only create their objects, and the uses run when
// called.
std::vector<Case> cases() {
  return {
      {"libpng16", Png().Library(),
       [] {
         // sizeof counts the literal's closing NUL, hence the minus one. The expected bytes are
         // RGBA, four to a pixel, and the blue stays 255 at alpha 128: colours are not multiplied
         // by alpha.
         return decoded({kPNG, sizeof kPNG - 1}, {255, 0, 0, 255, 0, 0, 255, 128});
       }},
      {"libturbojpeg", TurboJpeg().Library(),
       [] {
         // 2 x 2 pixels of 4 bytes make the 16 bytes, each 128.
         tools::Image grey{2, 2, true, std::vector<uint8_t>(16, 128)};
         auto jpeg = tools::encodeJPEG(grey, 90);
         if (!jpeg.ok()) return jpeg.error().Message();
         std::string format;
         int w = 0, h = 0;
         auto header = tools::readImageHeader(*jpeg, &format, &w, &h);
         if (!header.ok()) return header.error().Message();
         // The lambda declares no return type, so its returns must all deduce to std::string; a
         // bare literal here would not compile.
         if (!*header || w != 2 || h != 2) return std::string("no 2x2 header");
         auto img = tools::decodeImage(*jpeg, &format);
         if (!img.ok()) return img.error().Message();
         // JPEG is lossy, so the first byte may drift from 128 to anywhere within 101 to 155.
         return img->width == 2 && img->pix[0] > 100 && img->pix[0] < 156 ? std::string()
                                                                          : "other pixels";
       }},
      {"libgif", Gif().Library(),
       [] {
         return decoded({kGIF, sizeof kGIF - 1}, {0, 255, 0, 255});
       }},
      {"libzip", Zip().Library(),
       [] {
         auto bytes = office::buildPackage({{"a.txt", "hello"}});
         if (!bytes.ok()) return bytes.error().Message();
         // The process id keeps test processes running at the same time from sharing a file.
         std::string path = (std::filesystem::temp_directory_path() /
                             ("libs-test-" + std::to_string(::getpid()) + ".zip"))
                                .string();
         // The temporary stream is destroyed at the end of this statement, which flushes and
         // closes the file before openPackage reads it.
         std::ofstream(path, std::ios::binary) << *bytes;
         auto pkg = office::openPackage(path);
         // Removed before the result is checked, so a failed open leaves no file behind. The read
         // below therefore has to work after the path is gone.
         std::filesystem::remove(path);
         if (!pkg.ok()) return pkg.error().Message();
         auto text = pkg->read("a.txt");
         if (!text.ok()) return text.error().Message();
         return *text == "hello" ? std::string() : "read " + *text;
       }},
      {"libqrencode", Qrencode().Library(),
       [] {
         auto qr = channels::wechat::renderLoginQR("token", "https://example.invalid/login?t=1");
         if (!qr.ok()) return qr.error().Message();
         return qr->Image.rfind("data:image/png;base64,", 0) == 0 ? std::string() : "no PNG";
       }},
  };
}

TEST(LazyLibraries, EachOpensOnItsFirstUseAndWorks) {
  testing::InFreshProcess([]() -> std::string {
    std::string failure;
    // A loop of its own, finished before the first use: one use may bring in more than one
    // library, which would spoil the check of a later case.
    for (const Case& c : cases()) {
      if (testing::Maps(c.mapped) || c.library.Loaded())
        failure += std::string(c.mapped) + ": loaded before use\n";
    }
    for (const Case& c : cases()) {
      if (std::string e = c.use(); !e.empty()) failure += std::string(c.mapped) + ": " + e + "\n";
      // The second use must work from the library already open; the count of 1 below shows that it
      // was not opened again.
      if (std::string e = c.use(); !e.empty())
        failure += std::string(c.mapped) + " again: " + e + "\n";
      if (!testing::Maps(c.mapped)) failure += std::string(c.mapped) + ": not mapped after use\n";
      if (c.library.Loads() != 1)
        failure +=
            std::string(c.mapped) + ": opened " + std::to_string(c.library.Loads()) + " times\n";
    }
    return failure;
  });
}

TEST(LazyLibraries, OneThatCannotBeOpenedFailsItsUseClearlyAndTheNextUseOpensIt) {
  testing::InFreshProcess([]() -> std::string {
    std::string failure;
    for (const Case& c : cases()) {
      // For the first case this is /nonexistent/libpng16.so.
      const std::string missing = std::string("/nonexistent/") + c.mapped + ".so";
      c.library.SetHooks({missing, {}, {}});
      std::string e = c.use();
      // Catches both a use that worked, where e is empty, and an error that does not name the
      // path.
      if (e.find(missing) == std::string::npos)
        failure += std::string(c.mapped) + ": " + (e.empty() ? "worked" : e) + "\n";
      if (c.library.Loaded()) failure += std::string(c.mapped) + ": counted as loaded\n";
      // Empty hooks bring back the real file, so the next use has to retry instead of keeping the
      // earlier failure.
      c.library.SetHooks({});
      if (std::string again = c.use(); !again.empty())
        failure += std::string(c.mapped) + " after: " + again + "\n";
      // One failed and one successful attempt must count as 1: only the successful one is a load.
      if (c.library.Loads() != 1)
        failure +=
            std::string(c.mapped) + ": opened " + std::to_string(c.library.Loads()) + " times\n";
    }
    return failure;
  });
}

}  // namespace
}  // namespace norvel::libs
