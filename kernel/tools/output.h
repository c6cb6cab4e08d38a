// Byte-capped output buffers and the preview that cuts long tool output and
// points the model to the retained full copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/env.h"

namespace norvel::tools {

// 8 MiB.
inline constexpr size_t kOutputBufferCap = 8u << 20;

// Collects one stream of a command's output up to 8 MiB. Complete stays true
// while nothing was dropped; set it when creating the buffer.
class OutputBuffer {
 public:
  // Keeps what fits, always reports the full count: a writing child process
  // never sees a failed write.
  size_t Write(std::string_view data);
  const std::string& String() const { return buffer; }
  size_t Len() const { return buffer.size(); }

  bool Complete = false;

 private:
  std::string buffer;
};

// The text the model gets for a tool output of up to limit bytes.
std::string OutputPreview(const Context& ctx, std::string_view text, size_t limit, bool complete,
                          const OutputSaver& saver);

}  // namespace norvel::tools
