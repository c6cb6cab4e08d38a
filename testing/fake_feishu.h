// A loopback fake of the Feishu open platform, for tests: the tenant token
// (with an expiry of the test's choosing), the bot's identity, replies to
// messages, the long-connection endpoint and the frame server behind it.
//
// It speaks plain http and ws on 127.0.0.1, or https and wss with the test
// authority's certificate. It records what it received, answers from
// scripts (errors, stalls) and can close the long connection.
//
// The frame server writes only on the connection's own thread: frames
// pushed while it waits are sent after the client's next frame (its pings
// come each PingInterval), or at once when the connection opens.
//
//   fake::FakeFeishu feishu({});
//   feishu.Start();
//   // base: feishu.BaseURL(); the endpoint hands out the ws address
//   feishu.PushEvent(fake::FeishuTextEvent(...));
//   feishu.WaitForReplies(1);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/feishu_client.h"

namespace norvel::fake {

namespace feishu = channels::feishu;

struct FeishuOptions {
  // PEM files; both empty: plain http and ws.
  std::string certFile, keyFile;
  // The host names of the API and the frame server in the addresses it
  // hands out (reached through connect-to); empty: 127.0.0.1 and the port.
  std::string apiHost, wsHost;
  std::string appID = "cli_a5f3c2b1d4e6f708";
  std::string appSecret = "secret-test";
  std::string botOpenID = "ou_bot";
  // Seconds; at 60 or below the client cannot keep the token.
  int64_t tokenExpire = 7200;
  int64_t pingInterval = 1;
  int32_t serviceID = 33;
};

// One request the fake received.
struct FeishuRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

// A reply the client sent to a message.
struct FeishuReply {
  std::string messageID;
  std::string msgType;
  std::string content;  // the JSON text as sent
  std::string text;     // its "text"
};

// An answer of the client to one data frame.
struct FeishuAnswer {
  feishu::Frame frame;
  std::string messageID;
  int64_t code = 0;  // the "code" of its payload
};

// A scripted HTTP answer.
struct FeishuScript {
  int status = 200;
  std::string body;
  // Waits for Release() before answering.
  bool stall = false;
};

class FakeFeishu {
 public:
  explicit FakeFeishu(FeishuOptions opts);
  ~FakeFeishu();
  FakeFeishu(const FakeFeishu&) = delete;
  FakeFeishu& operator=(const FakeFeishu&) = delete;

  void Start();
  void Stop();
  // "http://127.0.0.1:<port>", or https with the apiHost name.
  std::string BaseURL() const;
  int HTTPPort() const;
  int WSPort() const;
  const FeishuOptions& Options() const;

  // The next request to path (without query) gets this answer instead.
  void Script(const std::string& path, FeishuScript s);
  // Ends every stall.
  void Release();

  // Frames for the long connection, sent in order (see above).
  void PushFrame(const feishu::Frame& f);
  // Raw bytes as one binary message.
  void PushRaw(std::string bytes);
  // An event payload as data frames of at most partBytes each (0: one).
  void PushEvent(const std::string& eventJSON, const std::string& messageID, size_t partBytes = 0);
  // Closes the long connection with a close frame once sent so far.
  void PushClose(int code = 1000);
  // Drops it then, without a close frame.
  void PushCut();
  // The frame server stops reading and writing until Release().
  void StallConnection();

  std::vector<FeishuRequest> Requests() const;
  std::vector<FeishuRequest> RequestsTo(const std::string& path) const;
  std::vector<FeishuReply> Replies() const;
  std::vector<FeishuAnswer> Answers() const;
  // Ping frames received.
  std::vector<feishu::Frame> Pings() const;
  // The upgrade targets of the long connections, in order.
  std::vector<std::string> Connections() const;

  // Waits (up to 60 s) until there are at least n.
  bool WaitForReplies(size_t n) const;
  bool WaitForAnswers(size_t n) const;
  bool WaitForConnections(size_t n) const;
  bool WaitForPings(size_t n) const;
  bool WaitForRequestsTo(const std::string& path, size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An "im.message.receive_v1" envelope of a text message. mentions: pairs of
// key and open id.
struct FeishuMessage {
  std::string messageID = "om_1";
  std::string chatID = "oc_chat";
  std::string threadID;
  std::string chatType = "p2p";
  std::string messageType = "text";
  std::string senderOpenID = "ou_user";
  std::string senderType = "user";
  // The content JSON text; unset: {"text": text}.
  std::optional<std::string> content;
  std::string text = "hello";
  std::vector<std::pair<std::string, std::string>> mentions;
};
std::string FeishuEvent(const FeishuMessage& m);

}  // namespace norvel::fake
