/*
 * Generates the XML parts common to Office packages and packs parts into zip archives held in
 * memory. The XML builders return strings that a caller places into a zipPart list; buildPackage
 * makes a new archive from such a list, while repackage merges it with the entries of an existing
 * package. Both work through memoryZip, where open() must succeed before entries are added and
 * finish() turns the archive into bytes. Entry data is borrowed until finish() has run, so the
 * part lists and the source package must stay alive that long. Writing to disk is separate:
 * approveOfficeWrite yields the path, writeFileAtomic stores the bytes.
 */
#include "office/writer.h"

#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "libs/zip_api.h"
#include "office/kind.h"
#include "office/package.h"
#include "office/xml.h"
#include "tools/env.h"
#include "tools/fsutil.h"

namespace norvel::office {

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOfficeRelBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
  std::string s = "<Relationship Id=\"";
  s.append(id).append("\" Type=\"").append(type).append("\" Target=\"").append(target);
  s.append("\"/>");
  return s;
}

// Formats in UTC because the trailing Z claims it. tm_year counts from 1900 and tm_mon from 0, so
// 100 and 0 print as 2000-01.
std::string utcNow() {
  time_t now = std::time(nullptr);
  struct tm tmv {};
  gmtime_r(&now, &tmv);
  return str::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                      tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

}  // namespace

// Part names come without a leading slash, which is added here: "xl/workbook.xml" becomes
// "/xl/workbook.xml".
std::string contentTypesXML(const std::vector<ContentOverride>& overrides) {
  std::string s(kDecl);
  s += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  s += "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  s += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  auto add = [&](std::string_view part, std::string_view type) {
    s.append("<Override PartName=\"/").append(part).append("\" ContentType=\"").append(type);
    s.append("\"/>");
  };
  for (const auto& [part, type] : overrides) add(part, type);
  // The two docProps parts are declared for every package, so callers leave them out of overrides
  // but must include the parts themselves.
  add("docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  add("docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  s += "</Types>";
  return s;
}

std::string packageRelsXML(std::string_view mainPart) {
  std::string s(kDecl);
  s.append("<Relationships xmlns=\"").append(kRelNS).append("\">");
  s += relationship("rId1", std::string(kOfficeRelBase) + "officeDocument", mainPart);
  // The core properties type belongs to the package namespace, not to kOfficeRelBase, so it is
  // spelled out in full.
  s += relationship(
      "rId2",
      "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
      "docProps/core.xml");
  s +=
      relationship("rId3", std::string(kOfficeRelBase) + "extended-properties", "docProps/app.xml");
  s += "</Relationships>";
  return s;
}

// The short type name is appended to kOfficeRelBase. The ids are taken from the caller because the
// XML of the owning part refers to the same ids.
std::string relsXML(const std::vector<PartRel>& rels) {
  std::string s(kDecl);
  s.append("<Relationships xmlns=\"").append(kRelNS).append("\">");
  for (const auto& r : rels)
    s += relationship(r.id, std::string(kOfficeRelBase) + r.type, r.target);
  s += "</Relationships>";
  return s;
}

// A blank title leaves out dc:title altogether. One timestamp serves both created and modified, so
// they cannot differ by a second.
std::string corePropsXML(std::string_view title) {
  std::string now = utcNow();
  std::string s(kDecl);
  s += "<cp:coreProperties "
       "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
       "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  if (!str::TrimSpace(title).empty()) s += "<dc:title>" + xmlEscape(title) + "</dc:title>";
  s += "<dc:creator>Norvel</dc:creator>";
  s += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + now + "</dcterms:created>";
  s += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now + "</dcterms:modified>";
  s += "</cp:coreProperties>";
  return s;
}

// extra is inserted as markup without escaping, so it must already be well-formed child elements
// of Properties with its text escaped.
std::string appPropsXML(std::string_view extra) {
  std::string s(kDecl);
  s += "<Properties "
       "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
       "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">";
  s += "<Application>Norvel</Application>";
  s.append(extra);
  s += "</Properties>";
  return s;
}

// zip_discard drops the archive's own reference to the source, and zip_source_free drops the one
// kept by open(). If loading the library failed, both pointers are null and no zip function is
// called.
memoryZip::~memoryZip() {
  if (za_ != nullptr) zip_discard(za_);
  if (src_ != nullptr) zip_source_free(src_);
}

Error memoryZip::open() {
  // The library has to be loaded before the first zip call below.
  NORVEL_RETURN_IF_ERROR(libs::Zip().Load());
  zip_error_t ze;
  zip_error_init(&ze);
  // Starts as an empty buffer that the library owns and grows when the archive is written.
  src_ = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (src_ == nullptr) {
    Error e = Error::New(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &ze);
  // A failed open does not take over the source, so src_ still holds the only reference and the
  // destructor frees it.
  if (za_ == nullptr) {
    Error e = Error::New(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  // Keep the buffer alive past zip_close so its bytes can be read back.
  zip_source_keep(src_);
  return Error();
}

// Reads the error out of za_, so it is only valid between a successful open() and a successful
// finish().
Error memoryZip::failure() const { return Error::New(zip_error_strerror(zip_get_error(za_))); }

// Entries are compressed and written during zip_close, so errors in reading their data surface
// here and not when they were added.
Result<std::string> memoryZip::finish() {
  // On failure the archive stays allocated: failure() can still read its error and the destructor
  // discards it.
  if (zip_close(za_) != 0) return failure();
  // A successful zip_close has freed the archive; clearing the pointer keeps the destructor from
  // discarding it again.
  za_ = nullptr;
  auto sourceError = [&] { return Error::New(zip_error_strerror(zip_source_error(src_))); };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src_, &st) != 0 || zip_source_open(src_) != 0) return sourceError();
  std::string out;
  out.resize(static_cast<size_t>(st.size));
  // An empty buffer skips the read and counts as 0 bytes, which matches its size below. A short
  // read is treated as an error, so truncated archives are not returned.
  zip_int64_t got = out.empty() ? 0 : zip_source_read(src_, out.data(), out.size());
  zip_source_close(src_);
  if (got < 0 || static_cast<size_t>(got) != out.size()) return sourceError();
  return out;
}

namespace {

// Copies what an entry's header holds besides its name and sizes.
Error copyEntryHeader(zip_t* from, zip_uint64_t i, zip_t* to, zip_uint64_t j, time_t mtime) {
  if (zip_file_set_mtime(to, j, mtime, 0) != 0) return Error::New(zip_strerror(to));
  zip_uint32_t len = 0;
  // The raw flag returns the comment bytes as stored, without converting their encoding.
  const char* comment = zip_file_get_comment(from, i, &len, ZIP_FL_ENC_RAW);
  if (comment != nullptr && len > 0 &&
      zip_file_set_comment(to, j, comment, static_cast<zip_uint16_t>(len), 0) != 0) {
    return Error::New(zip_strerror(to));
  }
  // A zip entry carries separate extra fields in its local header and in the central directory, so
  // both sets are copied, each to its own place.
  for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    zip_int16_t n = zip_file_extra_fields_count(from, i, where);
    for (zip_int16_t k = 0; k < n; k++) {
      zip_uint16_t id = 0, size = 0;
      const zip_uint8_t* data =
          zip_file_extra_field_get(from, i, static_cast<zip_uint16_t>(k), &id, &size, where);
      if (data == nullptr) return Error::New(zip_strerror(from));
      // The zip writer keeps its own size and name fields.
      if (id == 0x0001 || id == 0x7075 || id == 0x6375) continue;
      if (zip_file_extra_field_set(to, j, id, ZIP_EXTRA_FIELD_NEW, data, size, where) != 0) {
        return Error::New(zip_strerror(to));
      }
    }
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  // Attributes that cannot be read are skipped and the new entry keeps the defaults; only a
  // failure to set them is an error.
  if (zip_file_get_external_attributes(from, i, 0, &opsys, &attrs) == 0 &&
      zip_file_set_external_attributes(to, j, 0, opsys, attrs) != 0) {
    return Error::New(zip_strerror(to));
  }
  return Error();
}

// Adds one part as a new entry. The source points into part.data without copying it, so part must
// outlive mz.finish(). An entry of exactly the same name already in the archive makes zip_file_add
// fail, since no overwrite flag is passed.
Error addDeflated(memoryZip& mz, const zipPart& part, time_t now, int level) {
  zip_t* za = mz.archive();
  zip_source_t* s = zip_source_buffer(za, part.data.data(), part.data.size(), 0);
  if (s == nullptr) return mz.failure();
  zip_int64_t idx = zip_file_add(za, part.name.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The archive owns the source only once the add succeeds; until then it has to be freed here.
    zip_source_free(s);
    return mz.failure();
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0) {
    return mz.failure();
  }
  if (zip_file_set_mtime(za, i, now, 0) != 0) return mz.failure();
  return Error();
}

}  // namespace

Result<std::string> buildPackage(const std::vector<zipPart>& parts, int level) {
  memoryZip mz;
  NORVEL_RETURN_IF_ERROR(mz.open());
  // Taken once so that all entries carry the same modification time.
  time_t now = std::time(nullptr);
  for (const auto& part : parts) NORVEL_RETURN_IF_ERROR(addDeflated(mz, part, now, level));
  return mz.finish();
}

// Walks the old entries in order, skipping, replacing or copying each, then appends what is left.
// The copies read from src's archive when finish() closes the new one, so src must stay open until
// this returns.
Result<std::string> repackage(const ooxmlPackage& src, const std::vector<zipPart>& replaced,
                              const std::vector<std::string>& dropped,
                              const std::vector<zipPart>& added, int level) {
  zip_t* old = src.archive();
  if (old == nullptr) return Error::New("package is closed");
  std::unordered_map<std::string, const zipPart*> byName;
  // Stores pointers into replaced, which is not modified while the map is in use.
  for (const auto& p : replaced) byName[normalizePart(p.name)] = &p;
  std::unordered_set<std::string> drop;
  for (const auto& d : dropped) drop.insert(normalizePart(d));
  memoryZip mz;
  NORVEL_RETURN_IF_ERROR(mz.open());
  zip_t* za = mz.archive();
  zip_int64_t n = zip_get_num_entries(old, 0);
  for (zip_int64_t k = 0; k < n; k++) {
    auto i = static_cast<zip_uint64_t>(k);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(old, i, ZIP_FL_ENC_RAW, &st) != 0) return mz.failure();
    // Two forms of the name are used: the raw bytes are written to the new archive unchanged,
    // while the decoded label serves for matching and for error messages.
    std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    const char* shown = zip_get_name(old, i, ZIP_FL_ENC_GUESS);
    std::string label = shown ? shown : name;
    std::string key = normalizePart(label);
    // Dropping is tested before replacing. A part named in both lists loses its old entry but
    // stays in byName, so its new data is appended after the loop.
    if (drop.count(key) != 0) continue;
    auto it = byName.find(key);
    const zipPart* fresh = it != byName.end() ? it->second : nullptr;
    // What remains in byName after the loop is exactly the replacements that have not been written
    // yet.
    if (fresh != nullptr) byName.erase(it);
    auto copyFailed = [&](const Error& cause) {
      return Error::Wrap(i18n::D("复制 {name} 失败", {"name", label}) + ": ", cause);
    };
    // A replaced entry keeps its header and is deflated anew; every other
    // entry is copied still compressed, with its own method.
    zip_source_t* s = fresh != nullptr
                          ? zip_source_buffer(za, fresh->data.data(), fresh->data.size(), 0)
                          : zip_source_zip(za, old, i, ZIP_FL_COMPRESSED, 0, -1);
    // Errors on copied entries are wrapped with the entry's label, as the caller did not supply
    // that data.
    if (s == nullptr) return fresh != nullptr ? mz.failure() : copyFailed(mz.failure());
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      zip_source_free(s);
      return fresh != nullptr ? mz.failure() : copyFailed(mz.failure());
    }
    auto j = static_cast<zip_uint64_t>(idx);
    // A copied entry must declare the method its bytes are already compressed with, or the library
    // would have to recompress them.
    zip_int32_t method = fresh != nullptr ? ZIP_CM_DEFLATE : static_cast<zip_int32_t>(st.comp_method);
    if (zip_set_file_compression(za, j, method,
                                 fresh != nullptr ? static_cast<zip_uint32_t>(level) : 0) != 0) {
      return fresh != nullptr ? mz.failure() : copyFailed(mz.failure());
    }
    // A replaced entry also keeps the old modification time; only appended parts get the current
    // one.
    if (Error e = copyEntryHeader(old, i, za, j, st.mtime)) {
      return fresh != nullptr ? e : copyFailed(e);
    }
  }
  time_t now = std::time(nullptr);
  // Replacements of parts the archive lacks are added like new parts.
  for (const auto& part : replaced) {
    // The erase doubles as the lookup: it returns nonzero only for a name not yet written, and
    // removes it so that it is added once.
    if (byName.erase(normalizePart(part.name)) != 0) {
      NORVEL_RETURN_IF_ERROR(addDeflated(mz, part, now, level));
    }
  }
  for (const auto& part : added) NORVEL_RETURN_IF_ERROR(addDeflated(mz, part, now, level));
  return mz.finish();
}

// The parent directory is created first because the target may lie in a folder that does not exist
// yet. Each step wraps its error with its own message.
Error writeFileAtomic(const std::string& p, std::string_view bytes) {
  if (Error e = tools::fs::MkdirAll(path::Dir(p), 0755)) {
    return Error::Wrap(i18n::D("创建父目录失败") + ": ", e);
  }
  if (Error e = tools::fs::WriteFile(p, bytes, 0644)) {
    return Error::Wrap(i18n::D("写入失败") + ": ", e);
  }
  return Error();
}

// The order matters: check sees the resolved path, and if it fails no approval is requested. The
// path is returned only after approval, so callers should write to that result and not to p.
Result<std::string> approveOfficeWrite(const Context& ctx, const tools::Env& env,
                                       std::string_view p, const std::string& title,
                                       const std::function<Error(const std::string&)>& check) {
  NORVEL_ASSIGN_OR_RETURN(auto target, env.ResolveWrite(p));
  if (check) NORVEL_RETURN_IF_ERROR(check(target.path));
  NORVEL_RETURN_IF_ERROR(env.requestWriteApproval(ctx, target, title));
  return target.path;
}

}  // namespace norvel::office
