// The live timeline: the items of each running turn as the output stream
// showed them, and "session/snapshot", which answers with the settled
// history, the live items and the waiting approvals as one cut of that
// stream.
#include <algorithm>
#include <map>
#include <set>

#include "base/utf8.h"
#include "server/server.h"

namespace norvel::server {

namespace {

struct TimelineSnapshot {
  std::vector<protocol::Item> Items;
  std::vector<protocol::Item> LiveItems;
  std::string TurnID;
  std::vector<protocol::Frame> Approvals;
  NORVEL_JSON_FIELDS(json::Field("items", &TimelineSnapshot::Items),
                     json::Field("liveItems", &TimelineSnapshot::LiveItems, json::IfSet),
                     json::Field("turnId", &TimelineSnapshot::TurnID, json::IfSet),
                     json::Field("approvals", &TimelineSnapshot::Approvals, json::IfSet));
};

// A reader of the "item/delta" params as the kernel writes them:
// {"sessionId":…,"turnId":…,"itemId":…,"delta":…} with string values. The
// text is valid JSON; any other shape is left to the record decoder.
class DeltaScan {
 public:
  explicit DeltaScan(std::string_view s) : s_(s) {}

  bool Read(std::string_view& session, std::string_view& turn, std::string_view& item,
            std::string_view& delta) {
    return take('{') && member("sessionId", session) && take(',') && member("turnId", turn) && take(',') &&
           member("itemId", item) && take(',') && member("delta", delta) && take('}') && end();
  }

  // A literal's text; plain literals are used as they stand.
  static bool Plain(std::string_view literal) {
    std::string_view inner = literal.substr(1, literal.size() - 2);
    return inner.find('\\') == std::string_view::npos && utf8::Valid(inner);
  }

 private:
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }
  bool take(char c) {
    space();
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    pos_++;
    return true;
  }
  bool end() {
    space();
    return pos_ == s_.size();
  }
  // A string literal, quotes included.
  bool literal(std::string_view& out) {
    space();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    size_t start = pos_++;
    for (;;) {
      size_t q = s_.find('"', pos_);
      if (q == std::string_view::npos) return false;
      size_t slashes = 0;
      while (q - slashes > start && s_[q - slashes - 1] == '\\') slashes++;
      pos_ = q + 1;
      if (slashes % 2 == 0) break;  // not an escaped quote
    }
    out = s_.substr(start, pos_ - start);
    return true;
  }
  bool member(std::string_view key, std::string_view& value) {
    std::string_view name;
    if (!literal(name) || name.substr(1, name.size() - 2) != key || !take(':')) return false;
    return literal(value);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The text of a literal: a view of it when it is plain, else decoded into buf.
std::string_view textOf(std::string_view literal, std::string& buf) {
  if (DeltaScan::Plain(literal)) return literal.substr(1, literal.size() - 2);
  buf = json::Unquote(literal);
  return buf;
}

}  // namespace

Error AlreadyReplied() {
  static const Error e = Error::WithDetail("reply already written", std::make_shared<Replied>());
  return e;
}

void Server::captureTimeline(const protocol::Frame& f) {
  const std::string& m = f.Method;
  if (m.empty() || f.Params.empty()) return;
  if (m == "item/delta") {
    captureDelta(f.Params.text);
  } else if (m == "item/started" || m == "item/completed") {
    protocol::ItemNotification n;
    if (json::Unmarshal(f.Params.text, n)) return;
    captureItem(n.SessionID, n.TurnID, std::move(n.Item));
  } else if (m == "turn/started") {
    protocol::TurnNotification n;
    if (json::Unmarshal(f.Params.text, n)) return;
    LiveTimeline fresh;
    fresh.turnID = n.TurnID;
    timelines_[n.SessionID] = std::move(fresh);
    timelineGeneration_++;
  } else if (m == "turn/completed") {
    protocol::TurnNotification n;
    if (json::Unmarshal(f.Params.text, n)) return;
    auto t = timelines_.find(n.SessionID);
    if (t == timelines_.end() || t->second.turnID != n.TurnID) return;
    endedTimelines_.push_back(std::move(t->second));
    timelines_.erase(t);
    timelineGeneration_++;
  }
}

void Server::captureItem(const std::string& sessionID, const std::string& turnID, protocol::Item item) {
  auto t = timelines_.find(sessionID);
  if (t == timelines_.end() || t->second.turnID != turnID) return;
  LiveTimeline& tl = t->second;
  auto [it, added] = tl.items.try_emplace(item.ID);
  if (added) tl.order.push_back(item.ID);
  it->second.item = std::move(item);
  it->second.deltas = DeltaText();
}

// Streamed text is most of the output: its params are scanned, not decoded
// into a record, when they have the kernel's own shape.
void Server::captureDelta(std::string_view params) {
  std::string_view session, turn, item, delta;
  std::string buf[4];
  protocol::ItemDeltaNotification n;
  if (DeltaScan(params).Read(session, turn, item, delta)) {
    session = textOf(session, buf[0]);
    turn = textOf(turn, buf[1]);
    item = textOf(item, buf[2]);
    delta = textOf(delta, buf[3]);
  } else {
    if (json::Unmarshal(params, n)) return;
    session = n.SessionID;
    turn = n.TurnID;
    item = n.ItemID;
    delta = n.Delta;
  }
  appendDelta(session, turn, item, delta);
}

void Server::appendDelta(std::string_view sessionID, std::string_view turnID, std::string_view itemID,
                         std::string_view delta) {
  auto t = timelines_.find(sessionID);
  if (t == timelines_.end() || t->second.turnID != turnID) return;
  auto it = t->second.items.find(itemID);
  if (it == t->second.items.end()) return;
  // The text as the frame shows it: what is no UTF-8 was written replaced.
  if (utf8::Valid(delta)) {
    it->second.deltas.append(delta);
  } else {
    it->second.deltas.append(json::Unquote(json::Quote(delta)));
  }
}

void Server::forgetTimeline(const std::string& sessionID, const std::string& turnID) {
  MutexLock g(writeMu_);
  if (sessionID.empty()) {
    if (timelines_.empty()) return;
    timelines_.clear();
  } else {
    auto t = timelines_.find(sessionID);
    if (t == timelines_.end() || (!turnID.empty() && t->second.turnID != turnID)) return;
    timelines_.erase(t);
  }
  timelineGeneration_++;
}

std::vector<std::string> Server::timelineSessions() {
  MutexLock g(writeMu_);
  std::vector<std::string> ids;
  for (const auto& [id, tl] : timelines_) ids.push_back(id);
  return ids;
}

Result<std::string> Server::snapshot(const Context& ctx, const protocol::Frame& f) {
  protocol::SessionIDParams p;
  if (f.Params.empty() || json::Unmarshal(f.Params.text, p) || p.SessionID.empty()) {
    return Refusal("invalid timeline snapshot request");
  }
  while (!requestCtx_.Done()) {
    uint64_t generation;
    {
      MutexLock g(writeMu_);
      generation = timelineGeneration_;
    }
    // The history may take a store read: streaming must not wait for it.
    NORVEL_ASSIGN_OR_RETURN(std::vector<protocol::Item> history, this->history(ctx, p.SessionID));
    if (snapshotHook_) snapshotHook_();

    MutexLock g(writeMu_);
    if (timelineGeneration_ != generation) continue;
    TimelineSnapshot snap;
    auto t = timelines_.find(p.SessionID);
    if (t != timelines_.end()) {
      const LiveTimeline& tl = t->second;
      snap.TurnID = tl.turnID;
      // An item saved to the history meanwhile is shown once, live; a tool
      // call is the same call by its call id whatever its item id. Ids made
      // up for a provider that sends none repeat from round to round, so a
      // live call is only the latest saved one of its id, and none before
      // the live turn's first saved item.
      std::set<std::string> drop;
      std::map<std::string, int> calls;
      for (const std::string& id : tl.order) {
        const LiveItem& li = tl.items.at(id);
        drop.insert(id);
        if (li.item.Kind == protocol::kItemKindToolCall && !li.item.CallID.empty()) calls[li.item.CallID]++;
        protocol::Item item = li.item;
        li.deltas.appendTo(item.Text);
        snap.LiveItems.push_back(std::move(item));
      }
      auto turnStart = std::find_if(history.begin(), history.end(),
                                    [&](const protocol::Item& item) { return drop.count(item.ID) > 0; });
      auto stop = std::make_reverse_iterator(turnStart == history.end() ? history.begin() : turnStart);
      for (auto it = history.rbegin(); it != stop && !calls.empty(); ++it) {
        if (it->Kind != protocol::kItemKindToolCall) continue;
        auto c = calls.find(it->CallID);
        if (c == calls.end()) continue;
        drop.insert(it->ID);
        if (--c->second == 0) calls.erase(c);
      }
      for (protocol::Item& item : history) {
        if (drop.count(item.ID) == 0) snap.Items.push_back(std::move(item));
      }
    } else {
      snap.Items = std::move(history);
    }
    {
      MutexLock o(outboundMu_);
      for (const auto& [id, frame] : outboundApprovals_) {
        protocol::ApprovalRequestParams ap;
        if (json::Unmarshal(frame.Params.text, ap) || ap.SessionID != p.SessionID) continue;
        protocol::Frame copy = frame;
        copy.JSONRPC = std::string(protocol::kJSONRPCVersion);
        snap.Approvals.push_back(std::move(copy));
      }
    }
    Result<std::string> body = json::Marshal(snap);
    if (!body.ok()) {
      g.Unlock();
      return WithCode(kCodeInternal, body.error().Message());
    }
    if (!outputClosed_) {
      protocol::Frame reply;
      reply.ID = f.ID;
      reply.Result = json::Raw(std::move(*body));
      writeLocked(reply);  // the reply itself is no timeline event
    }
    return AlreadyReplied();
  }
  return AlreadyReplied();
}

}  // namespace norvel::server

namespace norvel::server {

namespace {
Result<std::string> sessionSnapshot(Server& s, const Context& ctx, const protocol::Frame& f) {
  return s.snapshot(ctx, f);
}
}  // namespace

void registerTimelineMethods(Server& s) { s.handle("session/snapshot", sessionSnapshot); }

}  // namespace norvel::server
