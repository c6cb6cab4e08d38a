// Office file kinds by extension, the refusal of the legacy 97-2003 binary
// formats (also under a modern name), the extension check and the locale
// punctuation of messages built from pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvel::office {

struct OfficeKind {
  std::string kind;  // "docx", "xlsx", "pptx"; empty for other files
  bool legacy = false;
};

// The extension of the last path element, dot included, case kept: the text
// from the last "." after the last "/"; empty when there is none.
std::string officeExt(std::string_view path);
OfficeKind officeKind(std::string_view path);
Error legacyOfficeError(std::string_view path);
// Refuses a file that starts with the OLE2 signature as the legacy format.
Error checkNotOLE(const std::string& path);
// The lowered extension of path must be one of allowed (lower case, dot
// included).
Error requireExt(std::string_view path, const std::vector<std::string>& allowed);

bool officeZh();
std::string officeListSep();
std::string officeClauseSep();
std::string officeParen(std::string_view x);

}  // namespace norvel::office
