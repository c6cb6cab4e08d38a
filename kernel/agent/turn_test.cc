// Turns end to end against the loopback fake model service.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "agent/test_support.h"
#include "agent/text.h"
#include "base/process_testing.h"
#include "base/strings.h"
#include "base/task.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

using fake::chat::Text;

// Tests share one pattern: open a session through the harness, queue the fake server's replies in
// the order the session will ask for them, run a turn, then compare three views of it, namely the
// frames the emitter got, the requests the server saw and the messages the session keeps.
// GoogleTest builds a new fixture for each test, so the queue, the workspace and the session start
// fresh. Where a turn has to be caught midway, it runs in a Task and the test waits for a signal
// before acting.
class TurnTest : public ::testing::Test {
 protected:
  // Many checks compare whole English notices and errors, such as "Interrupted", so the locale has
  // to be set before a session writes its first text.
  void SetUp() override { i18n::SetLocale("en"); }

  // Registers a tool that blocks until its context ends.
  void AddBlockingTool(std::string name, std::string effect, std::shared_ptr<Event> started) {
    tools::Tool t;
    t.Name = std::move(name);
    t.Description = "blocks";
    t.Schema = "{\"type\":\"object\"}";
    t.Effect = std::move(effect);
    // The event is captured as a shared_ptr by value, so it lives as long as the registered
    // handler does. It is set before the wait: a test blocks on it to learn that the call is in
    // flight, and with the two swapped neither side would move.
    t.Handler = [started](const Context& ctx, std::string_view, tools::Env&) -> tools::ToolOutput {
      started->Set();
      ctx.Wait();
      // Text and error go back together, which lets SteeringCancelsToolRound check that what a
      // tool had produced before it was cancelled still reaches the history, as "partial\nError:
      // context canceled".
      return tools::ToolOutput("partial", ctx.Err());
    };
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that registering
    // worked. Inside a helper a failed ASSERT returns from the helper alone; the test that called
    // it runs on.
    ASSERT_FALSE(SessionTestPeer::Registry(*h.session).Register(std::move(t)));
  }

  // Registers "ext", which asks for approval as an external call.
  void AddExternalTool() {
    // The approval is asked for by the handler itself, in the middle of its run. A refusal returns
    // before the last line, so a tool result of "called" proves that the approval was granted.
    tools::Tool t;
    t.Name = "ext";
    t.Description = "external";
    t.Schema = "{}";
    t.Effect = "read";
    t.Handler = [](const Context& ctx, std::string_view, tools::Env& env) -> tools::ToolOutput {
      if (Error e =
              env.RequestApproval(ctx, tools::kEffectExternal, "tool", "Call tool ext", "{}", ""))
        return e;
      return tools::ToolOutput("called");
    };
    ASSERT_FALSE(SessionTestPeer::Registry(*h.session).Register(std::move(t)));
  }

  // Both helpers above reach the registry through h.session, so a test must call h.Open before it
  // calls them.
  AgentHarness h;
};

// The simplest full turn: one reasoning chunk, two text chunks and a usage report, followed
// through the frames, the history and the request. The usage numbers are 11 in, 2 out and 13 in
// all, and each is chosen to be different so that a mixed-up field shows.
TEST_F(TurnTest, PlainAnswer) {
  auto s = h.Open();
  fake::Reply r =
      fake::chat::Stream({fake::chat::ReasoningChunk("think"), fake::chat::TextChunk("Hel"),
                          fake::chat::TextChunk("lo"), fake::chat::FinishChunk("stop"),
                          fake::chat::UsageChunk(11, 2, 13)});
  h.server.Enqueue(r);
  auto em = h.Run("Say hello");

  auto methods = em->Methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "turn/started");
  EXPECT_EQ(methods.back(), "turn/completed");
  auto users = em->Items("item/completed", protocol::kItemKindUserMessage);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Text, "Say hello");
  auto llmItems = em->Items("item/completed", protocol::kItemKindLLM);
  ASSERT_EQ(llmItems.size(), 1u);
  EXPECT_EQ(llmItems[0].Seq, 1);
  EXPECT_EQ(llmItems[0].Round, 1);
  EXPECT_EQ(llmItems[0].Text, "think");
  EXPECT_TRUE(llmItems[0].PreparationMS.has_value());
  ASSERT_TRUE(llmItems[0].Usage.has_value());
  EXPECT_EQ(llmItems[0].Usage->TotalTokens, 13);
  auto answers = em->Items("item/completed", protocol::kItemKindAgentMessage);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Text, "Hello");
  // Deltas are looked up by item ID, one for each streamed chunk: "Hel" and "lo" belong to the
  // answer item and add up to its "Hello", while "think" belongs to the model call's item.
  EXPECT_EQ(em->Deltas(answers[0].ID), (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(em->Deltas(llmItems[0].ID), std::vector<std::string>{"think"});
  auto done = em->Turns("turn/completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Error, "");
  ASSERT_TRUE(done[0].Usage.has_value());
  EXPECT_EQ(done[0].Usage->InputTokens, 11);

  auto history = s->Messages();
  // Three messages: the system prompt, the user's text and the answer. Other tests index into the
  // history on the same footing, with the system message at 0 and the first user message at 1.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].Role, "user");
  EXPECT_EQ(history[2].Role, "assistant");
  EXPECT_EQ(history[2].Content, "Hello");
  // The message in the history and the item the host was shown carry one ID, so the two can be
  // matched later.
  EXPECT_EQ(history[2].ID, answers[0].ID);
  EXPECT_EQ(s->Title(), "Say hello");
  EXPECT_EQ(s->TurnCount(), 1);
  EXPECT_FALSE(s->Busy());
  EXPECT_EQ(SessionTestPeer::LastInputTokens(*s), 11);

  // The request carried the system prompt with the time note and the user
  // text with its time prefix.
  auto msgs = RequestMessages(h.server.Requests()[0]);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].second.find("Current local time for this request: "), std::string::npos);
  EXPECT_TRUE(str::HasPrefix(msgs[1].second, "[Current local time for this request: "));
  EXPECT_TRUE(str::HasSuffix(msgs[1].second, "]\n\nSay hello"));
}

// Each request carries the session's history as it stands then, with the
// notes of that request alone (the time on the system message and on the
// last user message, a clip read in or left out), whatever the requests
// before it wrote into their copies: turns after turns, a turn with a
// call, a history rewritten, a clip whose file is missing and then there.
TEST_F(TurnTest, EachRequestCarriesTheHistoryAsItIsNow) {
  auto p = h.Params();
  // With audio input declared as supported, a clip goes out as audio when its file can be read.
  // The two clip steps below depend on this.
  p.Model.Capabilities.AudioInput = "supported";
  auto s = h.Open(p);
  // The note stands at the front of a user message but at the end of the system message, so the
  // two need different searches. This pattern is anchored to the start and takes in the blank line
  // after the note, so that what remains is the bare content.
  static const std::regex userTime(R"(^\[Current local time for this request: [^\]]*\]\n\n)");
  const std::string sysTime = "\nCurrent local time for this request: ";
  const std::string clip = h.workdir + "/clip.wav";
  const std::string clipNote = "\n[Audio clip.wav omitted: local audio is unavailable]";
  // Works on a copy of the messages and puts the whole list back, so the session sees a history
  // replaced from outside and not one that grew by appending.
  auto rewrite = [&](std::function<void(std::vector<llm::Message>&)> change) {
    std::vector<llm::Message> ms = s->Messages();
    change(ms);
    SessionTestPeer::SetMessages(*s, std::move(ms));
  };
  // Writes the four bytes lowest first, as RIFF headers want them, whatever the machine's own
  // order: 1000 is 0x3E8 and becomes E8 03 00 00.
  auto le32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; i++) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  // The steps run in order on one session, so each inherits the history the earlier ones left.
  // Before changes the history or the disk just ahead of the turn, and replies holds one entry for
  // each request the turn should make.
  struct Step {
    const char* name;
    std::function<void()> before;
    std::vector<fake::Reply> replies;
  } steps[] = {
      {"a plain turn", [] {}, {Text({"a1"})}},
      {"the next turn", [] {}, {Text({"a2"})}},
      {"a turn with a call",
       [] {},
       {ToolCallReply("c1", "read_file", R"({"path":"missing.txt"})"), Text({"a3"})}},
      {"a history rewritten",
       [&] {
         rewrite([](std::vector<llm::Message>& ms) {
           // Drops messages 1 and 2, the first turn's text and its answer "a1". The second turn's
           // user message moves to index 1, and its text is then changed, so both the length and
           // the content differ from what was last sent.
           ms.erase(ms.begin() + 1, ms.begin() + 3);
           ms[1].Content = "two, said again";
         });
       },
       {Text({"a4"})}},
      {"a clip whose file is missing",
       [&] {
         rewrite([&](std::vector<llm::Message>& ms) {
           llm::Message m;
           m.Role = std::string(llm::kRoleUser);
           m.ID = "clip";
           m.Content = "listen";
           llm::Audio a;
           a.Path = clip;
           a.Format = "wav";
           a.DurationMS = 1000;
           m.Audio = {a};
           ms.push_back(m);
           // An answer follows the clip so that it looks like a finished turn. The next turn's
           // text is then the last user message, and a time note on the clip's message would be
           // caught as misplaced.
           llm::Message r;
           r.Role = std::string(llm::kRoleAssistant);
           r.ID = "heard";
           r.Content = "heard";
           ms.push_back(r);
         });
       },
       {Text({"a5"})}},
      {"and once it is there",
       [&] {
         // The body of a WAV fmt chunk: PCM, one channel, 1000 samples a second, 1000 bytes a
         // second, one byte per frame, 8 bits per sample. The explicit lengths of 4 matter, since
         // a string built from the bare literal would stop at its first zero byte.
         const std::string body = std::string("\x01\x00\x01\x00", 4) + le32(1000) + le32(1000) +
                                  std::string("\x01\x00\x08\x00", 4);
         const std::string data(1000, 'a');
         // The RIFF size counts all that follows it: 4 for "WAVE", 8 + 16 for the fmt chunk and 8
         // + 1000 for the data chunk, 1036 in all. A thousand bytes at this rate last one second,
         // which agrees with the DurationMS of 1000 given to the message.
         std::ofstream(clip, std::ios::binary)
             << "RIFF" << le32(static_cast<uint32_t>(4 + 8 + body.size() + 8 + data.size()))
             << "WAVE"
             << "fmt " << le32(static_cast<uint32_t>(body.size())) << body << "data"
             << le32(static_cast<uint32_t>(data.size())) << data;
       },
       {Text({"a6"})}},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    // Read after before() has run, since the last step creates the file there. The value decides
    // below whether the clip must have been sent or replaced by a note.
    const bool clipThere = std::filesystem::exists(clip);
    for (const auto& r : step.replies) h.server.Enqueue(r);
    // The server keeps the requests of all the steps, so this count marks where the requests of
    // the coming turn begin.
    const size_t seen = h.server.Requests().size();
    auto em = h.Run("turn " + std::to_string(++n));
    ASSERT_EQ(em->Turns("turn/completed").size(), 1u);
    const std::vector<llm::Message> history = s->Messages();
    auto requests = h.server.Requests();
    ASSERT_EQ(requests.size(), seen + step.replies.size());
    for (size_t r = seen; r < requests.size(); r++) {
      auto sent = RequestMessages(requests[r]);
      // The history is read after the turn and may be longer than a request of it. In the step
      // with a call it ends with nine messages, while the first request carried six and the second
      // eight. A request is therefore compared with the front part of the history.
      ASSERT_LE(sent.size(), history.size());
      size_t times = 0, lastUser = 0;
      for (size_t i = 0; i < sent.size(); i++) {
        // Found among the messages that were sent, not in the whole history, because the time note
        // belongs on the last user message of that request.
        if (history[i].Role == llm::kRoleUser) lastUser = i;
      }
      for (size_t i = 0; i < sent.size(); i++) {
        // An assistant message that holds just a tool call shows up here with the text "null" for
        // its content, while the history keeps an empty string.
        std::string text = sent[i].second == "null" ? "" : sent[i].second;
        EXPECT_EQ(sent[i].first, history[i].Role) << i;
        if (i == 0) {
          size_t at = text.find(sysTime);
          ASSERT_NE(at, std::string::npos);
          // Cuts the note and everything after it, which leaves the system prompt as the history
          // has it.
          text.resize(at);
          times++;
        }
        std::smatch m;
        if (std::regex_search(text, m, userTime)) {
          EXPECT_EQ(i, lastUser) << "a time note on message " << i;
          text = m.suffix();
          times++;
        }
        if (!history[i].Audio.empty()) {
          // Read in, or left out with a note.
          EXPECT_EQ(text.find("input_audio") != std::string::npos, clipThere) << text;
          // Once the clip is read in, the content is a list of parts with the audio inside, so
          // there is no plain text left to compare with the history.
          if (clipThere) continue;
          ASSERT_TRUE(str::HasSuffix(text, clipNote)) << text;
          text.resize(text.size() - clipNote.size());
        }
        EXPECT_EQ(text, history[i].Content) << i;
      }
      // One note on the system message and one on the last user message. A larger count would mean
      // that a note written for an earlier request had leaked into the history; a smaller one,
      // that a request went out without its time.
      EXPECT_EQ(times, 2u);
    }
  }
}

// With no text and nothing waiting, the turn ends before "turn/started" is sent, and it does not
// count as a turn. No reply is queued because the model should not be asked.
TEST_F(TurnTest, EmptyTurnSaysNothing) {
  auto s = h.Open();
  auto em = h.Run("");
  EXPECT_TRUE(em->Frames().empty());
  EXPECT_EQ(s->TurnCount(), 0);
}

TEST_F(TurnTest, ClosingTheSessionEndsTheCommandsItStarted) {
  auto s = h.Open();
  // The shell prints its own process ID and leaves a sleep behind it. The sleep's output is sent
  // to /dev/null so that it does not hold the command's output pipe open; the call can then finish
  // while its process group lives on.
  h.server.Enqueue(ToolCallReply("c1", "run_command",
                                 R"({"command":"echo $$; sleep 300 >/dev/null 2>&1 &"})", ""));
  h.server.Enqueue(ToolCallReply("c2", "run_command", R"({"command":"echo $$","session":"new"})", ""));
  h.server.Enqueue(Text({"started"}));
  auto em = h.Run("start them");
  auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(calls.size(), 2u);
  std::vector<pid_t> groups;
  for (const auto& c : calls) {
    // The first line of each result is the shell's process ID, used here as the ID of its process
    // group. That works because each command leads a group of its own.
    auto pid = str::ParseInt(str::Cut(c.ToolResult, "\n").before);
    ASSERT_TRUE(pid) << c.ToolResult;
    groups.push_back(static_cast<pid_t>(*pid));
    // Checked before the close: if the groups had already ended, the last check would pass without
    // showing anything about Close.
    EXPECT_TRUE(proc::GroupAlive(groups.back())) << c.ToolResult;
  }
  s->Close();
  for (pid_t g : groups) EXPECT_TRUE(proc::GroupGoneWithin(g)) << g;
}

TEST_F(TurnTest, ToolCallReadsWorkspaceFile) {
  auto s = h.Open();
  sqlite::WriteFile(h.workdir + "/notes.txt", "the secret word is kiwi\n");
  h.server.Enqueue(ToolCallReply("call_1", "read_file", R"({"path":"notes.txt"})", "Looking."));
  h.server.Enqueue(Text({"It is kiwi."}));
  auto em = h.Run("What is the word?");

  auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ToolName, "read_file");
  EXPECT_EQ(calls[0].Summary, "notes.txt");
  EXPECT_FALSE(calls[0].ToolFailed);
  EXPECT_NE(calls[0].ToolResult.find("kiwi"), std::string::npos);
  EXPECT_EQ(calls[0].Seq, 2);  // after the first model call
  auto started = em->Items("item/started", protocol::kItemKindToolCall);
  ASSERT_EQ(started.size(), 1u);
  // The started and the completed frame of a call carry the same ID, which is how a host replaces
  // the running entry with the finished one.
  EXPECT_EQ(started[0].ID, calls[0].ID);

  auto history = s->Messages();
  // System, user, the assistant message with the call, the tool result and the final answer. Turns
  // with a single tool call have this shape, so index 3 is the tool result in later tests too.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[2].ToolCalls.size(), 1u);
  EXPECT_EQ(history[3].Role, "tool");
  EXPECT_EQ(history[3].ToolCallID, "call_1");
  ASSERT_TRUE(history[3].Sampling.has_value());
  // Two IDs meet in the tool message: ToolCallID is the model's own "call_1", and Sampling->ID is
  // that of the timeline item.
  EXPECT_EQ(history[3].Sampling->ID, calls[0].ID);
  EXPECT_EQ(history[4].Content, "It is kiwi.");

  // The second request carried the tool result; the second call has no
  // preparation time.
  auto reqs = h.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("kiwi"), std::string::npos);
  auto llmItems = em->Items("item/completed", protocol::kItemKindLLM);
  ASSERT_EQ(llmItems.size(), 2u);
  EXPECT_EQ(llmItems[1].Round, 2);
  EXPECT_FALSE(llmItems[1].PreparationMS.has_value());
}

// Three results could carry the key: a file's content, a search hit and an error message. The same
// results are then checked in four places, namely the items shown to the host, the session's
// messages, the stored transcript and the last request sent.
TEST_F(TurnTest, EveryToolsOutputIsScrubbedOfTheSessionsSecrets) {
  h.OpenStore();
  auto s = h.Open();
  // The session's model key is "test-key".
  sqlite::WriteFile(h.workdir + "/env.txt", "API_KEY=test-key\nother=1\n");
  h.server.Enqueue(ToolCallReply("call_r", "read_file", R"({"path":"env.txt"})"));
  h.server.Enqueue(ToolCallReply("call_s", "search_files", R"({"pattern":"API_KEY"})"));
  // No such file exists, so the call fails, and its error names the path with the key in it. This
  // covers the failure text, which does not come from any file.
  h.server.Enqueue(ToolCallReply("call_e", "read_file", R"({"path":"test-key.txt"})"));
  h.server.Enqueue(Text({"done"}));
  auto em = h.Run("show me the settings");

  auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].ToolFailed);
  EXPECT_TRUE(calls[2].ToolFailed);
  for (const auto& c : calls) {
    EXPECT_EQ(c.ToolResult.find("test-key"), std::string::npos) << c.ToolName << ": " << c.ToolResult;
    // The marker is required as well as the key's absence. A result that was empty or cut short
    // would satisfy the first check without any scrubbing.
    EXPECT_NE(c.ToolResult.find("[REDACTED]"), std::string::npos) << c.ToolName << ": " << c.ToolResult;
  }
  for (const auto& m : s->Messages()) {
    // Other roles are passed over because the model's own third call names "test-key.txt" in its
    // arguments; this test is about what tools return.
    if (m.Role != "tool") continue;
    EXPECT_EQ(m.Content.find("test-key"), std::string::npos) << m.Content;
  }
  auto bodies = h.db->Transcript(Context::Background(), s->ID());
  ASSERT_TRUE(bodies.ok());
  size_t results = 0;
  for (const auto& b : *bodies) {
    if (b.find("\"Role\":\"tool\"") == std::string::npos) continue;
    results++;
    EXPECT_EQ(b.find("test-key"), std::string::npos) << b;
  }
  // Rows are picked by searching their JSON text for the role. The count shows that the search
  // matched all three results and that the loop above did not simply skip everything.
  EXPECT_EQ(results, 3u);
  // The results the model was sent hold the key nowhere.
  auto reqs = h.server.Requests();
  // Three calls and the final answer make four requests, and the last one carries all three
  // results.
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& [role, content] : RequestMessages(reqs.back())) {
    if (role != "tool") continue;
    EXPECT_EQ(content.find("test-key"), std::string::npos) << content;
  }
}

TEST_F(TurnTest, WriteOutsideWorkspaceNeedsApproval) {
  auto s = h.Open();
  std::string outside = h.dir / "outside.txt";
  // The path is quoted as a JSON string, since a temporary directory's name may hold characters
  // that need escaping.
  std::string args = "{\"path\":" + json::Quote(outside) + ",\"content\":\"hi\"}";
  // Declined once, approved the second time.
  for (bool approve : {false, true}) {
    auto em = std::make_shared<FakeEmitter>();
    // Approve is captured by value, so the callback keeps the answer of its own round of the loop.
    em->SetApprove(
        [approve](const Context&,
                  const protocol::ApprovalRequestParams&) -> Result<protocol::ApprovalResponse> {
          return protocol::ApprovalResponse{approve, ""};
        });
    h.server.Enqueue(ToolCallReply("w1", "write_file", args));
    h.server.Enqueue(Text({"done"}));
    h.Run("write it", "", em);
    auto approvals = em->Approvals();
    ASSERT_EQ(approvals.size(), 1u) << approve;
    EXPECT_EQ(approvals[0].SessionID, s->ID());
    EXPECT_EQ(approvals[0].TurnID, h.lastTurn);
    EXPECT_EQ(approvals[0].Kind, "write");
    auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
    ASSERT_EQ(calls.size(), 1u);
    if (approve) {
      EXPECT_FALSE(calls[0].ToolFailed) << calls[0].ToolResult;
      EXPECT_EQ(sqlite::ReadFile(outside), "hi");
    } else {
      EXPECT_TRUE(calls[0].ToolFailed);
      EXPECT_EQ(calls[0].ApprovalOutcome, "declined");
      EXPECT_NE(calls[0].ToolResult.find("The user denied this action"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(outside));
      // Index 3 is the tool result because the declined round is the first turn of the session. In
      // the second round the same index would still give this first result, so the check belongs
      // in this branch.
      auto tool = s->Messages()[3];
      EXPECT_TRUE(str::HasPrefix(tool.Content, "Error: ")) << tool.Content;
      ASSERT_TRUE(tool.Sampling.has_value());
      EXPECT_EQ(tool.Sampling->ApprovalOutcome, "declined");
    }
    // A denied write is a failed tool call and not a failed turn: the model is told about it and
    // still gives its answer.
    EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
  }
}

TEST_F(TurnTest, FailedApprovalChannelEndsCleanly) {
  auto s = h.Open();
  auto em = std::make_shared<FakeEmitter>();
  em->SetApprove([](const Context&,
                    const protocol::ApprovalRequestParams&) -> Result<protocol::ApprovalResponse> {
    // The approval call itself fails here, which is not the same as an answer of no. The outcome
    // is recorded as "failed" where a refusal gives "declined", and the reason is passed on to the
    // model; in both cases the write counts as not allowed.
    return Error::New("Timed out waiting for approval; treated as denied");
  });
  std::string args = "{\"path\":" + json::Quote(h.dir / "o.txt") + ",\"content\":\"x\"}";
  h.server.Enqueue(ToolCallReply("w1", "write_file", args));
  h.server.Enqueue(Text({"ok"}));
  h.Run("write", "", em);
  auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ApprovalOutcome, "failed");
  EXPECT_NE(calls[0].ToolResult.find("Failed to request approval: Timed out waiting"),
            std::string::npos);
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
}

TEST_F(TurnTest, RetryAfterRateLimit) {
  auto s = h.Open();
  h.server.Enqueue(
      fake::ErrorReply(429, R"({"error":{"message":"slow down","type":"rate_limit"}})", "0"));
  h.server.Enqueue(Text({"fine"}));
  auto em = h.Run("hi");
  EXPECT_EQ(h.server.RequestCount(), 2u);
  auto notices = em->Notices();
  ASSERT_EQ(notices.size(), 1u);
  // The notice counts retries and not calls: 1/4 is the first of four that may follow the first
  // call. RetriesGiveUpAfterFiveCalls runs the same count to its end.
  EXPECT_TRUE(str::HasPrefix(notices[0], "Model call failed. Retrying now (1/4): ")) << notices[0];
  auto llmItems = em->Items("item/completed", protocol::kItemKindLLM);
  // Each attempt has its own model-call item. The failed one stays, marked as failed, next to the
  // one that worked.
  ASSERT_EQ(llmItems.size(), 2u);
  EXPECT_TRUE(llmItems[0].ToolFailed);
  EXPECT_FALSE(llmItems[1].ToolFailed);
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
  EXPECT_EQ(s->Messages().back().Content, "fine");
}

TEST_F(TurnTest, RetriesGiveUpAfterFiveCalls) {
  auto s = h.Open();
  fake::Reply busy = fake::ErrorReply(503, R"({"error":{"message":"busy","type":"server"}})");
  // The default reply answers each request once the queue is empty, so the server stays busy for
  // as long as the session keeps asking.
  h.server.SetDefault(busy);
  auto em = h.Run("hi");
  // The first call and four retries. A notice goes out before each retry but not after the last
  // failure, hence four notices for five calls; that last error becomes the turn's own.
  EXPECT_EQ(h.server.RequestCount(), 5u);
  EXPECT_EQ(em->Notices().size(), 4u);
  auto done = em->Turns("turn/completed").back();
  EXPECT_NE(done.Error.find("HTTP 503"), std::string::npos) << done.Error;
  // The stop note closes the history for the next turn.
  auto last = s->Messages().back();
  EXPECT_TRUE(isHidden(last));
  EXPECT_EQ(last.Content, kStopNoteFailed);
}

TEST_F(TurnTest, ARequestThatCannotBeBuiltIsNotRetried) {
  // A temperature that no JSON number can carry: the body cannot be written.
  auto p = h.Params();
  // JSON has no notation for infinity, so encoding the request fails before anything is sent.
  // Trying again would give the same failure, so the test wants no request and no retry notice,
  // though the attempt still leaves its model-call item.
  p.Model.Temperature = std::numeric_limits<double>::infinity();
  auto s = h.Open(p);
  auto em = h.Run("hi");
  EXPECT_EQ(h.server.RequestCount(), 0u);
  EXPECT_TRUE(em->Notices().empty());
  EXPECT_EQ(em->Items("item/completed", protocol::kItemKindLLM).size(), 1u);
  auto done = em->Turns("turn/completed").back();
  // The expected text is looked up by its message key in the current locale, so the check does not
  // depend on the wording of the translation.
  EXPECT_TRUE(str::HasPrefix(done.Error, i18n::D("编码请求失败") + ": ")) << done.Error;
}

TEST_F(TurnTest, StreamCutMidAnswerIsRetried) {
  auto s = h.Open();
  fake::Reply cut =
      fake::chat::Stream({fake::chat::TextChunk("Par"), fake::chat::TextChunk("tial")}, false);
  // The connection ends after both text chunks but before any finish chunk, so the session holds
  // some text without knowing that the answer was complete. It must call again and not accept
  // "Partial" as the answer.
  cut.cutAfter = 2;
  h.server.Enqueue(cut);
  h.server.Enqueue(Text({"Complete answer"}));
  auto em = h.Run("hi");
  auto answers = em->Items("item/completed", protocol::kItemKindAgentMessage);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Text, "Partial");
  EXPECT_EQ(answers[1].Text, "Complete answer");
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
  auto history = s->Messages();
  // The text of the cut attempt stays visible to the host as an item of its own, while the
  // history, which later requests are built from, ends with the full answer.
  EXPECT_EQ(history.back().Content, "Complete answer");
  // The failed attempt stays in the timeline as phase traces.
  auto timeline = s->History();
  size_t llmCount = 0;
  for (auto& it : timeline) llmCount += it.Kind == "llm";
  EXPECT_EQ(llmCount, 2u);
}

TEST_F(TurnTest, EachCutAttemptKeepsItsOwnAnswerItem) {
  h.OpenStore();
  auto s = h.Open();
  // Four cuts use up all four retries, so the fifth call is the last one allowed and has to
  // succeed.
  for (int i = 0; i < 4; i++) {
    fake::Reply cut = fake::chat::Stream(
        {fake::chat::TextChunk("try " + std::to_string(i)), fake::chat::TextChunk(" …")}, false);
    cut.cutAfter = 2;
    h.server.Enqueue(cut);
  }
  h.server.Enqueue(Text({"the answer"}));
  auto em = h.Run("hi");
  EXPECT_EQ(h.server.RequestCount(), 5u);
  EXPECT_EQ(em->Notices().size(), 4u);
  // One answer item per attempt: the four cut ones keep what they streamed.
  auto answers = em->Items("item/completed", protocol::kItemKindAgentMessage);
  ASSERT_EQ(answers.size(), 5u);
  std::set<std::string> ids;
  for (int i = 0; i < 4; i++) EXPECT_EQ(answers[i].Text, "try " + std::to_string(i) + " …");
  for (const auto& a : answers) ids.insert(a.ID);
  // Five different IDs show that no attempt reused and overwrote the item of an earlier one.
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(answers[4].Text, "the answer");
  // The model's history holds the final answer only; the timeline shows
  // every attempt, also once the session is read back.
  size_t assistant = 0;
  for (const auto& m : s->Messages()) assistant += m.Role == "assistant";
  EXPECT_EQ(assistant, 1u);
  size_t shown = 0;
  for (const auto& it : s->History()) shown += it.Kind == protocol::kItemKindAgentMessage;
  EXPECT_EQ(shown, 5u);
  // Reads the timeline from the database without the live session, as a reload would, so the cut
  // attempts must have been stored and not just held in memory.
  auto stored = Session::StoredHistory(Context::Background(), *h.db, s->ID());
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  shown = 0;
  for (const auto& it : *stored) shown += it.Kind == protocol::kItemKindAgentMessage;
  EXPECT_EQ(shown, 5u);
}

TEST_F(TurnTest, SteeringDuringSample) {
  auto s = h.Open();
  fake::Reply first = fake::chat::Stream({fake::chat::TextChunk("Start")}, false);
  // The stream delivers "Start" and then hangs, so the first model call cannot end by itself; it
  // ends because the new input cuts it off.
  first.stallAfter = 1;
  h.server.Enqueue(first);
  h.server.Enqueue(Text({"Switched"}));
  auto em = std::make_shared<FakeEmitter>();
  Task turn = Spawn("turn", [&] { h.Run("first", "r1", em); });
  // Waiting for the first delta makes sure that some answer text has arrived before the input
  // does. Without the wait the partial assistant message checked below might not exist.
  ASSERT_TRUE(em->WaitUntil([](const std::vector<FakeEmitter::Frame>& fs) {
    for (auto& f : fs) {
      if (f.method == "item/delta") return true;
    }
    return false;
  }));
  protocol::TurnStartParams more;
  more.Text = "second";
  more.RequestID = "r2";
  std::string seen;
  // The callback is handed the ID of the running turn and may refuse the input by returning an
  // error, as the next test does. Here it notes the ID and lets the input through.
  auto steered = s->EnqueueDurable(
      [&](const std::string& running) {
        seen = running;
        return Error();
      },
      more);
  ASSERT_TRUE(steered.ok());
  EXPECT_TRUE(steered->Taken);
  EXPECT_EQ(steered->TurnID, h.lastTurn);
  EXPECT_EQ(seen, h.lastTurn);
  // Joined before the server is released: the turn has to finish while the first stream still
  // hangs, which proves that steering cancelled that call and did not wait for it.
  turn.Join();
  h.server.Release();

  auto history = s->Messages();
  // System, "first", the partial "Start", "second" and "Switched". The cut answer stays in the
  // history because the user's new input follows on from it, unlike an attempt cut by a broken
  // connection, which is left out.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[1].Content, "first");
  EXPECT_EQ(history[2].Role, "assistant");
  EXPECT_EQ(history[2].Content, "Start");
  EXPECT_TRUE(history[2].Sampling.has_value());
  EXPECT_EQ(history[3].Content, "second");
  EXPECT_EQ(history[3].RequestID, "r2");
  EXPECT_EQ(history[4].Content, "Switched");
  auto users = em->Items("item/completed", protocol::kItemKindUserMessage);
  ASSERT_EQ(users.size(), 2u);
  // The steering input joins the running turn. There are two user messages but one completion.
  EXPECT_EQ(em->Turns("turn/completed").size(), 1u);
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
  // Input is refused once the turn has ended.
  auto late = s->EnqueueDurable(nullptr, more);
  ASSERT_TRUE(late.ok());
  // A turn that has ended is not an error: the call succeeds and Taken is false, so the caller
  // must look at both.
  EXPECT_FALSE(late->Taken);
}

TEST_F(TurnTest, SteeringCheckFailureLeavesTurnAlone) {
  auto s = h.Open();
  fake::Reply stall = Text({"x"});
  // The server takes the request but sends nothing back, which keeps the turn running while the
  // input is offered.
  stall.stallBeforeHead = true;
  h.server.Enqueue(stall);
  auto em = std::make_shared<FakeEmitter>();
  Task turn = Spawn("turn", [&] { h.Run("first", "", em); });
  ASSERT_TRUE(h.server.WaitForRequests(1, std::chrono::seconds(30)));
  protocol::TurnStartParams more;
  more.Text = "second";
  auto r = s->EnqueueDurable([](const std::string&) { return Error::New("store down"); }, more);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "store down");
  // Here the release must come before the join, since nothing cancels the stalled call and the
  // turn needs its reply to finish.
  h.server.Release();
  turn.Join();
  // System, "first" and "x". The refused "second" left no trace in the history and did not disturb
  // the running call.
  EXPECT_EQ(s->Messages().size(), 3u);
}

TEST_F(TurnTest, SteeringCancelsToolRound) {
  auto s = h.Open();
  auto started = std::make_shared<Event>();
  AddBlockingTool("wait_here", "read", started);
  h.server.Enqueue(ToolCallReply("c1", "wait_here", "{}"));
  h.server.Enqueue(Text({"new direction"}));
  auto em = std::make_shared<FakeEmitter>();
  Task turn = Spawn("turn", [&] { h.Run("go", "", em); });
  // The tool has to be inside its wait before the input arrives, or the test would steer some
  // other moment of the turn.
  ASSERT_TRUE(started->Wait(Context::Background()));
  protocol::TurnStartParams more;
  more.Text = "stop that, do this";
  ASSERT_TRUE(s->EnqueueRequest(more).Taken);
  turn.Join();
  auto history = s->Messages();
  // System, "go", the call, its result, the steering note, the new input and the answer. The
  // cancelled call still gets a result message, so the call in the history is not left without its
  // answer, and the note comes between that result and the user's new text.
  ASSERT_EQ(history.size(), 7u);
  EXPECT_EQ(history[3].Role, "tool");
  EXPECT_NE(history[3].Content.find("partial\nError: context canceled"), std::string::npos)
      << history[3].Content;
  EXPECT_EQ(history[4].Content, kSteeredNote);
  EXPECT_EQ(history[5].Content, "stop that, do this");
  EXPECT_EQ(history[6].Content, "new direction");
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
}

TEST_F(TurnTest, InterruptDuringToolCall) {
  h.OpenStore();
  auto s = h.Open();
  auto started = std::make_shared<Event>();
  AddBlockingTool("wait_here", "exec", started);
  // exec tools ask first under on-write: approve them.
  auto em = std::make_shared<FakeEmitter>();
  em->SetApprove([](const Context&,
                    const protocol::ApprovalRequestParams&) -> Result<protocol::ApprovalResponse> {
    return protocol::ApprovalResponse{true, ""};
  });
  h.server.Enqueue(ToolCallReply("c1", "wait_here", "{}"));
  Task turn = Spawn("turn", [&] { h.Run("go", "", em); });
  ASSERT_TRUE(started->Wait(Context::Background()));
  EXPECT_TRUE(s->Busy());
  std::string running = s->ActiveTurn();
  EXPECT_EQ(running, h.lastTurn);
  // The first call stops the turn and returns true. A second for the same turn returns false, so a
  // caller can tell which request did the stopping.
  EXPECT_TRUE(s->InterruptTurn(running));
  EXPECT_FALSE(s->InterruptTurn(running));  // already interrupted
  turn.Join();
  auto done = em->Turns("turn/completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Error, "Interrupted");
  auto last = s->Messages().back();
  EXPECT_EQ(last.Content, kStopNoteInterrupted);
  EXPECT_TRUE(isHidden(last));
  store::Execution ex;
  // The state is read after the join, because the turn records how it ended as part of finishing.
  ASSERT_FALSE(h.db->State(Context::Background(), s->ID(), "execution", ex));
  EXPECT_EQ(ex.State, "completed");  // stopped on purpose: nothing is cut short
  EXPECT_EQ(ex.TurnID, running);
  EXPECT_FALSE(s->Busy());
}

// A command that prints more than its preview has what it printed kept
// once, when it ends by itself and when an interrupt cuts it short.
TEST_F(TurnTest, ALongCommandOutputIsKeptOnce) {
  struct Case {
    const char* name;
    bool interrupt;
  };
  for (const Case& c : {Case{"ends", false}, Case{"interrupted", true}}) {
    SCOPED_TRACE(c.name);
    // A harness for each case keeps its own database, so the count of retained outputs below
    // starts from nothing.
    AgentHarness run;
    run.OpenStore();
    auto p = run.Params();
    // Under this policy the command runs without asking, and the emitter needs no approval
    // callback.
    p.ApprovalPolicy = "bypass";
    auto s = run.Open(p);
    // Turns 100000 zero bytes into the letter a. The double backslash in the source leaves \0 for
    // the shell, which tr reads as the zero byte.
    std::string command = "head -c 100000 /dev/zero | tr '\\0' a";
    proc::BeganSignal printed(run.workdir + "/printed");
    // The signal comes after the printing and before a long sleep. Once it arrives the output is
    // complete and the command is still running, so the interrupt hits a known moment.
    if (c.interrupt) command += "; " + printed.Command() + "; sleep 300";
    run.server.Enqueue(ToolCallReply(
        "c1", "run_command",
        json::Marshal(std::map<std::string, std::string>{{"command", command}}).value(), ""));
    run.server.Enqueue(Text({"seen"}));
    auto em = std::make_shared<FakeEmitter>();
    Task turn = Spawn("turn", [&] { run.Run("print", "", em); });
    if (c.interrupt) {
      ASSERT_TRUE(printed.Await());
      EXPECT_TRUE(s->InterruptTurn(s->ActiveTurn()));
    }
    turn.Join();
    auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].ToolResult.find(" output_id="), std::string::npos)
        << calls[0].ToolResult.substr(24000);
    EXPECT_EQ(calls[0].ToolResult.find("could not be saved"), std::string::npos)
        << calls[0].ToolResult.substr(24000);
    auto kept = run.db->StatesWithPrefix(Context::Background(), s->ID(), "tool-output:");
    ASSERT_TRUE(kept.ok()) << kept.error().Message();
    // One entry under the prefix means that the output was kept once. The next check finds all
    // 100000 letters in one unbroken run, so the stored copy is the whole output and not the
    // shortened preview.
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_NE(kept->front().second.find(std::string(100000, 'a')), std::string::npos);
  }
}

// A turn is settled by how it ended: what the user chose to stop and what
// the model refused are over, and say why in the timeline; a turn the
// session's closing cut short may have left something behind.
TEST_F(TurnTest, HowATurnEndsDecidesHowItIsSettled) {
  const std::string refused =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
  // Each case gives the replies, how the turn is stopped and what must be left behind. An
  // interrupt and a close leave the same hidden note but differ in state: the user's stop is
  // "completed", the close is "uncertain".
  struct Case {
    std::string name;
    std::vector<fake::Reply> replies;
    enum Stop { None, Interrupt, Close } stop;
    std::string state;    // of the execution and the submission
    std::string note;     // the hidden note the history ends with, or ""
    int64_t failedAfter;  // tool calls of a failure notice, or -1 for none
  };
  std::vector<Case> cases = {
      {"answered", {Text({"done"})}, Case::None, "completed", "", -1},
      {"interrupted by the user during a tool",
       {ToolCallReply("c1", "wait_here", "{}")},
       Case::Interrupt,
       "completed",
       std::string(kStopNoteInterrupted),
       -1},
      {"cut short by the session closing",
       {ToolCallReply("c1", "wait_here", "{}")},
       Case::Close,
       "uncertain",
       std::string(kStopNoteInterrupted),
       -1},
      {"refused by the model",
       {fake::ErrorReply(401, refused)},
       Case::None,
       "failed",
       std::string(kStopNoteFailed),
       0},
      {"refused after a tool ran",
       {ToolCallReply("c1", "read_file", R"({"path":"a.txt"})"), fake::ErrorReply(401, refused)},
       Case::None,
       "failed",
       std::string(kStopNoteFailed),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness one;
    one.OpenStore();
    auto s = one.Open();
    // Saves the session first, so that its row is in the database before a submission is recorded
    // under its ID.
    ASSERT_FALSE(s->Checkpoint());
    sqlite::WriteFile(one.workdir + "/a.txt", "alpha");
    auto started = std::make_shared<Event>();
    // Built by hand because AddBlockingTool registers on the fixture's own session, while each
    // case here runs on a harness of its own.
    tools::Tool t;
    t.Name = "wait_here";
    t.Description = "blocks";
    t.Schema = "{\"type\":\"object\"}";
    t.Effect = "read";
    t.Handler = [started](const Context& ctx, std::string_view, tools::Env&) -> tools::ToolOutput {
      started->Set();
      ctx.Wait();
      return tools::ToolOutput("partial", ctx.Err());
    };
    ASSERT_FALSE(SessionTestPeer::Registry(*s).Register(std::move(t)));
    // A queued submission is stored under the request ID that the turn is then run with. The turn
    // has to settle this record along with its execution, and both must end in the same state.
    store::Submission sub;
    sub.RequestID = "req";
    sub.State = "queued";
    sub.Payload = json::Raw("{}");
    ASSERT_FALSE(one.db->AcceptSubmission(Context::Background(), s->ID(), sub));
    for (const auto& r : c.replies) one.server.Enqueue(r);
    auto em = std::make_shared<FakeEmitter>();
    Task turn = Spawn("turn", [&] { one.Run("go", "req", em); });
    // Only the cases that stop the turn call the blocking tool. In the others the event is never
    // set, and waiting for it would hang the test.
    if (c.stop != Case::None) {
      ASSERT_TRUE(started->Wait(Context::Background()));
      if (c.stop == Case::Interrupt) {
        EXPECT_TRUE(s->InterruptTurn(one.lastTurn));
      } else {
        s->Close();
      }
    }
    turn.Join();
    store::Execution ex;
    ASSERT_FALSE(one.db->State(Context::Background(), s->ID(), store::kStateExecution, ex));
    EXPECT_EQ(ex.State, c.state);
    auto stored = one.db->GetSubmission(Context::Background(), s->ID(), "req");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->State, c.state);
    auto last = s->Messages().back();
    // A visible last message stands for "no note", which is what the answered case expects.
    EXPECT_EQ(isHidden(last) ? last.Content : "", c.note);
    // The reason stays where a reload reads the timeline.
    auto failedIn = [](const std::vector<protocol::Item>& items) {
      std::vector<protocol::Item> out;
      for (const auto& it : items) {
        if (it.Kind == protocol::kItemKindNotice && it.Phase == "failed") out.push_back(it);
      }
      return out;
    };
    auto live = failedIn(em->Items("item/completed"));
    auto reloaded = Session::StoredHistory(Context::Background(), *one.db, s->ID());
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().Message();
    auto kept = failedIn(*reloaded);
    if (c.failedAfter < 0) {
      EXPECT_TRUE(live.empty());
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(live.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    // The notice sent live and the one read back from the store must be equal as whole items, so a
    // reload shows the same thing the host saw.
    EXPECT_EQ(kept[0], live[0]);
    EXPECT_EQ(kept[0].Text, em->Turns("turn/completed").back().Error);
    EXPECT_NE(kept[0].Text.find("Incorrect API key provided"), std::string::npos) << kept[0].Text;
    // Counts the tool calls that were made before the refusal: 0 when the first request is
    // refused, 1 when read_file ran and the request with its result is refused.
    EXPECT_EQ(kept[0].ToolCalls, c.failedAfter);
  }
}

// Three ways a call can be wrong: an unknown tool, arguments that are not JSON, and blank
// arguments. Each becomes a failed result the model can read, so the turn goes on through four
// requests to a normal answer.
TEST_F(TurnTest, BadToolCalls) {
  auto s = h.Open();
  h.server.Enqueue(ToolCallReply("c1", "no_such_tool", "{}"));
  h.server.Enqueue(ToolCallReply("c2", "read_file", "{\"path\": oops"));
  h.server.Enqueue(ToolCallReply("c3", "read_file", "   "));
  h.server.Enqueue(Text({"gave up"}));
  auto em = h.Run("try");
  auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].ToolFailed);
  EXPECT_TRUE(
      str::HasPrefix(calls[0].ToolResult, "No tool named \"no_such_tool\". Available tools: "))
      << calls[0].ToolResult;
  EXPECT_TRUE(calls[1].ToolFailed);
  // Blank arguments reach the handler as {} (read_file then wants a path).
  EXPECT_TRUE(calls[2].ToolFailed);
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
  EXPECT_EQ(s->Messages().back().Content, "gave up");
}

TEST_F(TurnTest, AToolOutOfMemoryFailsAloneAndTheTurnGoesOn) {
  auto s = h.Open();
  auto& reg = SessionTestPeer::Registry(*s);
  ASSERT_FALSE(reg.Register({"greedy", "g", "{}", "read",
                             [](const Context&, std::string_view, tools::Env&) -> tools::ToolOutput {
                               // Thrown out of the handler instead of returned as an error. The
                               // expected text shows that it is caught around the single call and
                               // does not end the turn.
                               throw std::bad_alloc();
                             }}));
  // A real file far larger than memory, edited through the session's
  // tracked writer.
  const std::string huge = h.workdir + "/huge.log";
  sqlite::WriteFile(huge, "OLD");
  // Extends the file to 64 GiB without writing the data, so on common file systems it takes almost
  // no disk space. The off_t keeps the shift in 64 bits; 64 << 30 does not fit in an int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t(64) << 30), 0);
  h.server.Enqueue(ToolCallReply("c1", "greedy", "{}"));
  h.server.Enqueue(ToolCallReply(
      "c2", "edit_file", R"({"path":"huge.log","old_text":"OLD","new_text":"NEW"})"));
  h.server.Enqueue(Text({"carried on"}));
  auto em = h.Run("go");
  auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].ToolFailed);
  EXPECT_EQ(calls[0].ToolResult, "Out of memory; this call could not finish");
  EXPECT_TRUE(calls[1].ToolFailed);
  // The edit is refused because of the file's size. The text to replace sits in the first three
  // bytes, so a missing match cannot be the reason for the failure.
  EXPECT_EQ(calls[1].ToolResult, "Failed to read: existing file is too large to snapshot");
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "");
  EXPECT_EQ(s->Messages().back().Content, "carried on");
}

TEST_F(TurnTest, ToolsRunUnderDeadlineAndReadsOverlap) {
  auto s = h.Open();
  std::atomic<int> inside{0}, maxInside{0};
  std::optional<Duration> remaining;
  std::mutex remainingMu;
  auto slowRead = [&](const Context& ctx, std::string_view, tools::Env&) -> tools::ToolOutput {
    int now = ++inside;
    int prev = maxInside.load();
    // Raises maxInside to now unless it is already as large. When the exchange fails, prev is
    // reloaded with the current value and the comparison is made again, so a higher count set by
    // another thread is not overwritten.
    while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
    }
    {
      // Two reads may be in the handler on different threads, and a std::optional is not safe to
      // write from both at once, so the lock is needed.
      std::lock_guard<std::mutex> g(remainingMu);
      remaining = ctx.Remaining();
    }
    // Keeps the count above zero for a while, so that a writer started too early would see a read
    // still inside and clear writerAlone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inside;
    return tools::ToolOutput("read");
  };
  std::atomic<bool> writerAlone{true};
  auto writer = [&](const Context&, std::string_view, tools::Env&) -> tools::ToolOutput {
    if (inside.load() != 0) writerAlone = false;
    return tools::ToolOutput("wrote");
  };
  auto& reg = SessionTestPeer::Registry(*s);
  ASSERT_FALSE(reg.Register({"r_tool", "r", "{}", "read", slowRead}));
  ASSERT_FALSE(reg.Register({"w_tool", "w", "{}", "write", writer}));
  std::vector<std::string> pieces;
  // The three calls arrive in one reply, told apart by their index 0, 1 and 2: two reads and then
  // a write. The write must not begin until both reads are done.
  for (auto& p : fake::chat::ToolCallPieces(0, "a", "r_tool", "{}", 1)) pieces.push_back(p);
  for (auto& p : fake::chat::ToolCallPieces(1, "b", "r_tool", "{}", 1)) pieces.push_back(p);
  for (auto& p : fake::chat::ToolCallPieces(2, "c", "w_tool", "{}", 1)) pieces.push_back(p);
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  h.server.Enqueue(fake::chat::Stream(pieces));
  h.server.Enqueue(Text({"ok"}));
  h.Run("go");
  auto history = s->Messages();
  ASSERT_EQ(history.size(), 7u);
  // The results stand in the order of the calls in the reply, whichever of the two reads finished
  // first.
  EXPECT_EQ(history[3].ToolCallID, "a");
  EXPECT_EQ(history[4].ToolCallID, "b");
  EXPECT_EQ(history[5].ToolCallID, "c");
  EXPECT_EQ(history[5].Content, "wrote");
  EXPECT_TRUE(writerAlone.load());
  ASSERT_TRUE(remaining.has_value());
  // The handler is given a deadline of ten minutes. A few moments have passed by the time it
  // looks, so the remaining time is checked against a range of 590 to 600 seconds.
  EXPECT_GT(*remaining, std::chrono::seconds(590));
  EXPECT_LE(*remaining, std::chrono::seconds(600));
}

TEST_F(TurnTest, AutoPolicyReviewWithoutRequestsAsksHost) {
  auto p = h.Params();
  p.ApprovalPolicy = "auto";
  auto s = h.Open(p);
  AddExternalTool();
  auto em = std::make_shared<FakeEmitter>();
  em->SetApprove([](const Context&,
                    const protocol::ApprovalRequestParams&) -> Result<protocol::ApprovalResponse> {
    return protocol::ApprovalResponse{true, ""};
  });
  // A turn fed only by agent mail has no visible user request for the
  // reviewer to weigh: the host is asked.
  h.server.Enqueue(ToolCallReply("c1", "ext", "{}"));
  // Two replies are queued, both for the main model. A request from the reviewer would take "done"
  // as its own reply, so the script itself assumes that the reviewer is not called.
  h.server.Enqueue(Text({"done"}));
  EXPECT_FALSE(s->DeliverAgentMail("/root", "call ext", ""));
  // The turn is run directly with empty text. Unlike the turn in EmptyTurnSaysNothing it has
  // something to do, because the mail delivered just before is waiting.
  s->RunTurn(Context::Background(), "t_1", "", {}, {}, em);
  auto notices = em->Items("item/completed", protocol::kItemKindNotice);
  bool sawReview = false, sawWait = false;
  for (auto& n : notices) {
    if (str::HasPrefix(n.ID, "approval_review_")) sawReview = true;
    if (n.Phase == "approval") sawWait = true;
  }
  // The review leaves a notice of its own even though it could not decide, and a second notice, in
  // phase "approval", tells that the turn is waiting for the host.
  EXPECT_TRUE(sawReview);
  EXPECT_TRUE(sawWait);
  EXPECT_EQ(em->Approvals().size(), 1u);
  auto calls = em->Items("item/completed", protocol::kItemKindToolCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ToolResult, "called");
}

TEST_F(TurnTest, ReviewerAllowsLowRisk) {
  auto p = h.Params();
  p.ApprovalPolicy = "auto";
  auto s = h.Open(p);
  AddExternalTool();
  h.server.Enqueue(ToolCallReply("c1", "ext", "{}"));
  // The reviewer draws on the same queue as the main model, so its decision has to stand between
  // the reply with the call and the final answer.
  h.server.Enqueue(Text({"{\"decision\":\"allow\"}"}));  // the reviewer
  h.server.Enqueue(Text({"done"}));
  auto em = h.Run("call ext please");
  // The host is not asked at all when the reviewer allows the call.
  EXPECT_TRUE(em->Approvals().empty());
  auto reviews = em->Items("item/completed", protocol::kItemKindNotice);
  ASSERT_FALSE(reviews.empty());
  EXPECT_EQ(reviews[0].Text, "AI review: low-risk operation allowed");
  auto reqs = h.server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto review = RequestMessages(reqs[1]);
  ASSERT_EQ(review.size(), 2u);
  EXPECT_TRUE(str::HasPrefix(review[0].second, "You are an independent approval reviewer"));
  // The reviewer is shown the user's own words as a JSON list, which is the evidence it weighs the
  // call against.
  EXPECT_NE(review[1].second.find("\"user_requests\":[\"call ext please\"]"), std::string::npos)
      << review[1].second;
  EXPECT_NE(reqs[1].body.find("128"), std::string::npos) << reqs[1].body;
}

TEST_F(TurnTest, LongToolOutputIsRetained) {
  // Long output is retained in the database; without a store there would be no output ID to look
  // for.
  h.OpenStore();
  auto s = h.Open();
  std::string big(40000, 'z');
  tools::Tool t{"big", "big", "{}", "read",
                [big](const Context&, std::string_view, tools::Env&) -> tools::ToolOutput {
                  return tools::ToolOutput(big);
                }};
  ASSERT_FALSE(SessionTestPeer::Registry(*s).Register(std::move(t)));
  h.server.Enqueue(ToolCallReply("c1", "big", "{}"));
  h.server.Enqueue(Text({"ok"}));
  h.Run("go");
  std::string content = s->Messages()[3].Content;
  size_t at = content.find("read_tool_output(output_id=\"");
  ASSERT_NE(at, std::string::npos);
  // The text searched for is 28 characters long, ending with the opening quote, and the ID after
  // it has 32.
  std::string id = content.substr(at + 28, 32);
  auto page =
      SessionTestPeer::ReadToolOutput(*s, "{\"output_id\":\"" + id + "\",\"offset\":39990}");
  ASSERT_FALSE(page.error) << page.error.Message();
  // Offset 39990 of 40000 leaves ten letters. The next offset equals the total, so nothing more is
  // to be read, and "complete" says that the retained copy is the whole output.
  EXPECT_EQ(page.text,
            "{\"complete\":true,\"hasMore\":false,\"nextOffset\":40000,\"offset\":39990,\"text\":"
            "\"zzzzzzzzzz\",\"totalBytes\":40000}");
}

// An answer stopped at the answer cap is kept as a long tool result is: its
// head and tail with a note in the history, the rest retained, and the
// history says that it was stopped. Nothing larger is stored, shown in the
// answer item or sent again.
TEST_F(TurnTest, AnAnswerStoppedAtTheCapIsKeptAsALongResultIs) {
  h.OpenStore();
  auto s = h.Open();
  const size_t piece = 4 << 20;
  std::vector<std::string> pieces;
  // The loop runs while the start of a piece is still at or below the cap, so the pieces together
  // go past it. With 4 MiB pieces and the 64 MiB that the expected text names, that is 17 pieces,
  // 68 MiB in all. Each piece has its own letter, so a page read back later shows which part of
  // the answer it came from.
  for (size_t i = 0; i * piece <= llm::kMaxAnswerBytes; i++) {
    pieces.push_back(fake::chat::TextChunk(std::string(piece, static_cast<char>('a' + i))));
  }
  pieces.push_back(fake::chat::FinishChunk("stop"));
  h.server.Enqueue(fake::chat::Stream(std::move(pieces)));
  auto em = h.Run("write a lot");
  std::string capped = i18n::D("模型回答超过 {n} MiB，已停止接收，未执行工具调用。", {"n", 64});
  ASSERT_EQ(em->Turns("turn/completed").back().Error, capped);

  const llm::Message* kept = nullptr;
  auto history = s->Messages();
  for (const auto& m : history) {
    // Kept ends up pointing at the last assistant message inside history, so history must not
    // change while the pointer is in use.
    if (m.Role == llm::kRoleAssistant) kept = &m;
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_LT(kept->Content.size(), 2 * kHistoryOutputLimit);
  EXPECT_TRUE(str::HasPrefix(kept->Content, std::string(100, 'a')));
  EXPECT_NE(kept->Content.find(capped), std::string::npos);
  size_t at = kept->Content.find("read_tool_output(output_id=\"");
  ASSERT_NE(at, std::string::npos) << kept->Content.substr(kHistoryOutputLimit);
  std::string id = kept->Content.substr(at + 28, 32);
  // The offset lies eight bytes before the end of the 8388608 retained bytes. That is 8 MiB, so
  // the end falls in the second piece, and the page holds eight times the letter b.
  auto page = SessionTestPeer::ReadToolOutput(*s, "{\"output_id\":\"" + id + "\",\"offset\":8388600}");
  ASSERT_FALSE(page.error) << page.error.Message();
  // Both flags are false: there is nothing further to read, yet what was retained is not the whole
  // answer, as it would be for a tool result that fitted.
  EXPECT_EQ(page.text,
            "{\"complete\":false,\"hasMore\":false,\"nextOffset\":8388608,\"offset\":8388600,\"text\":"
            "\"bbbbbbbb\",\"totalBytes\":8388608}");

  // The answer item the host got ends as the history keeps it.
  auto answers = em->Items("item/completed", protocol::kItemKindAgentMessage);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Text, kept->Content);

  // Stored: the row, the transcript and the traces hold the kept form only.
  auto row = h.db->Load(Context::Background(), s->ID());
  ASSERT_TRUE(row.ok());
  // One MiB is far above the shortened form and far below the retained text, so a full copy in the
  // row, the transcript or the timeline would break one of these limits.
  EXPECT_LT(row->Messages.size(), 1u << 20);
  auto bodies = h.db->Transcript(Context::Background(), s->ID());
  ASSERT_TRUE(bodies.ok());
  size_t stored = 0;
  for (const auto& b : *bodies) stored += b.size();
  EXPECT_LT(stored, 1u << 20);
  for (const auto& item : s->History()) EXPECT_LT(item.Text.size(), 1u << 20) << item.Kind;

  // The next request carries the kept form only.
  h.server.Enqueue(Text({"ok"}));
  // A second turn is needed to see what the answer costs later, since each request carries the
  // history again.
  h.Run("and now briefly");
  ASSERT_GE(h.server.RequestCount(), 2u);
  EXPECT_LT(h.server.Requests().back().body.size(), 1u << 20);
}

// What a session keeps of its turns once they ended is its history and a
// bounded part of its timeline: the phase traces of older turns (their save
// notices here) are the database's, and its history view still shows them.
TEST_F(TurnTest, OldTurnsTimelineIsKeptInTheDatabase) {
  h.OpenStore();
  auto s = h.Open();
  const int turns = 40;
  h.server.SetDefault(Text({"a", "n", "s", "w", "e", "r"}));
  for (int i = 0; i < turns; i++) h.Run("turn " + std::to_string(i));
  // The limit is well below the 40 turns that were run, so the lists of older turns must have been
  // let go and not merely trimmed.
  EXPECT_LE(SessionTestPeer::PhaseListsHeld(*s), 16u);
  int saves = 0;
  // One save notice for each turn, including those whose phase lists are no longer in memory, so
  // the view has to join what the database holds with what the session still has.
  for (const auto& item : s->History()) saves += item.Phase == "save";
  EXPECT_EQ(saves, turns);
}

// Between turns a session holds its messages and what tells whether they
// changed since they were saved: not the saved history text, its stored
// forms or second copies of the messages.
TEST_F(TurnTest, ASessionKeepsNoStoredFormOfItsHistory) {
  h.OpenStore();
  auto s = h.Open();
  for (int i = 0; i < 12; i++) {
    // Each turn adds an answer of 32 KiB in two halves. After twelve turns the history is about
    // 384 KiB, and the limit of a hundredth is then near 4 KiB, less than a single answer.
    h.server.Enqueue(Text({std::string(16 << 10, 'a' + i), std::string(16 << 10, 'z')}));
    h.Run("turn " + std::to_string(i));
  }
  size_t stored = json::Marshal(s->Messages()).value().size();
  EXPECT_LT(SessionTestPeer::KeptBytes(*s), stored / 100);
}

TEST_F(TurnTest, ReadToolOutputChecks) {
  h.OpenStore();
  auto s = h.Open();
  ASSERT_FALSE(s->Checkpoint());
  // The text is five bytes long: a at 0, the three bytes of the euro sign at 1 to 3 and b at 4.
  // Offset 2 is therefore inside a character, and a limit of 1 at offset 1 cannot hold the next
  // one.
  auto saved = SessionTestPeer::SaveToolOutput(*s, "a€b");
  ASSERT_TRUE(saved.ok());
  std::string id = *saved;
  // The ID cases go from wrong length to a character that is not hexadecimal, and then to a
  // well-formed ID that was never saved. The others use the real ID, so the error must come from
  // the offset or the limit.
  struct Case {
    std::string args, err;
  } cases[] = {
      {R"({"output_id":"abc"})", "invalid output_id"},
      {R"({"output_id":"0123456789abcdef0123456789abcdeg"})", "invalid output_id"},
      {R"({"output_id":"0123456789abcdef0123456789abcdef"})",
       "output_id is not available in this session"},
      {"{\"output_id\":\"" + id + "\",\"offset\":2}",
       "offset must be a UTF-8 boundary inside the retained output"},
      {"{\"output_id\":\"" + id + "\",\"offset\":1,\"limit\":1}",
       "limit is too small for the next UTF-8 character"},
      {"{\"output_id\":\"" + id + "\",\"limit\":4097}", "limit must be between 1 and 4096"},
  };
  for (const auto& c : cases) {
    auto out = SessionTestPeer::ReadToolOutput(*s, c.args);
    EXPECT_EQ(out.error.Message(), c.err) << c.args;
  }
  // Offset 5 is the end of the text and still a valid place to read from. It gives an empty page
  // marked complete and not an error, so a reader that follows nextOffset can stop there.
  auto end = SessionTestPeer::ReadToolOutput(*s, "{\"output_id\":\"" + id + "\",\"offset\":5}");
  EXPECT_EQ(end.text,
            "{\"complete\":true,\"hasMore\":false,\"nextOffset\":5,\"offset\":5,\"text\":\"\","
            "\"totalBytes\":5}");
  // Without a store nothing is retained.
  AgentHarness other;
  auto bare = other.Open();
  EXPECT_EQ(SessionTestPeer::SaveToolOutput(*bare, "x").error().Message(),
            "output storage is unavailable for this session");
}

TEST_F(TurnTest, ImagesAreCapped) {
  auto s = h.Open();
  // Runs one turn with images of the given sizes and returns the user item, whose image list shows
  // which were accepted. The sizes are all that differ between the runs.
  auto run = [&](std::vector<size_t> sizes) {
    protocol::TurnStartParams tp;
    tp.SessionID = s->ID();
    for (size_t n : sizes) tp.Images.emplace_back(std::string(n, 'i'));
    h.server.Enqueue(Text({"ok"}));
    auto em = std::make_shared<FakeEmitter>();
    s->RunRequest(Context::Background(), ids::WithNanos("t_"), tp, em);
    return em->Items("item/completed", protocol::kItemKindUserMessage).at(0);
  };
  constexpr size_t MiB = 1 << 20;
  // Three separate limits. Five small images lose one to the limit on their number. Three of 3 MiB
  // lose one to the limit on their total, since 6 MiB passes and 9 MiB does not. In the last run
  // the total is again 6 MiB, so the image that is dropped is lost to the limit on a single one.
  EXPECT_EQ(run({MiB, MiB, MiB, MiB, MiB}).Images.size(), 4u);
  EXPECT_EQ(run({3 * MiB, 3 * MiB, 3 * MiB}).Images.size(), 2u);
  EXPECT_EQ(run({5 * MiB, MiB}).Images.size(), 1u);
  // Only an image: the model reads the image-only note, the user sees none.
  auto item = run({100});
  EXPECT_EQ(item.Text, "");
  auto last = s->Messages();
  // The second message from the end, as the answer follows the user's message. The reference
  // points into the local copy named last, which therefore has to stay in scope.
  const llm::Message& m = last[last.size() - 2];
  EXPECT_EQ(m.Content, "(The user sent 1 image(s) with no text.)");
  // Shown keeps what the user should see when it differs from the content the model reads.
  ASSERT_TRUE(m.Shown.has_value());
  EXPECT_EQ(m.Shown->Text, "");
}

TEST_F(TurnTest, ReferencesAreCleanedAndWrittenIn) {
  auto s = h.Open();
  protocol::TurnStartParams tp;
  tp.SessionID = s->ID();
  tp.Text = "compare with @Old chat";
  // Four entries and one survivor. The first is trimmed to "c_1" and "Old chat"; the second has
  // the same ID once trimmed and is dropped, so the first title stays; the third is not a valid
  // ID; the fourth is the session itself.
  tp.References = {{" c_1 ", " Old chat "}, {"c_1", "dup"}, {"bad id!", "x"}, {s->ID(), "self"}};
  h.server.Enqueue(Text({"ok"}));
  auto em = std::make_shared<FakeEmitter>();
  s->RunRequest(Context::Background(), "t_x", tp, em);
  auto item = em->Items("item/completed", protocol::kItemKindUserMessage).at(0);
  ASSERT_EQ(item.References.size(), 1u);
  EXPECT_EQ(item.References[0].ID, "c_1");
  EXPECT_EQ(item.References[0].Title, "Old chat");
  const llm::Message m = s->Messages()[1];
  EXPECT_TRUE(str::HasPrefix(m.Content, "## Referenced chats\n")) << m.Content;
  // The reference is written in twice: as a list of IDs ahead of the request, and in the text,
  // where "@Old chat" becomes a link to its thread. The user is still shown the text as typed,
  // which the last check confirms.
  EXPECT_NE(m.Content.find("[{\"threadId\":\"c_1\"}]\n## My request\ncompare with [@Old "
                           "chat](thread://c_1)"),
            std::string::npos)
      << m.Content;
  ASSERT_TRUE(m.Shown.has_value());
  EXPECT_EQ(m.Shown->Text, "compare with @Old chat");
}

TEST_F(TurnTest, CompactionNearContextWindow) {
  auto p = h.Params();
  // The window is so small that the 400-character message nearly fills it. The history is
  // compacted before the first real call, so the summary has to be the first reply in the queue.
  p.Model.ContextWindow = 100;
  auto s = h.Open(p);
  h.server.Enqueue(Text({"Summary of progress."}));  // compaction
  h.server.Enqueue(Text({"answer"}));
  auto em = h.Run(std::string(400, 'q'));
  auto notices = em->Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(),
            "The context was nearly full, so the history was compacted: recent user messages and "
            "a progress summary were kept.");
  auto history = s->Messages();
  // System, the user's message kept in full, the hidden summary and the answer. The summary is
  // hidden because it is written for the model and not for the reader of the chat.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].Role, "system");
  EXPECT_EQ(history[1].Content, std::string(400, 'q'));
  EXPECT_TRUE(isHidden(history[2]));
  EXPECT_NE(history[2].Content.find("Summary of progress."), std::string::npos);
  EXPECT_EQ(history[3].Content, "answer");
  auto compactReq = RequestMessages(h.server.Requests()[0]);
  EXPECT_TRUE(str::HasPrefix(compactReq.back().second,
                             "You are performing a context checkpoint compaction."));
}

TEST_F(TurnTest, ContextWindowErrorCompactsThenDrops) {
  auto s = h.Open();
  std::string tooLong =
      R"({"error":{"message":"This model's maximum context length is 10 tokens","type":"invalid_request_error","code":"context_length_exceeded"}})";
  // The script covers the refusal, the compaction it leads to and two more refusals. A history
  // that is still too long after being compacted has to end the turn with the service's error and
  // not go round again.
  h.server.Enqueue(fake::ErrorReply(400, tooLong));
  h.server.Enqueue(Text({"sum"}));  // the compaction
  h.server.Enqueue(fake::ErrorReply(400, tooLong));
  h.server.Enqueue(fake::ErrorReply(400, tooLong));
  auto em = h.Run("hello");
  auto notices = em->Notices();
  ASSERT_GE(notices.size(), 1u);
  EXPECT_EQ(notices[0], "The history exceeds the model's context window. Compacting and retrying.");
  auto done = em->Turns("turn/completed").back();
  EXPECT_NE(done.Error.find("HTTP 400"), std::string::npos) << done.Error;
}

TEST_F(TurnTest, PersistenceFailureIsReportedOnce) {
  h.OpenStore();
  auto s = h.Open();
  h.server.Enqueue(Text({"one"}));
  h.Run("first");
  // Plants an error as if an earlier save had failed. The next turn reports it as its own and does
  // not start, so no reply is queued for it; the turn after that runs normally, because the error
  // was cleared once it was reported.
  SessionTestPeer::SetPersistenceErr(*s, Error::New("disk hiccup"));
  auto em = h.Run("second");
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "disk hiccup");
  EXPECT_TRUE(em->Turns("turn/started").empty());
  h.server.Enqueue(Text({"three"}));
  auto again = h.Run("third");
  EXPECT_EQ(again->Turns("turn/completed").back().Error, "");
  EXPECT_EQ(s->Messages().back().Content, "three");
}

TEST_F(TurnTest, TheSessionIsIdleWhenItsCompletionGoesOut) {
  // Whoever the completion reaches may start or interrupt the next turn.
  struct Watch : FakeEmitter {
    std::shared_ptr<Session> s;
    std::string activeAtEnd = "unset";
    void Notify(std::string_view method, const std::string& params) override {
      if (method == "turn/completed") activeAtEnd = s->ActiveTurn();
      FakeEmitter::Notify(method, params);
    }
  };
  auto s = h.Open();
  // Run once with an answer and once with a refusal, because a turn may take a different way out
  // when it fails.
  for (bool fails : {false, true}) {
    auto em = std::make_shared<Watch>();
    em->s = s;
    h.server.Enqueue(fails ? fake::ErrorReply(400, R"({"error":{"message":"no"}})") : Text({"ok"}));
    h.Run("hi", "", em);
    EXPECT_EQ(em->activeAtEnd, "") << fails;
  }
}

TEST_F(TurnTest, AFailureMetByAnotherCheckpointIsStillReportedByTheTurn) {
  h.OpenStore();
  auto s = h.Open();
  fake::Reply slow = Text({"slow ", "answer"});
  // Holds the turn in the middle of its answer, so that the error is planted and met while the
  // turn is still running.
  slow.stallAfter = 1;
  h.server.Enqueue(slow);
  auto em = std::make_shared<FakeEmitter>();
  Task turn = Spawn("turn", [&] { h.Run("first", "", em); });
  ASSERT_TRUE(h.server.WaitForRequests(1, std::chrono::seconds(30)));
  SessionTestPeer::SetPersistenceErr(*s, Error::New("disk hiccup"));
  // a request made meanwhile meets it first, and the write is done again
  EXPECT_EQ(s->Checkpoint().Message(), "disk hiccup");
  EXPECT_FALSE(s->Checkpoint());
  h.server.Release();
  turn.Join();
  EXPECT_EQ(em->Turns("turn/completed").back().Error, "disk hiccup");
  h.server.Enqueue(Text({"two"}));
  EXPECT_EQ(h.Run("second")->Turns("turn/completed").back().Error, "");
  auto stored = h.db->Transcript(Context::Background(), s->ID());
  ASSERT_TRUE(stored.ok());
  std::set<std::string> unique(stored->begin(), stored->end());
  // A set drops equal entries, so the two sizes agree only if no message was written twice. The
  // repeated write after the error is where a second copy could have come from.
  EXPECT_EQ(unique.size(), stored->size()) << "a message journalled twice";
}

}  // namespace
}  // namespace norvel::agent
