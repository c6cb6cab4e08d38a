/*
 * Keeps the configured search engines in the application database and hands one of them to Search.
 * Create and Update clean and check the input before writing, and callers get back a view that
 * tells whether a key is set without showing it. List and Active both read through rows, while
 * Update and Test load a single engine through row. SearchTool joins the two halves: it decodes
 * the arguments, asks Active for an engine and passes the outcome to Search.
 */
#include "searchengines/store.h"

#include "base/invalid.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace norvel::searchengines {

namespace {

// rows asks for a single page of this size, so List and Active choose from that page alone.
constexpr int64_t kListPageSize = 1000;
constexpr int64_t kTestLimit = 3;

// Trims first, then compares case-sensitively: " tavily " becomes "tavily", but "Tavily" is
// refused. The error quotes the input untrimmed, so stray blanks or newlines show up in it.
Result<std::string> validType(std::string_view given) {
  std::string type(str::TrimSpace(given));
  if (type != kTavily && type != kSerpAPI && type != kAliyunIQS) {
    return Invalid(i18n::D("不支持的搜索引擎类型：{provider}", {"provider", str::Quote(given)}));
  }
  return type;
}

}  // namespace

// The IQS name depends on the current locale. Create stores the result as the engine's name, so a
// later change of locale doesn't rename it.
std::string label(std::string_view type) {
  if (type == kTavily) return "Tavily";
  if (type == kSerpAPI) return "SerpAPI";
  if (type == kAliyunIQS) return i18n::D("阿里云 IQS");
  return std::string(type);
}

protocol::SearchEngineView view(const model::SearchEngineConfig& row) {
  protocol::SearchEngineView v;
  v.ID = row.ID;
  v.Provider = row.Provider;
  v.Name = row.Name;
  v.BaseURL = row.BaseURL;
  // A key of blanks counts as unset, the same test Active and Test use.
  v.APIKeySet = !str::TrimSpace(row.APIKey).empty();
  v.Enabled = row.Enabled;
  return v;
}

Result<std::vector<model::SearchEngineConfig>> Store::rows(const Context& ctx) const {
  model::ListQuery q;
  q.Page = 1;
  q.PageSize = kListPageSize;
  NORVEL_ASSIGN_OR_RETURN(auto listing, db_->ListSearchEngineConfigs(ctx, q));
  return std::move(listing.Rows);
}

Result<model::SearchEngineConfig> Store::row(const Context& ctx, int64_t id) const {
  auto r = db_->GetSearchEngineConfig(ctx, id);
  if (!r.ok()) {
    // The database error goes in as the cause as well as in the text.
    return Error::WithCause(
        i18n::D("搜索引擎不存在（id={id}）：", {"id", id}) + r.error().Message(), r.error());
  }
  return r;
}

Result<std::vector<protocol::SearchEngineView>> Store::List(const Context& ctx) const {
  NORVEL_ASSIGN_OR_RETURN(auto all, rows(ctx));
  std::vector<protocol::SearchEngineView> out;
  out.reserve(all.size());
  for (const auto& r : all) out.push_back(view(r));
  return out;
}

Result<std::optional<model::SearchEngineConfig>> Store::Active(const Context& ctx) const {
  NORVEL_ASSIGN_OR_RETURN(auto all, rows(ctx));
  // The listing's order decides: with k1 disabled and k2 and k3 enabled, the engine with k2 wins.
  for (auto& r : all) {
    if (r.Enabled && !str::TrimSpace(r.APIKey).empty()) {
      return std::optional<model::SearchEngineConfig>(std::move(r));
    }
  }
  return std::optional<model::SearchEngineConfig>();
}

// An enabled engine without a key doesn't count, because the answer comes from Active.
Result<bool> Store::AnyEnabled(const Context& ctx) const {
  NORVEL_ASSIGN_OR_RETURN(auto active, Active(ctx));
  return active.has_value();
}

Result<protocol::SearchEngineView> Store::Create(
    const Context& ctx, const protocol::SearchEngineCreateParams& p) const {
  model::SearchEngineConfig r;
  NORVEL_ASSIGN_OR_RETURN(r.Provider, validType(p.Provider));
  r.Name = std::string(str::TrimSpace(p.Name));
  if (r.Name.empty()) r.Name = label(r.Provider);
  r.BaseURL = std::string(str::TrimSpace(p.BaseURL));
  r.APIKey = std::string(str::TrimSpace(p.APIKey));
  r.Enabled = p.Enabled;
  // r has no ID before this call; the view returned below relies on the database store filling it
  // in.
  NORVEL_RETURN_IF_ERROR(db_->CreateSearchEngineConfig(ctx, r));
  return view(r);
}

Result<protocol::SearchEngineView> Store::Update(
    const Context& ctx, const protocol::SearchEngineUpdateParams& p) const {
  // Starts from the stored row, so fields absent from p keep their values when the whole row is
  // written back.
  NORVEL_ASSIGN_OR_RETURN(model::SearchEngineConfig r, row(ctx, p.ID));
  if (p.Provider) {
    NORVEL_ASSIGN_OR_RETURN(r.Provider, validType(*p.Provider));
  }
  if (p.Name) {
    std::string name(str::TrimSpace(*p.Name));
    if (!name.empty()) r.Name = std::move(name);
  }
  // Unlike a blank name, a blank address or key does replace the stored one, which is how a key is
  // cleared.
  if (p.BaseURL) r.BaseURL = std::string(str::TrimSpace(*p.BaseURL));
  if (p.APIKey) r.APIKey = std::string(str::TrimSpace(*p.APIKey));
  if (p.Enabled) r.Enabled = *p.Enabled;
  NORVEL_RETURN_IF_ERROR(db_->UpdateSearchEngineConfig(ctx, p.ID, r));
  return view(r);
}

Error Store::Delete(const Context& ctx, int64_t id) const {
  return db_->DeleteSearchEngineConfig(ctx, id);
}

Result<protocol::SearchEngineTestResult> Store::Test(
    const Context& ctx, const protocol::SearchEngineTestParams& p) const {
  NORVEL_ASSIGN_OR_RETURN(model::SearchEngineConfig r, row(ctx, p.ID));
  if (str::TrimSpace(r.APIKey).empty()) return i18n::E("这个引擎还没配 Key");
  // Search refuses disabled engines. This changes the local copy only and is never written back.
  r.Enabled = true;
  NORVEL_ASSIGN_OR_RETURN(SearchResponse resp, Search(ctx, r, p.Query, kTestLimit));
  protocol::SearchEngineTestResult out;
  out.Provider = std::move(resp.Provider);
  out.Results = std::move(resp.Results);
  return out;
}

Result<std::string> SearchTool(const Context& ctx, const Store& store, std::string_view args) {
  Args a;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(args, a));
  NORVEL_ASSIGN_OR_RETURN(auto engine, store.Active(ctx));
  NORVEL_ASSIGN_OR_RETURN(SearchResponse resp, Search(ctx, engine, a.Query, a.Limit));
  return json::Marshal(resp);
}

}  // namespace norvel::searchengines
