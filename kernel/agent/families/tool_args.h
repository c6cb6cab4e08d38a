// Argument schemas, argument decoding and result text shared by the tool
// families the session registers for itself (mail, sub-agents, threads,
// schedules, goals, host-answered tools).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tools/registry.h"

namespace norvel::agent {

// {"type":"object","properties":...,"additionalProperties":false} with
// "required" only when names are given. The properties are constant JSON
// fragments, so this cannot fail at run time.
inline std::string schemaOf(const std::map<std::string, std::string>& properties,
                            const std::vector<std::string>& required = {}) {
  return tools::schema(properties, required);
}

// Decodes a family tool's arguments (empty text reads as {}). Every family
// that uses it reports argument errors with the same text.
template <class T>
Error decodeEmailArgs(std::string_view raw, T& out) {
  std::string_view text = raw.empty() ? std::string_view("{}") : raw;
  Error err = json::Unmarshal(text, out);
  if (!err) return Error();
  return Error::WithCause(i18n::D("邮件工具的参数不是合法 JSON 对象：{error}", {"error", err}), err);
}

// Blank arguments read as the empty object.
inline std::string_view orEmptyObject(std::string_view args) {
  return str::TrimSpace(args).empty() ? std::string_view("{}") : args;
}

// A family tool record.
inline tools::Tool familyTool(std::string_view name, const char* effect,
                              std::string_view description, std::string schema,
                              tools::Handler handler) {
  tools::Tool t;
  t.Name = std::string(name);
  t.Description = std::string(description);
  t.Schema = std::move(schema);
  t.Effect = effect;
  t.Handler = std::move(handler);
  return t;
}

// The JSON text of a tool result. Encoding fails only for values JSON cannot
// hold (non-finite numbers); the result then says so instead of vanishing.
template <class T>
std::string jsonText(const T& value) {
  Result<std::string> r = json::Marshal(value);
  if (r.ok()) return std::move(r).value();
  return "<" + r.error().Message() + ">";
}

}  // namespace norvel::agent
