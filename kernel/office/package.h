// Reading Office Open XML packages: zip archives of XML parts joined by
// relationships. Part names are looked up case-insensitively, with or
// without a leading "/", and each part is read whole up to 64 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct zip;

namespace norvel::office {

// The decompressed size above which a part is refused (64 MiB).
inline constexpr uint64_t kMaxPartBytes = 64ull << 20;

// Whether a relationship type is the one named by its last path segment
// (such as "styles"), in the transitional or the Strict form.
bool isRelType(std::string_view type, std::string_view name);

// One relationship. Target holds the resolved part name unless the target
// is external.
struct opcRel {
  std::string ID;
  std::string Type;
  std::string Target;
  std::string TargetMode;
};

using RelMap = std::map<std::string, opcRel>;

// An opened package, owned by the operation that opened it.
class ooxmlPackage {
 public:
  ooxmlPackage() = default;
  ooxmlPackage(ooxmlPackage&& o) noexcept;
  ooxmlPackage& operator=(ooxmlPackage&& o) noexcept;
  ooxmlPackage(const ooxmlPackage&) = delete;
  ooxmlPackage& operator=(const ooxmlPackage&) = delete;
  ~ooxmlPackage();

  Error Close();
  bool has(std::string_view name) const;
  // The bytes of a part. A missing part's error wraps the not-exist error.
  Result<std::string> read(std::string_view name) const;
  // The bytes of a part handed to sink in pieces as they inflate, with the
  // errors and the size cap of read; an error of sink stops the stream and
  // is returned as it is.
  Error stream(std::string_view name, const std::function<Error(std::string_view)>& sink) const;
  // The entry names in archive order, as stored.
  std::vector<std::string> entryNames() const;
  // The relationships of a part ("" = the package); none when the package
  // has no relationships part for it.
  Result<RelMap> relsOf(std::string_view part) const;
  // The main document part named by the package relationships, else
  // fallback.
  std::string mainPartOf(std::string_view fallback) const;

  // A package over an open archive, which it then owns and closes.
  static ooxmlPackage adopt(struct zip* archive);
  struct zip* archive() const { return closer; }

 private:
  struct zip* closer = nullptr;
  std::unordered_map<std::string, uint64_t> files;
};

Result<ooxmlPackage> openPackage(const std::string& path);
// The zip archive at path, opened for reading; the error is the zip
// reader's own text.
Result<struct zip*> openArchive(const std::string& path);

// The normalised form of a part name: no leading "/", lower case.
std::string normalizePart(std::string_view name);

// word/document.xml -> word/_rels/document.xml.rels; "" -> _rels/.rels.
std::string relsPathOf(std::string_view part);
// The part a relationship target of source names.
std::string resolvePartTarget(std::string_view source, std::string_view target);

}  // namespace norvel::office
