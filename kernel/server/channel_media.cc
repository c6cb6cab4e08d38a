/*
 * Turns what a channel message brings into input the agent can take: text, pictures of limited
 * size and paths of recordings. prepareAttachments drives it. It gives each file a plain name,
 * saves it in the session's inbox and then tries it as a picture, a recording and readable text,
 * in that order; what fits none is only mentioned in a note. Pictures go through shrinkImage,
 * which flattens them onto white and re-encodes them when they are too large. Nothing here is
 * shared between calls but the fixed extension tables.
 */
#include "server/channel_media.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "tools/fsutil.h"

namespace norvel::server {

namespace {

// The three tables hold lower-case extensions without the dot, the form extensionOf returns; "PNG"
// or ".png" wouldn't be found. std::less<> lets a string_view be looked up without making a
// string.
const std::set<std::string, std::less<>>& imageExtensions() {
  static const std::set<std::string, std::less<>> s = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  return s;
}

const std::set<std::string, std::less<>>& audioExtensions() {
  static const std::set<std::string, std::less<>> s = {"mp3",  "m4a",  "mp4", "wav", "ogg",
                                                        "opus", "webm", "flac", "aac"};
  return s;
}

const std::set<std::string, std::less<>>& textExtensions() {
  static const std::set<std::string, std::less<>> s = {
      "txt",  "md",   "markdown", "json",  "jsonl", "yaml", "yml",   "toml", "ini",    "conf",
      "env",  "csv",  "tsv",      "log",   "sql",   "sh",   "bash",  "zsh",  "py",     "go",
      "rs",   "java", "kt",       "c",     "h",     "cc",   "cpp",   "hpp",  "cs",     "rb",
      "php",  "swift", "ts",      "tsx",   "js",    "jsx",  "mjs",   "cjs",  "vue",    "css",
      "scss", "less", "html",     "htm",   "xml",   "svg",  "gradle", "properties", "diff", "patch"};
  return s;
}

// The longest prefix of s of at most n bytes that is valid UTF-8.
std::string_view validPrefix(std::string_view s, size_t n) {
  // Steps over whole characters. In "aé" with n = 2 the second character takes bytes 1 and 2,
  // which would end at 3, so only "a" is returned. An invalid byte also ends the prefix.
  size_t end = std::min(n, s.size()), at = 0;
  while (at < end) {
    size_t k = utf8::ValidLength(s.substr(at));
    if (k == 0 || at + k > end) break;
    at += k;
  }
  return s.substr(0, at);
}

// The last element of a slash-separated path; "." for an empty one and "/"
// for one of slashes only.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Gives "gz" for "a.tar.GZ" and "env" for ".env", which can therefore be read as text. No dot and
// a final dot both give the empty string.
std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return str::ToLowerASCII(name.substr(dot + 1));
}

Error decodeFailure(const Error& cause) { return i18n::E("图片解不开：{error}", {"error", cause.Message()}); }

}  // namespace

bool isImageExtension(std::string_view ext) { return imageExtensions().count(ext) > 0; }
bool isAudioExtension(std::string_view ext) { return audioExtensions().count(ext) > 0; }
bool isTextExtension(std::string_view ext) { return textExtensions().count(ext) > 0; }

// Example: "C:\docs\a:b.txt" turns into "C:/docs/a:b.txt", loses its folders and ends as
// "a_b.txt". Backslashes have to be replaced first, or a Windows path would pass as one long name.
std::string safeFileName(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string base(str::TrimSpace(lastElement(slashed)));
  for (char& c : base) {
    // Without the cast, bytes of non-ASCII characters would be negative where char is signed and
    // would be replaced as if they were control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == ':') c = '_';
  }
  base = utf8::Sanitize(base);
  if (base.empty() || base == "." || base == "..") return "file";
  if (base.size() <= kSafeNameBytes) return base;
  std::string ext;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && base.size() - dot <= kSafeExtensionBytes) ext = base.substr(dot);
  // The extension is kept whole and the rest gives way, so the result stays within kSafeNameBytes
  // and isn't cut inside a character.
  std::string out(validPrefix(base, kSafeNameBytes - ext.size()));
  return out + ext;
}

bool isText(std::string_view ext, std::string_view data) {
  if (!ext.empty() && !isTextExtension(ext)) return false;
  std::string_view sample = data.substr(0, std::min(data.size(), kChannelTextSample));
  // A zero byte is valid UTF-8, so the check at the end wouldn't catch it.
  if (sample.find('\0') != std::string_view::npos) return false;
  // A character cut at the sample's end.
  for (int i = 0; i < 3 && !sample.empty() && !utf8::Valid(sample); i++) sample.remove_suffix(1);
  if (data.empty()) return false;
  return utf8::Valid(sample);
}

std::pair<std::string, bool> clampText(std::string_view data) {
  if (data.size() <= kChannelTextBytes) return {std::string(data), false};
  return {std::string(validPrefix(data, kChannelTextBytes)), true};
}

std::string humanSize(int64_t n) {
  if (n < 1024) return str::Sprintf("%lld B", static_cast<long long>(n));
  if (n < 1048576) return str::Sprintf("%.0f KB", static_cast<double>(n) / 1024);
  return str::Sprintf("%.1f MB", static_cast<double>(n) / 1048576);
}

// Takes 16-bit channels already multiplied by alpha, so c is at most a and the sum stays within
// 65535. The missing alpha is filled with white: c = 0 and a = 0 give 65535 >> 8 = 255, while
// opaque 128, widened to 32896, gives 128 back.
std::array<uint8_t, 4> onWhite(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  auto flat = [a](uint32_t c) { return static_cast<uint8_t>((c + 65535 - a) >> 8); };
  return {flat(r), flat(g), flat(b), 255};
}

namespace {

// One decoded pixel (8-bit, not premultiplied unless the image says so) as
// it lands on white.
std::array<uint8_t, 4> pixelOnWhite(const tools::Image& img, const uint8_t* p) {
  uint32_t a16 = p[3] * 0x101u;
  if (img.premultiplied) return onWhite(p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u, a16);
  auto pre = [&](uint8_t c) { return c * 0x101u * p[3] / 0xffu; };
  return onWhite(pre(p[0]), pre(p[1]), pre(p[2]), a16);
}

}  // namespace

// Averages the box of source pixels behind each output pixel, after laying them on white, so the
// result is opaque. An image that already fits keeps its size but is flattened as well. Expects
// rows of width * 4 bytes with no padding.
tools::Image scaleDown(const tools::Image& img, int longest) {
  const int64_t w = img.width, h = img.height, m = std::max(w, h), L = longest;
  tools::Image out;
  if (w <= 0 || h <= 0) return out;
  if (m <= L) {
    out.width = img.width;
    out.height = img.height;
    out.pix.resize(img.pix.size());
    for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
      auto c = pixelOnWhite(img, img.pix.data() + i);
      std::copy(c.begin(), c.end(), out.pix.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return out;
  }
  // 4000 x 3000 with a limit of 1000 gives 1000 x 750. A 5000 x 2 strip would come to a height of
  // 0, hence the minimum of 1.
  const int64_t W = std::max<int64_t>(1, w * L / m), H = std::max<int64_t>(1, h * L / m);
  out.width = static_cast<int>(W);
  out.height = static_cast<int>(H);
  out.pix.resize(static_cast<size_t>(W * H * 4));
  // Column boxes are the same for every row.
  std::vector<int64_t> x0(static_cast<size_t>(W)), x1(static_cast<size_t>(W));
  for (int64_t x = 0; x < W; x++) {
    x0[x] = x * w / W;
    // Boxes meet without gaps: 5 columns onto 2 give 0 to 2 and 2 to 5, ends excluded. The minimum
    // of one column keeps n from being zero in the division below.
    x1[x] = std::max((x + 1) * w / W, x0[x] + 1);
  }
  std::vector<uint64_t> sum(static_cast<size_t>(W * 3));
  for (int64_t y = 0; y < H; y++) {
    int64_t y0 = y * h / H, y1 = std::max((y + 1) * h / H, y0 + 1);
    std::fill(sum.begin(), sum.end(), 0);
    for (int64_t sy = y0; sy < y1; sy++) {
      const uint8_t* row = img.pix.data() + static_cast<size_t>(sy * w * 4);
      for (int64_t x = 0; x < W; x++) {
        uint64_t* s = sum.data() + x * 3;
        for (const uint8_t *p = row + x0[x] * 4, *end = row + x1[x] * 4; p < end; p += 4) {
          if (p[3] == 255) {  // opaque: onWhite keeps the colour
            s[0] += p[0];
            s[1] += p[1];
            s[2] += p[2];
            continue;
          }
          auto c = pixelOnWhite(img, p);
          s[0] += c[0];
          s[1] += c[1];
          s[2] += c[2];
        }
      }
    }
    uint64_t rows = static_cast<uint64_t>(y1 - y0);
    for (int64_t x = 0; x < W; x++) {
      uint64_t n = rows * static_cast<uint64_t>(x1[x] - x0[x]);
      uint8_t* o = out.pix.data() + static_cast<size_t>((y * W + x) * 4);
      const uint64_t* s = sum.data() + x * 3;
      o[0] = static_cast<uint8_t>(s[0] / n);
      o[1] = static_cast<uint8_t>(s[1] / n);
      o[2] = static_cast<uint8_t>(s[2] / n);
      o[3] = 255;
    }
  }
  return out;
}

Result<std::string> shrinkImage(std::string_view data) {
  std::string format;
  int w = 0, h = 0;
  Result<bool> header = tools::readImageHeader(data, &format, &w, &h);
  if (!header.ok()) return decodeFailure(header.error());
  // An unrecognised format is passed on unchanged if it is small and not empty, and refused
  // otherwise.
  if (!*header) {
    if (!data.empty() && data.size() <= kChannelImageOpaqueBytes) return std::string(data);
    return decodeFailure(Error::New("image: unknown format"));
  }
  if (data.size() <= kChannelImagePassBytes && w <= kChannelImageSide && h <= kChannelImageSide) {
    return std::string(data);
  }
  // The header alone may declare gigabytes of pixels: the decoder keeps to
  // its budget.
  Result<tools::Image> img = tools::decodeImage(data, &format, tools::kMaxImagePixels);
  if (!img.ok()) return decodeFailure(img.error());
  tools::Image small = scaleDown(*img, kChannelImageSide);
  img = tools::Image();
  Result<std::string> jpeg = tools::encodeJPEG(small, kChannelJPEGQuality);
  if (!jpeg.ok()) return decodeFailure(jpeg.error());
  return jpeg;
}

// The inbox lies beside the app database, or under ~/.norvel when no path is given. An empty
// result means there is no home either, and saveInbound refuses it.
std::string inboxBase(std::string_view appDB) {
  std::string_view db = str::TrimSpace(appDB);
  if (!db.empty()) return path::Dir(std::string(db));
  std::string home = tools::fs::UserHomeDir();
  if (home.empty()) return "";
  return path::Join(home, ".norvel");
}

std::string inboxFolder(std::string_view base, std::string_view sessionID) {
  return path::Join(path::Join(std::string(base), "inbox"), safeFileName(sessionID));
}

Result<std::string> saveInbound(const InboxEnv& env, std::string_view sessionID, std::string_view name,
                                std::string_view data) {
  if (env.base.empty()) return Error::New("no home directory for the channel inbox");
  std::string dir = inboxFolder(env.base, sessionID);
  NORVEL_RETURN_IF_ERROR(fs::MkdirAll(dir, 0700));
  std::time_t t = env.now();
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // Two files of one name within a second: the later one takes a number.
  for (int n = 1; n <= 1000; n++) {
    std::string file = n == 1 ? str::Sprintf("%s-%.*s", stamp, static_cast<int>(name.size()), name.data())
                              : str::Sprintf("%s-%d-%.*s", stamp, n, static_cast<int>(name.size()), name.data());
    std::string p = path::Join(dir, file);
    // O_EXCL makes the check and the creation one step, so two savers can't take the same name.
    // The second goes on to "-2-" after the time stamp, and so on up to 1000.
    int fd = fs::OpenNoLinks(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fs::SysError("open", p, errno);
    }
    fs::Fd owned(fd);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t k = ::write(fd, data.data() + done, data.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        // Built before unlink, which could change errno. The partial file is removed, so a
        // returned path names a file that was written in full.
        Error e = fs::SysError("write", p, errno);
        ::unlink(p.c_str());
        return e;
      }
      done += static_cast<size_t>(k);
    }
    return p;
  }
  return Error::New("too many files of one name in the channel inbox");
}

PreparedInput prepareAttachments(const InboxEnv& env, std::string_view sessionID, const plugins::Inbound& in) {
  PreparedInput out;
  out.text = std::string(str::TrimSpace(in.Text));
  std::vector<std::string> notes;
  for (const std::string& picture : in.Images) {
    Result<std::string> img = shrinkImage(picture);
    if (img.ok()) {
      out.images.emplace_back(std::move(*img));
    } else {
      notes.emplace_back("[The user sent an image, but it could not be passed on: unsupported format or too large]");
    }
  }
  for (const plugins::InboundFile& f : in.Files) {
    std::string name = safeFileName(f.Name);
    std::string ext = extensionOf(name);
    std::string saved, savedNote;
    // Saved before its kind is known, so the agent can be given a path for an unreadable file too.
    // A failed save is only logged and the file goes on without the path, though a recording needs
    // one to enter audioPaths.
    Result<std::string> where = saveInbound(env, sessionID, name, f.Data);
    if (where.ok()) {
      saved = *where;
      savedNote = ", saved to " + saved;
    } else if (env.logf) {
      env.logf("通道文件落盘失败：" + where.error().Message());
    }
    std::string size = humanSize(static_cast<int64_t>(f.Data.size()));
    if (isImageExtension(ext)) {
      // A picture that can't be shrunk isn't dropped: it falls through to the last note, as its
      // extension isn't among the text ones.
      if (Result<std::string> img = shrinkImage(f.Data); img.ok()) {
        out.images.emplace_back(std::move(*img));
        notes.push_back(str::Sprintf("[The user sent image %s as a file (%s)%s; it is attached to this message]",
                                     name.c_str(), size.c_str(), savedNote.c_str()));
        continue;
      }
    }
    if (isAudioExtension(ext) && f.Data.size() <= kChannelAudioBytes && !saved.empty()) {
      out.audioPaths.push_back(saved);
      notes.push_back(
          str::Sprintf("[The user sent audio %s (%s)%s]", name.c_str(), size.c_str(), savedNote.c_str()));
      continue;
    }
    if (isText(ext, f.Data)) {
      auto [text, cut] = clampText(f.Data);
      std::string cutNote = cut ? str::Sprintf(" (only the first %dKB is included)", 128) : "";
      notes.push_back("Attachment " + name + cutNote + savedNote + ":\n```\n" + text + "\n```");
      continue;
    }
    notes.push_back(str::Sprintf("[The user sent file %s (%s)%s]", name.c_str(), size.c_str(), savedNote.c_str()));
  }
  if (!notes.empty()) {
    std::string joined = str::Join(notes, "\n\n");
    out.text = out.text.empty() ? joined : out.text + "\n\n" + joined;
  }
  return out;
}

}  // namespace norvel::server
