// Writing Office packages: the standard parts, zipping parts in memory, the
// atomic file write and the write approval.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct zip;
struct zip_source;

namespace norvel::tools {
class Env;
}

namespace norvel::office {

struct zipPart {
  std::string name;  // without a leading "/"
  std::string data;
};

// (part name, content type)
using ContentOverride = std::pair<std::string, std::string>;
// (ID, relationship type name such as "styles", target)
struct PartRel {
  std::string id;
  std::string type;
  std::string target;
};

std::string contentTypesXML(const std::vector<ContentOverride>& overrides);
std::string packageRelsXML(std::string_view mainPart);
std::string relsXML(const std::vector<PartRel>& rels);
std::string corePropsXML(std::string_view title);
std::string appPropsXML(std::string_view extra);

// A zip archive written in memory: add entries to archive(), then finish()
// closes it and returns its bytes. Dropped unfinished, it is discarded.
class memoryZip {
 public:
  memoryZip() = default;
  ~memoryZip();
  memoryZip(const memoryZip&) = delete;
  memoryZip& operator=(const memoryZip&) = delete;

  Error open();
  struct zip* archive() const { return za_; }
  // The archive's last error as libzip words it.
  Error failure() const;
  Result<std::string> finish();

 private:
  struct zip_source* src_ = nullptr;
  struct zip* za_ = nullptr;
};

// Deflate levels: the zip library's default, and the fast one for large
// repetitive markup (sheets), where the default spends its time in match
// chains for little gain.
inline constexpr int kDeflateDefault = 0;
inline constexpr int kDeflateFast = 1;

// A zip archive of the parts in order, Deflate-compressed.
Result<std::string> buildPackage(const std::vector<zipPart>& parts,
                                 int level = kDeflateDefault);

class ooxmlPackage;
// src rebuilt as a new archive: its entries in their order, where a part
// named in replaced gets the new data, one named in dropped is left out and
// every other entry is copied in its compressed form, byte for byte; then
// the parts of added. Names are compared as the package compares them.
Result<std::string> repackage(const ooxmlPackage& src, const std::vector<zipPart>& replaced,
                              const std::vector<std::string>& dropped,
                              const std::vector<zipPart>& added,
                              int level = kDeflateDefault);

// Replaces path with bytes (fs::WriteFile), creating its parent directories;
// a failure leaves the target as it was and no temporary file behind.
Error writeFileAtomic(const std::string& path, std::string_view bytes);

// Resolves path for writing and asks for approval; returns the absolute path
// the caller then writes. check, when given, runs on the absolute path first.
Result<std::string> approveOfficeWrite(const Context& ctx, const tools::Env& env,
                                       std::string_view path, const std::string& title,
                                       const std::function<Error(const std::string&)>& check = {});

}  // namespace norvel::office
