// Rendering a schema must never crash or run away, whatever the schema, and
// never give more than the shown size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codemode/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view schema(reinterpret_cast<const char*>(data), size);
  std::string out = norvel::codemode::RenderType(schema);
  if (out.empty() || out.size() > 4096) std::abort();
  if (norvel::codemode::RenderType(schema) != out) std::abort();
  return 0;
}
