// Audio attached to user input: clip durations against sox, native clips
// and transcription, the per-request copy and remembered rejections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/families/families.h"
#include "agent/families/host_fake.h"
#include "base/ids.h"
#include "i18n/i18n.h"
#include "llm/error.h"
#include "sqlite/sqlite.h"

namespace norvel::agent {
namespace {

namespace fs = std::filesystem;

// Exercises durations, attachment preparation, per-request copies and rejection memory on files
// built for each test. The first helpers nest to assemble WAV bytes by hand: chunks go into a RIFF
// wrapper, and at a byte rate of 1000 a data body of n bytes lasts n ms, which is how the session
// tests choose durations. Session tests open a session through the AudioSession fixture and reach
// its internals through SessionTestPeer. The comparison with sox runs shell commands, so sox, soxi
// and lame have to be installed.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The size field holds the length without the pad byte: "abc" is written with size 3 but takes 8 +
// 3 + 1 bytes. With pad false the last byte is left out, as some files do at their end.
std::string chunk(std::string_view id, std::string_view body, bool pad = true) {
  std::string c = std::string(id) + le32(static_cast<uint32_t>(body.size())) + std::string(body);
  if (pad && body.size() % 2) c += '\0';
  return c;
}

// A RIFF/WAVE file of the given chunks.
std::string riff(const std::string& chunks) {
  // The RIFF size counts "WAVE" and the chunks, but not the eight bytes of its own header.
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// A 16-byte body, the least audioDuration accepts. Sample rate and byte rate are equal because the
// format is mono with one byte per sample. The literals hold zero bytes, so their length is passed
// explicitly.
std::string fmt(uint32_t byteRate) {
  std::string b = std::string("\x01\x00\x01\x00", 4) + le32(byteRate) + le32(byteRate) +
                  std::string("\x01\x00\x08\x00", 4);
  return chunk("fmt ", b);
}

// Returns what the command prints to standard output. A command that cannot start or exits with an
// error fails the test but does not stop it, so callers may go on with an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr) << cmd;
  if (!f) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << cmd;
  return out;
}

// A sine WAV made by sox: rate, bits, seconds.
std::string soxWav(const std::string& dir, const std::string& name, int rate, int bits, double secs) {
  std::string p = dir + "/" + name;
  // The path is single-quoted for the shell, so a directory with spaces works.
  run("sox -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) + " -c 1 '" + p +
      "' synth " + std::to_string(secs) + " sine 440 2>&1");
  return p;
}

// Each expected kAudioBudgetMS stands for a file that cannot be measured; the other rows check the
// arithmetic and the walk over chunks. In the row with "LIST", the 3-byte body takes 4 bytes, and
// a walk that forgot the pad would miss "data" by one byte. In the last row, 999 data bytes
// without a pad put the next offset one past the end, which ends the walk with the length already
// taken.
TEST(AudioDuration, SyntheticChunks) {
  // At 16000 bytes per second this is the 2000 ms of the first row.
  std::string data32000(32000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    int64_t ms;
  } cases[] = {
      {"2 s", riff(fmt(16000) + chunk("data", data32000)), 2000},
      {"at least 1 ms", riff(fmt(16000) + chunk("data", "0123456789")), 1},
      {"odd chunk before data is padded", riff(fmt(1000) + chunk("LIST", "abc") + chunk("data", std::string(500, 'd'))), 500},
      {"a later chunk replaces an earlier one", riff(fmt(1000) + chunk("data", std::string(10, 'd')) + chunk("data", std::string(2000, 'd'))), 2000},
      {"data past the end", riff(fmt(16000)) + "data" + le32(32000) + "short", kAudioBudgetMS},
      {"no fmt", riff(chunk("data", data32000)), kAudioBudgetMS},
      {"short fmt", riff(chunk("fmt ", "0123456789") + chunk("data", data32000)), kAudioBudgetMS},
      {"no data", riff(fmt(16000)), kAudioBudgetMS},
      {"zero byte rate", riff(fmt(0) + chunk("data", data32000)), kAudioBudgetMS},
      {"not RIFF", "RIFX" + riff(fmt(16000)).substr(4), kAudioBudgetMS},
      {"not WAVE", "RIFF\x04\0\0\0AVI ", kAudioBudgetMS},
      {"too short", "RIFF", kAudioBudgetMS},
      {"last pad byte left out", riff(fmt(1000) + chunk("data", std::string(999, 'd'), false)), 999},
  };
  for (const auto& c : cases) EXPECT_EQ(audioDuration(c.bytes), c.ms) << c.name;
}

// Uses soxi as an independent judge, so an error shared by the helpers above and audioDuration
// would still show.
TEST(AudioDuration, AgreesWithSox) {
  sqlite::TempDir dir;
  struct Case {
    std::string name;
    int rate, bits;
    double secs;
    std::string before, after;  // chunks spliced in around "data"
  } cases[] = {
      {"plain.wav", 16000, 16, 2.5, "", ""},
      {"odd-data.wav", 8001, 8, 1, "", ""},
      {"list-odd.wav", 11025, 8, 0.75, chunk("LIST", "INFOISFT\x05\0\0\0sox!\0"), ""},
      {"list-after.wav", 22050, 16, 1.3, chunk("LIST", "INFOICMT\x03\0\0\0hi\0"), chunk("LIST", "x")},
  };
  for (const auto& c : cases) {
    std::string p = soxWav(dir.path(), c.name, c.rate, c.bits, c.secs);
    std::string b = slurp(p);
    size_t data = b.find("data");
    ASSERT_NE(data, std::string::npos) << c.name;
    // Drops the first 12 bytes, since riff writes a new header whose size includes the spliced
    // chunks.
    std::string chunks = b.substr(12, data - 12) + c.before + b.substr(data) + c.after;
    spit(p, riff(chunks));
    // soxi -D prints the duration in seconds.
    double oracle = std::stod(run("soxi -D '" + p + "'"));
    int64_t ms = audioDuration(slurp(p));
    // audioDuration rounds down to whole milliseconds, so a difference of up to 1 is allowed.
    EXPECT_NEAR(static_cast<double>(ms), oracle * 1000, 1.0) << c.name;
  }
  std::string mp3 = dir.path() + "/clip.mp3";
  run("sox -n -r 16000 -c 1 -t wav - synth 1 sine 300 2>/dev/null | lame --quiet - '" + mp3 + "'");
  // The clip lasts one second, yet it has no RIFF header and is charged the whole budget.
  EXPECT_EQ(audioDuration(slurp(mp3)), kAudioBudgetMS);
}

// Gives each test a harness with an open store and a protected directory that already holds a
// valid clip.
class AudioSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The notes are compared as English text, so the locale has to be set before a session
    // produces any.
    i18n::SetLocale("en");
    h.OpenStore();
    secret = h.dir / "private";
    fs::create_directories(secret);
    // A well-formed WAV, so a refusal can only come from where it lies and not from its content.
    spit(secret + "/secret.wav", riff(fmt(1000) + chunk("data", "dd")));
  }
  // The locale is global and would carry over into later tests.
  void TearDown() override { i18n::SetLocale("zh-CN"); }

  protocol::SessionStartParams native() {
    auto p = h.Params();
    p.EnabledBuiltins = {"read_file"};
    // Without this nativeAudio is false and each attachment would be transcribed.
    p.Model.Capabilities.AudioInput = "supported";
    p.ProtectedPaths = {secret};
    return p;
  }
  std::string wav(const std::string& name, int64_t ms) {
    std::string p = h.workdir + "/" + name;
    spit(p, riff(fmt(1000) + chunk("data", std::string(static_cast<size_t>(ms), 'a'))));
    return p;
  }
  // A user message whose text is "listen", so whatever follows that word in a result was added by
  // withAudio.
  llm::Message userWith(std::vector<llm::Audio> clips) {
    llm::Message m;
    m.Role = std::string(llm::kRoleUser);
    m.ID = ids::NewID("user");
    m.Content = "listen";
    m.Audio = std::move(clips);
    return m;
  }
  // Builds the record prepareAttachedAudio would make. The digest is taken from the file as it is
  // now, so the file must exist, and a later edit shows up as a mismatch. The duration is the
  // caller's word and is not measured.
  llm::Audio clipOf(const std::string& p, int64_t ms) {
    llm::Audio a;
    a.Path = p;
    a.Format = "wav";
    a.SHA256 = ids::Sha256Hex(slurp(p));
    a.DurationMS = ms;
    return a;
  }

  AgentHarness h;
  std::string secret;
};

TEST_F(AudioSession, PreparingInputNativelyOrAsNotes) {
  auto s = h.Open(native());
  ASSERT_TRUE(s);
  // The upper-case extension checks that the choice of route ignores case; the resulting Format is
  // "wav".
  wav("talk.WAV", 2000);
  wav("rel.wav", 100);
  spit(h.workdir + "/memo.m4a", "m4a");
  spit(h.workdir + "/noext", "raw");
  spit(h.workdir + "/empty.wav", "");
  std::string mp3 = h.workdir + "/a.mp3";
  // Not a RIFF file, so its 100 bytes count as the full 180 seconds: the first MP3 uses up the
  // budget and the second is refused.
  spit(mp3, std::string(100, 'm'));
  spit(h.workdir + "/b.mp3", std::string(100, 'm'));
  // The count in the text is fixed at two, so the cases that use it must leave exactly two files
  // for transcription.
  const std::string noSTT2 =
      "\n\n[2 audio file(s) attached, but no speech-to-text model is configured, so they were not "
      "transcribed]";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> clips;  // paths sent natively
    std::string note;
  } cases[] = {
      {"extensions decide", {h.workdir + "/talk.WAV", h.workdir + "/memo.m4a", h.workdir + "/noext"},
       {h.workdir + "/talk.WAV"}, noSTT2},
      {"relative to the workspace", {"rel.wav"}, {"rel.wav"}, ""},
      {"two MP3 clips", {mp3, h.workdir + "/b.mp3"}, {mp3},
       "\n[Audio b.mp3 was not sent: native audio exceeds the 180-second request budget]"},
      {"empty file", {h.workdir + "/empty.wav"}, {},
       "\n[Audio empty.wav was not sent: audio must be a regular file of at most 8 MiB]"},
      {"missing file", {h.workdir + "/gone.wav"}, {},
       "\n[Audio gone.wav was not sent: open " + fs::canonical(h.workdir).string() +
           "/gone.wav: no such file or directory]"},
      {"a credential", {secret + "/secret.wav"}, {},
       "\n[Audio secret.wav was not sent: Paths that hold credentials can't be accessed: " + secret +
           "/secret.wav]"},
      {"a directory", {h.workdir + "/dir.wav"}, {},
       "\n[Audio dir.wav was not sent: audio must be a regular file of at most 8 MiB]"},
  };
  // The table holds only the path, so creating the directory here is early enough for the loop.
  // Its name ends in .wav to get it past the extension check and as far as the read.
  fs::create_directories(h.workdir + "/dir.wav");
  for (const auto& c : cases) {
    auto [note, clips] = SessionTestPeer::PrepareAudio(*s, c.paths);
    EXPECT_EQ(note, c.note) << c.name;
    std::vector<std::string> got;
    for (const auto& a : clips) {
      got.push_back(a.Path);
      // Preparing reads the file, but the bytes must not travel on into the history.
      EXPECT_TRUE(a.Data.empty());
      EXPECT_EQ(a.SHA256.size(), 64u);
    }
    EXPECT_EQ(got, c.clips) << c.name;
  }
  auto [note, clips] = SessionTestPeer::PrepareAudio(*s, {h.workdir + "/talk.WAV"});
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].Format, "wav");
  EXPECT_EQ(clips[0].DurationMS, 2000);
  // An ended context prepares nothing.
  auto [dead, cancel] = WithCancel(Context::Background());
  cancel();
  auto none = SessionTestPeer::PrepareAudio(*s, {h.workdir + "/talk.WAV"}, dead);
  EXPECT_EQ(none.first, "");
  EXPECT_TRUE(none.second.empty());

  // A route without native audio transcribes everything.
  auto p = native();
  // With the capability unset even WAV files go to transcription, which is why both are counted in
  // the note.
  p.Model.Capabilities.AudioInput = "";
  auto plain = h.Open(p);
  auto [n2, c2] = SessionTestPeer::PrepareAudio(*plain, {h.workdir + "/talk.WAV", "rel.wav"});
  EXPECT_TRUE(c2.empty());
  EXPECT_EQ(n2, noSTT2);
}

TEST_F(AudioSession, EachRequestGetsClipsWithinBudgetOrNotes) {
  auto s = h.Open(native());
  ASSERT_TRUE(s);
  auto model = s->Model();
  std::string a = wav("a.wav", 70000), b = wav("b.wav", 70000), c = wav("c.wav", 70000);
  // Together 210 seconds against a budget of 180. Going from the newest, c brings the total to 70
  // and b to 140; a would make it 210 and is left out.
  SessionTestPeer::SetMessages(*s, {userWith({clipOf(a, 70000)}), userWith({clipOf(b, 70000)}),
                                    userWith({clipOf(c, 70000)})});
  auto msgs = SessionTestPeer::AudioMessages(*s, model);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Content, "listen\n[Audio a.wav omitted: outside the retained audio duration budget]");
  EXPECT_TRUE(msgs[0].Audio.empty());
  EXPECT_EQ(msgs[1].Audio.size(), 1u);
  EXPECT_EQ(msgs[2].Audio[0].Data, slurp(c));
  EXPECT_EQ(msgs[2].Content, "listen");
  // The history itself keeps no bytes.
  EXPECT_TRUE(s->Messages()[2].Audio[0].Data.empty());

  // A digest kept for a settled file does not hide an edit.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The pause is longer than the 100 ms audioDigest waits before it trusts file times, so this
  // call stores settled digests and the next one can reuse them.
  EXPECT_EQ(SessionTestPeer::AudioMessages(*s, model)[1].Audio.size(), 1u);
  EXPECT_EQ(SessionTestPeer::AudioMessages(*s, model)[1].Audio.size(), 1u);
  {
    std::string same = slurp(b);
    // With the size unchanged, the edit has to be noticed without its help; the cached digest must
    // not be used.
    same[same.size() - 1] = 'z';  // same size, other bytes
    spit(b, same);
  }
  EXPECT_EQ(SessionTestPeer::AudioMessages(*s, model)[1].Content,
            "listen\n[Audio b.wav omitted: local audio changed since attachment]");

  // An edited and a deleted clip.
  spit(b, riff(fmt(1000) + chunk("data", "changed")));
  // Deleted rather than edited, so the read itself fails and the reason differs from that for b.
  fs::remove(c);
  msgs = SessionTestPeer::AudioMessages(*s, model);
  EXPECT_EQ(msgs[2].Content, "listen\n[Audio c.wav omitted: local audio is unavailable]");
  EXPECT_EQ(msgs[1].Content, "listen\n[Audio b.wav omitted: local audio changed since attachment]");
  // Neither c nor b was loaded, so neither added to the total, and a fits although it was left out
  // before.
  EXPECT_EQ(msgs[0].Audio.size(), 1u);  // the budget is left for the oldest

  // Routes that take no native audio.
  for (const char* proto : {"responses", "anthropic-messages"}) {
    // The capability still says "supported" here; the protocol alone rules native audio out.
    auto other = model;
    other.APIProtocol = proto;
    msgs = SessionTestPeer::AudioMessages(*s, other);
    EXPECT_EQ(msgs[0].Content, "listen\n[Audio a.wav omitted: this model route does not accept native audio]");
  }
  auto unsupported = model;
  unsupported.Capabilities.AudioInput = "unsupported";
  EXPECT_TRUE(SessionTestPeer::AudioMessages(*s, unsupported)[0].Audio.empty());
}

// Follows one rejection through the history, the store, later requests, a save into a second store
// and another session.
TEST_F(AudioSession, RejectionsAreRememberedPerRoute) {
  auto s = h.Open(native());
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Checkpoint());  // work state belongs to a stored session
  auto model = s->Model();
  std::string route = audioRoute(model);
  EXPECT_EQ(route, "0|" + model.BaseURL + "|chat-completions|test-model");
  // The lengths differ on purpose. wav fills each file with the same letter, so equal lengths
  // would give equal digests, and a rejection of one clip would count for both.
  std::string a = wav("a.wav", 1000), b = wav("b.wav", 1002);
  llm::Audio ca = clipOf(a, 1000), cb = clipOf(b, 1002);
  auto serviceError = [](int status, std::string code) {
    llm::Error e;
    e.Status = status;
    e.Code = std::move(code);
    e.Message = "bad audio";
    return e.ToError();
  };
  // Reads the row straight from the store, past the session's map. An error comes back as its text
  // in angle brackets, so a missing row cannot be mistaken for an empty list.
  auto stored = [&](const llm::Audio& clip) {
    std::vector<std::string> routes;
    Error e = h.db->State(Context::Background(), s->ID(), "audio-rejection:" + audioRejectionKey(clip), routes);
    return e ? std::vector<std::string>{"<" + e.Message() + ">"} : routes;
  };
  std::vector<std::string> none = {"<" + sqlite::NoRows().Message() + ">"};
  // Both clips are in the history, so marking the wrong one would be visible later.
  SessionTestPeer::SetMessages(*s, {userWith({ca, cb})});
  // Two clips in the request: the service does not say which one.
  SessionTestPeer::RecordAudioRejection(*s, {userWith({ca, cb})}, serviceError(400, "invalid_audio"), model);
  EXPECT_EQ(stored(ca), none);
  // Other statuses and codes record nothing.
  SessionTestPeer::RecordAudioRejection(*s, {userWith({ca})}, serviceError(500, "invalid_audio"), model);
  SessionTestPeer::RecordAudioRejection(*s, {userWith({ca})}, serviceError(400, "invalid_request_error"), model);
  SessionTestPeer::RecordAudioRejection(*s, {userWith({ca})}, Error::New("plain"), model);
  // Covers the three calls above: a wrong status, a code that does not mention audio, and an error
  // that is not an llm::Error.
  EXPECT_EQ(stored(ca), none);

  // The audio code is only one of two words here, so the match has to be made word by word.
  SessionTestPeer::RecordAudioRejection(
      *s, {userWith({ca})}, serviceError(400, "audio_decoding_error invalid_request_error"), model);
  EXPECT_EQ(stored(ca), (std::vector<std::string>{route}));
  EXPECT_EQ(s->Messages()[0].Audio[0].RejectedRoutes, (std::vector<std::string>{route}));
  // Marking goes by path, so the other clip in the same message stays as it was.
  EXPECT_TRUE(s->Messages()[0].Audio[1].RejectedRoutes.empty());
  auto msgs = SessionTestPeer::AudioMessages(*s, model);
  EXPECT_EQ(msgs[0].Content, "listen\n[Audio a.wav omitted: previously rejected by this model route]");
  ASSERT_EQ(msgs[0].Audio.size(), 1u);
  // Only the rejected clip turns into a note; its neighbour is still sent.
  EXPECT_EQ(msgs[0].Audio[0].Path, b);
  // Another route still gets the clip.
  auto other = model;
  // The model name is part of the route, so changing it alone makes a new route with no
  // rejections.
  other.Model = "other-model";
  EXPECT_EQ(SessionTestPeer::AudioMessages(*s, other)[0].Audio.size(), 2u);
  // The lookups for b found no row in the store, and that must not be kept as an error.
  EXPECT_FALSE(SessionTestPeer::TakePersistenceErr(*s));

  // Saving into another store copies what was remembered.
  sqlite::TempDir elsewhere;
  auto otherDB = store::Store::Open(elsewhere.path());
  ASSERT_TRUE(otherDB.ok()) << otherDB.error().Message();
  ASSERT_FALSE(s->Save(Context::Background(), **otherDB));
  std::vector<std::string> copied;
  ASSERT_FALSE((*otherDB)->State(Context::Background(), s->ID(), "audio-rejection:" + audioRejectionKey(ca), copied));
  EXPECT_EQ(copied, (std::vector<std::string>{route}));

  // Another session object finds a remembered route through the work state
  // and writes back what it merged.
  auto again = h.Open(native());
  ASSERT_FALSE(again->Checkpoint());
  llm::Audio fresh = clipOf(a, 1000);
  // A route found neither in the store nor in the history, so it can only reach the result through
  // the clip itself.
  fresh.RejectedRoutes = {"r-own"};
  std::string kind = "audio-rejection:" + audioRejectionKey(fresh);
  // Planted before the first lookup, because audioRejectionRoutes reads the store once per key and
  // then answers from its map.
  ASSERT_FALSE(h.db->PutState(Context::Background(), again->ID(), kind, std::vector<std::string>{route}));
  // The clip's own routes come first and the stored ones are added after them.
  EXPECT_EQ(SessionTestPeer::AudioRejectionRoutes(*again, fresh), (std::vector<std::string>{"r-own", route}));
  std::vector<std::string> back;
  ASSERT_FALSE(h.db->State(Context::Background(), again->ID(), kind, back));
  // The merged list differed from the stored one, so it has replaced the row.
  EXPECT_EQ(back, (std::vector<std::string>{"r-own", route}));
  EXPECT_FALSE(SessionTestPeer::TakePersistenceErr(*again));
}

// Calls the free functions alone; the path need not exist, as only its text is hashed.
TEST_F(AudioSession, APathKeyForClipsWithoutDigest) {
  llm::Audio c;
  c.Path = "/x/y.wav";
  EXPECT_EQ(audioRejectionKey(c), ids::Sha256Hex("/x/y.wav"));
  c.SHA256 = "abc";
  EXPECT_EQ(audioRejectionKey(c), "abc");
  protocol::ModelConfig m;
  m.ProviderID = 7;
  m.BaseURL = "https://api.example/v1";
  m.APIProtocol = "gemini";
  m.Model = "g";
  EXPECT_EQ(audioRoute(m), "7|https://api.example/v1|gemini|g");
  // The protocol would do, but the capability is still unset; both are needed.
  EXPECT_FALSE(nativeAudio(m));
  m.Capabilities.AudioInput = "supported";
  EXPECT_TRUE(nativeAudio(m));
}

}  // namespace
}  // namespace norvel::agent
