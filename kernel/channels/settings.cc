/*
 * Keeps one process-wide Settings value behind a mutex and builds new values from a JSON file.
 * LoadSettingsFile starts from a copy of the current settings, lays the file's members over it and
 * checks the merged result, so a rejected file changes nothing. It only returns the value: a
 * caller makes it current with SetSettings and passes its test-only part to the HTTP layer with
 * ApplyTestTransport. The address checks share checkURL, which SecureBase also reaches through
 * checkBase.
 */
#include "channels/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/connect_to.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace norvel::channels {

namespace {

std::mutex settingsMu;
// The static is built with the defaults of Settings on the first call. It comes back by reference,
// so a caller must hold settingsMu for as long as it uses it.
Settings& current() {
  static Settings s;
  return s;
}

bool hostNameChars(std::string_view h) {
  if (h.empty() || h.front() == '.' || h.back() == '.' || h.front() == '-') return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An absolute address of the secure scheme with a host and nothing after
// the path, or of the plain one on 127.0.0.1 when loopback is allowed.
// named: the secure scheme with its article ("an https").
Error checkURL(std::string_view key, const std::string& value, bool loopback, std::string_view secure,
               std::string_view plain, std::string_view named) {
  auto u = url::Parse(value);
  auto bad = [&](std::string_view why) { return Error::New(std::string(key) + " " + std::string(why)); };
  // "open.feishu.cn" ends here: without a scheme and "//" there is no authority to take a host
  // from.
  if (!u || !u->hasAuthority || u->Hostname().empty()) return bad("is not an absolute URL");
  if (u->hasUserinfo || u->forceQuery || u->hasFragment) return bad("must not carry user information, a query or a fragment");
  if (u->scheme == secure && hostNameChars(u->Hostname())) return Error();
  if (u->scheme == plain && loopback && u->Hostname() == "127.0.0.1") return Error();
  if (loopback) return bad("must be " + std::string(secure) + ", or " + std::string(plain) + " on 127.0.0.1");
  return bad("must be " + std::string(named) + " address");
}

// A base address: https, or http on 127.0.0.1 when loopback is allowed.
Error checkBase(std::string_view key, const std::string& value, bool loopback) {
  return checkURL(key, value, loopback, "https", "http", "an https");
}

// A websocket endpoint: wss, or ws on 127.0.0.1 when loopback is allowed.
Error checkSocket(std::string_view key, const std::string& value, bool loopback) {
  return checkURL(key, value, loopback, "wss", "ws", "a wss");
}

// A bare host name (the port may follow 127.0.0.1 when loopback is allowed).
Error checkHost(std::string_view key, const std::string& value, bool loopback) {
  std::string_view host = value;
  if (loopback && str::HasPrefix(host, "127.0.0.1:")) {
    std::string_view port = host.substr(10);
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) return Error();
  }
  if (!hostNameChars(host)) return Error::New(std::string(key) + " must be a host name");
  return Error();
}

}  // namespace

// Returns a copy made under the lock, so a caller's value stays as it was when another thread
// calls SetSettings.
Settings CurrentSettings() {
  std::lock_guard<std::mutex> g(settingsMu);
  return current();
}

void SetSettings(Settings s) {
  std::lock_guard<std::mutex> g(settingsMu);
  current() = std::move(s);
}

Result<Settings> LoadSettingsFile(const std::string& path) {
  auto fail = [&](const std::string& why) { return Error::New("channel settings " + path + ": " + why); };
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fs::ErrnoText(errno));
  // The result is kept in err, not read from errno afterwards, because close may change errno.
  int err = fs::ReadAll(fd, 64 * 1024, &text);
  ::close(fd);
  if (err) return fail(fs::ErrnoText(err));
  auto doc = json::Document::ParseView(text);
  if (!doc.ok()) return fail("not JSON: " + doc.error().Message());
  json::ValueRef root = doc->Root();
  if (!root.IsObject()) return fail("not a JSON object");

  // Starting from the current values is what lets a key left out of the file keep its setting.
  Settings s = CurrentSettings();
  enum Kind { kBase, kHost, kSocket };
  struct Address {
    std::string_view key;
    std::string Settings::*field;
    Kind kind;
  };
  // Ties a JSON key to the member it fills and the check it needs. The table is used twice, to
  // store a value and to check the merged result, so a new address needs one row here.
  static const Address addresses[] = {
      {"telegramApiBase", &Settings::telegramAPIBase, kBase},
      {"dingtalkApiBase", &Settings::dingtalkAPIBase, kBase},
      {"dingtalkStreamDomain", &Settings::dingtalkStreamDomain, kHost},
      {"dingtalkWebhookHost", &Settings::dingtalkWebhookHost, kHost},
      {"feishuOpenBase", &Settings::feishuOpenBase, kBase},
      {"wecomWebSocketUrl", &Settings::wecomWebSocketURL, kSocket},
      {"wecomApiBase", &Settings::wecomAPIBase, kBase},
      {"wechatRelayBase", &Settings::wechatRelayBase, kBase},
      {"wechatCdnBase", &Settings::wechatCDNBase, kBase},
  };
  std::vector<std::string> given;
  for (const auto& m : root.GetMembers()) {
    std::string key = m.key.GetString();
    // Without this a repeated key would silently take its last value.
    if (std::find(given.begin(), given.end(), key) != given.end()) return fail("\"" + key + "\" is given twice");
    given.push_back(key);
    if (key == "allowLoopback") {
      if (!m.value.IsBool()) return fail("\"allowLoopback\" must be true or false");
      s.allowLoopback = m.value.GetBool();
      continue;
    }
    if (key == "dingtalkReadDeadlineMs" || key == "telegramRequestLimitMs") {
      int64_t ms = 0;
      // Accepts 1 to 3600000. Zero, negative numbers, fractions such as 1.5 and numbers in quotes
      // are refused.
      if (!m.value.IsNumber() || !m.value.GetInt64(&ms) || ms <= 0 || ms > 3600 * 1000) {
        return fail("\"" + std::string(key) + "\" must be a number of milliseconds up to an hour");
      }
      (key == "dingtalkReadDeadlineMs" ? s.dingtalkReadDeadline : s.telegramRequestLimit) =
          std::chrono::milliseconds(ms);
      continue;
    }
    if (key == "testCaFile") {
      // An empty path is refused because an empty testCAFile means "not set" to the loopback check
      // below and to ApplyTestTransport.
      if (!m.value.IsString() || m.value.GetString().empty()) return fail("\"testCaFile\" must be a path");
      s.testCAFile = m.value.GetString();
      continue;
    }
    if (key == "testHoldLoginStore") {
      if (!m.value.IsString() || m.value.GetString().empty()) return fail("\"testHoldLoginStore\" must be a path");
      s.testHoldLoginStore = m.value.GetString();
      continue;
    }
    if (key == "testConnectTo") {
      if (!m.value.IsObject()) return fail("\"testConnectTo\" must be an object");
      // The file's map replaces the one inherited from the current settings; the two are not
      // merged.
      s.testConnectTo.clear();
      for (const auto& e : m.value.GetMembers()) {
        // Host names ignore case, so keys are stored in lower case: "Api.DingTalk.test:443"
        // becomes "api.dingtalk.test:443".
        std::string from = str::ToLowerASCII(e.key.GetString());
        str::CutResult hp = str::Cut(from, ":");
        auto portNum = str::ParseUint(hp.after);
        int64_t to = 0;
        if (!hp.found || !hostNameChars(hp.before) || !portNum || *portNum == 0 || *portNum > 65535 || !e.value.GetInt64(&to) ||
            to <= 0 || to > 65535) {
          return fail("\"testConnectTo\" maps \"host:port\" to a port");
        }
        s.testConnectTo[from] = static_cast<int>(to);
      }
      continue;
    }
    const Address* a = nullptr;
    for (const auto& cand : addresses) {
      if (cand.key == key) a = &cand;
    }
    // Keys match exactly, case included, so a misspelt one is reported instead of ignored.
    if (!a) return fail("unknown key \"" + key + "\"");
    if (!m.value.IsString()) return fail("\"" + key + "\" must be a text");
    std::string v = m.value.GetString();
    // A base is joined with paths: one trailing slash would double theirs.
    if (a->kind == kBase) {
      while (str::HasSuffix(v, "/")) v.pop_back();
    }
    s.*(a->field) = v;
  }
  // This and the address checks wait until the whole object is read, since "allowLoopback" may
  // come after the members that depend on it.
  if (!s.allowLoopback && (!s.testCAFile.empty() || !s.testConnectTo.empty() || !s.testHoldLoginStore.empty())) {
    return fail("\"testCaFile\", \"testConnectTo\" and \"testHoldLoginStore\" need \"allowLoopback\"");
  }
  // Goes over the merged settings, not just the keys given: a loopback address inherited from the
  // current settings fails if the file turns allowLoopback off.
  for (const auto& a : addresses) {
    const std::string& v = s.*(a.field);
    Error e = a.kind == kHost     ? checkHost(a.key, v, s.allowLoopback)
              : a.kind == kSocket ? checkSocket(a.key, v, s.allowLoopback)
                                  : checkBase(a.key, v, s.allowLoopback);
    if (e) return fail(e.Message());
  }
  return s;
}

// An Error converts to true when it holds one, hence the negation. The key "base" only fills a
// message that is dropped here.
bool SecureBase(const std::string& value, bool loopback) { return !checkBase("base", value, loopback); }

// With loopback off this returns at once and leaves the HTTP layer's state alone, so it does not
// undo an earlier call that had it on.
Error ApplyTestTransport(const Settings& s) {
  if (!s.allowLoopback) return Error();
  http::SetAllowLoopbackForTesting(true);
  if (!s.testCAFile.empty()) {
    // A CA file that cannot be set ends the call before the connect map is handed over.
    if (Error e = http::SetExtraCAFile(s.testCAFile)) return e;
  }
  http::SetConnectToForTesting(s.testConnectTo);
  return Error();
}

}  // namespace norvel::channels
