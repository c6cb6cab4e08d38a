// The app's own plugin "device-permissions": the share-inbox commands
// "inbox", "sharedfile" and "ackshare", which run one at a time on the
// plugin's serial queue, and "dictate", which runs on the main queue.
#pragma once

#include <memory>
#include <string_view>

#include "base/task.h"
#include "commands.h"
#include "dictation.h"
#include "share_reader.h"
#include "system_ui.h"

namespace norvel::shell {

class DevicePermissionsPlugin {
 public:
  DevicePermissionsPlugin();
  ~DevicePermissionsPlugin();

  // The plugin's setup: binds it to the host's system interface (the
  // desktop's microphone, recogniser and alerts).
  void Load(SystemUI* ui);
  // Tests give their own inbox and dictation platform.
  void Load(ShareReader reader, std::unique_ptr<DictationPlatform> dictation);

  // Starts one command; false for a command this plugin does not have.
  bool Handle(std::string_view command, std::string_view argsJSON, Reply reply);
  // Waits for the commands and recognitions still running; nothing new
  // starts afterwards.
  void Shutdown();

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<ShareReader> reader_;
  TaskGroup tasks_;
  std::unique_ptr<Dictation> dictation_;
};

}  // namespace norvel::shell

// A new plugin, as the framework's binding creates it.
extern "C" norvel::shell::DevicePermissionsPlugin* init_plugin_device_permissions();
