// Provider, search-engine and transcription requests.
#include "base/base64.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "i18n/network.h"
#include "llm/client.h"
#include "providers/requests.h"
#include "providers/store.h"
#include "searchengines/store.h"
#include "server/server.h"

namespace norvel::server {

namespace {

// Connects the provider, search-engine and transcription requests to their handlers on a server.
// Most decode their params, call a function with the matching store and turn its result into a
// reply at once: a value is encoded, a refusal keeps its own message, and other errors get the
// internal code and a message passed through the network explanation. Transcription only checks
// its input at once; a spawned task does the work and writes the reply under the request's id.
template <class T>
Result<std::string> answer(Result<T> r) {
  if (!r.ok()) {
    if (providers::IsRefusal(r.error())) return Refusal(r.error().Message());
    return WithCode(kCodeInternal, i18n::ExplainNetworkFailure(r.error()).Message());
  }
  return Reply(*r);
}

// A method whose params decode into P and go to fn with the store.
template <class P, class S, class F>
Handler with(S* (Server::*store)() const, F fn) {
  // Keeps a pointer to the accessor, not a store, so the store is fetched from the server on each
  // request.
  return [store, fn](Server& s, const Context& ctx, const protocol::Frame& f) -> Result<std::string> {
    P p;
    // Params that don't decode return here, before fn runs.
    NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
    return answer(fn(ctx, (s.*store)(), p));
  };
}

// "audio/transcribe": the checks answer at once; the transcription answers
// later from a task the server joins before it closes anything.
Result<std::string> audioTranscribe(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::AudioTranscribeParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  if (!p.Role.Configured()) {
    return Refusal(i18n::D("还没有配听写模型：到「配置 → 多模态」里选一个听写模型"));
  }
  std::optional<std::string> audio = base64::StdDecode(p.Audio);
  // Text that isn't base64 and audio of zero bytes get the same refusal.
  if (!audio || audio->empty()) return Refusal(i18n::D("音频数据不对"));
  std::string name(str::TrimSpace(p.Name));
  if (name.empty()) name = "voice.wav";
  // The task may outlive this call and its frame, so it owns copies of the id, role, name and
  // audio. The server is held by reference, which relies on it joining the task before it closes.
  s.spawn("audio-transcribe", [&s, ctx, id = f.ID, role = p.Role, name = std::move(name),
                               audio = std::move(*audio)] {
    protocol::ModelConfig cfg;
    cfg.ProviderID = role.ProviderID;
    cfg.Model = role.Model;
    Result<std::string> key = s.keyFor(cfg);
    // The handler has already returned, so each failure must write its own error or the caller
    // would wait for a reply in vain.
    if (!key.ok()) return s.writeError(id, kCodeInternal, key.error().Message());
    Result<llm::Client> client = llm::ForModel(*key, cfg);
    if (!client.ok()) return s.writeError(id, kCodeInternal, client.error().Message());
    Result<std::string> text = client->Transcribe(ctx, cfg.Model, name, audio);
    if (!text.ok()) {
      return s.writeError(id, kCodeInternal, i18n::D("听写失败：{err}", {"err", text.error()}));
    }
    protocol::AudioTranscribeResult r;
    r.Text = std::string(str::TrimSpace(*text));
    Result<std::string> reply = Reply(r);
    if (!reply.ok()) return s.writeError(id, kCodeInternal, reply.error().Message());
    s.writeResult(id, *reply);
  });
  // Tells the caller not to send a reply for this request; the task does.
  return AlreadyReplied();
}

}  // namespace

void registerProviderMethods(Server& s) {
  s.handle("audio/transcribe", audioTranscribe);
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
    // Decoded by hand, so missing or malformed params are refused with the invalid-provider
    // message and not DecodeParams's error.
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
