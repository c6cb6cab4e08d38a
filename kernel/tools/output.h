// Byte-capped output buffers and the preview that cuts long tool output and
// points the model to the retained full copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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

// Marks, in a call's context, that its tool kept its whole output itself
// (OutputPreview did, and the text names the copy): a caller that keeps long
// results does not keep this one again.
Context WithKeptMark(const Context& ctx, std::shared_ptr<std::atomic<bool>> kept);

// The text the model gets for a tool output of up to limit bytes. The full
// copy is saved also when ctx has ended: a cancelled command keeps what it
// printed.
std::string OutputPreview(const Context& ctx, std::string_view text, size_t limit, bool complete,
                          const OutputSaver& saver);

}  // namespace norvel::tools
