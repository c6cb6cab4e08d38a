// Every dialect keeps the encoded messages of a long chat between its
// requests: a history held as a session holds it, after any edit of it, is
// sent exactly as a fresh client sends the same messages.
#include <gtest/gtest.h>

#include <functional>

#include "llm/test_util.h"

namespace norvel::llm {
namespace {

using namespace testutil;

const char* kProtocols[] = {"chat-completions", "responses", "anthropic-messages", "gemini"};

// What each dialect's service hands back as state: reasoning with its
// opaque part (a few KiB, as services send it), then the answer or calls.
std::vector<std::string> stateItems(std::string_view protocol, const std::string& n,
                                    const std::vector<ToolCall>& calls, bool spaced = false) {
  const std::string opaque(3000, 'e');
  std::vector<std::string> out;
  if (protocol == "chat-completions") return {R"({"reasoning_content":"thinking )" + n + R"("})"};
  if (protocol == "responses") {
    out.push_back(
        R"({"type":"reasoning","id":"rs_)" + n +
        R"(","summary":[{"type":"summary_text","text":"thinking"}],"encrypted_content":")" +
        opaque + n + R"("})");
    if (calls.empty()) {
      out.push_back(R"({"type":"message","id":"msg_)" + n +
                    R"(","role":"assistant","content":[{"type":"output_text","text":"answer )" + n +
                    R"("}]})");
    }
    for (const ToolCall& c : calls) {
      out.push_back(R"({"type":"function_call","call_id":")" + c.ID + R"(","name":")" + c.Name +
                    R"(","arguments":"{}"})");
    }
  } else if (protocol == "anthropic-messages") {
    out.push_back(R"({"type":"thinking","thinking":"thinking )" + n + R"(","signature":")" +
                  opaque + n + R"("})");
    if (calls.empty()) out.push_back(R"({"type":"text","text":"answer )" + n + R"("})");
    for (const ToolCall& c : calls) {
      out.push_back(R"({"type":"tool_use","id":")" + c.ID + R"(","name":")" + c.Name +
                    R"(","input":{}})");
    }
  } else {
    out.push_back(R"({"text":"thinking )" + n + R"(","thought":true})");
    if (calls.empty()) {
      out.push_back(R"({"text":"answer )" + n + R"(","thoughtSignature":")" + opaque + n + R"("})");
    }
    for (const ToolCall& c : calls) {
      out.push_back(R"({"functionCall":{"id":")" + c.ID + R"(","name":")" + c.Name +
                    R"(","args":{}},"thoughtSignature":")" + opaque + n + R"("})");
    }
  }
  // A service may send its items with white space, which the body drops.
  if (spaced) {
    for (std::string& item : out) item.insert(1, " ");
  }
  return out;
}

// The body of a request, or the error that stopped it.
std::string sent(const Client& c, const Request& r) {
  auto enc = c.BuildRequest(r);
  return enc.ok() ? enc->body : "error: " + enc.error().Message();
}

TEST(KeptForms, EveryDialectSendsAFreshClientsBytesAfterEveryEdit) {
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    const std::string base = "https://api.example.test/v1";
    Client c = client(protocol, base, 7);
    std::string model = "m";
    std::vector<HeldMessage> h;
    auto held = [](std::string role, std::string content, std::string id = "") {
      Message m = msg(std::move(role), std::move(content));
      m.ID = std::move(id);
      return HeldMessage(std::move(m));
    };
    // An answer of the current model, with its state; calls make it ask for
    // them and with results they are answered.
    int answers = 0;
    auto answer = [&](std::vector<ToolCall> calls = {}, bool spaced = false) {
      std::string n = std::to_string(++answers);
      Message m = msg("assistant",
                      calls.empty() ? "answer " + n + ", \"long\"\n" + std::string(4000, 'a') : "");
      m.ID = "a" + n;
      m.ToolCalls = calls;
      m.ProviderState = state(c, model, stateItems(protocol, n, calls, spaced));
      return HeldMessage(std::move(m));
    };
    auto result = [](const std::string& call, std::string text) {
      Message m = msg("tool", std::move(text));
      m.ToolCallID = call;
      return HeldMessage(std::move(m));
    };
    const std::string output = "file contents\n\"quoted\"\t" + std::string(2000, 'f');
    std::vector<std::string> churn;
    std::string last;
    auto send = [&](const char* step, Client& on) {
      Request r = sessionRequest(model, h), plain = unheld(r);
      std::string kept = sent(on, r), fresh = sent(client(protocol, base, 7), plain);
      auto diff = std::mismatch(kept.begin(), kept.end(), fresh.begin(), fresh.end());
      EXPECT_TRUE(kept == fresh) << step << ": first differs at " << diff.first - kept.begin()
                                 << ": " << kept.substr(diff.first - kept.begin(), 60)
                                 << "\nfresh: " << fresh.substr(diff.first - kept.begin(), 60);
      last = kept;
    };
    struct Step {
      const char* name;
      std::function<void()> change;
      std::string gemini = "";  // found in Gemini's body: the name a result answers
    } steps[] = {
        {"first",
         [&] {
           h = {held("system", "prompt"), held("user", "u1", "u1")};
         }},
        {"again", [] {}},
        {"a call, its result and the answer",
         [&] {
           h.push_back(answer({{"call_1", "read_file", R"({"path":"a.txt"})"}}));
           h.push_back(result("call_1", output));
           h.push_back(answer());
           h.push_back(held("user", "u2", "u2"));
         }},
        {"again, from the kept forms", [] {}},
        {"steered: calls that never ran, then the user's new word",
         [&] {
           h.push_back(answer(
               {{"call_2", "read_file", "{}"}, {"call_3", "run_command", R"({"cmd":"ls"})"}}));
           h.push_back(result("call_2", output + "2"));
           h.push_back(result("call_3", "not run"));
           h.push_back(held("user", "do it another way", "u3"));
           h.push_back(answer());
         }},
        {"an earlier result cut for the history",
         [&] { h[3] = result("call_1", "cut\n" + output.substr(0, 99)); }},
        {"an earlier message given an image",
         [&] {
           Message m = *h[1];
           m.Images = {json::Bytes(pngBytes())};
           h[1] = HeldMessage(m);
         }},
        {"state of another model, and state sent with white space",
         [&] {
           std::string was = model;
           model = "other";
           h.push_back(answer());
           model = was;
           h.push_back(held("user", "u4", "u4"));
           h.push_back(answer({}, true));
           h.push_back(held("user", "u5", "u5"));
         }},
        {"a call answered far from where it was made",
         [&] {
           h.push_back(answer({{"far_1", "list_files", "{}"}}));
           for (int i = 0; i < 40; i++) {
             h.push_back(held("user", "between " + std::to_string(i)));
             h.push_back(held("assistant", "reply " + std::to_string(i)));
           }
           h.push_back(result("far_1", "found it"));
           h.push_back(held("user", "u6", "u6"));
         },
         R"({"functionResponse":{"name":"list_files","response":{"result":"found it"},"id":"far_1"}})"},
        {"a call id given twice: the later call is answered",
         [&] {
           h.push_back(answer({{"twice", "read_file", "{}"}}));
           h.push_back(result("twice", "first"));
           h.push_back(answer({{"twice", "write_file", "{}"}}));
           h.push_back(result("twice", "second"));
           h.push_back(held("user", "u7", "u7"));
         },
         R"({"functionResponse":{"name":"write_file","response":{"result":"second"},"id":"twice"}})"},
        {"arguments that are not JSON",
         [&] {
           Message bad = msg("assistant", "");
           bad.ToolCalls = {{"call_9", "read_file", "{oops"}};
           h.push_back(HeldMessage(bad));
           h.push_back(result("call_9", "failed"));
           h.push_back(held("user", "u7", "u7"));
         }},
        {"the same history held anew, the old messages gone",
         [&] {
           std::vector<HeldMessage> anew;
           for (const HeldMessage& m : h) anew.push_back(HeldMessage(Message(*m)));
           h = std::move(anew);
           // What the old messages held is someone else's now.
           std::vector<std::string> others;
           for (int i = 0; i < 200; i++) {
             for (size_t n : {4000, 3000, 2100, 200, 64}) others.emplace_back(n + i % 7, 'Z');
           }
           churn.swap(others);
         }},
        {"compacted",
         [&] {
           h = {h.front(), held("user", "summary of it all " + output), held("user", "u8", "u8")};
         }},
        {"grown again",
         [&] {
           h.push_back(answer());
           h.push_back(held("user", "u9", "u9"));
         }},
        {"another model", [&] { model = "n"; }},
    };
    for (const Step& s : steps) {
      s.change();
      send(s.name, c);
      if (std::string_view(protocol) == "gemini" && !s.gemini.empty()) {
        EXPECT_NE(last.find(s.gemini), std::string::npos) << s.name;
      }
    }
    // What the kept forms hold grows little with what they write: neither
    // the long texts nor the state are held twice.
    const size_t heldBefore = c.wireForms().HeldBytes(), size = last.size();
    for (int i = 0; i < 200; i++) {
      h.push_back(answer());
      h.push_back(held("user", "more " + std::to_string(i)));
    }
    send("a longer chat", c);
    send("again", c);
    EXPECT_LT(c.wireForms().HeldBytes() - heldBefore, (last.size() - size) / 4);

    // A fork: a new client of the same endpoint takes the forms over and
    // sends the history cut back and grown another way.
    Client forked = client(protocol, base, 7);
    forked.KeepWireFormsOf(c);
    h.erase(h.end() - 100, h.end());
    h.push_back(held("user", "the fork's own way", "f1"));
    send("forked", forked);
    h.push_back(answer({{"call_f", "read_file", "{}"}}));
    h.push_back(result("call_f", output));
    send("forked, grown", forked);

    // A result whose call nobody made fails alike.
    h.push_back(result("call_nobody", "lost"));
    send("a result without its call", c);
  }
}

}  // namespace
}  // namespace norvel::llm
