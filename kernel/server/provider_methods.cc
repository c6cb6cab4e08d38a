// Provider and search-engine requests.
#include "providers/requests.h"
#include "providers/store.h"
#include "searchengines/store.h"
#include "server/server.h"

namespace norvel::server {

namespace {

template <class T>
Result<std::string> answer(Result<T> r) {
  if (!r.ok()) {
    if (providers::IsRefusal(r.error())) return Refusal(r.error().Message());
    return WithCode(kCodeInternal, r.error().Message());
  }
  return Reply(*r);
}

// A method whose params decode into P and go to fn with the store.
template <class P, class S, class F>
Handler with(S* (Server::*store)() const, F fn) {
  return [store, fn](Server& s, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
    P p;
    NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
    return answer(fn(ctx, (s.*store)(), p));
  };
}

}  // namespace

void registerProviderMethods(Server& s) {
  using namespace providers;
  s.handle("provider/list", [](Server& s, const Context& ctx, const protocol::Frame&) {
    return answer(ProviderList(ctx, s.providerStore()));
  });
  s.handle("provider/create", with<protocol::ProviderCreateParams>(&Server::providerStore, ProviderCreate));
  s.handle("provider/update", with<protocol::ProviderUpdateParams>(&Server::providerStore, ProviderUpdate));
  s.handle("provider/delete", with<protocol::ProviderIDParams>(&Server::providerStore, ProviderDelete));
  s.handle("provider/models", with<protocol::ProviderIDParams>(&Server::providerStore, ProviderModels));
  s.handle("provider/autoMark", with<protocol::ProviderIDParams>(&Server::providerStore, ProviderAutoMark));
  s.handle("provider/discover", [](Server& s, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
    protocol::ProviderCreateParams p;
    if (f.Params.empty() || json::Unmarshal(f.Params.text, p)) return Refusal(std::string(kInvalidProvider));
    return answer(ProviderDiscover(ctx, s.providerStore(), p));
  });
  s.handle("search/list", [](Server& s, const Context& ctx, const protocol::Frame&) {
    return answer(SearchList(ctx, s.searchStore()));
  });
  s.handle("search/create", with<protocol::SearchEngineCreateParams>(&Server::searchStore, SearchCreate));
  s.handle("search/update", with<protocol::SearchEngineUpdateParams>(&Server::searchStore, SearchUpdate));
  s.handle("search/delete", with<protocol::SearchEngineIDParams>(&Server::searchStore, SearchDelete));
  s.handle("search/test", with<protocol::SearchEngineTestParams>(&Server::searchStore, SearchTest));
}

}  // namespace norvel::server
