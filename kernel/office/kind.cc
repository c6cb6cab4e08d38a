/*
 * Maps a path's extension to an Office kind and builds the errors that turn files away. One static
 * table, matched on the lowered extension, supplies both the kind and the modern replacement of a
 * legacy format. checkNotOLE looks at content instead: it reads the first bytes and, on the OLE2
 * signature, hands legacyOfficeError a path with a legacy extension, so both refusals share one
 * text. The locale is asked at each call, so the punctuation helpers follow a change of locale.
 */
#include "office/kind.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "tools/fsutil.h"

namespace norvel::office {

namespace {

struct KindRow {
  std::string_view ext;
  std::string_view kind;
  bool legacy;
  std::string_view modern;  // replacement of a legacy extension
};

// Extensions are lower case, since lookup compares them exactly. One without a row, such as .ppsm,
// yields an empty kind.
constexpr KindRow kKinds[] = {
    {".docx", "docx", false, ""},    {".docm", "docx", false, ""},
    {".dotx", "docx", false, ""},    {".dotm", "docx", false, ""},
    {".doc", "docx", true, ".docx"}, {".dot", "docx", true, ".docx"},
    {".xlsx", "xlsx", false, ""},    {".xlsm", "xlsx", false, ""},
    {".xltx", "xlsx", false, ""},    {".xltm", "xlsx", false, ""},
    {".xls", "xlsx", true, ".xlsx"}, {".xlt", "xlsx", true, ".xlsx"},
    {".pptx", "pptx", false, ""},    {".pptm", "pptx", false, ""},
    {".potx", "pptx", false, ""},    {".potm", "pptx", false, ""},
    {".ppsx", "pptx", false, ""},    {".ppt", "pptx", true, ".pptx"},
    {".pps", "pptx", true, ".pptx"}, {".pot", "pptx", true, ".pptx"},
};

const KindRow* lookup(std::string_view lowered) {
  for (const auto& r : kKinds) {
    if (r.ext == lowered) return &r;
  }
  return nullptr;
}

constexpr unsigned char kOLE2[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

}  // namespace

std::string officeExt(std::string_view p) {
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  // A dot before the last slash belongs to a directory: dir.docx/notes has its dot at 3 and its
  // slash at 8, so no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(p.substr(dot));
}

OfficeKind officeKind(std::string_view p) {
  const KindRow* r = lookup(utf8::ToLower(officeExt(p)));
  if (r == nullptr) return {};
  return {std::string(r->kind), r->legacy};
}

Error legacyOfficeError(std::string_view p) {
  std::string ext = utf8::ToLower(officeExt(p));
  const KindRow* r = lookup(ext);
  std::string modern = r != nullptr && !r->modern.empty() ? std::string(r->modern)
                                                          : i18n::D("新格式（docx/xlsx/pptx）");
  // The --convert-to option takes a bare format name, so .xlsx becomes xlsx.
  std::string format(str::TrimPrefix(modern, "."));
  return i18n::E(
      "{name} 是 97-2003 的旧二进制格式（{ext}），暂不支持读取。请用 Office/WPS 另存为 {modern} "
      "后再读；也可以用本机的转换工具先转一下，例如 macOS 上 `textutil -convert docx 文件.doc`"
      "（仅限 Word），或装了 LibreOffice 时用 `soffice --headless --convert-to {format} 文件{ext}`",
      {"name", path::Base(p), "ext", ext, "modern", modern, "format", format});
}

Error checkNotOLE(const std::string& p) {
  auto opened = tools::fs::OpenRegular(p);
  if (!opened.ok()) return Error::Wrap(i18n::D("读取失败") + ": ", opened.error());
  int fd = *opened;
  unsigned char head[8];
  size_t got = 0;
  // One read may return fewer than eight bytes or be interrupted, so the loop goes on until the
  // buffer is full, the file ends or a read fails.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head || std::memcmp(head, kOLE2, sizeof head) != 0) return Error();
  std::string kind = officeKind(p).kind;
  std::string legacyExt = kind == "docx"   ? ".doc"
                          : kind == "xlsx" ? ".xls"
                          : kind == "pptx" ? ".ppt"
                                           : "";
  // Fake.docx becomes Fake.doc, whose table row names .docx as the replacement. A name of no known
  // kind just loses its extension and gets the general phrase.
  std::string renamed = p.substr(0, p.size() - officeExt(p).size()) + legacyExt;
  return legacyOfficeError(renamed);
}

Error requireExt(std::string_view p, const std::vector<std::string>& allowed) {
  std::string ext = utf8::ToLower(officeExt(p));
  for (const auto& a : allowed) {
    if (a == ext) return Error();
  }
  return i18n::E(
      "文件扩展名必须是 {allowed}，当前是 {ext}",
      {"allowed", str::Join(allowed, officeZh() ? " 或 " : " or "), "ext", str::Quote(ext)});
}

bool officeZh() { return i18n::Locale() == "zh-CN"; }
std::string officeListSep() { return officeZh() ? "、" : ", "; }
std::string officeClauseSep() { return officeZh() ? "；" : "; "; }
std::string officeParen(std::string_view x) {
  if (officeZh()) return "（" + std::string(x) + "）";
  return " (" + std::string(x) + ")";
}

}  // namespace norvel::office
