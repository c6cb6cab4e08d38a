/*
 * Gives read access to the parts of an Office package held in a zip archive. Opening a package
 * builds an index from normalised part name to entry number; has, read and stream look names up
 * there, and relsOf and mainPartOf are built on read. The package owns the archive handle, so a
 * move takes it away from the source, and a closed package finds no parts. Part data is
 * decompressed in stream, which applies the size cap to the bytes that come out.
 */
#include "office/package.h"

#include <unistd.h>

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "libs/zip_api.h"
#include "office/xml.h"
#include "tools/fsutil.h"

namespace norvel::office {

// Index keys and lookups both go through here and must keep the same form: /Word/Document.xml and
// word/document.xml name one part. A single leading slash is removed, not several.
std::string normalizePart(std::string_view name) {
  if (str::HasPrefix(name, "/")) name.remove_prefix(1);
  return utf8::ToLower(name);
}

namespace {

std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // Copied before zip_error_fini, which frees the text held by the error struct.
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

}  // namespace

ooxmlPackage::ooxmlPackage(ooxmlPackage&& o) noexcept
    : closer(o.closer), files(std::move(o.files)) {
  // Without this both objects would discard the same archive.
  o.closer = nullptr;
}

ooxmlPackage& ooxmlPackage::operator=(ooxmlPackage&& o) noexcept {
  if (this != &o) {
    // Releases the archive held so far, which would leak once closer is overwritten.
    Close();
    closer = o.closer;
    files = std::move(o.files);
    o.closer = nullptr;
  }
  return *this;
}

ooxmlPackage::~ooxmlPackage() { Close(); }

Error ooxmlPackage::Close() {
  if (closer != nullptr) {
    // Opened read-only: nothing to write back.
    zip_discard(closer);
    closer = nullptr;
  }
  files.clear();
  return Error();
}

Result<struct zip*> openArchive(const std::string& p) {
  // Must come before any other zip call, zipErrorText included.
  NORVEL_RETURN_IF_ERROR(libs::Zip().Load());
  // Opened as every workspace file is (no link on the way); the archive
  // owns the descriptor once it is open.
  auto opened = tools::fs::OpenRegular(p);
  if (!opened.ok()) {
    if (tools::fs::IsNotExist(opened.error())) return Error::New(zipErrorText(ZIP_ER_NOENT));
    return opened.error();
  }
  int code = 0;
  zip_t* za = zip_fdopen(*opened, ZIP_RDONLY, &code);
  // A failed zip_fdopen leaves the descriptor with the caller, so it has to be closed here.
  if (za == nullptr) {
    ::close(*opened);
    return Error::New(zipErrorText(code));
  }
  return za;
}

ooxmlPackage ooxmlPackage::adopt(struct zip* za) {
  ooxmlPackage pkg;
  pkg.closer = za;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr) continue;
    // A later entry of the central directory wins.
    pkg.files[normalizePart(name)] = static_cast<uint64_t>(i);
  }
  return pkg;
}

// Any failure of openArchive, a missing file included, is reported as an invalid Office file with
// the cause in brackets.
Result<ooxmlPackage> openPackage(const std::string& p) {
  auto za = openArchive(p);
  if (!za.ok()) {
    return i18n::E("打不开 {name}：不是有效的 Office 文件（{err}）",
                   {"name", path::Base(p), "err", za.error()});
  }
  return ooxmlPackage::adopt(*za);
}

bool ooxmlPackage::has(std::string_view name) const {
  return files.count(normalizePart(name)) != 0;
}

Error ooxmlPackage::stream(std::string_view name,
                           const std::function<Error(std::string_view)>& sink) const {
  auto it = files.find(normalizePart(name));
  if (it == files.end() || closer == nullptr) {
    return Error::Wrap(i18n::D("包内缺少 {name}", {"name", name}) + ": ", tools::fs::NotExist());
  }
  auto extractError = [&](std::string cause) {
    return Error::Wrap(i18n::D("解压 {name} 失败", {"name", name}) + ": ",
                       Error::New(std::move(cause)));
  };
  // Opens by entry number, so the duplicate chosen in adopt is the one read, whatever its stored
  // spelling.
  zip_file_t* f = zip_fopen_index(closer, it->second, 0);
  if (f == nullptr) return extractError(zip_error_strerror(zip_get_error(closer)));
  // Closes the entry on each way out below, including an error from sink.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closeAtEnd{f};
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    // Allows one byte past the cap. With total at exactly 64 MiB room is 1: reading 0 bytes ends a
    // part of permitted size, and reading 1 proves it too large. room never drops to 0, which
    // would look like the end of the data.
    uint64_t room = kMaxPartBytes + 1 - total;
    zip_int64_t got = zip_fread(f, buf, std::min<uint64_t>(sizeof buf, room));
    if (got < 0) return extractError(zip_error_strerror(zip_file_get_error(f)));
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > kMaxPartBytes) {
      return i18n::E("{name} 解压后超过 {mb} MB，不读", {"name", name, "mb", kMaxPartBytes >> 20});
    }
    if (Error e = sink(std::string_view(buf, static_cast<size_t>(got)))) return e;
  }
  return Error();
}

Result<std::string> ooxmlPackage::read(std::string_view name) const {
  std::string out;
  auto it = files.find(normalizePart(name));
  zip_stat_t st;
  if (it != files.end() && closer != nullptr && zip_stat_index(closer, it->second, 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE)) {
    // The declared size is only a hint; the cap applies to what inflates.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(st.size, kMaxPartBytes + 1)));
  }
  Error e = stream(name, [&](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  if (e) return e;
  return out;
}

std::vector<std::string> ooxmlPackage::entryNames() const {
  std::vector<std::string> names;
  if (closer == nullptr) return names;
  zip_int64_t n = zip_get_num_entries(closer, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const char* name = zip_get_name(closer, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

std::string relsPathOf(std::string_view part) {
  if (str::HasPrefix(part, "/")) part.remove_prefix(1);
  if (part.empty()) return "_rels/.rels";
  return path::Join(path::Join(path::Dir(part), "_rels"), path::Base(part) + ".rels");
}

// A target with a leading slash counts from the package root, any other from the folder of source:
// slides/slide1.xml named by ppt/presentation.xml gives ppt/slides/slide1.xml.
std::string resolvePartTarget(std::string_view source, std::string_view target) {
  std::string out;
  if (str::HasPrefix(target, "/")) {
    out = path::Clean(target);
  } else {
    if (str::HasPrefix(source, "/")) source.remove_prefix(1);
    std::string dir = source.empty() ? "." : path::Dir(source);
    out = path::Join(dir, target);
  }
  if (str::HasPrefix(out, "/")) out.erase(0, 1);
  return out;
}

bool isRelType(std::string_view type, std::string_view name) {
  for (std::string_view base : {"http://schemas.openxmlformats.org/officeDocument/2006/relationships/",
                                "http://purl.oclc.org/ooxml/officeDocument/relationships/"}) {
    // The lengths must agree as well, so slide does not match slideLayout.
    if (type.size() == base.size() + name.size() && str::HasPrefix(type, base) &&
        type.substr(base.size()) == name) {
      return true;
    }
  }
  return false;
}

Result<RelMap> ooxmlPackage::relsOf(std::string_view part) const {
  std::string name = relsPathOf(part);
  RelMap rels;
  auto data = read(name);
  if (!data.ok()) {
    // A part need not have relationships, so absence gives an empty map; a damaged or oversized
    // relationships part is still an error.
    if (tools::fs::IsNotExist(data.error())) return rels;
    return data.error();
  }
  auto root = parseXML(*data);
  if (!root.ok()) {
    return Error::Wrap(i18n::D("解析 {name} 失败", {"name", name}) + ": ", root.error());
  }
  for (const auto& k : root->kids) {
    if (k.name != "Relationship") continue;
    opcRel r;
    r.ID = std::string(k.attr("Id"));
    r.Type = std::string(k.attr("Type"));
    r.Target = std::string(k.attr("Target"));
    r.TargetMode = std::string(k.attr("TargetMode"));
    // External targets such as web links are not part names, and joining them to a folder would
    // spoil them.
    if (!str::EqualFoldASCII(r.TargetMode, "External"))
      r.Target = resolvePartTarget(part, r.Target);
    // std::move is a mere cast, so r.ID is still whole when it serves as the key. A repeated ID
    // replaces the earlier entry.
    rels[r.ID] = std::move(r);
  }
  return rels;
}

// Unreadable relationships lead to the fallback too, and the fallback is not checked, so a missing
// one shows up when the caller reads it.
std::string ooxmlPackage::mainPartOf(std::string_view fallback) const {
  auto rels = relsOf("");
  if (!rels.ok()) return std::string(fallback);
  for (const auto& [id, r] : *rels) {
    if (isRelType(r.Type, "officeDocument") && has(r.Target)) return r.Target;
  }
  return std::string(fallback);
}

}  // namespace norvel::office
