// A loopback fake of the WeCom AI-bot WebSocket service, for tests of the
// connection manager, the client and the channel.
//
// It speaks plain ws on 127.0.0.1, or wss with the test authority's
// certificate (reached under the service's name through connect-to). It
// answers the subscribe frame (accepting the configured bot id and secret,
// or refusing), answers pings (or ignores them, or answers with an error),
// acknowledges replies by their req_id (at once, after a delay, with an
// error, held until the test releases them, or never), pushes callback
// frames, sends any text (frames over 1 MiB, text that is not JSON), closes
// or cuts the connection, and records every frame it receives.
//
// Frames are written as soon as they are pushed, whatever the client is
// doing: pushes go to the newest connection once its subscribe was
// accepted, and wait for one while there is none.
//
//   fake::FakeWeCom wecom({});
//   wecom.Start();
//   // the manager's URL: wecom.URL() (with allowLoopback for plain ws)
//   wecom.WaitFor("aibot_subscribe", 1);
//   wecom.Push(fake::WeComTextCallback("req-1", {}));
//   wecom.WaitFor("aibot_respond_msg", 1);
//   auto replies = wecom.Received("aibot_respond_msg");
//
// Waits give up after 60 s and return false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvel::fake {

struct WeComOptions {
  // PEM files; both empty: plain ws.
  std::string certFile, keyFile;
  // The host name URL() gives for wss (reached through connect-to);
  // empty: 127.0.0.1 and the port.
  std::string host;
  std::string botID = "aib_test_bot";
  std::string secret = "wecom-test-secret-4f2a";
};

// A frame the fake received, in arrival order over all connections.
struct WeComReceived {
  int connection = 0;  // from 1, in the order they opened
  std::string text;    // as it arrived
  bool json = false;   // an object whose "cmd" and "headers" could be read
  std::string cmd;
  std::string reqID;
  std::string body;  // the "body" value's JSON text; empty when absent
};

// How the fake answers one frame: an answer with errcode/errmsg, after
// delayMs (0: at once), or held until ReleaseHeld, or no answer at all.
struct WeComAnswer {
  enum Kind { Answer, Hold, Ignore };
  Kind kind = Answer;
  int64_t errcode = 0;
  std::string errmsg = "ok";
  int64_t delayMs = 0;
};

class FakeWeCom {
 public:
  explicit FakeWeCom(WeComOptions opts);
  ~FakeWeCom();
  FakeWeCom(const FakeWeCom&) = delete;
  FakeWeCom& operator=(const FakeWeCom&) = delete;

  void Start();
  void Stop();
  // "ws://127.0.0.1:<port>", or "wss://" with the host name.
  std::string URL() const;
  int Port() const;
  const WeComOptions& Options() const;

  // Answers to subscribe frames. The default accepts the configured bot id
  // and secret and refuses others (40058, "invalid bot_id or secret").
  // Scripted answers apply to the next frames, one each, then the rule.
  void SetSubscribeRule(WeComAnswer a);
  void ScriptSubscribe(WeComAnswer a);
  // Answers to "ping" frames (default: answer with errcode 0).
  void SetPingRule(WeComAnswer a);
  void ScriptPing(WeComAnswer a);
  // Answers to replies: every other frame whose "cmd" is not one of the
  // two above (default: acknowledge at once with errcode 0).
  void SetReplyRule(WeComAnswer a);
  void ScriptReply(WeComAnswer a);
  // Sends the held answers, in the order they were held; returns how many.
  size_t ReleaseHeld();

  // Frame text sent as one text message (see above for when).
  void Push(std::string text);
  // An acknowledgement of reqID, sent now to the newest connection.
  void Answer(const std::string& reqID, int64_t errcode = 0, const std::string& errmsg = "ok");
  // Any text to the newest connection now, as a text or binary message.
  void SendRaw(std::string data, bool text = true);
  // Closes the newest connection with a close frame after what was sent.
  void Close(int code = 1000);
  // Drops it at once, without a close frame.
  void Cut();

  std::vector<WeComReceived> Received() const;
  std::vector<WeComReceived> Received(const std::string& cmd) const;
  // Connections opened so far, and those that ended.
  int Connections() const;
  int Ended() const;
  // Subscribe frames accepted so far.
  int Accepted() const;

  bool WaitFor(const std::string& cmd, size_t n) const;
  bool WaitForConnections(int n) const;
  bool WaitForEnded(int n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A frame as the service writes it: "cmd" (left out when empty),
// "headers" with "req_id", "body" (left out when empty), then "errcode"
// and "errmsg" when withResult.
std::string WeComFrame(const std::string& cmd, const std::string& reqID, const std::string& bodyJSON,
                       bool withResult = false, int64_t errcode = 0, const std::string& errmsg = "");

// The body of a text message callback.
struct WeComText {
  std::string msgID = "msg_1";
  std::string aibotID = "aib_test_bot";
  std::string chatID;  // empty: left out (a single chat)
  std::string chatType = "single";
  std::string userID = "zhangsan";
  std::string content = "hello";
};
std::string WeComTextBody(const WeComText& m);
// An "aibot_msg_callback" frame of that body.
std::string WeComTextCallback(const std::string& reqID, const WeComText& m);

}  // namespace norvel::fake
