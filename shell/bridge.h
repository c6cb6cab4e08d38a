// The shell's half of the kernel bridge: starting the kernel, sending frames
// to it and forwarding its frames to the page as "kernel-frame" events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "base/error.h"

namespace norvel::shell {

inline constexpr std::string_view kFrameEvent = "kernel-frame";

// The process-wide application handle: empty until the first kernel_start
// that gets that far, then never replaced or cleared.
extern std::atomic<AppHandle*> APP;

// Answers the workspace path (invalid UTF-8 replaced) after starting the
// kernel, or the failure's text.
Result<std::string> kernel_start(AppHandle* app);
// Hands one frame to the running kernel.
Error kernel_send(std::string_view frame);
// The frame callback given to the kernel.
void receive(char* frame) noexcept;

// A request of the shell's own to the running kernel. Its response frame goes
// to done (on a kernel thread: copy what is kept and return) and never to the
// page. Answers the request's number for ForgetShellRequest.
Result<int64_t> SendShellRequest(std::string_view method, std::string_view paramsJSON,
                                 std::function<void(std::string_view frame)> done);
// Drops a request's callback; a response that comes later goes nowhere.
void ForgetShellRequest(int64_t id);
// The id prefix of the shell's own requests (the page numbers its own).
inline constexpr std::string_view kShellRequestPrefix = "norvel-shell-";

// The text of a kernel export's error result, freeing the kernel's copy;
// empty error for null.
Error result(char* text);
// The workspace: the application data directory joined with "workspace".
Result<std::string> workspace_dir(const AppHandle& app);

// Checks that a text can become a C string: fails with "nul byte found in
// provided data at position: N" at the first zero byte.
Error CheckNoNul(std::string_view text);

}  // namespace norvel::shell
