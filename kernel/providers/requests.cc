/*
 * Answers the provider and search-engine requests by checking params, calling a store and sorting
 * errors into two kinds. A null store is reported first, then a zero ID where the request takes
 * one, so neither gets as far as a store call. An error carrying RefusalMark blames the request
 * and makes IsRefusal true; one without it counts as a failure. Create and update turn the store's
 * validation errors into refusals, while the other store calls pass errors on as they are.
 * Discovery uses the store only as a presence check and talks to the endpoint itself.
 */
#include "providers/requests.h"

#include "base/invalid.h"
#include "base/strings.h"
#include "base/url.h"
#include "i18n/i18n.h"
#include "llm/catalog.h"
#include "llm/client.h"

namespace norvel::providers {

namespace {

constexpr auto kDiscoverTimeout = std::chrono::seconds(15);

// Holds no data: its type is the whole signal, which IsRefusal looks for in the error.
struct RefusalMark : ErrorDetail {};

// Refusals of the store (its validation) become refusals of the request;
// everything else stays a failure.
template <class T>
Result<T> refusingInvalid(Result<T> r) {
  if (r.ok() || !IsInvalid(r.error())) return r;
  // The store's message is kept as the text of the reply, and the original error is passed along
  // beside the mark.
  return Error::WithDetail(r.error().Message(), std::make_shared<RefusalMark>(), r.error());
}

// These two carry no mark, so a server started without a database answers with a failure, not a
// refusal.
Error noProviders() { return i18n::E("没有打开模型配置库（启动时未传 --app-db）"); }
Error noEngines() { return i18n::E("没有打开应用库（启动时未传 --app-db）"); }
Error invalidParams() { return Refused("invalid params"); }

}  // namespace

Error Refused(std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<RefusalMark>());
}

bool IsRefusal(const Error& err) { return err.As<RefusalMark>() != nullptr; }

Result<protocol::ProviderListResult> ProviderList(const Context& ctx, const Store* providers) {
  if (!providers) return noProviders();
  NORVEL_ASSIGN_OR_RETURN(auto views, providers->List(ctx));
  return protocol::ProviderListResult{std::move(views)};
}

Result<protocol::ProviderView> ProviderCreate(const Context& ctx, const Store* providers,
                                              const protocol::ProviderCreateParams& p) {
  if (!providers) return noProviders();
  return refusingInvalid(providers->Create(ctx, p));
}

Result<protocol::ProviderView> ProviderUpdate(const Context& ctx, const Store* providers,
                                              const protocol::ProviderUpdateParams& p) {
  if (!providers) return noProviders();
  // An ID left unset in the params is zero, so it is refused here before the store is asked to
  // look for a row.
  if (p.ID == 0) return invalidParams();
  return refusingInvalid(providers->Update(ctx, p));
}

Result<EmptyResult> ProviderDelete(const Context& ctx, const Store* providers,
                                   const protocol::ProviderIDParams& p) {
  if (!providers) return noProviders();
  if (p.ID == 0) return invalidParams();
  NORVEL_RETURN_IF_ERROR(providers->Delete(ctx, p.ID));
  return EmptyResult{};
}

Result<protocol::ProviderModelsResult> ProviderModels(const Context& ctx, const Store* providers,
                                                      const protocol::ProviderIDParams& p) {
  if (!providers) return noProviders();
  if (p.ID == 0) return invalidParams();
  // Not wrapped in refusingInvalid, so even an Invalid error from the store is answered as a
  // failure.
  return providers->FetchModels(ctx, p.ID);
}

Result<protocol::ProviderAutoMarkResult> ProviderAutoMark(const Context& ctx,
                                                          const Store* providers,
                                                          const protocol::ProviderIDParams& p) {
  if (!providers) return noProviders();
  if (p.ID == 0) return invalidParams();
  return providers->AutoMark(ctx, p.ID);
}

Result<protocol::ProviderModelsResult> ProviderDiscover(const Context& ctx, const Store* providers,
                                                        const protocol::ProviderCreateParams& p) {
  if (!providers) return noProviders();
  // Only local types may skip the HTTPS rule. An empty type counts as remote, and so does "Ollama"
  // with a capital letter.
  if (!model::IsLocalProviderType(p.Type)) {
    auto u = url::Parse(p.BaseURL);
    if (!u || u->scheme != "https" || u->Hostname().empty() || u->hasUserinfo) {
      return Refused("HTTPS endpoint required");
    }
  }
  protocol::ModelConfig cfg;
  cfg.ServiceProfile = p.Type;
  cfg.APIProtocol = p.APIProtocol;
  cfg.BaseURL = p.BaseURL;
  // Trimming makes a key of nothing but blanks the same as no key.
  auto client = llm::ForModel(str::TrimSpace(p.APIKey), cfg);
  // A client that cannot be built is put down to the params and refused. An error from the listing
  // further down is returned without a mark, since by then the endpoint is involved.
  if (!client.ok()) return Refused(client.error().Message());
  // Limits the listing to 15 seconds, so an endpoint that never answers cannot hold the request
  // open.
  auto [listCtx, cancel] = WithTimeout(ctx, kDiscoverTimeout);
  auto listing = llm::ListModelsAndMetadata(listCtx, *client);
  // Cancelled before the result is examined, so that the success and error paths both release the
  // timeout.
  cancel();
  if (!listing.ok()) return listing.error();
  protocol::ProviderModelsResult out;
  out.Models = std::move(listing->Models);
  out.Capabilities = std::move(listing->Capabilities);
  return out;
}

Result<SearchListResult> SearchList(const Context& ctx, const searchengines::Store* engines) {
  if (!engines) return noEngines();
  NORVEL_ASSIGN_OR_RETURN(auto views, engines->List(ctx));
  return SearchListResult{std::move(views)};
}

Result<protocol::SearchEngineView> SearchCreate(const Context& ctx,
                                                const searchengines::Store* engines,
                                                const protocol::SearchEngineCreateParams& p) {
  if (!engines) return noEngines();
  return refusingInvalid(engines->Create(ctx, p));
}

Result<protocol::SearchEngineView> SearchUpdate(const Context& ctx,
                                                const searchengines::Store* engines,
                                                const protocol::SearchEngineUpdateParams& p) {
  if (!engines) return noEngines();
  if (p.ID == 0) return invalidParams();
  return refusingInvalid(engines->Update(ctx, p));
}

Result<EmptyResult> SearchDelete(const Context& ctx, const searchengines::Store* engines,
                                 const protocol::SearchEngineIDParams& p) {
  if (!engines) return noEngines();
  if (p.ID == 0) return invalidParams();
  NORVEL_RETURN_IF_ERROR(engines->Delete(ctx, p.ID));
  return EmptyResult{};
}

Result<protocol::SearchEngineTestResult> SearchTest(const Context& ctx,
                                                    const searchengines::Store* engines,
                                                    const protocol::SearchEngineTestParams& p) {
  if (!engines) return noEngines();
  if (p.ID == 0) return invalidParams();
  return engines->Test(ctx, p);
}

tools::Handler WebSearchHandler(const searchengines::Store* engines) {
  // The handler keeps the pointer, not a copy of the store, and reads through it without a null
  // check, unlike the requests above. It must therefore be made only when a store is open.
  return [engines](const Context& ctx, std::string_view args, tools::Env&) -> tools::ToolOutput {
    auto out = searchengines::SearchTool(ctx, *engines, args);
    // The error travels inside the ToolOutput, as a handler has no Result to return.
    if (!out.ok()) return out.error();
    return std::move(out).value();
  };
}

// The codecs of the records of requests.h.
NORVEL_JSON_CODEC_DEFINE(EmptyResult);
NORVEL_JSON_CODEC_DEFINE(SearchListResult);

}  // namespace norvel::providers
