// Rounds that stay bounded: results journalled in the order the model reads
// them.
#include <optional>

#include "agent/test_support.h"
#include "base/task.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

using fake::chat::Text;

// One answer of several calls, in this order.
fake::Reply CallsReply(const std::vector<llm::ToolCall>& calls) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < calls.size(); i++) {
    for (auto& p : fake::chat::ToolCallPieces(static_cast<int>(i), calls[i].ID, calls[i].Name,
                                              calls[i].Arguments, 1)) {
      pieces.push_back(p);
    }
  }
  pieces.push_back(fake::chat::FinishChunk("tool_calls"));
  return fake::chat::Stream(std::move(pieces));
}

std::vector<std::string> IDs(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (m.Role != llm::kRoleSystem) out.push_back(m.ID);
  }
  return out;
}

std::vector<std::string> ToolCallIDs(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (m.Role == llm::kRoleTool) out.push_back(m.ToolCallID);
  }
  return out;
}

class Rounds : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetLocale("en"); }
};

// Calls that finish in another order than the model made them: the
// journal, and the fork rebuilt from it, hold the history's order, also
// when an interrupt cuts the round.
TEST_F(Rounds, RebuildsFromTheJournalKeepTheOrderTheModelSaw) {
  struct Case {
    const char* name;
    // Each call's arguments: {"after": id} waits until call id has
    // finished, {"stopped": true} until the round ends; the write runs
    // alone.
    std::vector<llm::ToolCall> calls;
    // The call whose end interrupts the turn; none: the model answers.
    std::string interruptAfter;
  };
  const Case cases[] = {
      {"the second read finishes first",
       {{"a", "ordered", R"({"after":"b"})"}, {"b", "ordered", "{}"}},
       ""},
      {"three reads finish in reverse",
       {{"a", "ordered", R"({"after":"b"})"},
        {"b", "ordered", R"({"after":"c"})"},
        {"c", "ordered", "{}"}},
       ""},
      {"an interrupt cuts the round",
       {{"a", "ordered", R"({"stopped":true})"}, {"b", "ordered", "{}"}, {"c", "w_tool", "{}"}},
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    h.OpenStore();
    auto s = h.Open();
    auto em = std::make_shared<FakeEmitter>();
    auto finished = [em](const std::string& call) {
      return em->WaitUntil([&](const std::vector<FakeEmitter::Frame>& frames) {
        for (const auto& f : frames) {
          if (f.method == "item/completed" &&
              f.params.find("\"callId\":\"" + call + "\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      });
    };
    auto& reg = SessionTestPeer::Registry(*s);
    ASSERT_FALSE(reg.Register(
        {"ordered", "r", "{}", "read",
         [&](const Context& ctx, std::string_view args, tools::Env&) -> tools::ToolOutput {
           if (args.find("stopped") != std::string_view::npos) {
             ctx.Wait();
             return tools::ToolOutput("cut", ctx.Err());
           }
           size_t at = args.find("\"after\":\"");
           if (at != std::string_view::npos) {
             std::string_view rest = args.substr(at + 9);
             EXPECT_TRUE(finished(std::string(rest.substr(0, rest.find('"')))));
           }
           return tools::ToolOutput("read");
         }}));
    ASSERT_FALSE(
        reg.Register({"w_tool", "w", "{}", "write",
                      [](const Context&, std::string_view, tools::Env&) -> tools::ToolOutput {
                        return tools::ToolOutput("wrote");
                      }}));
    h.server.Enqueue(CallsReply(c.calls));
    h.server.Enqueue(Text({"ok"}));
    Task turn = Spawn("turn", [&] { h.Run("go", "", em); });
    if (!c.interruptAfter.empty()) {
      ASSERT_TRUE(finished(c.interruptAfter));
      EXPECT_TRUE(s->InterruptTurn(s->ActiveTurn()));
    }
    turn.Join();

    std::vector<llm::Message> history = s->Messages();
    std::vector<std::string> want;
    for (const auto& call : c.calls) want.push_back(call.ID);
    EXPECT_EQ(ToolCallIDs(history), want);
    auto bodies = h.db->Transcript(Context::Background(), s->ID());
    ASSERT_TRUE(bodies.ok()) << bodies.error().Message();
    std::vector<llm::Message> journal;
    for (const auto& b : *bodies) {
      llm::Message m;
      ASSERT_FALSE(json::Unmarshal(b, m)) << b;
      journal.push_back(std::move(m));
    }
    EXPECT_EQ(IDs(journal), IDs(history));
    auto fork = s->ForkAt(Context::Background(), ids::WithNanos("s_"), "", std::nullopt,
                          {WithScratchRoot(h.scratch)});
    ASSERT_TRUE(fork.ok()) << fork.error().Message();
    // The fork's own notice follows what it took over.
    std::vector<llm::Message> forked = (*fork)->Messages();
    ASSERT_FALSE(forked.empty());
    EXPECT_TRUE(isHidden(forked.back()));
    forked.pop_back();
    EXPECT_EQ(IDs(forked), IDs(history));
    EXPECT_EQ(ToolCallIDs(forked), want);
    (*fork)->Close();
    if (c.interruptAfter.empty()) {
      ASSERT_EQ(h.server.RequestCount(), 2u);
      const std::string seen = h.server.Requests()[1].body;
      size_t last = 0;
      for (const auto& id : want) {
        size_t at = seen.find("\"tool_call_id\":\"" + id + "\"");
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_GT(at, last) << id;
        last = at;
      }
    }
  }
}

}  // namespace
}  // namespace norvel::agent
