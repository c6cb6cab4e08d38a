// Rounds that stay bounded: results journalled in the order the model reads
// them, a model repeating a failing call, and turns nobody can stop.
#include <optional>

#include "agent/test_support.h"
#include "base/task.h"
#include "i18n/i18n.h"

namespace norvel::agent {
namespace {

using fake::chat::Text;

// One answer of several calls, in this order.
fake::Reply CallsReply(const std::vector<llm::ToolCall>& calls) {
  // The index i goes out with each piece as the call's position in the answer, and the single
  // finish chunk after the loop ends the answer for all the calls together.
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

// System messages are left out on both sides of a comparison, so a system prompt held in one list
// but not in the other makes no difference. The order of the rest is kept, and the tests compare
// it.
std::vector<std::string> IDs(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (m.Role != llm::kRoleSystem) out.push_back(m.ID);
  }
  return out;
}

// Reads the results, not the calls: each tool message names the call it answers, so the list shows
// the order in which results stand in a history.
std::vector<std::string> ToolCallIDs(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (m.Role == llm::kRoleTool) out.push_back(m.ToolCallID);
  }
  return out;
}

class Rounds : public ::testing::Test {
 protected:
  // The tests compare whole English texts, so the locale is set before each one.
  void SetUp() override { i18n::SetLocale("en"); }
};

// Calls that finish in another order than the model made them: the
// journal, and the fork rebuilt from it, hold the history's order, also
// when an interrupt cuts the round.
TEST_F(Rounds, RebuildsFromTheJournalKeepTheOrderTheModelSaw) {
  // One row is one model answer with several calls. The calls steer one another through their
  // arguments, so the finishing order is fixed and does not depend on timing.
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
    // Waits for the completed item of one call. The search text ends with the closing quote, so
    // call "a" is not mistaken for a longer id that begins with a. The emitter is captured by
    // value, which keeps it alive as long as the lambda.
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
    // Register returns an Error that counts as true when it is set, so ASSERT_FALSE means that the
    // tool was accepted.
    ASSERT_FALSE(reg.Register(
        {"ordered", "r", "{}", "read",
         [&](const Context& ctx, std::string_view args, tools::Env&) -> tools::ToolOutput {
           // Blocks until the turn's context ends, then returns its text together with the
           // context's error. This keeps call a open while b finishes and the interrupt arrives.
           if (args.find("stopped") != std::string_view::npos) {
             ctx.Wait();
             return tools::ToolOutput("cut", ctx.Err());
           }
           // The searched text is 9 characters long. For {"after":"b"} it is found at 1, so rest
           // begins at 10 and the cut at the next quote leaves b. The wait ends only once b's
           // completed item was sent, which makes b finish before a.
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
    // The turn runs on a task of its own, because this thread has to wait for a call and interrupt
    // the turn while it is still going on.
    Task turn = Spawn("turn", [&] { h.Run("go", "", em); });
    if (!c.interruptAfter.empty()) {
      // Waiting for b first makes sure that the interrupt meets a round with one finished call and
      // one still blocked. An earlier interrupt could cut b as well.
      ASSERT_TRUE(finished(c.interruptAfter));
      EXPECT_TRUE(s->InterruptTurn(s->ActiveTurn()));
    }
    turn.Join();

    std::vector<llm::Message> history = s->Messages();
    // The expected order is that of the model's calls, with every call present. In the interrupted
    // row this still means a, b, c, so the cut call and the write each need a result in the
    // history.
    std::vector<std::string> want;
    for (const auto& call : c.calls) want.push_back(call.ID);
    EXPECT_EQ(ToolCallIDs(history), want);
    auto bodies = h.db->Transcript(Context::Background(), s->ID());
    ASSERT_TRUE(bodies.ok()) << bodies.error().Message();
    std::vector<llm::Message> journal;
    // Each stored body is decoded by itself and pushed in transcript order. Sorting here would
    // hide the very thing the test checks.
    for (const auto& b : *bodies) {
      llm::Message m;
      ASSERT_FALSE(json::Unmarshal(b, m)) << b;
      journal.push_back(std::move(m));
    }
    EXPECT_EQ(IDs(journal), IDs(history));
    // The fork is compared with the same history as the journal was, so both ways of rebuilding
    // are held to one order.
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
      // The first request brings the calls and the second carries their results. The interrupted
      // row is left out because no second request is expected there.
      ASSERT_EQ(h.server.RequestCount(), 2u);
      const std::string seen = h.server.Requests()[1].body;
      // Positions in the body have to rise from id to id. For a, b, c the text of b's result must
      // begin after a's and c's after b's.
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

// A model that keeps making a failing call, round after round, or takes
// turns between failing calls, is stopped with a text saying so; the same
// arguments written another way are the same call. A model trying
// something new each round goes on.
TEST_F(Rounds, ATurnGivesUpOnTheSameFailingCall) {
  // The lambda is called on the spot and only builds the text for read_file. The rows with another
  // tool or another ending spell their text out.
  const std::string stopped = [](const char* tool) {
    return "Stopped: the model repeated the same failing call (\"" + std::string(tool) +
           "\") 5 times. Add details or rephrase, then send a message.";
  }("read_file");
  // Ids count up within one call of repeat, while repeat(1, ...) gives c0 each time. The joined
  // rows therefore use c0 in each round, so what tells their calls apart is the arguments and not
  // the id.
  auto repeat = [](int n, const char* name, const char* args) {
    std::vector<fake::Reply> out;
    for (int i = 0; i < n; i++) out.push_back(ToolCallReply("c" + std::to_string(i), name, args));
    return out;
  };
  // Flattens the parts into one queue of replies in the given order. The parts are taken by value,
  // so their replies can be moved out.
  auto join = [](std::vector<std::vector<fake::Reply>> parts) {
    std::vector<fake::Reply> out;
    for (auto& p : parts)
      for (auto& r : p) out.push_back(std::move(r));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<fake::Reply> replies;  // then "answered"
    std::string ends;                  // the turn's last text
    // Requests made by the first turn. A turn stopped at its fifth failing round makes 5 and never
    // asks again; a turn that goes on makes one more than its replies, such as 4 + 1 = 5 or 6 + 1
    // = 7.
    size_t requests;
  };
  // The rows mark the borders of the rule. Two calls by turns fail only three times each, yet six
  // such rounds end the turn. Six different failing calls do not, nor do six equal calls that
  // succeed. Five equal failures inside one answer are a single round, so the model gets its
  // second request.
  const Case cases[] = {
      {"arguments that are not JSON", repeat(5, "read_file", R"({"path": oops)"), stopped, 5},
      {"a tool that does not exist", repeat(5, "no_such_tool", "{}"),
       "Stopped: the model repeated the same failing call (\"no_such_tool\") 5 times. Add "
       "details or rephrase, then send a message.",
       5},
      {"four times, then an answer", repeat(4, "read_file", R"({"path": oops)"), "answered", 5},
      {"two failing calls by turns",
       join({repeat(1, "read_file", "{\"path\": a"), repeat(1, "read_file", "{\"path\": b"),
             repeat(1, "read_file", "{\"path\": a"), repeat(1, "read_file", "{\"path\": b"),
             repeat(1, "read_file", "{\"path\": a"), repeat(1, "read_file", "{\"path\": b")}),
       "Stopped: the model kept retrying failing calls (\"read_file\") for 6 rounds. Add details "
       "or rephrase, then send a message.",
       6},
      {"the same call with its keys in another order",
       join({repeat(1, "read_file", R"({"path":"gone.txt","limit":5})"),
             repeat(1, "read_file", R"({ "limit": 5, "path": "gone.txt" })"),
             repeat(1, "read_file", R"({"path":"gone.txt","limit":5})"),
             repeat(1, "read_file", R"({"limit":5,"path":"gone.txt"})"),
             repeat(1, "read_file", R"({"path":"gone.txt", "limit":5})")}),
       stopped, 5},
      {"another failing call each round",
       join({repeat(1, "read_file", R"({"path":"a.txt"})"),
             repeat(1, "read_file", R"({"path":"b.txt"})"),
             repeat(1, "read_file", R"({"path":"c.txt"})"),
             repeat(1, "read_file", R"({"path":"d.txt"})"),
             repeat(1, "read_file", R"({"path":"e.txt"})"),
             repeat(1, "read_file", R"({"path":"f.txt"})")}),
       "answered", 7},
      {"the same call succeeding", repeat(6, "current_time", "{}"), "answered", 7},
      {"five failing calls in one answer",
       {CallsReply({{"a", "no_such_tool", "{}"},
                    {"b", "no_such_tool", "{}"},
                    {"c", "no_such_tool", "{}"},
                    {"d", "no_such_tool", "{}"},
                    {"e", "no_such_tool", "{}"}})},
       "answered",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    auto s = h.Open();
    for (const auto& r : c.replies) h.server.Enqueue(r);
    // Queued in each row, also where the turn is stopped before it asks for it. There the reply
    // stays in the queue for the next message.
    h.server.Enqueue(Text({"answered"}));
    auto em = h.Run("go");
    EXPECT_EQ(h.server.RequestCount(), c.requests);
    auto done = em->Turns("turn/completed");
    ASSERT_EQ(done.size(), 1u);
    // Giving up is a normal end: the turn completes without an error, and the reason stands in the
    // history as an assistant message and goes out as an agent message item.
    EXPECT_EQ(done[0].Error, "");
    EXPECT_EQ(s->Messages().back().Role, "assistant");
    EXPECT_EQ(s->Messages().back().Content, c.ends);
    auto answers = em->Items("item/completed", protocol::kItemKindAgentMessage);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().Text, c.ends);
    // The conversation goes on, with the answer a stopped turn left.
    h.server.Enqueue(Text({"next"}));
    auto again = h.Run("and now?");
    EXPECT_EQ(again->Turns("turn/completed").back().Error, "");
    // Replies are used in order. After a stopped turn the unused "answered" is still first in the
    // queue and answers this message; otherwise it is already gone and "next" is used.
    EXPECT_EQ(s->Messages().back().Content, c.ends == "answered" ? "next" : "answered");
  }
}

// A turn nobody watches ends where a watched one is told it can be
// stopped, and says how to go on; the next message goes on.
TEST_F(Rounds, AnUnwatchedTurnStopsWhereAWatchedOneIsReminded) {
  const std::string notice =
      "Completed 200 model iterations. Progress saved; continuing. You can stop at any time.";
  const std::string stopped =
      "Stopped after 200 model iterations in a row. Progress is saved; send a message to continue.";
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    AgentHarness h;
    h.OpenStore();
    auto s = h.Open();
    // Each request gets the same call, and current_time succeeds, so the rule on failing calls
    // does not end this turn. Only the iteration limit or an interrupt can.
    h.server.SetDefault(ToolCallReply("t", "current_time", "{}"));
    auto em = std::make_shared<FakeEmitter>();
    protocol::TurnStartParams tp;
    tp.Text = "keep going";
    // The context alone tells the two runs apart; session, request and replies are the same.
    Context ctx = watched ? Context::Background() : UnwatchedTurn(Context::Background());
    Task turn = Spawn("turn", [&] { s->RunRequest(ctx, "t_1", tp, em); });
    if (watched) {
      ASSERT_TRUE(em->WaitUntil([&](const std::vector<FakeEmitter::Frame>& frames) {
        for (const auto& f : frames) {
          if (f.params.find("Completed 200 model iterations") != std::string::npos) return true;
        }
        return false;
      }));
      // Request 201 shows that the watched turn went past the limit instead of ending there. It
      // then has to be interrupted, since the default reply would keep it calling the tool.
      ASSERT_TRUE(h.server.WaitForRequests(201, std::chrono::seconds(60)));
      s->Interrupt();
    }
    turn.Join();
    auto done = em->Turns("turn/completed");
    ASSERT_EQ(done.size(), 1u);
    if (watched) {
      EXPECT_EQ(done[0].Error, "Interrupted");
      EXPECT_EQ(em->Notices(), std::vector<std::string>{notice});
      continue;
    }
    EXPECT_EQ(done[0].Error, "");
    // The limit is exact: 200 requests are made and the stop text is added without asking the
    // model once more.
    EXPECT_EQ(h.server.RequestCount(), 200u);
    EXPECT_TRUE(em->Notices().empty());
    EXPECT_EQ(s->Messages().back().Content, stopped);
    EXPECT_EQ(em->Items("item/completed", protocol::kItemKindAgentMessage).back().Text, stopped);
    store::Execution ex;
    ASSERT_FALSE(h.db->State(Context::Background(), s->ID(), "execution", ex));
    EXPECT_EQ(ex.State, "completed");
    // The count starts again here, so the single request expected below belongs to "continue".
    h.server.Forget();
    h.server.Enqueue(Text({"carried on"}));
    h.Run("continue");
    EXPECT_EQ(s->Messages().back().Content, "carried on");
    ASSERT_EQ(h.server.RequestCount(), 1u);
    // The stop text is part of the history sent with the new message, so the model can read why
    // its work broke off.
    EXPECT_NE(h.server.Requests()[0].body.find("Stopped after 200 model iterations"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace norvel::agent
