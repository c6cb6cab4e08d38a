#include "wechatlink/client.h"

namespace norvel::wechatlink {

namespace {
norvel::Error notYet() { return norvel::Error::New("wechatlink: not built yet"); }
}  // namespace

LogValue::LogValue(int v) : text_(std::to_string(v)) {}
LogValue::LogValue(int64_t v) : text_(std::to_string(v)) {}
LogValue::LogValue(size_t v) : text_(std::to_string(v)) {}
LogValue::LogValue(const char* v) : text_(v ? v : "") {}
LogValue::LogValue(std::string v) : text_(std::move(v)) {}
LogValue::LogValue(std::string_view v) : text_(v) {}
LogValue::LogValue(Duration) {}
LogValue::LogValue(const norvel::Error& v) : text_(v.Message()) {}

std::string FormatLine(std::string_view format, const LogValues&) { return std::string(format); }

void LoggerFunc::Debug(std::string_view f, const LogValues& v) { fn_("DEBUG", f, v); }
void LoggerFunc::Error(std::string_view f, const LogValues& v) { fn_("ERROR", f, v); }
void LoggerFunc::Info(std::string_view f, const LogValues& v) { fn_("INFO", f, v); }
void LoggerFunc::Warn(std::string_view f, const LogValues& v) { fn_("WARN", f, v); }

std::shared_ptr<Logger> nopLogger() {
  static auto l = std::make_shared<LoggerFunc>([](std::string_view, std::string_view, const LogValues&) {});
  return l;
}

Option WithLogger(std::shared_ptr<Logger> logger) {
  return [logger](Client& c) { c.logger_ = logger; };
}
Option WithDefaultBaseURL(std::string base) {
  return [base](Client& c) { c.defaultBaseURL_ = base; };
}
Option WithCDNBaseURL(std::string base) {
  return [base](Client& c) { c.cdnBaseURL_ = base; };
}

Client NewClient(const Credentials& creds, const Options& opts) {
  Client c;
  c.logger_ = nopLogger();
  for (const Option& o : opts) o(c);
  c.baseURL_ = creds.BaseURL.empty() ? c.defaultBaseURL_ : creds.BaseURL;
  c.botToken_ = creds.BotToken;
  c.botID_ = creds.ILinkBotID;
  return c;
}

Updates Client::GetUpdates(const Context&, const std::string& cursor) const {
  Updates u;
  u.Cursor = cursor;
  u.Err = notYet();
  return u;
}
norvel::Error Client::SendMessageItems(const Context&, const std::string&, const std::string&,
                                       const std::string&, const std::vector<MessageItem>&) const {
  return notYet();
}
norvel::Error Client::SendMessage(const Context&, const std::string&, const std::string&,
                                  const std::string&, const std::string&) const {
  return notYet();
}
norvel::Error Client::SendTyping(const Context&, const std::string&, const std::string&) const {
  return notYet();
}
norvel::Error Client::doPost(const Context&, std::string_view, const std::string&,
                             const std::function<norvel::Error(std::string_view)>&) const {
  return notYet();
}

Result<QRCodeResult> FetchQRCode(const Context&, const Options&) { return notYet(); }
Result<QRStatusResult> PollQRStatus(const Context&, const std::string&, const Options&) { return notYet(); }
Result<std::string> DownloadImage(const Context&, const ImageSource&, const Options&) { return notYet(); }
Result<std::string> DownloadFile(const Context&, const FileSource&, const Options&) { return notYet(); }

norvel::Error Monitor::Run(const Context&) { return notYet(); }
Monitor NewMonitor(Client client, MessageHandler handler, const Options&) {
  Monitor m(std::move(client), std::move(handler));
  m.logger_ = nopLogger();
  return m;
}

Result<std::string> doGet(const Context&, const std::string&) { return notYet(); }
Result<std::string> fetch(const Context&, const std::string&) { return notYet(); }
Result<std::string> downloadMedia(const Context&, const MediaInfo&, const std::optional<std::string>&,
                                  const Options&) {
  return notYet();
}
Result<std::string> parseAESKey(std::string_view) { return notYet(); }
Result<std::string> decryptAESECB(std::string_view, std::string_view) { return notYet(); }
std::string newClientID() { return "norvel-0"; }
std::string generateUIN() { return "MA=="; }
Content extractContent(const std::vector<MessageItem>&) { return {}; }

}  // namespace norvel::wechatlink
