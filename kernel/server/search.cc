// Looking across conversations: "session/search" with partial results and
// cancels that may arrive before their search, and the thread source
// through which an agent lists and reads other chats.
#include <algorithm>

#include "agent/session.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "server/server.h"
#include "store/store.h"

namespace norvel::server {

namespace {

// Inclusive bound in bytes: an id of 128 passes, 129 is refused.
constexpr size_t kMaxSearchRequestID = 128;
constexpr size_t kMaxKeyword = 1024;
constexpr size_t kMaxSearches = 128;
constexpr size_t kMaxRememberedCancels = 128;
constexpr auto kSearchTime = std::chrono::seconds(30);
constexpr auto kCancelMemory = std::chrono::seconds(30);
constexpr int kSearchLimit = 50;

struct SearchPartial {
  std::string RequestID;
  std::string Keyword;
  std::vector<store::Summary> Sessions;
  NORVEL_JSON_FIELDS(json::Field("requestId", &SearchPartial::RequestID),
                     json::Field("keyword", &SearchPartial::Keyword),
                     json::Field("sessions", &SearchPartial::Sessions));
};

struct SearchResult {
  std::vector<store::Summary> Sessions;
  NORVEL_JSON_FIELDS(json::Field("sessions", &SearchResult::Sessions));
};

struct CancelParams {
  std::string RequestID;
  NORVEL_JSON_FIELDS(json::Field("requestId", &CancelParams::RequestID));
};

// The reply is the same whether a running search was stopped or the cancel came with none running.
struct Cancelled {
  bool Value = true;
  NORVEL_JSON_FIELDS(json::Field("cancelled", &Cancelled::Value));
};

}  // namespace

// Registers the search under a key, runs it on the calling thread with the lock released, then
// unregisters it. Batches go out as notifications meanwhile, and the full result is the reply.
Result<std::string> Server::search(const Context& ctx, const protocol::Frame& f) {
  protocol::SessionSearchParams p;
  if (f.Params.empty() || json::Unmarshal(f.Params.text, p) || p.RequestID.size() > kMaxSearchRequestID ||
      p.Keyword.size() > kMaxKeyword) {
    return Refusal("invalid search");
  }
  if (!db_) return WithCode(kCodeInternal, "session store is not open");
  auto [searchCtx, cancel] = WithTimeout(ctx, kSearchTime);
  auto entry = std::make_shared<SessionSearch>();
  entry->cancel = cancel;
  // The prefixes keep the two kinds of key apart. A search without an id is keyed by its entry's
  // address, so it never replaces another one and cancelSearch cannot reach it.
  std::string key = p.RequestID.empty() ? "legacy:" + str::Sprintf("%p", static_cast<void*>(entry.get()))
                                        : "request:" + p.RequestID;
  {
    MutexLock g(searchMu_);
    bool cancelledEarly = false;
    if (!p.RequestID.empty()) {
      auto c = cancelledSearches_.find(p.RequestID);
      // A remembered cancel is used up by the first search it stops; a later search with the same
      // id may run.
      if (c != cancelledSearches_.end() && c->second > searchClock_()) {
        cancelledSearches_.erase(c);
        cancelledEarly = true;
      }
    }
    auto running = searches_.find(key);
    // Reusing a running id takes over its slot, so the cap does not apply: with 128 searches
    // registered, a new id is refused but a repeated one goes in.
    if (searchRetired_ || cancelledEarly ||
        (running == searches_.end() && searches_.size() >= kMaxSearches)) {
      g.Unlock();
      cancel();
      return Refusal("search unavailable");
    }
    if (running != searches_.end()) running->second->cancel();
    searches_[key] = entry;
  }

  // Runs after registration and outside the lock, so a cancel arriving during the hook already
  // finds this search.
  if (searchHook_) searchHook_(p.RequestID, searchCtx);

  store::Store::BatchFn partial;
  if (!p.RequestID.empty()) {
    // p is captured by reference, so the callback must not outlive this call. Without a request id
    // partial stays empty, as a client could not match the batches.
    partial = [this, &p, searchCtx = searchCtx](const std::vector<store::Summary>& batch) {
      Result<std::string> params = json::Marshal(SearchPartial{p.RequestID, p.Keyword, batch});
      if (!params.ok()) return;
      protocol::Frame note;
      note.Method = "session/searchPartial";
      note.Params = json::Raw(std::move(*params));
      // Tested under the output lock: no partial follows a cancel's reply.
      write(note, searchCtx);
    };
  }
  Result<std::vector<store::Summary>> found = db_->SearchStream(searchCtx, p.Keyword, kSearchLimit, partial);
  {
    MutexLock g(searchMu_);
    auto it = searches_.find(key);
    // Compare the entry, not just the key: if search A was replaced by B under the same id, A
    // finishing later must leave B registered and cancellable.
    if (it != searches_.end() && it->second == entry) searches_.erase(it);
  }
  cancel();
  if (!found.ok()) return WithCode(kCodeInternal, found.error().Message());
  return Reply(SearchResult{std::move(*found)});
}

// Cancels a running search, or remembers the id for 30 seconds so that a search arriving after its
// cancel is refused.
Result<std::string> Server::cancelSearch(const protocol::Frame& f) {
  CancelParams p;
  if (f.Params.empty() || json::Unmarshal(f.Params.text, p) || p.RequestID.empty() ||
      p.RequestID.size() > kMaxSearchRequestID) {
    return Refusal("invalid search request id");
  }
  MutexLock g(searchMu_);
  auto running = searches_.find("request:" + p.RequestID);
  if (running != searches_.end()) {
    // The entry stays in the map; search() removes it once the store call returns, so it still
    // counts towards the cap until then.
    running->second->cancel();
  } else {
    Clock::time_point now = searchClock_();
    // Expired cancels are swept only here, before the size test, so that stale ids do not take the
    // room of new ones.
    for (auto it = cancelledSearches_.begin(); it != cancelledSearches_.end();) {
      it = it->second <= now ? cancelledSearches_.erase(it) : std::next(it);
    }
    if (cancelledSearches_.size() < kMaxRememberedCancels) cancelledSearches_[p.RequestID] = now + kCancelMemory;
  }
  return Reply(Cancelled{});
}

// The flag and the cancels share one lock with registration, so a concurrent search is either in
// the map and cancelled here, or sees the flag and is refused.
void Server::retireSearches() {
  MutexLock g(searchMu_);
  searchRetired_ = true;
  for (auto& [key, s] : searches_) s->cancel();
}

// --- other chats for the agent ---

namespace {

// Holds a plain reference, so the server must outlive every thread source made from it.
class ServerThreads : public agent::ThreadSource {
 public:
  explicit ServerThreads(Server& s) : s_(s) {}

  Result<std::vector<agent::ThreadSummary>> ListThreads(const Context& ctx, int limit) override {
    store::Store* db = s_.sessionStore();
    if (!db) return i18n::E("读不到会话列表");
    NORVEL_ASSIGN_OR_RETURN(std::vector<store::Summary> list, agent::Session::List(ctx, *db));
    std::vector<agent::ThreadSummary> out;
    for (const auto& s : list) {
      // Tested before adding, so a limit of zero or less gives an empty list.
      if (static_cast<int>(out.size()) >= limit) break;
      out.push_back({s.ID, s.Title, s.UpdatedAt, s.TurnCount, s.ParentID});
    }
    return out;
  }

  Result<agent::ThreadSnapshot> ReadThread(const Context& ctx, const std::string& id) override {
    // An open session answers from its live state; the store is consulted only for the others.
    if (auto open = s_.session(id)) return open->Snapshot();
    store::Store* db = s_.sessionStore();
    // A missing store is turned into NotFound, so the return below also guards the dereference of
    // db after it.
    Result<store::Session> row = db ? db->Load(ctx, id) : Result<store::Session>(store::NotFound());
    if (!row.ok()) return i18n::E("没有这个会话（{id}）：可能已经删了", {"id", id});
    bool archived = false;
    auto list = agent::Session::ListArchived(ctx, *db);
    // If the archived list cannot be read, the thread is still returned, marked as not archived.
    if (list.ok()) {
      archived = std::any_of(list->begin(), list->end(), [&](const store::Summary& s) { return s.ID == id; });
    }
    return agent::SnapshotFromRecord(archived, *row);
  }

 private:
  Server& s_;
};

Result<std::string> sessionSearch(Server& s, const Context& ctx, const protocol::Frame& f) {
  return s.search(ctx, f);
}

Result<std::string> sessionSearchCancel(Server& s, const Context&, const protocol::Frame& f) {
  return s.cancelSearch(f);
}

}  // namespace

std::shared_ptr<agent::ThreadSource> newThreadSource(Server& s) { return std::make_shared<ServerThreads>(s); }

void registerSearchMethods(Server& s) {
  s.handle("session/search", sessionSearch);
  s.handle("session/search/cancel", sessionSearchCancel);
}

}  // namespace norvel::server
