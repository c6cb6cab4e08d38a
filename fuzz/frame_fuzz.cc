// Frame decoding must never crash, and what it writes must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"
#include "protocol/frame.h"

namespace {

// Parses arbitrary bytes as JSON, visits the values through walk, compacts the text twice, and
// decodes an object into a protocol Frame that is written out again. A broken rule ends in
// std::abort, which the fuzzer records as a crash; input that does not parse is dropped. walk
// discards what the getters return and goes no deeper than level 64, which bounds its recursion.
void walk(norvel::json::ValueRef v, int depth) {
  if (depth > 64) return;
  switch (v.type()) {
    case norvel::json::Type::String:
      (void)v.GetString();
      break;
    case norvel::json::Type::Number: {
      int64_t i;
      double d;
      (void)v.GetInt64(&i);
      (void)v.GetDouble(&d);
      break;
    }
    case norvel::json::Type::Array:
      for (auto e : v.GetElements()) walk(e, depth + 1);
      break;
    case norvel::json::Type::Object:
      for (auto m : v.GetMembers()) {
        (void)m.Name();
        walk(m.value, depth + 1);
      }
      (void)v.FindFold("ID");
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = norvel::json::Document::ParseView(text);
  if (!doc.ok()) return 0;
  walk(doc->Root(), 0);

  // The compact form is valid JSON, holds no line break, and is a fixed
  // point of compaction.
  std::string compact;
  norvel::json::AppendCompact(compact, text);
  // Validate yields an error that tests true, so this aborts on invalid output.
  if (norvel::json::Validate(compact)) std::abort();
  if (compact.find('\n') != std::string::npos) std::abort();
  std::string again;
  norvel::json::AppendCompact(again, compact);
  if (again != compact) std::abort();

  norvel::protocol::Frame f;
  // Decode also tests true on failure: an object that is no frame is acceptable input and skips
  // the check.
  if (doc->Root().IsObject() && !norvel::json::Decode(doc->Root(), f)) {
    auto out = norvel::json::Marshal(f);
    if (out.ok() && norvel::json::Validate(*out)) std::abort();
  }
  return 0;
}
