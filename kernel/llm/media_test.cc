#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "llm/test_util.h"

namespace norvel::llm {
namespace {

using namespace testutil;
using njson = nlohmann::json;
namespace fs = std::filesystem;

std::string tempPath(const std::string& name) {
  static int n = 0;
  return (fs::temp_directory_path() /
          ("norvel-media-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" + name))
      .string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Speech made by espeak-ng: the WAV file and its PCM samples.
struct Speech {
  std::string wav, pcm;
  uint32_t rate = 0;
};

Speech spoken(const std::string& words) {
  std::string path = tempPath("speech.wav");
  runCommand("espeak-ng -w '" + path + "' '" + words + "'");
  Speech s;
  s.wav = readFile(path);
  fs::remove(path);
  // Walk the chunks to "data".
  for (size_t at = 12; at + 8 <= s.wav.size();) {
    uint32_t size;
    std::memcpy(&size, s.wav.data() + at + 4, 4);
    if (s.wav.compare(at, 4, "fmt ") == 0) std::memcpy(&s.rate, s.wav.data() + at + 12, 4);
    if (s.wav.compare(at, 4, "data") == 0) {
      s.pcm = s.wav.substr(at + 8, std::min<size_t>(size, s.wav.size() - at - 8));
      break;
    }
    at += 8 + size;
  }
  return s;
}

std::string errorText(const ::norvel::Error& err) { return err.Message(); }

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    saved_ = Hosts();
  }
  void TearDown() override {
    SetHosts(saved_);
    server_.Stop();
  }
  Client openAI() { return client("chat-completions", server_.BaseURL("/v1")); }
  Client gemini() { return client("gemini", server_.BaseURL("/v1beta")); }
  // The fake's host as DashScope's.
  Client dashScope(std::string path = "/compatible-mode/v1") {
    ServiceHosts h = saved_;
    h.dashScope = "127.0.0.1";
    SetHosts(h);
    return client("chat-completions", server_.BaseURL(path));
  }
  fake::RecordedRequest last() { return server_.Requests().back(); }

  fake::ModelServer server_;
  ServiceHosts saved_;
};

// ---- Protocols without media ----------------------------------------------------

TEST_F(Media, AnthropicHasNone) {
  Client c = client("anthropic-messages", server_.BaseURL("/v1"));
  auto img = c.GenerateImage(Context::Background(), "m", "a cat", "");
  auto text = c.Transcribe(Context::Background(), "m", "a.wav", "RIFF");
  auto speech = c.Speak(Context::Background(), "m", "hi", "");
  EXPECT_EQ(errorText(img.error()), "API protocol anthropic-messages does not support image generation");
  EXPECT_EQ(errorText(text.error()),
            "API protocol anthropic-messages does not support audio transcription");
  EXPECT_EQ(errorText(speech.error()),
            "API protocol anthropic-messages does not support speech generation");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// ---- OpenAI-style -------------------------------------------------------------

TEST_F(Media, OpenAIImages) {
  std::string png = pngBytes();
  server_.Enqueue(fake::Body(R"({"created":1,"data":[{"b64_json":")" + base64::StdEncode(png) + R"("}]})"));
  auto got = openAI().GenerateImage(Context::Background(), "gpt-image", "a cat", " 1024x1024 ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, png);
  fake::RecordedRequest r = last();
  EXPECT_EQ(r.path, "/v1/images/generations");
  EXPECT_EQ(r.headers.Get("authorization"), "Bearer sk-test");
  EXPECT_EQ(njson::parse(r.body),
            njson::parse(R"({"model":"gpt-image","prompt":"a cat","n":1,"size":" 1024x1024 "})"));

  // A URL answer is downloaded without the key, following a redirect.
  fake::Reply moved = fake::ErrorReply(302, "");
  moved.headers.Set("Location", server_.BaseURL("/files/cat.png"));
  server_.Enqueue(fake::Body(R"({"data":[{"url":")" + server_.BaseURL("/files/old.png") + R"("}]})"));
  server_.Enqueue(moved);
  server_.Enqueue(fake::Body(png, "image/png"));
  got = openAI().GenerateImage(Context::Background(), "gpt-image", "a cat", "   ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, png);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(njson::parse(reqs[1].body).contains("size"));
  EXPECT_EQ(reqs[2].path, "/files/old.png");
  EXPECT_EQ(reqs[3].path, "/files/cat.png");
  for (size_t i = 2; i < 4; i++) {
    EXPECT_FALSE(reqs[i].headers.Has("authorization"));
    EXPECT_EQ(reqs[i].method, "GET");
  }

  struct Case {
    const char* name;
    std::vector<fake::Reply> replies;
    std::string message;  // prefix
  } cases[] = {
      {"not JSON", {fake::Body("<html>")}, "图片服务的返回看不懂: "},
      {"no images", {fake::Body(R"({"data":[]})")}, "图片服务没有返回任何图片"},
      {"bad data", {fake::Body(R"({"data":[{"b64_json":"!!"}]})")}, "图片数据解不开: "},
      {"neither", {fake::Body(R"({"data":[{}]})")}, "图片服务既没给数据也没给地址"},
      {"download refused",
       {fake::Body(R"({"data":[{"url":")" + server_.BaseURL("/gone") + R"("}]})"),
        fake::ErrorReply(404, "")},
       "下载生成的图片失败：HTTP 404"},
      {"download of another scheme",
       {fake::Body(R"({"data":[{"url":"file:///etc/passwd"}]})")},
       "下载生成的图片失败: "},
  };
  i18n::SetLocale("zh-CN");
  for (auto& tc : cases) {
    for (auto& r : tc.replies) server_.Enqueue(r);
    got = openAI().GenerateImage(Context::Background(), "m", "p", "");
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_TRUE(str::HasPrefix(got.error().Message(), tc.message))
        << tc.name << ": " << got.error().Message();
  }
}

TEST_F(Media, OpenAITranscriptionUploadsMultipart) {
  Speech s = spoken("hello from norvel");
  ASSERT_GT(s.wav.size(), 1000u);
  server_.Enqueue(fake::Body(R"({"text":"  hello from norvel \n"})"));
  auto got = openAI().Transcribe(Context::Background(), "whisper-1", "rec/2026/voice memo.wav", s.wav);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "hello from norvel");
  fake::RecordedRequest r = last();
  EXPECT_EQ(r.path, "/v1/audio/transcriptions");
  EXPECT_EQ(r.headers.Get("authorization"), "Bearer sk-test");
  EXPECT_TRUE(str::HasPrefix(r.headers.Get("content-type"), "multipart/form-data; boundary="));
  ASSERT_EQ(r.form.size(), 2u);
  std::map<std::string, fake::FormPart> parts;
  for (auto& p : r.form) parts[p.name] = p;
  EXPECT_EQ(parts["file"].fileName, "voice memo.wav");
  EXPECT_EQ(parts["file"].contentType, "application/octet-stream");
  EXPECT_EQ(parts["file"].data, s.wav);
  EXPECT_EQ(parts["model"].data, "whisper-1");
  EXPECT_EQ(parts["model"].fileName, "");

  // A plain-text answer is the text.
  server_.Enqueue(fake::Body("  just text\n", "text/plain"));
  got = openAI().Transcribe(Context::Background(), "whisper-1", "a.mp3", "ID3");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "just text");
}

TEST_F(Media, TranscriptionSizeLimit) {
  i18n::SetLocale("zh-CN");
  std::string limit(kMaxTranscribeAudio, 'a');
  std::string over(kMaxTranscribeAudio + 1, 'a');
  server_.SetDefault(fake::Body(R"({"text":"ok"})"));
  auto ok = openAI().Transcribe(Context::Background(), "m", "a.wav", limit);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(last().form.size(), 2u);
  size_t before = server_.RequestCount();
  auto refused = openAI().Transcribe(Context::Background(), "m", "a.wav", over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "音频太大（25.0 MB，上限 25 MB）");
  auto dash = dashScope().Transcribe(Context::Background(), "m", "a.wav", over);
  ASSERT_FALSE(dash.ok());
  EXPECT_EQ(dash.error().Message(), "音频太大（25.0 MB，上限 25 MB）");
  auto gem = gemini().Transcribe(Context::Background(), "m", "a.wav", over);
  ASSERT_FALSE(gem.ok());
  EXPECT_EQ(gem.error().Message(), "audio exceeds 25 MiB");
  EXPECT_EQ(server_.RequestCount(), before);
}

TEST_F(Media, OpenAISpeech) {
  server_.Enqueue(fake::Body("ID3mp3-bytes", "audio/mpeg"));
  auto got = openAI().Speak(Context::Background(), "tts-1", "Hello <world>", "   ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Data, "ID3mp3-bytes");
  EXPECT_EQ(got->Format, "mp3");
  fake::RecordedRequest r = last();
  EXPECT_EQ(r.path, "/v1/audio/speech");
  EXPECT_EQ(njson::parse(r.body), njson::parse(R"({"model":"tts-1","input":"Hello <world>",)"
                                               R"("voice":"alloy","response_format":"mp3"})"));
  server_.Enqueue(fake::Body("x", "audio/mpeg"));
  ASSERT_TRUE(client("responses", server_.BaseURL("/v1"))
                  .Speak(Context::Background(), "tts-1", "hi", "Nova")
                  .ok());
  EXPECT_EQ(njson::parse(last().body)["voice"], "Nova");
}

TEST_F(Media, ErrorAnswersAndThe404Text) {
  i18n::SetLocale("zh-CN");
  server_.Enqueue(fake::ErrorReply(404, ""));
  auto got = openAI().Speak(Context::Background(), "tts-1", "hi", "");
  const Error* e = AsError(got.error());
  ASSERT_NE(e, nullptr) << got.error().Message();
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Message, "这个端点没有 /v1/audio/speech 这条接口，这家服务的这个能力可能要走别的地址");

  server_.Enqueue(fake::ErrorReply(
      429, R"({"error":{"message":"Slow down","type":"requests","code":"rate_limit_exceeded"}})", "3"));
  got = openAI().Speak(Context::Background(), "tts-1", "hi", "");
  e = AsError(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 429);
  EXPECT_EQ(e->Message, "Slow down");
  EXPECT_EQ(e->RetryAfter, Seconds(3));
  EXPECT_TRUE(e->Retryable());

  // No answer at all.
  std::string base = server_.BaseURL("/v1");
  server_.Stop();
  got = client("chat-completions", base).Speak(Context::Background(), "tts-1", "hi", "");
  e = AsError(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "请求失败");
  EXPECT_TRUE(e->Err);
}

TEST_F(Media, AnswersUpTo64MiB) {
  std::string exact(kMaxMediaBody, 'm');
  struct Case {
    const char* name;
    std::function<Result<std::string>(const Client&)> call;
    std::function<void(std::string)> enqueue;
  } cases[] = {
      {"direct answer",
       [](const Client& c) -> Result<std::string> {
         auto s = c.Speak(Context::Background(), "tts", "hi", "");
         if (!s.ok()) return s.error();
         return std::move(s->Data);
       },
       [&](std::string body) { server_.Enqueue(fake::Body(std::move(body), "audio/mpeg")); }},
      {"download",
       [](const Client& c) { return c.GenerateImage(Context::Background(), "m", "p", ""); },
       [&](std::string body) {
         server_.Enqueue(fake::Body(R"({"data":[{"url":")" + server_.BaseURL("/f") + R"("}]})"));
         server_.Enqueue(fake::Body(std::move(body), "image/png"));
       }},
  };
  for (auto& tc : cases) {
    tc.enqueue(exact);
    auto got = tc.call(openAI());
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(got->size(), kMaxMediaBody) << tc.name;
    tc.enqueue(exact + "!");
    got = tc.call(openAI());
    ASSERT_FALSE(got.ok()) << tc.name;
    const Error* e = AsError(got.error());
    ASSERT_NE(e, nullptr) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(e->Code, "response_incomplete") << tc.name;
    EXPECT_EQ(e->Message, "Model response incomplete (media exceeds 64 MiB); no tool calls were executed")
        << tc.name;
  }
}

// ---- DashScope ----------------------------------------------------------------

TEST(DashScope, GenerationURLAndSize) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://ws-1.cn-beijing.maas.aliyuncs.com/compatible-mode/v1",
       "https://ws-1.cn-beijing.maas.aliyuncs.com/api/v1/services/aigc/multimodal-generation/generation"},
      {"https://ws-1.cn-beijing.maas.aliyuncs.com",
       "https://ws-1.cn-beijing.maas.aliyuncs.com/api/v1/services/aigc/multimodal-generation/generation"},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1//?x=1#top",
       "https://dashscope.aliyuncs.com/api/v1/services/aigc/multimodal-generation/generation"},
      {"https://dashscope.aliyuncs.com/api/v1/",
       "https://dashscope.aliyuncs.com/api/v1/services/aigc/multimodal-generation/generation"},
      {"https://h.test:8443/proxy",
       "https://h.test:8443/proxy/api/v1/services/aigc/multimodal-generation/generation"},
  };
  for (auto& tc : cases) EXPECT_EQ(DashScopeGenerationURL(tc.base), tc.want) << tc.base;
  EXPECT_EQ(DashScopeSize(" 1024X768 "), "1024*768");
  EXPECT_EQ(DashScopeSize("1024x1024"), "1024*1024");
  EXPECT_EQ(DashScopeSize(""), "");
  EXPECT_EQ(DetectDialect("https://ws-9.cn-hangzhou.maas.aliyuncs.com/compatible-mode/v1"),
            Dialect::DashScope);
  EXPECT_EQ(DetectDialect("https://dashscope-intl.aliyuncs.com/compatible-mode/v1"),
            Dialect::DashScope);
  EXPECT_EQ(DetectDialect("https://api.example.test/v1"), Dialect::Generic);
}

TEST_F(Media, DashScopeImageSpeechAndTranscription) {
  const std::string gen = "/api/v1/services/aigc/multimodal-generation/generation";
  std::string png = pngBytes();
  // Image: the first image of the answer is downloaded.
  server_.Enqueue(fake::Body(R"({"output":{"choices":[{"message":{"content":[{"text":"x"},)"
                             R"({"image":")" + server_.BaseURL("/img/1.png") + R"("}]}}]}})"));
  server_.Enqueue(fake::Body(png, "image/png"));
  auto img = dashScope().GenerateImage(Context::Background(), "qwen-image", "a cat", " 1024X768 ");
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(*img, png);
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[0].path, gen);
  EXPECT_EQ(njson::parse(reqs[0].body), njson::parse(R"({"model":"qwen-image","input":{"messages":)"
                                                     R"([{"role":"user","content":[{"text":"a cat"}]}]},)"
                                                     R"("parameters":{"n":1,"watermark":false,)"
                                                     R"("prompt_extend":true,"size":"1024*768"}})"));
  EXPECT_FALSE(reqs[1].headers.Has("authorization"));

  // Speech: alloy in any case, or no voice, is Cherry; the format follows
  // the file's extension.
  struct Case {
    std::string voice, answer, wantVoice, wantFormat, wantData;
  } cases[] = {
      {"ALLOY", R"({"output":{"audio":{"data":"UklGRg=="}}})", "Cherry", "wav", "RIFF"},
      {"", R"({"output":{"audio":{"url":")" + server_.BaseURL("/a/Speech.MP3?Expires=1") + R"("}}})",
       "Cherry", "mp3", "mp3!"},
      {"Ethan", R"({"output":{"audio":{"url":")" + server_.BaseURL("/a/speech") + R"("}}})", "Ethan",
       "wav", "mp3!"},
  };
  for (auto& tc : cases) {
    server_.Enqueue(fake::Body(tc.answer));
    if (tc.answer.find("url") != std::string::npos) server_.Enqueue(fake::Body("mp3!", "audio/mpeg"));
    size_t at = server_.RequestCount();
    auto got = dashScope().Speak(Context::Background(), "qwen-tts", "你好", tc.voice);
    ASSERT_TRUE(got.ok()) << tc.voice << ": " << got.error().Message();
    EXPECT_EQ(got->Format, tc.wantFormat) << tc.voice;
    EXPECT_EQ(got->Data, tc.wantData) << tc.voice;
    njson sent = njson::parse(server_.Requests()[at].body);
    EXPECT_EQ(sent["input"]["voice"], tc.wantVoice);
    EXPECT_EQ(sent["input"]["text"], "你好");
  }

  // Transcription goes as a data URL, the texts joined.
  server_.Enqueue(fake::Body(R"({"output":{"choices":[{"message":{"content":[{"text":" 你好"},)"
                             R"({"text":"世界 "}]}},{"message":{"content":[{"text":"!"}]}}]}})"));
  auto text = dashScope("").Transcribe(Context::Background(), "qwen-asr", "clip.M4A", "AAAA");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "你好世界 !");
  njson sent = njson::parse(last().body);
  EXPECT_EQ(last().path, gen);
  EXPECT_EQ(sent["input"]["messages"][0], njson::parse(R"({"role":"system","content":[{"text":""}]})"));
  EXPECT_EQ(sent["input"]["messages"][1]["content"][0]["audio"], "data:audio/mp4;base64,QUFBQQ==");
  EXPECT_EQ(sent["parameters"], njson::parse(R"({"asr_options":{"enable_itn":true}})"));
  server_.Enqueue(fake::Body(R"({"output":{"choices":[]}})"));
  text = dashScope().Transcribe(Context::Background(), "qwen-asr", "clip", "AAAA");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
  EXPECT_NE(last().body.find("data:audio/mpeg;base64,"), std::string::npos);

  // The service's own refusals.
  i18n::SetLocale("zh-CN");
  server_.Enqueue(fake::Body(R"({"code":"InvalidParameter","message":"bad voice"})"));
  auto refused = dashScope().Speak(Context::Background(), "qwen-tts", "hi", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "上游返回 InvalidParameter：bad voice");
  server_.Enqueue(fake::Body(R"({"output":{}})"));
  refused = dashScope().Speak(Context::Background(), "qwen-tts", "hi", "");
  EXPECT_EQ(refused.error().Message(), "语音服务既没给数据也没给地址");
  server_.Enqueue(fake::Body("[1]"));
  refused = dashScope().Speak(Context::Background(), "qwen-tts", "hi", "");
  EXPECT_TRUE(str::HasPrefix(refused.error().Message(), "百炼的返回看不懂: "));
}

// ---- Gemini -------------------------------------------------------------------

TEST_F(Media, GeminiImageAndTranscription) {
  using fake::gemini::InlinePart;
  using fake::gemini::MediaBody;
  using fake::gemini::TextPart;
  std::string png = pngBytes();
  server_.Enqueue(fake::Body(MediaBody({TextPart("Here."), InlinePart("image/png", png)})));
  auto img = gemini().GenerateImage(Context::Background(), "models/gemini-image", "a cat", "");
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(*img, png);
  fake::RecordedRequest r = last();
  EXPECT_EQ(r.path, "/v1beta/models/gemini-image:generateContent");
  EXPECT_EQ(r.headers.Get("x-goog-api-key"), "sk-test");
  EXPECT_FALSE(r.headers.Has("authorization"));
  EXPECT_EQ(njson::parse(r.body),
            njson::parse(R"({"contents":[{"role":"user","parts":[{"text":"a cat"}]}],)"
                         R"("generationConfig":{"responseModalities":["TEXT","IMAGE"]}})"));

  size_t before = server_.RequestCount();
  EXPECT_EQ(errorText(gemini().GenerateImage(Context::Background(), "g", "p", "1024x1024").error()),
            "Gemini image generation does not accept OpenAI pixel sizes; omit size");
  EXPECT_EQ(errorText(gemini().GenerateImage(Context::Background(), "a/b", "p", "").error()),
            "invalid Gemini model ID");
  EXPECT_EQ(errorText(gemini().Transcribe(Context::Background(), "g", "memo.XYZ", "a").error()),
            "unknown audio format: .XYZ");
  EXPECT_EQ(errorText(gemini().Transcribe(Context::Background(), "g", "memo", "a").error()),
            "unknown audio format: ");
  EXPECT_EQ(server_.RequestCount(), before);

  Speech s = spoken("one two three");
  server_.Enqueue(fake::Body(MediaBody({TextPart(" one two "), TextPart("three\n")})));
  auto text = gemini().Transcribe(Context::Background(), "gemini-x", "memo.WAV", s.wav);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "one two three");
  njson sent = njson::parse(last().body);
  EXPECT_FALSE(sent.contains("generationConfig"));
  EXPECT_EQ(sent["contents"][0]["parts"][0]["text"],
            "Transcribe this audio verbatim. Return only the transcription.");
  EXPECT_EQ(sent["contents"][0]["parts"][1]["inlineData"]["mimeType"], "audio/wav");
  EXPECT_EQ(base64::StdDecode(sent["contents"][0]["parts"][1]["inlineData"]["data"].get<std::string>()),
            s.wav);

  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"no candidate", R"({"candidates":[]})", "Gemini returned no media candidate"},
      {"not JSON", "oops", "Gemini returned no media candidate"},
      {"cut", MediaBody({TextPart("x")}, "MAX_TOKENS"),
       "Model response incomplete (MAX_TOKENS); no tool calls were executed"},
      {"empty text", MediaBody({TextPart("  ")}), "Gemini returned no transcription"},
  };
  for (auto& tc : cases) {
    server_.Enqueue(fake::Body(tc.body));
    auto got = gemini().Transcribe(Context::Background(), "g", "a.mp3", "ID3");
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(got.error().Message(), tc.message) << tc.name;
  }
  server_.Enqueue(fake::Body(MediaBody({TextPart("no picture")})));
  EXPECT_EQ(errorText(gemini().GenerateImage(Context::Background(), "g", "p", "").error()),
            "Gemini returned no generated image");
}

TEST_F(Media, GeminiSpeechWrapsPCMAsWAV) {
  using fake::gemini::InlinePart;
  using fake::gemini::MediaBody;
  // espeak-ng's samples, sent as the service sends speech: raw L16.
  Speech s = spoken("this is norvel speaking");
  ASSERT_GT(s.pcm.size(), 1000u);
  ASSERT_EQ(s.pcm.size() % 2, 0u);
  server_.Enqueue(fake::Body(MediaBody(
      {InlinePart("audio/L16;codec=pcm;rate=" + std::to_string(s.rate), s.pcm)})));
  auto got = gemini().Speak(Context::Background(), "gemini-tts", "this is norvel speaking", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Format, "wav");
  EXPECT_EQ(got->Data.size(), s.pcm.size() + 44);
  njson sent = njson::parse(last().body);
  EXPECT_EQ(sent["generationConfig"],
            njson::parse(R"({"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":)"
                         R"({"prebuiltVoiceConfig":{"voiceName":"Kore"}}}})"));
  // sox reads what we wrapped.
  std::string path = tempPath("wrapped.wav");
  std::ofstream(path, std::ios::binary) << got->Data;
  EXPECT_EQ(runCommand("soxi -r '" + path + "'"), std::to_string(s.rate) + "\n");
  EXPECT_EQ(runCommand("soxi -c '" + path + "'"), "1\n");
  EXPECT_EQ(runCommand("soxi -b '" + path + "'"), "16\n");
  EXPECT_EQ(runCommand("soxi -s '" + path + "'"), std::to_string(s.pcm.size() / 2) + "\n");
  fs::remove(path);

  // The header of 48,000 bytes at 24 kHz.
  server_.Enqueue(fake::Body(MediaBody({InlinePart("audio/l16; rate=24000", std::string(48000, '\1'))})));
  got = gemini().Speak(Context::Background(), "g", "hi", "Puck");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string& w = got->Data;
  ASSERT_EQ(w.size(), 48044u);
  auto le32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, w.data() + at, 4);
    return v;
  };
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(4), 48036u);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(16), 16u);
  EXPECT_EQ(le32(24), 24000u);
  EXPECT_EQ(le32(28), 48000u);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(le32(40), 48000u);
  EXPECT_EQ(njson::parse(last().body)["generationConfig"]["speechConfig"]["voiceConfig"]
                                     ["prebuiltVoiceConfig"]["voiceName"],
            "Puck");

  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string message, format;  // format set: success
  } cases[] = {
      {"odd byte count", {InlinePart("audio/L16;rate=24000", std::string(47999, 'a'))},
       "incomplete 16-bit PCM audio", ""},
      {"rate 0", {InlinePart("audio/L16;rate=0", "ab")}, "missing or invalid PCM sample rate", ""},
      {"no rate", {InlinePart("audio/pcm", "ab")}, "missing or invalid PCM sample rate", ""},
      {"rate too high", {InlinePart("audio/pcm;rate=192001", "ab")},
       "missing or invalid PCM sample rate", ""},
      {"wav as it is", {InlinePart("audio/x-wav", "RIFF....")}, "", "wav"},
      {"other audio", {InlinePart("audio/ogg", "OggS")}, "unsupported Gemini audio format: audio/ogg", ""},
      {"first audio decides",
       {fake::gemini::TextPart("hi"), InlinePart("audio/mpeg", "x"), InlinePart("audio/wav", "y")},
       "unsupported Gemini audio format: audio/mpeg", ""},
      {"no audio", {fake::gemini::TextPart("hi")}, "Gemini returned no generated audio", ""},
  };
  for (auto& tc : cases) {
    server_.Enqueue(fake::Body(MediaBody(tc.parts)));
    auto r = gemini().Speak(Context::Background(), "g", "hi", "");
    if (!tc.format.empty()) {
      ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(r->Format, tc.format);
      continue;
    }
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.message) << tc.name;
  }
}

}  // namespace
}  // namespace norvel::llm
