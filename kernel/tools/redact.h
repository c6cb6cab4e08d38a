// Scrubbing secret values out of tool output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools {

// Secret values shorter than this are not scrubbed: a value of one or two
// characters ("1", "on") would otherwise turn every occurrence of those
// characters in the output into the marker.
inline constexpr size_t kMinSecretLength = 4;

// Whether a variable or header name names a secret (DEPLOY_TOKEN,
// X-Api-Key, Authorization; not MONKEY or TOKENIZER_PATH).
bool IsSecretName(std::string_view name);

// Replaces secret values with "[REDACTED]": longest value first at each
// position, left to right without overlaps. With complete false (the text was
// cut at a limit) a beginning of a secret at the very end is hidden too.
class Redactor {
 public:
  explicit Redactor(std::vector<std::string> values);
  std::string Scrub(std::string_view text, bool complete) const;

 private:
  std::vector<std::string> values;  // longest first, unique, non-empty
  bool first[256] = {};
};

}  // namespace norvel::tools
