// The kernel's requests to its host through the C interface, answered by a
// scripted host: browser and attachment tools, silence withdrawn by an
// interrupt, and audio attached to "turn/start".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "testing/fake_model.h"
#include "testing/frame_host.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvel::base64::StdEncode;
namespace fake = norvel::fake;

// The folders above the file are made first, and binary mode keeps the bytes as given. The stream
// is a temporary, so the file is flushed and closed before the function returns and the kernel can
// read it at once.
void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The four bytes of v, lowest first, as RIFF sizes and rates need them: 1000 is 0x3E8 and gives E8
// 03 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A WAV clip of ms milliseconds at 1000 bytes a second.
std::string wav(size_t ms) {
  // Sixteen bytes: PCM, one channel, 1000 samples and 1000 bytes a second, one byte a sample, 8
  // bits. The explicit length 4 matters, because the literals hold zero bytes and would otherwise
  // be cut at the first one.
  std::string fmt = std::string("\x01\x00\x01\x00", 4) + le32(1000) + le32(1000) + std::string("\x01\x00\x08\x00", 4);
  // At one byte a millisecond, ms is also the length of the data.
  std::string chunks = "fmt " + le32(16) + fmt + "data" + le32(static_cast<uint32_t>(ms)) + std::string(ms, 'a');
  // RIFF chunks start at even offsets. The pad byte is left out of the data chunk's own size but
  // counted in the RIFF size below.
  if (ms % 2) chunks += '\0';
  // The 4 is the "WAVE" tag. For wav(1500) the chunks take 24 + 8 + 1500 = 1532 bytes, the size
  // field says 1536 and the file has 1544.
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// A model reply that asks for one tool call. The closing chunk with "tool_calls" as its finish
// reason tells the kernel to run the tool and ask the model again, so a test queues a further
// reply for that next request.
fake::Reply toolCall(const std::string& id, const std::string& name, const std::string& args) {
  std::vector<std::string> pieces = fake::chat::ToolCallPieces(0, id, name, args, 1);
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  return fake::chat::Stream(std::move(pieces));
}

// Gives each test its own model server, kernel and folders, with one provider already created.
// start() and turn() leave the session's tools and the turn's id in members, which hasTool() and
// the tests' checks read afterwards, so those always speak of the latest session and turn.
class HostRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side out of each other's
    // files.
    root_ = fs::temp_directory_path() /
            ("norvel-host-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the path is set here. The folder lies outside the workspace, and tests use it as the
    // place whose files must not reach a model.
    data_ = root_ / "data" / "private";
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    // The model server runs before the provider is created, because the provider is given its
    // address.
    model_.Start();
    ASSERT_EQ(host_.Start(data_, root_ / "cache"), "");
    json created = host_.Call("provider/create", {{"name", "fake"},
                                                  {"type", "openai-compatible"},
                                                  {"baseUrl", model_.BaseURL()},
                                                  {"apiKey", "sk-fake"},
                                                  {"models", {"fake-model", "whisper-1"}}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    provider_ = created["result"].value("id", int64_t(0));
  }
  // Marks the main model as one that takes audio natively.
  void nativeAudio() {
    // The override is for "fake-model" alone. Tests call this before they start their session.
    json r = host_.Call("provider/update",
                        {{"id", provider_}, {"capabilityOverrides", {{"fake-model", {{"audioInput", "supported"}}}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  void TearDown() override {
    // The kernel stops first, while the model server and the files it may still be using are
    // there.
    host_.Stop();
    model_.Stop();
    fs::remove_all(root_);
  }

  // Approval is bypassed so that tool calls run unattended. Tests add their own switches, such as
  // "enableBrowser", to this object before they pass it to start().
  json startParams() {
    return {{"model", {{"providerId", provider_}, {"model", "fake-model"}}},
            {"workdir", ws_.string()},
            {"approvalPolicy", "bypass"},
            {"enabledBuiltins", {"read_file"}}};
  }
  std::string start(json params) {
    json r = host_.Call("session/start", params);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(r.contains("result")) << r.dump();
    tools_ = r["result"].value("tools", json::array());
    return r["result"].value("sessionId", "");
  }
  // Starts a turn and waits for its end; the completion's params.
  json turn(const std::string& sid, json params) {
    params["sessionId"] = sid;
    json r = host_.Call("turn/start", params);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    turnID_ = r["result"].value("turnId", "");
    // The turn's id is matched because a session may have several turns, and the end of an earlier
    // one must not be taken for this one.
    return host_.AwaitNotice("turn/completed", [&](const json& p) { return p.value("turnId", "") == turnID_; })
        .value("params", json());
  }
  bool hasTool(const std::string& name) {
    return std::find(tools_.begin(), tools_.end(), name) != tools_.end();
  }
  // The chat-completions messages of the n-th model request.
  json messages(size_t n) {
    auto reqs = model_.Requests();
    // n counts from 0. A request that was not made fails the test and yields an empty array
    // instead of an index past the end.
    EXPECT_GT(reqs.size(), n);
    if (reqs.size() <= n) return json::array();
    return json::parse(reqs[n].body)["messages"];
  }

  fs::path root_, data_, ws_;
  fake::ModelServer model_;
  fake::FrameHost host_;
  int64_t provider_ = 0;
  json tools_;
  std::string turnID_;
};

TEST_F(HostRequests, BrowserAnswersReachTheModelAndRefusalsFailOnlyTheCall) {
  // The PNG signature and some text, enough for a check that the bytes pass through unchanged. The
  // hex escape ends at 89 because P is no hex digit.
  std::string png = "\x89PNG\r\n\x1a\n-a-small-screenshot";
  host_.SetScript([&](const fake::HostRequest& r) {
    if (r.method == "browser/request" && r.params.value("action", "") == "screenshot") {
      return fake::HostAnswer::Result(json({{"text", "Page: Example"}, {"imageBase64", StdEncode(png)}}).dump());
    }
    return fake::HostAnswer::Error(-32601, "Unsupported mobile host request");
  });
  json p = startParams();
  p["enableBrowser"] = true;
  std::string sid = start(p);
  EXPECT_TRUE(hasTool("browser_screenshot"));
  EXPECT_FALSE(hasTool("ask_user"));  // this host refuses every question
  // One reply for each model request, in order: the screenshot call, the navigation the host
  // refuses, and the closing text. The turn must therefore outlive the refusal to reach the third.
  model_.Enqueue(toolCall("c1", "browser_screenshot", "{}"));
  model_.Enqueue(toolCall("c2", "browser_navigate", R"({"url":"https://example.org"})"));
  model_.Enqueue(fake::chat::Text({"done"}));
  json done = turn(sid, {{"text", "look"}});
  EXPECT_FALSE(done.contains("error")) << done.dump();

  auto asked = host_.HostRequests();
  ASSERT_EQ(asked.size(), 2u);
  // Frames are compared as text, which also fixes the order of the fields, the ids counting from 1
  // and the line feed at the end.
  EXPECT_EQ(asked[0].frame, R"({"jsonrpc":"2.0","id":1,"method":"browser/request","params":{"sessionId":")" + sid +
                                R"(","turnId":")" + turnID_ + R"(","action":"screenshot","index":0}})" "\n");
  EXPECT_EQ(asked[1].frame, R"({"jsonrpc":"2.0","id":2,"method":"browser/request","params":{"sessionId":")" + sid +
                                R"(","turnId":")" + turnID_ + R"(","action":"navigate","url":"https://example.org","index":0}})" "\n");
  // The screenshot goes with the next request, after the tool's text.
  std::string second = messages(1).dump();
  EXPECT_NE(second.find("Page: Example"), std::string::npos) << second;
  EXPECT_NE(second.find("data:image/png;base64," + StdEncode(png)), std::string::npos) << second;
  std::string third = messages(2).dump();
  EXPECT_NE(third.find("host browser/request (-32601): Unsupported mobile host request"), std::string::npos) << third;
}

// No script is set, so the browser request stays unanswered until the interrupt. The test calls
// "turn/start" itself because turn() would wait for a completion that cannot come yet.
TEST_F(HostRequests, SilenceIsWithdrawnWhenTheTurnIsInterrupted) {
  json p = startParams();
  p["enableBrowser"] = true;
  std::string sid = start(p);
  model_.Enqueue(toolCall("c1", "browser_extract", "{}"));
  json r = host_.Call("turn/start", {{"sessionId", sid}, {"text", "read it"}});
  std::string tid = r["result"].value("turnId", "");
  // The interrupt must come after the request has reached the host, or there would be nothing to
  // withdraw.
  ASSERT_TRUE(host_.WaitForHostRequests(1));
  host_.Call("turn/interrupt", {{"sessionId", sid}, {"turnId", tid}});
  json cancelled = host_.AwaitNotice("host/requestCancelled");
  // The id in the params is that of the withdrawn request, by which the host knows which work to
  // drop.
  EXPECT_EQ(cancelled["params"], json::parse(R"({"id":1,"method":"browser/request"})")) << cancelled.dump();
  json done = host_.AwaitNotice("turn/completed");
  EXPECT_EQ(done["params"].value("error", ""), "已中断") << done.dump();
  // A late answer is dropped.
  EXPECT_EQ(host_.Send(R"({"jsonrpc":"2.0","id":1,"result":{"text":"late"}})"), "");
}

TEST_F(HostRequests, AttachmentRequestsCarryNoTurn) {
  host_.SetScript([](const fake::HostRequest& r) {
    if (r.params.contains("attachmentId")) return fake::HostAnswer::Result(R"({"text":"page one of a1"})");
    return fake::HostAnswer::Error(-32602, "此会话中找不到附件");
  });
  json p = startParams();
  p["enableAttachments"] = true;
  std::string sid = start(p);
  EXPECT_TRUE(hasTool("read_attachment"));
  model_.Enqueue(toolCall("c1", "read_attachment", R"({"attachmentId":"a1","mode":"read","section":2})"));
  // Without arguments the kernel asks for mode "index" and sends no attachmentId, which is what
  // makes the script refuse.
  model_.Enqueue(toolCall("c2", "read_attachment", "{}"));
  model_.Enqueue(fake::chat::Text({"ok"}));
  turn(sid, {{"text", "read my file"}});
  auto asked = host_.HostRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].frame, R"({"jsonrpc":"2.0","id":1,"method":"attachment/request","params":{"sessionId":")" + sid +
                                R"(","attachmentId":"a1","mode":"read","section":2}})" "\n");
  // Equality of the whole params also shows that no turnId is sent.
  EXPECT_EQ(asked[1].params, json({{"sessionId", sid}, {"mode", "index"}}));
  EXPECT_NE(messages(1).dump().find("page one of a1"), std::string::npos);
  EXPECT_NE(messages(2).dump().find("host attachment/request (-32602): 此会话中找不到附件"), std::string::npos);
}

TEST_F(HostRequests, TurnAudioGoesNativelyAndCredentialsStayHome) {
  // The clips differ in length and so already in their headers, so the encoding of one cannot turn
  // up inside the other's.
  spit(ws_ / "clip.wav", wav(1500));
  spit(data_ / "voice.wav", wav(10));
  nativeAudio();
  std::string sid = start(startParams());
  model_.Enqueue(fake::chat::Text({"heard"}));
  json done = turn(sid, {{"text", "listen"}, {"audioPaths", {"clip.wav", (data_ / "voice.wav").string()}}});
  EXPECT_FALSE(done.contains("error")) << done.dump();
  json user = messages(0).back();
  std::string body = user.dump();
  // dump() writes object keys in sorted order, hence "data" before "format".
  EXPECT_NE(body.find(R"("input_audio":{"data":")" + StdEncode(wav(1500)) + R"(","format":"wav"})"), std::string::npos)
      << body.substr(0, 600);
  EXPECT_EQ(body.find(StdEncode(wav(10))), std::string::npos);
  EXPECT_NE(body.find("[Audio voice.wav was not sent: 涉及凭据的路径不允许访问: " + (data_ / "voice.wav").string() + "]"),
            std::string::npos)
      << body.substr(0, 600);
}

TEST_F(HostRequests, TranscriptionReadsOnlyWhatAToolMayRead) {
  int64_t pid = provider_;
  spit(ws_ / "memo.m4a", "memo-bytes");
  json p = startParams();
  p["roles"] = {{"stt", {{"providerId", pid}, {"model", "whisper-1"}}}};
  std::string sid = start(p);
  EXPECT_TRUE(hasTool("transcribe_audio"));
  // Transcription and chat draw on the same queue, so the transcript has to be queued first.
  model_.Enqueue(fake::Body(R"({"text":"the memo"})"));
  model_.Enqueue(fake::chat::Text({"noted"}));
  std::string key = (data_ / "secret.key").string();
  // The test did not write this file. It must exist, so that the refusal below is about its place
  // and not about a missing file.
  ASSERT_TRUE(fs::exists(key));
  // A file in the workspace, a credential by its absolute path, and a device that never reaches an
  // end if read.
  turn(sid, {{"text", "transcribe"}, {"audioPaths", {"memo.m4a", key, "/dev/zero"}}});
  auto reqs = model_.Requests();
  // One transcription and one chat request: the two refused paths cost no request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/audio/transcriptions");
  // Request 0 is the audio upload, so the chat is request 1. Its text is searched as dumped JSON,
  // where a line feed appears as a backslash and an n.
  std::string text = messages(1).back()["content"].dump();
  EXPECT_NE(text.find("[Transcript of audio memo.m4a:\\nthe memo]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Audio secret.key could not be read: 涉及凭据的路径不允许访问: " + key + "]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Audio zero could not be read: /dev/zero is not a regular file]"), std::string::npos) << text;
}

TEST_F(HostRequests, ARejectedClipStaysRejectedAfterARestart) {
  spit(ws_ / "clip.wav", wav(800));
  nativeAudio();
  std::string sid = start(startParams());
  model_.Enqueue(fake::ErrorReply(
      400, R"({"error":{"message":"Audio file could not be decoded","type":"invalid_request_error","code":"invalid_audio"}})"));
  json failed = turn(sid, {{"text", "listen"}, {"audioPaths", {"clip.wav"}}});
  EXPECT_TRUE(failed.contains("error")) << failed.dump();
  ASSERT_EQ(model_.RequestCount(), 1u);  // a 400 is not asked again

  // The new kernel gets the same data folder, so what it knows of the rejection can only come from
  // there. The model server keeps running, and its requests go on counting from the first turn.
  host_.Stop();
  ASSERT_EQ(host_.Start(data_, root_ / "cache"), "");
  json resumed = host_.Call("session/resume", {{"sessionId", sid}});
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  model_.Enqueue(fake::chat::Text({"ok"}));
  json done = turn(sid, {{"text", "and now?"}});
  EXPECT_FALSE(done.contains("error")) << done.dump();
  // The second turn sends the history again, with a note where the rejected clip would be.
  std::string body = messages(1).dump();
  EXPECT_EQ(body.find("input_audio"), std::string::npos) << body.substr(0, 800);
  EXPECT_NE(body.find("[Audio clip.wav omitted: previously rejected by this model route]"), std::string::npos)
      << body.substr(0, 800);
}

// A burst of deltas reaches the host callback whole and in order: one
// frame, with its line feed, to a call.
TEST_F(HostRequests, ABurstOfDeltasArrivesWholeAndInOrder) {
  json started = host_.Call("session/start", startParams());
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::string session = started["result"]["sessionId"];
  // The pieces are numbered, so a lost, repeated or swapped delta changes the joined text.
  std::vector<std::string> pieces = fake::chat::NumberedPieces(1000);
  std::string answer;
  for (const std::string& p : pieces) answer += p;
  model_.Enqueue(fake::chat::Text(pieces));
  json turn = host_.Call("turn/start", {{"sessionId", session}, {"text", "count"}});
  ASSERT_TRUE(turn.contains("result")) << turn.dump();
  std::string turnID = turn["result"]["turnId"];
  json done = host_.AwaitNotice("turn/completed", [&](const json& p) { return p["turnId"] == turnID; });
  ASSERT_FALSE(done.is_null());
  EXPECT_FALSE(done["params"].contains("error")) << done.dump();
  std::string deltas;
  for (const std::string& text : host_.Frames()) {
    ASSERT_FALSE(text.empty());
    // The first line feed must be the last byte. Two frames in one call would put it earlier, and
    // a cut frame would have none.
    ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
    // With exceptions off, bad JSON comes back as a discarded value, and the check below can print
    // the text.
    json f = json::parse(text, nullptr, false);
    ASSERT_FALSE(f.is_discarded()) << text;
    if (f.value("method", "") == "item/delta" && f["params"].value("turnId", "") == turnID) {
      deltas += f["params"].value("delta", "");
    }
  }
  EXPECT_EQ(deltas, answer);
}

}  // namespace
