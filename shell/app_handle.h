// The application handle: what commands and the frame callback use of the
// host that serves the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Hands an event to the event system for the window of this label. The
  // payload is a text that reaches the page as a JSON string. Never blocks;
  // false when the event could not be handed over.
  virtual bool Emit(std::string_view label, std::string_view event, std::string payload) = 0;
  // The path service: the application's data and cache directories.
  virtual Result<std::string> DataDir() const = 0;
  virtual Result<std::string> CacheDir() const = 0;
  // The user's downloads folder, for saves that need no dialog.
  virtual Result<std::string> DownloadDir() const = 0;
  // Opens a URL with the system's default handler.
  virtual Error OpenURL(std::string_view url) = 0;
  // The save dialog: waits for the user and answers the chosen path or
  // "file:" URL, or none when the user cancelled.
  virtual Result<std::optional<std::string>> SaveDialog(std::string_view suggestedName) = 0;
  // The kept port when another program held it at this start, so that the
  // page is served on another; answered once, then 0.
  virtual uint16_t TakeBusyKeptPort() { return 0; }
};

}  // namespace norvel::shell
