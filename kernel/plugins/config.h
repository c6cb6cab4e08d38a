// Plugin configuration: the values of a plugin's declared fields, per
// plugin and channel connection, as the settings screens and the running
// channels see them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"
#include "plugins/skills.h"
#include "protocol/settings_records.h"

namespace norvel::appdb {
class ApplicationStore;
}

namespace norvel::plugins {

// The store operations the configuration reads and writes.
using ConfigStore = appdb::ApplicationStore;

// One connection's configuration as a running channel reads it.
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // The value and whether the key is present (the key trimmed first).
  virtual std::pair<std::string, bool> Value(std::string_view key) const = 0;
  // The value, or "" when absent.
  virtual std::string String(std::string_view key) const = 0;
};

// One connection's values of one plugin, key to value.
class Values : public ConfigReader {
 public:
  Values() = default;
  explicit Values(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  std::pair<std::string, bool> Value(std::string_view key) const override;
  std::string String(std::string_view key) const override;
  const std::map<std::string, std::string>& map() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
};

// A declared field with its state, as "plugin/config" answers it; never
// carries a secret's value.
using Field = protocol::PluginConfigField;

class ConfigService {
 public:
  explicit ConfigService(ConfigStore* db) : db_(db) {}

  Result<Values> Load(const Context& ctx, std::string_view pluginUUID, std::string_view connectionID) const;
  Result<std::vector<Field>> Fields(const Context& ctx, const model::Plugin& plugin,
                                    std::string_view connectionID) const;
  Error Set(const Context& ctx, const model::Plugin& plugin, std::string_view connectionID,
            std::string_view key, std::string_view value) const;
  // Sets several keys of one connection in one transaction: a crash
  // leaves all of them or none. A blank value deletes its key. afterFirst
  // runs inside the transaction once the first key is written (tests).
  Error SetValues(const Context& ctx, const model::Plugin& plugin, std::string_view connectionID,
                  const std::vector<std::pair<std::string, std::string>>& values,
                  const std::function<void()>& afterFirst = nullptr) const;
  Error Delete(const Context& ctx, const model::Plugin& plugin, std::string_view connectionID,
               std::string_view key) const;
  Result<std::vector<std::string>> MissingRequired(const Context& ctx, const model::Plugin& plugin,
                                                   std::string_view connectionID) const;
  Error ValidateEnable(const Context& ctx, const model::Plugin& plugin) const;
  Result<std::vector<model::ChannelConnection>> ReadyConnections(const Context& ctx,
                                                                 const model::Plugin& plugin) const;
  static bool HasChannels(const model::Plugin& plugin);

 private:
  ConfigStore* db_;
};

// The declared fields of a plugin's stored manifest (none when it is empty).
Result<std::map<std::string, SkillConfigField>> declaredFields(const model::Plugin& plugin);

}  // namespace norvel::plugins
