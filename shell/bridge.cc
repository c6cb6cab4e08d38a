#include "bridge.h"

#include <cstdlib>
#include <filesystem>

#include "base/utf8.h"
#include "config.h"
#include "norvel/mobile.h"

namespace norvel::shell {

std::atomic<AppHandle*> APP{nullptr};

Error CheckNoNul(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return Error();
  return Error::New("nul byte found in provided data at position: " + std::to_string(at));
}

Error result(char* text) {
  if (text == nullptr) return Error();
  std::string copy = utf8::Sanitize(text);
  std::free(text);
  return Error::New(std::move(copy));
}

Result<std::string> workspace_dir(const AppHandle& app) {
  NORVEL_ASSIGN_OR_RETURN(std::string data, app.DataDir());
  return (std::filesystem::path(data) / "workspace").string();
}

Result<std::string> kernel_start(AppHandle* app) {
  NORVEL_ASSIGN_OR_RETURN(std::string data, app->DataDir());
  std::filesystem::path base(data);
  std::string kernelData = (base / "private").string();
  std::string workspace = (base / "workspace").string();
  std::error_code ec;
  std::filesystem::create_directories(workspace, ec);
  if (ec) return Error::New(ec.message());
  kernelData = utf8::Sanitize(kernelData);
  NORVEL_RETURN_IF_ERROR(CheckNoNul(kernelData));
  NORVEL_ASSIGN_OR_RETURN(std::string cacheRaw, app->CacheDir());
  std::string cache = utf8::Sanitize(cacheRaw);
  NORVEL_RETURN_IF_ERROR(CheckNoNul(cache));
  std::string version(kVersion);
  AppHandle* expected = nullptr;
  APP.compare_exchange_strong(expected, app, std::memory_order_release, std::memory_order_relaxed);
  NORVEL_RETURN_IF_ERROR(
      result(MobileStart(kernelData.data(), cache.data(), version.data(), &receive)));
  return utf8::Sanitize(workspace);
}

Error kernel_send(std::string_view frame) {
  NORVEL_RETURN_IF_ERROR(CheckNoNul(frame));
  std::string text(frame);
  return result(MobileSend(text.data()));
}

void receive(char* frame) noexcept {
  AppHandle* app = APP.load(std::memory_order_acquire);
  if (app == nullptr || frame == nullptr) return;
  // Invalid UTF-8 becomes U+FFFD when the event's payload is written.
  app->Emit(kWindowLabel, kFrameEvent, std::string(frame));
}

}  // namespace norvel::shell
