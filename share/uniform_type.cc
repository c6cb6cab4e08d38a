/*
 * Answers which type an identifier or file-name extension names, and whether one type is a kind of
 * another, from one table built on first use. Lookups return pointers into that table, so callers
 * share its entries and don't own them. Each entry names its parents by identifier, and the
 * hierarchy is walked through those names on every conformance check. The extension index is
 * derived from the identifier map, so the map has to be filled first.
 */
#include "uniform_type.h"

#include <map>

namespace norvel::share {

// Stands outside the unnamed namespace because the friend declaration in UniformType names
// norvel::share::TypeTable; inside it, this would be a different type without access to the
// private fields.
struct TypeTable {
  std::map<std::string, UniformType, std::less<>> byID;
  // Points into the nodes of byID, which stay in place as a std::map grows. A copied table would
  // still point into the one it was copied from.
  std::map<std::string, const UniformType*, std::less<>> byExtension;

  // Calls its own find and conforms rather than the public functions, since those go through
  // table(), whose static is still being initialized here.
  TypeTable() {
    const UniformType all[] = {
        {"public.item", {}, "", {}},
        {"public.content", {"public.item"}, "", {}},
        {"public.data", {"public.item"}, "", {}},
        {"public.directory", {"public.item"}, "", {}},
        {"public.folder", {"public.directory"}, "", {}},
        {"com.apple.package", {"public.directory"}, "", {}},
        {"public.composite-content", {"public.content"}, "", {}},
        {"public.archive", {"public.data"}, "", {}},
        {"public.text", {"public.data", "public.content"}, "", {}},
        {"public.plain-text", {"public.text"}, "text/plain", {"txt", "text"}},
        {"public.utf8-plain-text", {"public.plain-text"}, "text/plain", {}},
        {"public.utf16-plain-text", {"public.plain-text"}, "text/plain", {}},
        {"net.daringfireball.markdown", {"public.plain-text"}, "text/markdown", {"md", "markdown"}},
        {"public.comma-separated-values-text", {"public.text"}, "text/csv", {"csv"}},
        {"public.json", {"public.text"}, "application/json", {"json"}},
        {"public.xml", {"public.text"}, "application/xml", {"xml"}},
        {"public.html", {"public.text"}, "text/html", {"html", "htm"}},
        {"public.rtf", {"public.text"}, "text/rtf", {"rtf"}},
        {"public.url", {"public.data"}, "", {}},
        {"public.file-url", {"public.url"}, "", {}},
        {"public.image", {"public.data", "public.content"}, "", {}},
        {"public.png", {"public.image"}, "image/png", {"png"}},
        {"public.jpeg", {"public.image"}, "image/jpeg", {"jpeg", "jpg"}},
        {"com.compuserve.gif", {"public.image"}, "image/gif", {"gif"}},
        {"public.tiff", {"public.image"}, "image/tiff", {"tiff", "tif"}},
        {"com.microsoft.bmp", {"public.image"}, "image/bmp", {"bmp"}},
        {"org.webmproject.webp", {"public.image"}, "image/webp", {"webp"}},
        {"public.heif-standard", {"public.image"}, "", {}},
        {"public.heic", {"public.heif-standard"}, "image/heic", {"heic"}},
        {"public.heif", {"public.heif-standard"}, "image/heif", {"heif"}},
        {"public.svg-image", {"public.image", "public.xml"}, "image/svg+xml", {"svg"}},
        {"public.audiovisual-content", {"public.data", "public.content"}, "", {}},
        {"public.audio", {"public.audiovisual-content"}, "", {}},
        {"public.mp3", {"public.audio"}, "audio/mpeg", {"mp3"}},
        {"com.microsoft.waveform-audio", {"public.audio"}, "audio/wav", {"wav"}},
        {"public.mpeg-4-audio", {"public.audio"}, "audio/mp4", {"m4a"}},
        {"org.xiph.ogg-audio", {"public.audio"}, "audio/ogg", {"ogg", "oga"}},
        {"public.movie", {"public.audiovisual-content"}, "", {}},
        {"public.mpeg-4", {"public.movie"}, "video/mp4", {"mp4"}},
        {"com.apple.quicktime-movie", {"public.movie"}, "video/quicktime", {"mov"}},
        {"com.adobe.pdf", {"public.data", "public.composite-content"}, "application/pdf", {"pdf"}},
        {"public.zip-archive", {"public.archive"}, "application/zip", {"zip"}},
        {"org.gnu.gnu-zip-archive", {"public.archive"}, "application/gzip", {"gz", "tgz"}},
        {"public.tar-archive", {"public.archive"}, "application/x-tar", {"tar"}},
        {"org.7-zip.7-zip-archive", {"public.archive"}, "application/x-7z-compressed", {"7z"}},
        {"com.rarlab.rar-archive", {"public.archive"}, "application/vnd.rar", {"rar"}},
        {"com.microsoft.word.doc", {"public.data", "public.composite-content"},
         "application/msword", {"doc"}},
        {"com.microsoft.excel.xls", {"public.data", "public.composite-content"},
         "application/vnd.ms-excel", {"xls"}},
        {"com.microsoft.powerpoint.ppt", {"public.data", "public.composite-content"},
         "application/vnd.ms-powerpoint", {"ppt"}},
        {"org.openxmlformats.wordprocessingml.document",
         {"public.data", "public.composite-content"},
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         {"docx"}},
        {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.composite-content"},
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
        {"org.openxmlformats.presentationml.presentation",
         {"public.data", "public.composite-content"},
         "application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx"}},
    };
    // The array dies with the constructor, so entries are copied into the map before any pointer
    // is taken. emplace keeps the first row if an identifier is repeated.
    for (const auto& t : all) byID.emplace(t.Identifier(), t);
    // Dereferenced below without a check, so the "public.data" row must stay in the list.
    const UniformType* data = find("public.data");
    for (const auto& [id, t] : byID) {
      // Leaves out kinds that don't reach public.data: com.apple.package leads through
      // public.directory to public.item, so an extension given to it would not be found.
      if (!conforms(t, *data)) continue;
      // If two types list the same extension, the one whose identifier sorts first wins, whatever
      // the order of the rows.
      for (const auto& ext : t.extensions_) byExtension.emplace(ext, &t);
    }
  }

  const UniformType* find(std::string_view id) const {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : &it->second;
  }

  // Depth-first search up the parents, comparing identifiers rather than addresses. For
  // public.svg-image against public.text, the public.image branch ends without a match, then
  // public.xml leads to public.text. Nothing records visited types, so the parents must not form a
  // cycle.
  bool conforms(const UniformType& t, const UniformType& other) const {
    if (t.id_ == other.id_) return true;
    for (const auto& p : t.parents_) {
      const UniformType* parent = find(p);
      // A parent with no row of its own is skipped, which only cuts that branch.
      if (parent != nullptr && conforms(*parent, other)) return true;
    }
    return false;
  }
};

namespace {
const TypeTable& table() {
  // Built on the first call, with initialization that is thread-safe by the language, and const
  // afterwards.
  static const TypeTable t;
  return t;
}
}  // namespace

const UniformType* UniformType::WithIdentifier(std::string_view identifier) {
  return table().find(identifier);
}

// Expects the extension without its dot: "PNG" finds public.png, while ".png" finds nothing.
const UniformType* UniformType::FromFilenameExtension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) {
    // Folds ASCII letters only, independent of the locale. The index isn't folded, so extensions
    // in the table must be written in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto& m = table().byExtension;
  auto it = m.find(lower);
  return it == m.end() ? nullptr : it->second;
}

bool UniformType::Conforms(const UniformType& other) const {
  return table().conforms(*this, other);
}

std::optional<std::string> UniformType::PreferredMIMEType() const {
  // Not inherited from a parent: public.heif-standard has none, though public.heic below it has
  // "image/heic".
  if (mime_.empty()) return std::nullopt;
  return mime_;
}

std::optional<std::string> UniformType::PreferredFilenameExtension() const {
  if (extensions_.empty()) return std::nullopt;
  // The order in the row matters: "jpg" finds public.jpeg, whose preferred extension is "jpeg".
  return extensions_.front();
}

namespace types {
// These accessors dereference the lookup unchecked, so removing or renaming one of their rows
// makes the call undefined behavior.
const UniformType& Data() { return *UniformType::WithIdentifier("public.data"); }
const UniformType& URL() { return *UniformType::WithIdentifier("public.url"); }
const UniformType& Text() { return *UniformType::WithIdentifier("public.text"); }
const UniformType& PlainText() { return *UniformType::WithIdentifier("public.plain-text"); }
const UniformType& FileURL() { return *UniformType::WithIdentifier("public.file-url"); }
}  // namespace types

}  // namespace norvel::share
