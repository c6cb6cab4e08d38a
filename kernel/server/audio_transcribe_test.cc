// "audio/transcribe" through frames against the loopback fake.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "i18n/i18n.h"
#include "server/test_host.h"
#include "testing/fake_model.h"

namespace norvel::server {
namespace {

using nlohmann::json;

class AudioTranscribe : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.Start();
    i18n::SetLocale("zh-CN");
  }
  void TearDown() override {
    i18n::SetLocale("zh-CN");
    model_.Stop();
  }

  // A stored provider of this type on the fake; its id.
  int64_t provider(Harness& h, const std::string& type, const std::string& prefix = "/v1") {
    json created = h.Call("provider/create", {{"name", type},
                                              {"type", type},
                                              {"baseUrl", model_.BaseURL(prefix)},
                                              {"apiKey", "sk-audio"},
                                              {"models", {"whisper-1"}}});
    EXPECT_TRUE(created.contains("result")) << created.dump();
    return created["result"].value("id", int64_t(0));
  }

  json params(int64_t providerID, const std::string& audio, const std::string& name = "memo.wav") {
    return {{"audio", audio}, {"name", name}, {"role", {{"providerId", providerID}, {"model", "whisper-1"}}}};
  }

  fake::ModelServer model_;
  const std::string clip_ = base64::StdEncode("RIFF....WAVEfmt speech");
};

TEST_F(AudioTranscribe, TranscribesWithTheRoleModel) {
  Harness h;
  int64_t pid = provider(h, "openai-compatible");
  model_.Enqueue(fake::Body(R"({"text":"  hello there \n"})"));
  json r = h.Call("audio/transcribe", params(pid, clip_, "  "));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"], json::parse(R"({"text":"hello there"})"));
  auto req = model_.Requests().back();
  EXPECT_EQ(req.path, "/v1/audio/transcriptions");
  EXPECT_EQ(req.headers.Get("authorization"), "Bearer sk-audio");
  ASSERT_EQ(req.form.size(), 2u);
  for (const auto& part : req.form) {
    if (part.name == "file") {
      EXPECT_EQ(part.fileName, "voice.wav");  // a blank name
      EXPECT_EQ(part.data, "RIFF....WAVEfmt speech");
    } else {
      EXPECT_EQ(part.data, "whisper-1");
    }
  }
}

TEST_F(AudioTranscribe, RefusalsAnswerAtOnce) {
  Harness h;
  int64_t pid = provider(h, "openai-compatible");
  const std::string noModel = "还没有配听写模型：到「配置 → 多模态」里选一个听写模型";
  const std::string badAudio = "音频数据不对";
  struct Case {
    const char* name;
    json params;
    std::string message;
  } cases[] = {
      {"null params", nullptr, noModel},
      {"role of the wrong type", {{"audio", clip_}, {"role", "whisper"}}, "invalid params"},
      {"no provider", params(0, clip_), noModel},
      {"no model", {{"audio", clip_}, {"role", {{"providerId", pid}}}}, noModel},
      {"not Base64", params(pid, "@@not base64@@"), badAudio},
      {"URL-safe alphabet", params(pid, "-_-_"), badAudio},
      {"unpadded", params(pid, "YWJjZA"), badAudio},
      {"empty", params(pid, ""), badAudio},
  };
  for (auto& tc : cases) {
    json r = h.Call("audio/transcribe", tc.params);
    EXPECT_EQ(r["error"]["code"], -32602) << tc.name << ": " << r.dump();
    EXPECT_EQ(r["error"]["message"], tc.message) << tc.name;
  }
  h.Send(R"({"jsonrpc":"2.0","id":5,"method":"audio/transcribe"})" "\n");
  json bare = h.Await([](const json& f) { return f.value("id", 0) == 5; });
  EXPECT_EQ(bare["error"]["message"], "invalid params") << bare.dump();
  EXPECT_EQ(model_.RequestCount(), 0u);

  // The texts follow the locale.
  h.Call("config/locale", {{"locale", "en"}});
  json r = h.Call("audio/transcribe", params(0, clip_));
  EXPECT_EQ(r["error"]["message"],
            "No transcription model yet. Choose one for Transcription in Settings → Multimodal.");
  r = h.Call("audio/transcribe", params(pid, "!!"));
  EXPECT_EQ(r["error"]["message"], "Invalid audio data");
}

TEST_F(AudioTranscribe, FailuresAnswerLater) {
  Harness h;
  int64_t claude = provider(h, "claude");
  int64_t compatible = provider(h, "openai-compatible");
  model_.Enqueue(fake::ErrorReply(401, R"({"error":{"message":"bad key","type":"auth"}})"));
  struct Case {
    const char* name;
    json params;
    std::string message;
  } cases[] = {
      {"Anthropic role", params(claude, clip_),
       "听写失败：API protocol anthropic-messages does not support audio transcription"},
      {"service refusal", params(compatible, clip_), "听写失败：模型返回错误（HTTP 401）：bad key"},
      {"unknown provider", params(compatible + 100, clip_),
       "模型服务不存在（id=" + std::to_string(compatible + 100) + "）："},
  };
  for (auto& tc : cases) {
    json r = h.Call("audio/transcribe", tc.params);
    EXPECT_EQ(r["error"]["code"], -32603) << tc.name << ": " << r.dump();
    EXPECT_EQ(r["error"]["message"].get<std::string>().rfind(tc.message, 0), 0u)
        << tc.name << ": " << r.dump();
  }
  EXPECT_EQ(model_.RequestCount(), 1u);  // only the compatible provider was asked
}

TEST_F(AudioTranscribe, AStopWaitsForTheLateReply) {
  auto h = std::make_unique<Harness>();
  int64_t pid = provider(*h, "openai-compatible");
  fake::Reply slow = fake::Body(R"({"text":"never"})");
  slow.stallBeforeHead = true;
  model_.Enqueue(slow);
  h->Send(json({{"jsonrpc", "2.0"}, {"id", 77}, {"method", "audio/transcribe"},
                {"params", params(pid, clip_)}})
              .dump() +
          "\n");
  ASSERT_TRUE(model_.WaitForRequests(1, Seconds(30)));
  // The stop cancels the transcription and joins its task before it closes
  // the stores: the reply is out by the time the server is gone.
  h->Stop();
  json reply;
  for (const json& f : h->Drain(1)) {
    if (f.value("id", 0) == 77) reply = f;
  }
  EXPECT_EQ(reply["error"]["code"], -32603) << reply.dump();
  EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("听写失败：", 0), 0u) << reply.dump();
  model_.Release();
}

}  // namespace
}  // namespace norvel::server
