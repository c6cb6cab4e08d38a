// The history as a whole: the context estimate, compaction near the
// context window and the timeline the host shows.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "agent/internal.h"
#include "agent/session.h"
#include "agent/text.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "llm/error.h"
#include "sqlite/sqlite.h"
#include "store/store.h"
#include "tools/sinks.h"

namespace norvel::agent {

namespace {

constexpr int64_t kKeptUserBudget = 20000;
constexpr int64_t kMessageOverhead = 4;
// Applied twice: to each clip in estimateOf and to the sum of all clips in contextEstimate.
constexpr int64_t kAudioCapMS = 180000;
constexpr size_t kMaxCompactionRecords = 50;

constexpr std::string_view kCompactionPrompt =
    "You are performing a context checkpoint compaction. Write a handoff summary for another "
    "model that will pick up and finish this task.\n\nInclude:\n- Current progress and the key "
    "decisions made so far\n- Important context, constraints and user preferences\n- What remains "
    "to be done (as clear next steps)\n- Any critical data, examples, paths or references needed "
    "to continue\n\nBe concise and structured; include only what helps the next model carry on "
    "with the work.";
constexpr std::string_view kCompactionSkillSuffix =
    " Summarize task progress without copying the separately supplied skill instructions.";

struct CompactionHistory {
  int64_t count = 0;
  std::vector<CompactionRecord> records;
  NORVEL_JSON_FIELDS(json::Field("count", &CompactionHistory::count),
                     json::Field("records", &CompactionHistory::records));
};

// The text is only measured by contextEstimate. Parameters that are empty or fail validation
// become null, because RawValue puts the text into the output as it stands.
std::string toolListJSON(const std::vector<llm::Tool>& tools) {
  json::Writer w;
  w.BeginArray();
  for (const auto& t : tools) {
    w.BeginObject();
    w.Key("Name").String(t.Name);
    w.Key("Description").String(t.Description);
    w.Key("Parameters");
    if (t.Parameters.empty() || json::Validate(t.Parameters)) {
      w.Null();
    } else {
      w.RawValue(t.Parameters);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

Estimate& Estimate::operator+=(const Estimate& o) {
  tokens += o.tokens;
  audioMS += o.audioMS;
  images += o.images;
  return *this;
}

// Exact inverse of +=, which lets HeldHistory take one message out of its running total without
// counting the others again.
Estimate& Estimate::operator-=(const Estimate& o) {
  tokens -= o.tokens;
  audioMS -= o.audioMS;
  images -= o.images;
  return *this;
}

// Must give the same result for the same message each time, as HeldHistory subtracts on removal
// what it added on arrival. Images add no tokens; a message with three pictures raises the images
// count by 1.
Estimate estimateOf(const llm::Message& m) {
  Estimate e;
  e.tokens = estimateTokens(m.Content) + kMessageOverhead;
  for (const auto& c : m.ToolCalls)
    e.tokens += estimateTokens(c.Name) + estimateTokens(c.Arguments);
  for (const auto& a : m.Audio) e.audioMS += std::min(a.DurationMS, kAudioCapMS);
  e.images = m.Images.empty() ? 0 : 1;
  return e;
}

// Audio counts 32 tokens a second, up to the cap on the whole: two clips of 120000 ms sum to
// 240000, count as 180000 and give 5760 tokens. Multiplying before dividing keeps parts of a
// second, so 500 ms gives 16.
std::pair<int64_t, bool> contextEstimate(const Estimate& messages,
                                         const std::vector<llm::Tool>& tools) {
  int64_t tokens = messages.tokens + std::min(messages.audioMS, kAudioCapMS) * 32 / 1000;
  tokens += estimateTokens(toolListJSON(tools));
  return {tokens, messages.images > 0};
}

std::pair<int64_t, bool> contextEstimate(const std::vector<llm::Message>& messages,
                                         const std::vector<llm::Tool>& tools) {
  Estimate all;
  for (const auto& m : messages) all += estimateOf(m);
  return contextEstimate(all, tools);
}

std::vector<llm::Message> HeldHistory::copy() const {
  std::vector<llm::Message> out;
  out.reserve(held_.size());
  for (const auto& h : held_) out.push_back(*h);
  return out;
}

// The estimate is taken before m is moved from. held_ and journalled_ must grow together, as both
// are indexed by place, and rewrites_ stays as it is because an append disturbs no earlier place.
void HeldHistory::push_back(llm::HeldMessage m) {
  estimate_ += estimateOf(*m);
  held_.push_back(std::move(m));
  journalled_.push_back(false);
}

// i must be below size(). Messages are compared by their Print(), and an equal one returns early,
// so rewrites_ does not tell readers of a change that did not happen.
void HeldHistory::set(size_t i, llm::Message m) {
  llm::HeldMessage h(std::move(m));
  if (h.Print() == held_[i].Print()) return;
  estimate_ -= estimateOf(*held_[i]);
  estimate_ += estimateOf(*h);
  // The journal keeps the first state of each id.
  const bool journalled = journalled_[i] && h->ID == held_[i]->ID;
  // Restores the promise of checkFrom() when the new message breaks it. With checkFrom_ at 5,
  // putting a user message with a new id at 2 clears its journalled mark and moves checkFrom_ back
  // to 2, so that it is looked at again.
  if (i < checkFrom_ && (h->ID.empty() || (h->Role != llm::kRoleSystem && !journalled))) {
    checkFrom_ = i;
  }
  held_[i] = std::move(h);
  journalled_[i] = journalled;
  rewrites_++;
}

// at must point to a message, not to end(). The index and the estimate are taken first, because
// erasing from held_ invalidates the iterator. An erase below checkFrom_ shifts the checked
// messages down by one, so 5 becomes 4 and still marks the same boundary.
void HeldHistory::erase(const_iterator at) {
  const size_t i = static_cast<size_t>(at - begin());
  estimate_ -= estimateOf(*at);
  held_.erase(at.base());
  journalled_.erase(journalled_.begin() + static_cast<ptrdiff_t>(i));
  if (i < checkFrom_) checkFrom_--;
  rewrites_++;
}

// Searches from the back, so of several messages with one id the latest is found.
size_t HeldHistory::findID(std::string_view id) const {
  for (size_t i = held_.size(); i > 0; i--) {
    if (held_[i - 1]->ID == id) return i - 1;
  }
  return held_.size();
}

void HeldHistory::assign(std::vector<llm::Message> messages) {
  std::vector<llm::HeldMessage> held;
  held.reserve(messages.size());
  for (auto& m : messages) held.emplace_back(std::move(m));
  assign(std::move(held));
}

// Replaces the whole history and recounts the estimate from zero. Journalled marks follow the
// message id rather than the place, so a message that survives compaction at another index is
// still known as journalled.
void HeldHistory::assign(std::vector<llm::HeldMessage> messages) {
  // The journal keeps what it was told, whatever the history becomes.
  std::unordered_set<std::string_view> known;
  for (size_t i = 0; i < held_.size(); i++) {
    if (journalled_[i]) known.insert(held_[i]->ID);
  }
  std::vector<bool> journalled(messages.size(), false);
  for (size_t i = 0; i < messages.size(); i++) journalled[i] = known.count(messages[i]->ID) > 0;
  // The views in known point into ids owned by the old messages, so every lookup has to be
  // finished before held_ lets go of them.
  held_ = std::move(messages);
  journalled_ = std::move(journalled);
  // The new list has not been checked at all, so checking starts again from its first message.
  checkFrom_ = 0;
  estimate_ = Estimate();
  for (const auto& h : held_) estimate_ += estimateOf(*h);
  rewrites_++;
}

// Walks backwards to pick the newest user messages within the budget, then writes them out in
// their old order, after the system message and before the summary. Assistant and tool messages
// are left out; the summary stands in for them.
std::vector<llm::Message> buildCompactedHistory(const std::vector<llm::Message>& messages,
                                                const std::string& summary) {
  std::vector<llm::Message> out;
  size_t first = 0;
  if (!messages.empty() && messages[0].Role == llm::kRoleSystem) {
    out.push_back(messages[0]);
    first = 1;
  }
  std::vector<const llm::Message*> kept;
  int64_t budget = kKeptUserBudget;
  for (size_t i = messages.size(); i > first; i--) {
    const llm::Message& m = messages[i - 1];
    if (m.Role != llm::kRoleUser) continue;
    int64_t cost = estimateTokens(m.Content);
    // Stops at the first message that does not fit instead of skipping it, so what is kept is an
    // unbroken run of the latest user messages. With costs of 12000, 9000 and 100 from newest to
    // oldest, only the first is kept: 8000 remains, and the 100 is never reached.
    if (budget < cost) break;
    kept.push_back(&m);
    budget -= cost;
  }
  // kept runs from newest to oldest, so reading it in reverse restores the order of the chat.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    llm::Message copy = **it;
    // Only the text was charged to the budget, so pictures and audio are removed from the copy.
    copy.Images.clear();
    copy.Audio.clear();
    out.push_back(std::move(copy));
  }
  out.push_back(hiddenNote(std::string(kCompactionSummaryPrefix) + "\n\n" + summary));
  return out;
}

// Compares the larger of the local estimate and the last recorded input size with 90 percent of
// the window: for 128000 that is 115200. extra is added to the estimate only. The running total is
// copied under mu, and the tool list is built and measured after the lock is released.
bool Session::needsCompaction(int64_t extra) {
  int64_t window, last;
  Estimate history;
  {
    MutexLock g(mu);
    window = config_.Model.ContextWindow;
    last = lastInputTokens_;
    // Without a known window there is no limit to compare with, so compaction is not asked for.
    if (window <= 0) return false;
    history = messages_.estimate();
  }
  int64_t est = contextEstimate(history, llmTools()).first + extra;
  int64_t value = std::max(est, last);
  return value > 0 && value >= window * 90 / 100;
}

void Session::notify(Emitter& em, const std::string& turnID, const std::string& text) {
  protocol::Item item;
  item.ID = newID("notice");
  item.Kind = std::string(protocol::kItemKindNotice);
  item.Text = text;
  emitItem(em, "item/completed", id_, turnID, item);
}

// Works on a snapshot: the summary is requested from a copy of the history, and messages_ is
// replaced only once a usable summary has arrived. Each error return comes before that point and
// leaves the history as it was.
Error Session::compact(const Context& ctx, const std::string& turnID,
                       const std::shared_ptr<Emitter>& em) {
  std::vector<llm::Message> before = Messages();
  if (before.size() < 2) return i18n::E("历史为空，无从压缩");
  std::vector<llm::Message> request = before;
  bool skillText = false;
  // The turn's skill text is added to request alone. The new history is built from before, so the
  // skill text does not become part of it.
  if (const auto* ts = ctx.Value(kTurnSkillsKey); ts && *ts) {
    auto got = (*ts)->get();
    const std::string messageID = got.first, prompt = got.second;
    if (!prompt.empty()) {
      skillText = true;
      auto it = std::find_if(request.rbegin(), request.rend(),
                             [&](const llm::Message& m) { return m.ID == messageID; });
      if (it != request.rend()) {
        it->Content += prompt;
      } else {
        // The message the skills belong to may no longer be in the history; the text then goes in
        // as a user message of its own.
        llm::Message m;
        m.Role = std::string(llm::kRoleUser);
        m.Content = prompt;
        request.push_back(std::move(m));
      }
    }
  }
  llm::Message ask;
  ask.Role = std::string(llm::kRoleUser);
  ask.Content = std::string(kCompactionPrompt);
  if (skillText) ask.Content += kCompactionSkillSuffix;
  request.push_back(std::move(ask));

  auto sampling = samplingClient();
  if (!sampling.ok()) return sampling.error();
  llm::Request req;
  req.Model = sampling->model.Model;
  req.Messages = std::move(request);
  req.MaxTokens = sampling->model.MaxTokens;
  llm::Response resp;
  // Ends when a request succeeds or retryModel returns an error; otherwise the next attempt
  // follows.
  for (int attempt = 1;; attempt++) {
    TimePoint start = Clock::now();
    // A stream that failed midway may have filled part of resp, which must not run into the next
    // attempt's text.
    resp = llm::Response{};
    Error err = sampling->client->Stream(ctx, req, nullptr, &resp);
    // Usage is recorded for failed attempts too, each with its own duration.
    recordModelUsage(req.Model, resp.Usage, static_cast<bool>(err), sinceMillis(start), "compact");
    if (!err) break;
    NORVEL_RETURN_IF_ERROR(retryModel(ctx, turnID, em, attempt, err));
  }
  std::string summary(str::TrimSpace(resp.Content));
  // An empty summary would replace the assistant's work with nothing, so it counts as a failure
  // while the old history is still in place.
  if (summary.empty()) return i18n::E("模型没有给出摘要");
  std::vector<llm::Message> after = buildCompactedHistory(before, summary);
  {
    MutexLock g(mu);
    messages_.assign(after);
    // The recorded size belongs to the history just replaced. needsCompaction takes the larger
    // value, so keeping it would call for another compaction straight away.
    lastInputTokens_ = 0;
  }
  // The history has already been replaced, so a failure to save the statistics is only shown as a
  // notice and compact still succeeds.
  if (Error e = recordCompaction(before, after)) {
    notify(*em, turnID, i18n::D("压缩记录保存失败：{err}", {"err", e.Message()}));
  }
  notify(*em, turnID, i18n::D("上下文接近上限，已压缩历史：保留了近期的用户消息和一份进度摘要。"));
  return Error();
}

// Removes the oldest message after the system message, and returns false when no more than one is
// left there, so the last message is never the one picked as oldest.
bool Session::dropOldest() {
  MutexLock g(mu);
  size_t s = !messages_.empty() && messages_[0].Role == llm::kRoleSystem ? 1 : 0;
  if (messages_.size() <= s + 1) return false;
  messages_.erase(messages_.begin() + static_cast<ptrdiff_t>(s));
  // Tool messages now at the front answered calls in a message that is gone. Model APIs commonly
  // reject a tool result without its call, so they go with it.
  while (messages_.size() > s && messages_[s].Role == llm::kRoleTool) {
    messages_.erase(messages_.begin() + static_cast<ptrdiff_t>(s));
  }
  return true;
}

// Stores the estimated size before and after. Both are measured with the same tool list, so their
// difference comes from the messages alone.
Error Session::recordCompaction(const std::vector<llm::Message>& before,
                                const std::vector<llm::Message>& after) {
  if (!db_) return Error();
  Context ctx = Context::Background();
  CompactionHistory h;
  if (Error e = db_->State(ctx, id_, "context-compactions", h)) {
    // No row yet means this is the first compaction; another error returns before the stored
    // record could be overwritten with an empty one.
    if (!e.Is(sqlite::NoRows())) return e;
    h = CompactionHistory{};
  }
  auto tools = llmTools();
  h.count++;
  h.records.push_back(
      {nowMillis(), contextEstimate(before, tools).first, contextEstimate(after, tools).first});
  // Only the newest 50 records stay while count keeps growing: after 60 compactions count is 60
  // and records holds 50.
  if (h.records.size() > kMaxCompactionRecords) {
    h.records.erase(h.records.begin(),
                    h.records.end() - static_cast<ptrdiff_t>(kMaxCompactionRecords));
  }
  return db_->PutState(ctx, id_, "context-compactions", h);
}

// The model settings, last input size and estimate are copied under one hold of mu, so they
// describe the same moment. The tool list and the database are read after it is released. A
// missing compaction row leaves those fields at their defaults.
Result<agent::ContextStatus> Session::ContextStatus() {
  agent::ContextStatus st;
  Estimate history;
  {
    MutexLock g(mu);
    const auto& m = config_.Model;
    st.APIProtocol = m.APIProtocol;
    st.ProtocolSource = m.ProtocolSource;
    st.ServiceProfile = m.ServiceProfile;
    st.Model = m.Model;
    st.Window = m.ContextWindow;
    st.LastInputTokens = lastInputTokens_;
    history = messages_.estimate();
  }
  auto [tokens, images] = contextEstimate(history, llmTools());
  st.EstimatedTokens = tokens;
  st.HasImages = images;
  if (db_) {
    CompactionHistory h;
    if (Error e = db_->State(Context::Background(), id_, "context-compactions", h)) {
      if (!e.Is(sqlite::NoRows())) return e;
    } else {
      st.Compactions = h.count;
      st.Records = h.records;
    }
  }
  return st;
}

// --- the timeline --------------------------------------------------------------------------------

bool isToolErrorResult(std::string_view text) {
  // Results are stored as text in the language they were made in, so both the Chinese and the
  // English opening are tested.
  if (str::HasPrefix(text, "错误：")) return true;
  static const std::string english = i18n::T("en", "错误：{err}", {"err", ""});
  // Every string starts with an empty prefix, so without the first test a missing translation
  // would turn each result into an error.
  return !english.empty() && str::HasPrefix(text, english);
}

namespace {

// A line that is a JSON string literal reads as its text.
std::string decodedLine(std::string_view line) {
  // The quotes at both ends are a cheap test that spares other lines the JSON parser. A quoted
  // line that does not parse comes back trimmed, with its quotes.
  std::string_view t = str::TrimSpace(line);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    auto doc = json::Document::ParseView(t);
    if (doc.ok() && doc->Root().IsString()) return doc->Root().GetString();
  }
  return std::string(t);
}

}  // namespace

// Stored paths win. Without them the paths are read back from the result text, but only for the
// two tools named here, so that other tools quoting the same sentence yield no artifacts.
std::vector<std::string> historyArtifacts(std::string_view tool, std::string_view result,
                                          const std::vector<std::string>& stored) {
  if (!stored.empty()) return stored;
  if (tool != "generate_image" && tool != "exec") return {};
  static const RE2 kGenerated(
      R"(^(?:已生成并保存到 |Generated and saved to )(generated/image-[0-9]{8}-[0-9]{6}\.(?:png|jpg|jpeg|webp|gif))(?:（| \()[0-9]+ KB)");
  std::vector<std::string> out;
  for (const auto& raw : str::Split(result, "\n")) {
    // Output of exec may hold the sentence as a JSON string literal, whose opening quote would
    // keep the anchored pattern from matching.
    std::string line = tool == "exec" ? decodedLine(raw) : std::string(str::TrimSpace(raw));
    std::string path;
    // A path printed more than once is listed once, at its first appearance.
    if (RE2::PartialMatch(line, kGenerated, &path) &&
        std::find(out.begin(), out.end(), path) == out.end()) {
      out.push_back(path);
    }
  }
  return out;
}

// Stored sources win here as well. The suffix test also takes in search tools whose names carry a
// prefix ending in two underscores.
std::vector<protocol::SearchSource> historySources(
    std::string_view tool, std::string_view result,
    const std::vector<protocol::SearchSource>& stored) {
  if (!stored.empty()) return stored;
  if (tool == "web_search" || str::HasSuffix(tool, "__web_search")) {
    return tools::ParseSearchSources(result);
  }
  if (tool != "exec") return {};
  // RecordSearchSources delivers into the sink carried by the context, so a private one is set up.
  // It is given the whole result first and then each line decoded, for results printed as string
  // literals.
  auto sink = std::make_shared<tools::SourceSink>();
  Context ctx = tools::WithSourceSink(Context::Background(), sink);
  tools::RecordSearchSources(ctx, result);
  for (const auto& raw : str::Split(result, "\n"))
    tools::RecordSearchSources(ctx, decodedLine(raw));
  return sink->Sources();
}

// Turns each assistant message into a model call item, its text if not blank, and one item per
// tool call. Tool messages yield no item of their own but fill in the calls they answer. Ids made
// from the place in the list stand in where none is stored.
std::vector<protocol::Item> renderHistory(const std::vector<llm::Message>& messages,
                                          const std::string& modelName) {
  struct Result {
    std::string text;
    std::vector<std::string> artifacts;
    std::vector<protocol::SearchSource> sources;
    std::vector<protocol::ToolContent> content;
    std::optional<protocol::Item> item;
  };
  // A call's result is the tool message of its id that follows its own
  // assistant message, before the next one: ids made up for a provider that
  // sends none repeat from round to round.
  std::map<std::string, Result> results;
  std::vector<protocol::Item> out;
  int64_t seq = 0, round = 0;
  for (size_t i = 0; i < messages.size(); i++) {
    const llm::Message& m = messages[i];
    std::string idx = std::to_string(i);
    if (m.Role == llm::kRoleUser) {
      protocol::Item it;
      if (m.Shown) {
        // A message with a Shown record is displayed from that record, not from the content the
        // model reads.
        if (m.Shown->Hidden) continue;
        it.Text = m.Shown->Text;
        it.Images = m.Shown->Images;
        for (const auto& r : m.Shown->References) it.References.push_back({r.ID, r.Title});
      } else {
        // Without a Shown record, notes meant for the model can only be told from user input by
        // their fixed wording.
        if (str::HasPrefix(m.Content, "用户主动中断了上一轮。") ||
            str::HasPrefix(m.Content, kCompactionSummaryPrefixZH) ||
            str::HasPrefix(m.Content, kCompactionSummaryPrefix) ||
            m.Content == "（上一步截屏的画面）") {
          continue;
        }
        it.Text = m.Content;
        it.Images = m.Images;
      }
      it.ID = m.ID.empty() ? "user_h" + idx : m.ID;
      it.Kind = std::string(protocol::kItemKindUserMessage);
      it.RequestID = m.RequestID;
      it.At = m.At;
      out.push_back(std::move(it));
      // Numbering starts again at each displayed user message; hidden ones are skipped above and
      // let it run on.
      seq = round = 0;
      continue;
    }
    if (m.Role != llm::kRoleAssistant) continue;
    results.clear();
    for (size_t j = i + 1; !m.ToolCalls.empty() && j < messages.size() && messages[j].Role != llm::kRoleAssistant;
         j++) {
      const llm::Message& r = messages[j];
      if (r.Role != llm::kRoleTool) continue;
      // When an id occurs twice in this stretch, the later result replaces the earlier one.
      results.insert_or_assign(r.ToolCallID, Result{r.Content, r.Artifacts, r.Sources, r.OutputContent, r.Sampling.get()});
    }
    protocol::Item call;
    if (m.Sampling) {
      call = *m.Sampling;
      // Stored numbers are kept, and a zero is filled in from the running count. A first call with
      // two tools gets Seq 1 and its tools 2 and 3; the next call then gets Seq 4 and Round 2.
      if (call.Seq == 0) call.Seq = seq + 1;
      if (call.Round == 0) call.Round = round + 1;
    } else {
      call.ID = "llm_h" + idx;
      call.Kind = std::string(protocol::kItemKindLLM);
      call.Summary = modelName;
      call.Model = modelName;
      call.Seq = seq + 1;
      call.Round = round + 1;
      call.ToolCalls = static_cast<int64_t>(m.ToolCalls.size());
    }
    seq = call.Seq;
    round = call.Round;
    out.push_back(std::move(call));
    if (!str::TrimSpace(m.Content).empty()) {
      protocol::Item a;
      a.ID = m.ID.empty() ? "msg_h" + idx : m.ID;
      a.Kind = std::string(protocol::kItemKindAgentMessage);
      a.Text = m.Content;
      a.At = m.At;
      out.push_back(std::move(a));
    }
    for (size_t j = 0; j < m.ToolCalls.size(); j++) {
      const llm::ToolCall& c = m.ToolCalls[j];
      auto found = results.find(c.ID);
      protocol::Item t;
      // The third call of message 7 becomes "tool_h7002". These ids stay distinct while a message
      // has fewer than 1000 calls; a stored item's id replaces them below.
      t.ID = "tool_h" + std::to_string(i * 1000 + j);
      t.Kind = std::string(protocol::kItemKindToolCall);
      t.CallID = c.ID;
      t.ToolName = c.Name;
      t.ToolArgs = c.Arguments;
      t.Summary = summarizeCall(c.ID, c.Name, c.Arguments);
      t.Seq = ++seq;
      // A call without a result in its stretch never had an outcome recorded, so it is shown as
      // failed.
      if (found == results.end()) {
        t.ToolFailed = true;
      } else {
        const Result& r = found->second;
        t.Content = r.content;
        t.ToolResult = r.text;
        t.Artifacts = historyArtifacts(c.Name, r.text, r.artifacts);
        t.Sources = historySources(c.Name, r.text, r.sources);
        t.ToolFailed = isToolErrorResult(r.text);
        if (r.item) {
          t.ID = r.item->ID;
          t.StartedAt = r.item->StartedAt;
          t.DurationMS = r.item->DurationMS;
          // A recorded approval outcome overrides what the text suggests: the stored item's result
          // is shown and the call counts as failed.
          if (!r.item->ApprovalOutcome.empty()) {
            t.ApprovalOutcome = r.item->ApprovalOutcome;
            t.ToolResult = r.item->ToolResult;
            t.ToolFailed = true;
          }
        }
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

// The journal comes first because compaction replaces the messages in memory while the journal
// keeps what it was told. If it cannot be read, the timeline is built from the messages in memory.
std::vector<protocol::Item> Session::History() {
  std::vector<llm::Message> msgs;
  auto journal = journalHistory(Context::Background());
  if (journal.ok()) {
    msgs = std::move(journal).value();
  } else {
    msgs = Messages();
  }
  return withPhases(withCodeTraces(renderHistory(msgs, Model().Model)));
}

}  // namespace norvel::agent
