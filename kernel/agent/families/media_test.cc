// Media tools on role models served by the loopback fake: what is asked,
// what is saved, what the model is told; transcripts of attached audio and
// descriptions of images.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/families/families.h"
#include "agent/families/host_fake.h"
#include "base/base64.h"
#include "base/connect_to.h"
#include "base/http.h"
#include "i18n/i18n.h"
#include "tools/sinks.h"

namespace norvel::agent {
namespace {

namespace fs = std::filesystem;

// Pins three helpers that need no session: picking a file extension from the leading bytes,
// rounding a size to whole KB, and building a tool's argument schema. The media tools' messages
// and file names tested below show the first two at work.
TEST(Media, PureHelpers) {
  // The extension comes from the signature, with png as the fallback for GIF, empty or unknown
  // data. Rows with zero bytes pass an explicit length, because a std::string built from a bare
  // literal would end at the first NUL and lose the bytes under test.
  struct Ext {
    std::string bytes;
    const char* ext;
  } exts[] = {
      {std::string("\x89PNG\r\n\x1a\n\x00", 9), "png"},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "png"},  // 12 bytes are not enough
      {"GIF89a", "png"},
      {"", "png"},
  };
  for (const auto& e : exts) EXPECT_EQ(imageExtension(e.bytes), e.ext) << e.bytes;
  // Halves round to the even neighbour: 512 bytes are 0.5 KB and give 0, 1536 are 1.5 and give 2,
  // 2560 are 2.5 and give 2, 3584 are 3.5 and give 4. Just past the half, 513 gives 1.
  struct KB {
    size_t bytes;
    int64_t kb;
  } kbs[] = {{0, 0}, {511, 0}, {512, 0}, {513, 1}, {1536, 2}, {2560, 2}, {3584, 4}, {1024, 1}};
  for (const auto& k : kbs) EXPECT_EQ(roundKB(k.bytes), k.kb) << k.bytes;
  // The schema is compared as exact text, so key order matters here, and "required" must appear as
  // an empty array even when no argument is mandatory.
  EXPECT_EQ(mediaSchema({{"path", tools::StringProp("p")}}, {}),
            R"({"additionalProperties":false,"properties":{"path":{"description":"p","type":"string"}},"required":[],"type":"object"})");
  EXPECT_EQ(mediaSchema({{"path", tools::StringProp("p")}}, {"path"}),
            R"({"additionalProperties":false,"properties":{"path":{"description":"p","type":"string"}},"required":["path"],"type":"object"})");
}

// Holds one live session at a time together with what its tools touch: the fake model server, the
// tool environment, the artifact sink, and a log of approval requests. A test calls open() first,
// queues the server's replies, then runs tools through call() and inspects what was recorded.
class MediaSession : public ::testing::Test {
 protected:
  // The expected messages are compared word for word in English, so the locale is fixed before
  // each test and put back to zh-CN afterwards.
  void SetUp() override { i18n::SetLocale("en"); }
  void TearDown() override {
    // The check covers a test that has already closed and dropped its session, as
    // ToolsFollowTheConfiguredRoles does.
    if (s) s->Close();
    i18n::SetLocale("zh-CN");
  }

  // Role models resolve to the fake; the key resolver fills the address in
  // as the request service does.
  std::shared_ptr<Session> open(const std::function<void(protocol::SessionStartParams&)>& edit) {
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file"};
    p.ProtectedPaths = {h.dir / "private"};
    // Runs after the defaults above, so a test can add roles or override those defaults before the
    // session is built.
    edit(p);
    std::string url = h.server.BaseURL();
    // The resolver is handed to the session and called later, so url is captured by value; a
    // reference would dangle once open() returns.
    KeyResolver keys = [url, this](protocol::ModelConfig& m) -> Result<std::string> {
      // Provider 99 is the one that fails to resolve. AttachedAudioBecomesTranscripts uses it to
      // see how that failure is worded for the model.
      if (m.ProviderID == 99) return Error::New("provider 99 is gone");
      if (m.BaseURL.empty()) m.BaseURL = url;
      resolved.push_back(m.Model);
      return std::string("role-key");
    };
    auto built = Session::New(Context::Background(), "s_media", p, keys, {WithScratchRoot(h.scratch)});
    EXPECT_TRUE(built.ok()) << built.error().Message();
    s = *built;
    // The environment is filled by hand to match the session just built, since call() passes it
    // straight to the tool. The protected paths are taken from p after the edit, so they agree
    // with what the session was given.
    env.SessionID = s->ID();
    env.TurnID = "t_1";
    env.Workspace = h.workdir;
    env.ProtectedPaths = p.ProtectedPaths;
    env.Policy = "on-write";
    env.Approve = [this](const Context&, const protocol::ApprovalRequestParams& a)
        -> Result<protocol::ApprovalResponse> {
      // The request is logged before it is answered, so a denied action is recorded too. The
      // answer reads the member approve at call time, which lets a test switch to refusing after
      // the session is open.
      asked.push_back(a);
      return protocol::ApprovalResponse{approve, "once"};
    };
    return s;
  }
  // Each role has its own provider number and model name, so a title or request body shows which
  // role was used.
  static void allRoles(protocol::SessionStartParams& p) {
    p.Roles.Image = {5, "img-model"};
    p.Roles.STT = {6, "stt-model"};
    p.Roles.TTS = {7, "tts-model"};
  }
  tools::ToolOutput call(const std::string& name, std::string_view args) {
    // Each call gets a fresh context carrying the same sink, so artifact paths from several calls
    // add up within a test.
    return SessionTestPeer::Call(*s, name, args, env, WithArtifactSink(Context::Background(), artifacts));
  }

  AgentHarness h;
  std::shared_ptr<Session> s;
  tools::Env env;
  std::shared_ptr<tools::ArtifactSink> artifacts = std::make_shared<tools::ArtifactSink>();
  std::vector<protocol::ApprovalRequestParams> asked;
  std::vector<std::string> resolved;
  bool approve = true;
};

// A role counts as configured only when both its provider and its model are set: {5, ""} and {0,
// "tts"} register nothing. The expected lists also fix the order, with media tools between
// update_goal and read_tool_output.
TEST_F(MediaSession, ToolsFollowTheConfiguredRoles) {
  struct Case {
    const char* name;
    std::function<void(protocol::SessionStartParams&)> edit;
    std::vector<std::string> tools;
  } cases[] = {
      {"none", [](auto&) {}, {"read_file", "create_goal", "get_goal", "update_goal", "read_tool_output", "remember", "ask_user"}},
      {"all, in their order", allRoles,
       {"read_file", "create_goal", "get_goal", "update_goal", "generate_image", "transcribe_audio", "speak", "read_tool_output", "remember", "ask_user"}},
      {"a provider without a model", [](auto& p) { p.Roles.Image = {5, ""}; }, {"read_file", "create_goal", "get_goal", "update_goal", "read_tool_output", "remember", "ask_user"}},
      {"a model without a provider", [](auto& p) { p.Roles.TTS = {0, "tts"}; }, {"read_file", "create_goal", "get_goal", "update_goal", "read_tool_output", "remember", "ask_user"}},
      {"only speech", [](auto& p) { p.Roles.TTS = {7, "tts"}; }, {"read_file", "create_goal", "get_goal", "update_goal", "speak", "read_tool_output", "remember", "ask_user"}},
  };
  // Every case builds a new session, because the tool list follows from the start parameters.
  // Closing and resetting at the end leaves TearDown nothing to close.
  for (const auto& c : cases) {
    open(c.edit);
    std::vector<std::string> got;
    for (const auto& t : SessionTestPeer::Registry(*s).List()) got.push_back(t.Name);
    EXPECT_EQ(got, c.tools) << c.name;
    // Whichever media tools exist must be marked external; those absent in the current case are
    // skipped.
    for (const char* n : {"generate_image", "transcribe_audio", "speak"}) {
      auto [t, found] = SessionTestPeer::Registry(*s).Get(n);
      if (found) {
        EXPECT_EQ(t.Effect, "external") << n;
      }
    }
    s->Close();
    s.reset();
  }
}

// Follows one image from the service's answer to the file, the attachment, the artifact entry and
// the text the model reads, then covers the answer by address and the refusals.
TEST_F(MediaSession, GenerateImageSavesAttachesAndReports) {
  open(allRoles);
  // The signature is 8 bytes and the filler 1528, so the total is 1536, or 1.5 KB, which the
  // message below must show as 2 KB.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(1528, 'p');  // 1536 bytes: 2 KB
  h.server.Enqueue(fake::Body(R"({"created":1,"data":[{"b64_json":")" + base64::StdEncode(png) + R"("}]})"));
  auto r = call("generate_image", R"({"prompt":"  a red fox ","size":"512x512"})");
  ASSERT_FALSE(r.error) << r.error.Message();
  std::smatch m;
  // The name holds an eight-digit and a six-digit group, then nine fractional digits. The capture
  // is the path relative to the workspace, reused below to find the file.
  ASSERT_TRUE(std::regex_match(r.text, m, std::regex(R"(Generated and saved to (generated/image-\d{8}-\d{6}\.\d{9}\.png) \(2 KB\)\. The image is in the next message\.)")))
      << r.text;
  std::string rel = m[1];
  EXPECT_EQ(slurp(h.workdir + "/" + rel), png);
  struct stat st;
  ASSERT_EQ(::stat((h.workdir + "/" + rel).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The attachment is the decoded image itself, byte for byte the same as the saved file; this is
  // what backs the promise that the image is in the next message.
  EXPECT_EQ(env.TakeAttachments(), (std::vector<std::string>{png}));
  EXPECT_EQ(artifacts->Paths(), (std::vector<std::string>{rel}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "Generate an image with img-model");
  // The spaces around the prompt survive both in the approval and in the request body. Trimming
  // serves only to decide whether a prompt is blank, as the refusal below shows.
  EXPECT_EQ(asked[0].Detail, "  a red fox ");
  EXPECT_EQ(asked[0].Reason, "Calls an external model service and incurs charges");
  auto req = h.server.Requests().back();
  EXPECT_EQ(req.path, "/v1/images/generations");
  EXPECT_EQ(req.body, R"({"model":"img-model","prompt":"  a red fox ","n":1,"size":"512x512"})");
  EXPECT_EQ(req.headers.Get("authorization"), "Bearer role-key");

  // An image given by address is fetched; a JPEG keeps its extension.
  std::string jpg = "\xFF\xD8\xFF\xE0jpeg";
  // Two replies are needed: the JSON with the address, then the picture itself. The address is on
  // loopback but belongs to the service's own endpoint, which is exempt from the public-address
  // rule.
  h.server.Enqueue(fake::Body(R"({"data":[{"url":")" + h.server.BaseURL() + R"(/files/fox.jpg"}]})"));
  h.server.Enqueue(fake::Body(jpg, "image/jpeg"));
  r = call("generate_image", R"({"prompt":"fox"})");
  ASSERT_FALSE(r.error) << r.error.Message();
  // The eight bytes round down to 0 KB.
  EXPECT_TRUE(str::Contains(r.text, ".jpg (0 KB)")) << r.text;
  EXPECT_EQ(h.server.Requests().back().path, "/v1/files/fox.jpg");

  // Refusals call no service and save nothing.
  size_t before = h.server.RequestCount();
  EXPECT_EQ(call("generate_image", R"({"prompt":"  "})").error.Message(), "prompt must not be empty");
  // Only the start is compared, because the rest is the JSON decoder's own wording.
  EXPECT_TRUE(str::HasPrefix(call("generate_image", R"({"prompt":1})").error.Message(),
                             "Arguments are not a valid JSON object: "));
  // Takes effect on the session already open, since the approval callback reads this member on
  // each call.
  approve = false;
  EXPECT_EQ(call("generate_image", R"({"prompt":"fox"})").error.Message(), "The user denied this action");
  EXPECT_EQ(h.server.RequestCount(), before);
  // The two files are the PNG and the JPEG saved above; none of the three refused calls added one.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.workdir + "/generated"), fs::directory_iterator()), 2);

  // Two names within one second differ in their nanoseconds.
  auto a = saveGenerated(env, "image", "png", "1"), b = saveGenerated(env, "image", "png", "2");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

// The address of a generated image comes from the service's answer: every
// hop of its download may reach public hosts only, the service's own
// endpoint aside. An internal service behind any spelling of a loopback,
// private or link-local address is never connected to; the call says why,
// and nothing is saved or shown to the model.
TEST_F(MediaSession, GeneratedImagesComeOnlyFromPublicAddresses) {
  // Answers any request with something that starts like a PNG. If a guarded address were let
  // through, the call would have an image to accept and the checks after the loop would see it.
  fake::ModelServer internal;
  internal.Start();
  internal.SetDefault(fake::Body("\x89PNG\r\n\x1a\n the internal service's answer", "image/png"));
  const std::string port = std::to_string(internal.Port());
  // Addresses off this machine lead to the internal service too, so that a
  // check that lets them through reaches it instead of the network.
  http::SetConnectToForTesting(
      {{"10.9.9.9:" + port, internal.Port()}, {"169.254.169.254:" + port, internal.Port()}});
  open(allRoles);
  struct Case {
    std::string host;
    bool redirect = false;  // reached by a redirect from the service's own endpoint
  } cases[] = {
      {"127.0.0.1:" + port},          {"2130706433:" + port},
      {"0x7f.0.0.1:" + port},         {"0177.0.0.1:" + port},
      {"[::ffff:127.0.0.1]:" + port}, {"0.0.0.0:" + port},
      {"10.9.9.9:" + port},           {"169.254.169.254:" + port},
      {"localhost:" + port},          {"169.254.169.254:" + port, true},
  };
  for (const Case& c : cases) {
    const std::string address = "http://" + c.host + "/latest/meta-data/image.png";
    // The first hop goes to the service's own endpoint and is allowed; the 302 then points at a
    // link-local address. This shows that the check is applied to the redirect's target and not
    // just to the address in the answer.
    if (c.redirect) {
      h.server.Enqueue(
          fake::Body(R"({"data":[{"url":")" + h.server.BaseURL() + R"(/files/moved.png"}]})"));
      fake::Reply moved = fake::ErrorReply(302, "");
      moved.headers.Set("Location", address);
      h.server.Enqueue(moved);
    } else {
      h.server.Enqueue(fake::Body(R"({"data":[{"url":")" + address + R"("}]})"));
    }
    auto r = call("generate_image", R"({"prompt":"fox"})");
    // The refusal names the host as it was spelled, port included, not the address it stands for.
    EXPECT_EQ(r.error.Message(),
              "Refused to download the generated image: " + c.host + " is not a public address")
        << address << (c.redirect ? " (redirected)" : "");
    if (c.redirect) {
      // The last request seen by the service is the first hop, so the refusal came from following
      // the redirect and not from rejecting the initial address.
      EXPECT_EQ(h.server.Requests().back().path, "/v1/files/moved.png");
    }
  }
  EXPECT_EQ(internal.RequestCount(), 0u);
  // Not even the directory may exist, so the refusal has to come before any preparation for
  // saving.
  EXPECT_FALSE(fs::exists(h.workdir + "/generated"));
  EXPECT_TRUE(env.TakeAttachments().empty());
  EXPECT_TRUE(artifacts->Paths().empty());
  // The rerouting is set through a free function and not on the session, so it has to be cleared
  // here or it could affect later tests.
  http::SetConnectToForTesting({});
  internal.Stop();
}

// Covers what is sent and shown for a good file, an empty transcript, a role changed after start,
// and three paths that must fail before any request goes out.
TEST_F(MediaSession, TranscribeAudioReadsWithinLimits) {
  open(allRoles);
  spit(h.workdir + "/memo.wav", "RIFF-memo");
  // Lies under the directory that open() lists as protected, outside the workspace.
  spit(h.dir / "private/secret.key", "k");
  h.server.Enqueue(fake::Body(R"({"text":"hello there"})"));
  auto r = call("transcribe_audio", R"({"path":"memo.wav"})");
  EXPECT_EQ(r.text, "hello there");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "Transcribe memo.wav");
  // The title keeps the path as the model gave it, while the detail shows the resolved one.
  // canonical() is needed because the test's directory may itself be reached through a symlink.
  EXPECT_EQ(asked[0].Detail, fs::canonical(h.workdir).string() + "/memo.wav");
  EXPECT_EQ(asked[0].Reason, "The audio is sent to an external model service");
  auto req = h.server.Requests().back();
  EXPECT_EQ(req.path, "/v1/audio/transcriptions");
  for (const auto& part : req.form) {
    if (part.name == "file") {
      EXPECT_EQ(part.fileName, "memo.wav");
      EXPECT_EQ(part.data, "RIFF-memo");
    }
    if (part.name == "model") {
      EXPECT_EQ(part.data, "stt-model");
    }
  }
  // An empty transcript is a successful result with an explanation, not an error.
  h.server.Enqueue(fake::Body(R"({"text":""})"));
  EXPECT_EQ(call("transcribe_audio", R"({"path":"memo.wav"})").text,
            "The transcript is empty — there may be no speech in this audio.");

  // The role captured at registration is the one used.
  s->SetMediaRoles({}, {6, "changed-model"}, true);
  h.server.Enqueue(fake::Body(R"({"text":"again"})"));
  EXPECT_EQ(call("transcribe_audio", R"({"path":"memo.wav"})").text, "again");
  auto last = h.server.Requests().back();
  for (const auto& part : last.form) {
    if (part.name == "model") {
      EXPECT_EQ(part.data, "stt-model");
    }
  }

  size_t before = h.server.RequestCount();
  // Clearing the log lets the check below prove that a protected path is refused before the user
  // is asked at all.
  asked.clear();
  EXPECT_EQ(call("transcribe_audio", R"({"path":")" + (h.dir / "private/secret.key") + R"("})")
                .error.Message(),
            "Paths that hold credentials can't be accessed: " + (h.dir / "private/secret.key"));
  EXPECT_TRUE(asked.empty());
  // A device with no end is cut at the service's limit.
  EXPECT_EQ(call("transcribe_audio", R"({"path":"/dev/zero"})").error.Message(),
            "Failed to read: /dev/zero exceeds 25 MiB");
  // Only the prefix is fixed; the rest carries the path and the system's error text.
  EXPECT_TRUE(str::HasPrefix(call("transcribe_audio", R"({"path":"gone.wav"})").error.Message(),
                             "Failed to read: open "));
  // The protected, oversized and missing files all failed locally, so the service saw nothing new.
  EXPECT_EQ(h.server.RequestCount(), before);
}

TEST_F(MediaSession, SpeakSavesTheAudio) {
  open(allRoles);
  // 2560 bytes are exactly 2.5 KB and round to the even 2, which the message below expects.
  h.server.Enqueue(fake::Body(std::string(2560, 'a'), "audio/mpeg"));
  std::string longLine(250, 'w');
  // The \n sits in a raw string, so it reaches the tool as a JSON escape and becomes a line break
  // only when the arguments are decoded.
  auto r = call("speak", R"({"text":"  )" + longLine + R"(\nsecond line","voice":"alloy"})");
  ASSERT_FALSE(r.error) << r.error.Message();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.text, m, std::regex(R"(Synthesized and saved to (generated/speech-\d{8}-\d{6}\.\d{9}\.mp3) \(2 KB\)\.)")))
      << r.text;
  EXPECT_EQ(slurp(h.workdir + "/" + std::string(m[1])), std::string(2560, 'a'));
  // Unlike a generated image, speech is not attached for the model; it is only recorded as an
  // artifact.
  EXPECT_TRUE(env.TakeAttachments().empty());
  EXPECT_EQ(artifacts->Paths(), (std::vector<std::string>{m[1]}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "Synthesize speech with tts-model");
  // The two leading spaces are gone and 200 of the 250 letters remain, followed by an ellipsis, so
  // the second line never reaches the approval.
  EXPECT_EQ(asked[0].Detail, std::string(200, 'w') + "…");
  EXPECT_EQ(h.server.Requests().back().path, "/v1/audio/speech");
  EXPECT_EQ(call("speak", R"({"text":" \n "})").error.Message(), "text must not be empty");
}

// Attached audio never fails a message: whatever goes wrong turns into a bracketed note. Without a
// usable model there is one note for all files; with one, each file gets its own, in the order
// given.
TEST_F(MediaSession, AttachedAudioBecomesTranscripts) {
  open([](auto&) {});
  EXPECT_EQ(SessionTestPeer::TranscribeAttached(*s, {"a.wav", "b.wav"}),
            "\n\n[2 audio file(s) attached, but no speech-to-text model is configured, so they were not transcribed]");
  EXPECT_EQ(SessionTestPeer::TranscribeAttached(*s, {}), "");
  s->Close();
  // The resolver's error text is carried into the note, so the model learns why the speech model
  // can't be used.
  open([](auto& p) { p.Roles.STT = {99, "stt"}; });
  EXPECT_EQ(SessionTestPeer::TranscribeAttached(*s, {"a.wav"}),
            "\n\n[1 audio file(s) attached, but the speech-to-text model is unavailable: provider 99 is gone]");
  s->Close();

  open([](auto& p) { p.Roles.STT = {6, "stt-model"}; });
  spit(h.workdir + "/one.wav", "first");
  spit(h.workdir + "/three.m4a", "third");
  spit(h.workdir + "/quiet.wav", "q");
  spit(h.dir / "private/secret.key", "k");
  // Opening a FIFO for reading normally blocks until a writer appears, so it must be turned down
  // by its file type or this test would hang.
  ASSERT_EQ(::mkfifo((h.workdir + "/pipe.wav").c_str(), 0600), 0);
  // Four replies for seven entries: the missing, protected and pipe files use none. They go in
  // order to one.wav, three.m4a, quiet.wav and one.wav again, so the same file first succeeds and
  // then meets the 400. A repeated entry is sent again, not reused.
  h.server.Enqueue(fake::Body(R"({"text":"one said"})"));
  h.server.Enqueue(fake::Body(R"({"text":"three said"})"));
  h.server.Enqueue(fake::Body(R"({"text":" \n"})"));
  h.server.Enqueue(fake::ErrorReply(400, R"({"error":{"message":"bad file","type":"invalid_request_error"}})"));
  std::string real = fs::canonical(h.workdir).string();
  std::string secret = (h.dir / "private/secret.key");
  std::string out = SessionTestPeer::TranscribeAttached(
      *s, {"one.wav", real + "/missing.wav", real + "/three.m4a", secret, "pipe.wav", "quiet.wav", "one.wav"});
  // Notes call a file by its base name even when it was given as a full path, while the error
  // inside keeps the full path.
  std::string want =
      "\n\n[Transcript of audio one.wav:\none said]"
      "\n\n[Audio missing.wav could not be read: open " + real + "/missing.wav: no such file or directory]"
      "\n\n[Transcript of audio three.m4a:\nthree said]"
      "\n\n[Audio secret.key could not be read: Paths that hold credentials can't be accessed: " + secret + "]"
      "\n\n[Audio pipe.wav could not be read: " + real + "/pipe.wav is not a regular file]"
      "\n\n[No speech was detected in audio quiet.wav]"
      "\n\n[Transcription of audio one.wav failed: ";
  // The text stops where the service's error begins; its end is checked separately, so the wording
  // in between stays open.
  EXPECT_EQ(out.substr(0, want.size()), want);
  EXPECT_TRUE(str::HasSuffix(out, "bad file]")) << out;
  // Only the readable files went out, relative ones from the workspace.
  EXPECT_EQ(h.server.RequestCount(), 4u);
}

// Runs a whole turn in which the chat model can't see images: the vision model describes them
// first, and the description takes their place in the chat request.
TEST_F(MediaSession, ImagesAreDescribedForAModelThatCannotSee) {
  open([](auto& p) {
    p.Roles.Vision = {8, "eye-model"};
    p.ModelSeesImages = false;
  });
  std::vector<store::UsageEvent> usage;
  std::mutex mu;
  // The sink and the checks below share the mutex, so the test assumes nothing about which thread
  // reports usage.
  s->SetUsageSink([&](store::UsageEvent ev) {
    std::lock_guard<std::mutex> g(mu);
    usage.push_back(std::move(ev));
  });
  // Order matters: the first reply answers the vision request and the second the chat request. The
  // two fragments must be joined into "A cat on a mat."
  h.server.Enqueue(fake::chat::Text({"A cat ", "on a mat."}));
  h.server.Enqueue(fake::chat::Text({"Nice cat."}));
  protocol::TurnStartParams tp;
  tp.SessionID = s->ID();
  tp.Text = "what is this?";
  tp.Images = {json::Bytes{"img-1"}};
  auto em = std::make_shared<FakeEmitter>();
  s->RunRequest(Context::Background(), "t_1", tp, em);
  auto reqs = h.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(str::Contains(reqs[0].body, R"("model":"eye-model")")) << reqs[0].body;
  EXPECT_TRUE(str::Contains(reqs[0].body, "Describe the contents of these images in detail")) << reqs[0].body;
  EXPECT_TRUE(str::Contains(reqs[0].body, base64::StdEncode("img-1"))) << reqs[0].body;
  // The image bytes must not reach the chat model in any message of its request.
  EXPECT_FALSE(str::Contains(reqs[1].body, base64::StdEncode("img-1"))) << reqs[1].body;
  auto msgs = RequestMessages(reqs[1]);
  EXPECT_TRUE(str::HasSuffix(msgs.back().second,
                             "what is this?\n\n[Description of the 1 image(s) attached to this message (written "
                             "by eye-model; you are not seeing the original images):\nA cat on a mat.]"))
      << msgs.back().second;
  // The conversation still shows the picture.
  auto items = em->Items("item/completed", protocol::kItemKindUserMessage);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Images.size(), 1u);
  EXPECT_EQ(items[0].Text, "what is this?");
  {
    std::lock_guard<std::mutex> g(mu);
    // Only a lower bound, since the chat request may report usage of its own; the vision call
    // comes first.
    ASSERT_GE(usage.size(), 1u);
    EXPECT_EQ(usage[0].Model, "eye-model");
    EXPECT_EQ(usage[0].Detail, "vision");
    EXPECT_FALSE(usage[0].Failed);
  }

  // A blank description keeps the images; a failure becomes a note.
  h.server.Enqueue(fake::chat::Text({"  "}));
  // The empty result means there is no description to add to the message.
  EXPECT_EQ(SessionTestPeer::DescribeImages(*s, {json::Bytes{"x"}}), "");
  h.server.Enqueue(fake::ErrorReply(400, R"({"error":{"message":"no vision","type":"invalid_request_error"}})"));
  // The count covers both images, which share one request and therefore one failure note.
  EXPECT_TRUE(str::HasPrefix(SessionTestPeer::DescribeImages(*s, {json::Bytes{"x"}, json::Bytes{"y"}}),
                             "\n\n[2 image(s) attached, but describing them failed: "));
  EXPECT_EQ(SessionTestPeer::DescribeImages(*s, {}), "");
  {
    std::lock_guard<std::mutex> g(mu);
    // A failed description is still reported to the usage sink, marked as failed.
    EXPECT_TRUE(usage.back().Failed);
    EXPECT_EQ(usage.back().Detail, "vision");
  }
}

}  // namespace
}  // namespace norvel::agent
