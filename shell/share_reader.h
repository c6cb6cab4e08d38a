// The device plugin's share-inbox commands: the oldest share's manifest
// ("inbox"), one file of a share ("sharedfile") and deleting a share
// ("ackshare"). The inbox is written by norvel-share; the reader takes only
// shares in exactly its format, follows no link and writes nothing there but
// the removal of a whole share (and of a staging directory a killed writer
// left more than a day ago).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::shell {

class ShareReader {
 public:
  // container: the app-group directory, or none when it is not available.
  using Container = std::function<std::optional<std::string>()>;
  explicit ShareReader(Container container);
  // The app-group directory of the settings (shared with norvel-share).
  ShareReader();

  // The share inbox's path.
  Result<std::string> inboxRoot() const;
  // A share's directory; refuses an id that is not a canonical lower-case
  // UUID.
  Result<std::string> itemDirectory(std::string_view id) const;

  // The commands, with their JSON arguments and answers.
  Result<std::string> inbox() const;
  Result<std::string> sharedfile(std::string_view argsJSON) const;
  Result<std::string> ackshare(std::string_view argsJSON) const;

  // A staging directory whose newest entry is older than this is taken as
  // the remains of a killed writer.
  static constexpr int64_t kStaleStagingSeconds = 24 * 60 * 60;

 private:
  Container container_;
};

}  // namespace norvel::shell
