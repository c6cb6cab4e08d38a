// Test support for the dialect tests: history messages, clients of a
// protocol, and a fixture that streams from the loopback fake.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "llm/adapter.h"
#include "llm/client.h"
#include "testing/fake_model.h"

namespace norvel::llm::testutil {

inline Message msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

inline Client client(std::string protocol, std::string base, int64_t providerID = 0,
                     model::ModelCapabilities caps = {}) {
  ClientConfig cfg;
  cfg.BaseURL = std::move(base);
  cfg.APIKey = "sk-test";
  cfg.ProviderID = providerID;
  cfg.Protocol = std::move(protocol);
  cfg.Capabilities = std::move(caps);
  return NewConfigured(cfg).value();
}

// A provider state of this endpoint.
inline ProviderState state(const Client& c, std::string model, std::vector<std::string> output) {
  ProviderState ps;
  ps.ProviderID = c.ProviderID();
  ps.Protocol = c.Protocol();
  ps.BaseURL = c.BaseURL();
  ps.Model = std::move(model);
  for (std::string& o : output) ps.Output.push_back(json::Raw(std::move(o)));
  return ps;
}

// The encoded body of a request (and its path, when wanted).
inline std::string body(const Client& c, const Request& r, std::string* path = nullptr) {
  auto enc = c.BuildRequest(r);
  EXPECT_TRUE(enc.ok()) << enc.error().Message();
  if (!enc.ok()) return "";
  if (path != nullptr) *path = enc->path;
  return enc->body;
}

// A request for a held history as a session sends it: the current time in
// the system and last user messages, changed for this request alone.
inline Request sessionRequest(std::string model, const std::vector<HeldMessage>& h) {
  Request r;
  r.Model = std::move(model);
  r.History = h;
  Message sys = *r.History.front();
  sys.Content += " (now)";
  r.History.front() = HeldMessage::Once(sys);
  for (auto it = r.History.rbegin(); it != r.History.rend(); ++it) {
    if ((*it)->Role != kRoleUser) continue;
    Message u = **it;
    u.Content = "[now] " + u.Content;
    *it = HeldMessage::Once(u);
    break;
  }
  return r;
}

// The same request with none of its messages held.
inline Request unheld(const Request& r) {
  Request plain = r;
  plain.History.clear();
  for (const HeldMessage& m : r.History) plain.Messages.push_back(*m);
  return plain;
}

// What a shell command printed; the test fails when it exits non-zero.
inline std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << command << "\n" << out;
  return out;
}

// A PNG signature and a JPEG start, enough for media type detection.
inline std::string pngBytes() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); }
inline std::string jpegBytes() { return std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11); }

// A failed answer: its classified error, the text streamed before the
// failure, and neither tool calls nor provider state.
inline void expectFailed(const std::string& name, const ::norvel::Error& err, const Response& resp,
                         int status, const std::string& code, const std::string& message,
                         bool retryable, const std::string& kept) {
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr) << name << ": " << err.Message();
  EXPECT_EQ(e->Status, status) << name;
  EXPECT_EQ(e->Code, code) << name;
  EXPECT_EQ(err.Message(), message) << name;
  EXPECT_EQ(e->Retryable(), retryable) << name;
  EXPECT_EQ(resp.Content, kept) << name;
  EXPECT_TRUE(resp.ToolCalls.empty()) << name;
  EXPECT_FALSE(resp.ProviderState) << name;
}

// Streams against a fake that starts and stops with each test; the deltas
// are recorded as their text, reasoning marked with a leading "~".
class StreamTest : public ::testing::Test {
 protected:
  virtual std::string protocol() const = 0;
  virtual std::string prefix() const { return "/v1"; }

  void SetUp() override { server_.Start(); }
  void TearDown() override { server_.Stop(); }

  Client streamClient(model::ModelCapabilities caps = {}) {
    return client(protocol(), server_.BaseURL(prefix()), 5, std::move(caps));
  }

  Request request() {
    Request r;
    r.Model = "fake-model";
    r.Messages = {msg("user", "hello")};
    return r;
  }

  ::norvel::Error run(const Request& r, Response* out, const Context& ctx = Context::Background()) {
    Client c = streamClient();
    deltas_.clear();
    return c.Stream(
        ctx, r,
        [&](const Delta& d) { deltas_.push_back(d.Content.empty() ? "~" + d.Reasoning : d.Content); },
        out);
  }
  ::norvel::Error run(Response* out) { return run(request(), out); }

  fake::ModelServer server_;
  std::vector<std::string> deltas_;
};

}  // namespace norvel::llm::testutil
