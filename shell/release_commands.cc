/*
 * Bridges two page commands to the kernel's release lookups. Each handler only queues a task on
 * the blocking pool; the task calls the kernel, turns its C string into a std::string and replies
 * once.
 */
#include "release_commands.h"

#include <cstdlib>

#include "base/json.h"
#include "base/utf8.h"
#include "bridge.h"
#include "commands.h"
#include "norvel/mobile.h"

namespace norvel::shell {
namespace {

// Takes ownership of the kernel's string: it is copied as valid UTF-8, then freed. Null becomes an
// empty text.
std::string takeText(char* out) {
  if (out == nullptr) return "";
  std::string s = utf8::Sanitize(out);
  std::free(out);
  return s;
}

}  // namespace

Result<std::string> lookup_release_tag() {
  char* out = nullptr;
  NORVEL_RETURN_IF_ERROR(result(MobileReleaseTag(&out)));
  return takeText(out);
}

Result<std::string> lookup_release_url(std::string_view tag, bool backup) {
  // The tag goes on as a C string, which would end at the first NUL inside it.
  NORVEL_RETURN_IF_ERROR(CheckNoNul(tag));
  std::string t(tag);
  char* out = nullptr;
  NORVEL_RETURN_IF_ERROR(result(MobileReleaseURL(t.data(), backup ? 1 : 0, &out)));
  return takeText(out);
}

void AddReleaseCommands(CommandTable& table) {
  table.Add({"latest_release_tag", {}, [](Call c) {
               // The worker hands the wait to the blocking pool and is done.
               c.runtime->blocking.Spawn("release-tag", [reply = std::move(c.reply)] {
                 auto tag = lookup_release_tag();
                 if (!tag.ok()) return reply(tag.error());
                 reply(json::Quote(*tag));
               });
             }});
  table.Add({"open_release_page",
             {{"tag", json::Type::String}, {"backup", json::Type::Bool}},
             [](Call c) {
               // Copied out of the call, since the task runs after this handler has returned.
               std::string tag = c.Arg("tag").GetString();
               bool backup = c.Arg("backup").GetBool();
               c.runtime->blocking.Spawn("release-url",
                                         [tag, backup, app = c.app, reply = std::move(c.reply)] {
                                           auto url = lookup_release_url(tag, backup);
                                           if (!url.ok()) return reply(url.error());
                                           // Opening the address happens in the same task, so
                                           // "null" is answered only once that succeeded.
                                           if (Error e = app->OpenURL(*url)) return reply(e);
                                           reply(std::string("null"));
                                         });
             }});
}

}  // namespace norvel::shell
