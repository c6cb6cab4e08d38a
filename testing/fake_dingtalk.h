// A loopback fake of DingTalk's Stream mode: the open API (the Stream
// opening request), the Stream server (wss) and the session-webhook host,
// all with TLS from a test authority. Clients reach it under the services'
// names on port 443 through the connect-to table (ConnectTo()), so the
// adapter's address checks stay on.
//
// The Stream server serves one connection at a time: frames pushed with
// Push go to the newest connection (or the next one), in order; after a
// frame that carries a messageId it reads the client's acknowledgement and
// records it.
//
//   fake::FakeDingTalk dt(cert);          // cert names the hosts below
//   dt.Start();
//   http::SetConnectToForTesting(dt.ConnectTo());
//   dt.Push(fake::FakeDingTalk::PingFrame("m1", "{}"));
//   auto ack = dt.WaitAck(0);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/mail_peers.h"

namespace norvel::fake {

class FakeDingTalk {
 public:
  struct Names {
    std::string api = "api.dingtalk.test";
    std::string streamDomain = "dingtalk.test";
    std::string streamHost = "wss-open-connection.dingtalk.test";
    std::string webhookHost = "oapi.dingtalk.test";
  };
  // The certificate must name api, streamHost and webhookHost.
  explicit FakeDingTalk(Certs::Pair cert);
  FakeDingTalk(Certs::Pair cert, Names names);
  ~FakeDingTalk();
  FakeDingTalk(const FakeDingTalk&) = delete;
  FakeDingTalk& operator=(const FakeDingTalk&) = delete;

  void Start();
  void Stop();
  const Names& names() const;
  // "host:443" of each name to its loopback port.
  std::map<std::string, int> ConnectTo() const;
  int HTTPSPort() const;
  int StreamPort() const;
  std::string APIBase() const;  // https://<api>
  std::string WebhookURL(const std::string& session) const;

  // The opening request. Answers come from the queue, else the default
  // {"endpoint": "wss://<streamHost>/connect", "ticket": "ticket-<n>"}.
  struct OpenAnswer {
    int status = 200;
    std::string body;
    bool stall = false;  // the webhook holds the post until Release()
  };
  void ScriptOpen(OpenAnswer a);
  std::vector<std::string> OpenBodies() const;
  bool WaitOpens(size_t n) const;

  // What the Stream server does with a pushed frame.
  enum class After {
    Ack,          // read one message: the acknowledgement
    Nothing,      // go on at once
    UntilClosed,  // read until the client ends the connection
  };
  // A frame for the newest connection; Ack when it has a messageId.
  void Push(std::string frame);
  void Push(std::string frame, After after);
  // The server closes the newest connection (close frame, code 1011).
  void CloseConnection();
  // DingTalk's way to move a client: a SYSTEM "disconnect" frame, then the
  // server closes the connection itself (clients do not leave on the frame
  // alone).
  void Disconnect(const std::string& messageID);
  // Tickets of the connections in order ("" when absent).
  std::vector<std::string> Tickets() const;
  bool WaitConnections(size_t n) const;
  // Connections that the client ended while the server read.
  bool WaitEnded(size_t n) const;
  std::vector<std::string> Acks() const;
  // The i-th acknowledgement (0-based) once it arrived.
  std::optional<std::string> WaitAck(size_t i) const;

  // The webhook. Answers come from the queue, else 200 {"errcode":0}; a
  // session that expired is refused with an errcode of its own.
  struct WebhookPost {
    std::string target;  // path and query
    std::string body;
  };
  void ScriptWebhook(OpenAnswer a);
  void ExpireSession(const std::string& session);
  // Ends every stall (current and future ones).
  void Release();
  std::vector<WebhookPost> WebhookPosts() const;
  bool WaitWebhookPosts(size_t n) const;

  // Frames as DingTalk sends them.
  static std::string PingFrame(const std::string& messageID, const std::string& data);
  static std::string DisconnectFrame(const std::string& messageID);
  // A CALLBACK frame of the robot topic carrying data (a JSON document).
  static std::string CallbackFrame(const std::string& messageID, const std::string& data);
  // A robot text message; conversationType "1" or "2".
  struct Robot {
    std::string msgId;
    std::string conversationId = "cid-1";
    std::string conversationType = "1";
    std::string conversationTitle;
    std::string senderId = "user-1";
    std::string senderNick = "Ada";
    bool isInAtList = false;
    std::string msgtype = "text";
    std::string content;
    std::string webhook;
    long long expiresAt = 0;  // Unix ms; 0: far in the future
  };
  static std::string RobotMessage(const Robot& r);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::fake
