// The model client: one configured model endpoint and its wire dialect.
//
//   auto client = llm::ForModel(key, session.Model);
//   if (!client.ok()) ...
//   llm::Request req;
//   req.Model = "gpt-4.1";
//   req.Messages = history;
//   llm::Response resp;
//   Error err = client->Stream(ctx, req, [&](const llm::Delta& d) { show(d); }, &resp);
//   if (const llm::Error* me = llm::AsError(err)) { me->Retryable() ... }
//
// A Client is an immutable value: copy it, share it between tasks. Every
// call runs on the caller's task and ends when the caller's context ends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/mutex.h"
#include "llm/error.h"
#include "llm/records.h"
#include "model/model.h"
#include "protocol/records.h"

namespace norvel::llm {

// The input of NewConfigured.
struct ClientConfig {
  model::ModelCapabilities Capabilities;
  int64_t ProviderID = 0;
  std::string BaseURL;
  std::string APIKey;
  model::APIProtocol Protocol;  // empty: "chat-completions"
  Duration Timeout{0};          // whole exchange; 0 or less: 600 s
  bool Local = false;           // a local model service: no key needed
};

// The service family behind an OpenAI-style base URL.
enum class Dialect { Generic = 0, DashScope = 1 };

// Host names the client recognises. They are settings so tests (and
// deployments) can point them elsewhere.
struct ServiceHosts {
  std::string dashScope = "dashscope.aliyuncs.com";
  std::string dashScopeIntl = "dashscope-intl.aliyuncs.com";
  std::string dashScopeSuffix = ".maas.aliyuncs.com";
  std::string deepSeek = "api.deepseek.com";
};
ServiceHosts Hosts();
void SetHosts(ServiceHosts hosts);

// The dialect of a base URL: DashScope for its API hosts, else generic.
Dialect DetectDialect(std::string_view baseURL);

struct Adapter;

// Generated speech: the audio bytes and their format, the file extension
// without dot ("mp3", "wav", ...).
struct SpeechAudio {
  std::string Data;
  std::string Format;
};

// A request after effort resolution, history repair and capability checks,
// as the dialect encoders see it. Messages point into the caller's request
// or into `rewritten`.
struct PreparedRequest {
  const Request* request = nullptr;
  std::vector<const Message*> messages;
  // By position with messages when the request gave its History: the held
  // message, or null for one rewritten here. Empty for plain Messages.
  std::vector<const HeldMessage*> held;
  std::string reasoningEffort;
  std::deque<Message> rewritten;

  const HeldMessage* heldAt(size_t i) const { return held.empty() ? nullptr : held[i]; }
};

// How a dialect lays its messages out in the body's list. Each message
// writes a run of values (none, one or several); a dialect that puts
// consecutive messages of one role into one wire message gives each message
// a group, and the values of a run of messages of one group go between the
// group's open text and the close text. Group 0 puts the values straight
// into the list.
struct WireGroups {
  std::string_view (*open)(int group) = nullptr;
  std::string_view close;
};

// What the encode function of EncodedMessages tells of the message it wrote.
struct WirePart {
  int group = 0;
  // The values written are the items of the message's provider state, each
  // as the state holds it: a kept form then needs none of its own when the
  // state's texts are already what the body carries.
  bool state = false;
};

// Writes one message's values into the open array of its writer (which
// places the commas). at: the message's place in the request.
using EncodeMessage =
    std::function<::norvel::Error(json::Writer& w, const Message& m, size_t at, WirePart& part)>;

// The encoded forms of the messages a client sent last, by position, each
// with the message's fingerprint and under the tag (whatever else the
// encoding depended on) they were made for: a long chat, which only grows
// between its requests, encodes only the messages that are new or changed.
// A form leaves the message's long texts out (see LongTexts), and a form of
// long provider state as it stands is no more than a mark: they are written
// again from the message, which holds them anyway, through views kept with
// the form (and the held message they look into). The forms of consecutive
// messages lie in one text, so that they cost little more than their bytes.
class EncodedMessages {
 public:
  // Writes the messages into w's open array as encode writes them, laid out
  // by groups: from the kept form where the message at a place has the
  // fingerprint kept there, else encoded afresh (and kept, when its print
  // is not 0). What was kept past the first message that differs is
  // forgotten. held: by position with messages, the held message (or null),
  // or empty; a form of a held message reads it through its views until
  // another message takes its place. An error of encode is returned as it
  // is.
  ::norvel::Error Write(json::Writer& w, std::string_view tag,
                        const std::vector<const Message*>& messages,
                        const std::vector<const HeldMessage*>& held,
                        const std::vector<uint64_t>& prints, const WireGroups& groups,
                        const EncodeMessage& encode);
  ::norvel::Error Write(json::Writer& w, std::string_view tag,
                        const std::vector<const Message*>& messages,
                        const std::vector<uint64_t>& prints, const WireGroups& groups,
                        const EncodeMessage& encode);
  // The bytes the kept forms hold.
  size_t HeldBytes();

 private:
  struct Kept {
    uint64_t print = 0;     // 0: encoded afresh each time, nothing kept
    uint32_t end = 0;       // of its form in text_
    uint32_t gapsEnd = 0;   // of its gaps in gaps_ and views_
    uint32_t itemsEnd = 0;  // of its state's items in items_
    int8_t group = 0;
    bool empty = false;  // it writes no value
    bool state = false;  // its values are its provider state's items
    // The message its views look into, held while they do; null: read
    // again from the message at its place each time.
    std::shared_ptr<const Message> from;
  };
  Mutex mu_;
  std::string tag_ GUARDED_BY(mu_);
  std::vector<Kept> kept_ GUARDED_BY(mu_);
  // The forms in order; gaps at offsets into text_.
  std::string text_ GUARDED_BY(mu_);
  std::vector<json::Skeleton::Gap> gaps_ GUARDED_BY(mu_);
  // By gap, the long text that goes there; the items of kept state.
  std::vector<std::string_view> views_ GUARDED_BY(mu_);
  std::vector<std::string_view> items_ GUARDED_BY(mu_);
  size_t lastSize_ GUARDED_BY(mu_) = 0;  // of the last array written
};

// The fingerprints of the messages of a prepared request, for
// EncodedMessages: a held message's own, a plain message's worked out here;
// 0 (encoded afresh each time) for one rewritten for this request, and for
// one with images or audio, which would be held twice more, raw and
// encoded, for little.
std::vector<uint64_t> WirePrints(const PreparedRequest& req);

// The texts of m that a kept form of it leaves out, in a fixed order, into
// out: its content and tool-call arguments, where they are long.
void LongTexts(const Message& m, std::vector<std::string_view>& out);

// The path and JSON body of an encoded request.
struct EncodedRequest {
  std::string path;
  std::string body;
};

class Client {
 public:
  // Streams one request: sends it, hands text and reasoning pieces to
  // onDelta (may be empty) on this task while they arrive, and fills *out.
  // On failure *out keeps the partial text and has no tool calls or provider
  // state; failures found in the service's answer carry an llm::Error.
  ::norvel::Error Stream(const Context& ctx, const Request& req, const DeltaFunc& onDelta,
                         Response* out) const;

  // Refuses an effort the route cannot take (the effort is not a mere
  // preference here).
  ::norvel::Error ValidateReasoningEffort(std::string_view effort) const;

  // Media operations: single exchanges (no streaming) under a 300-second
  // deadline on top of ctx. An "anthropic-messages" client has none and
  // refuses each without a request.
  //
  // The encoded image as the service returns it; size ("1024x1024", may be
  // empty) as the service's dialect takes it.
  Result<std::string> GenerateImage(const Context& ctx, std::string_view model,
                                    std::string_view prompt, std::string_view size) const;
  // The text of a recording of at most 25 MiB; the file name's extension
  // tells the format, its base name is sent as the upload's name.
  Result<std::string> Transcribe(const Context& ctx, std::string_view model,
                                 std::string_view fileName, std::string_view audio) const;
  // Speech for the text in the given voice (empty: the service's default).
  Result<SpeechAudio> Speak(const Context& ctx, std::string_view model, std::string_view text,
                            std::string_view voice) const;

  // Steps of Stream before sending: effort, history repair, capability
  // checks and the dialect's encoding.
  Result<EncodedRequest> BuildRequest(const Request& req) const;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& APIKey() const { return apiKey_; }
  const model::APIProtocol& Protocol() const { return protocol_; }
  int64_t ProviderID() const { return providerID_; }
  const model::ModelCapabilities& Capabilities() const { return caps_; }
  llm::Dialect dialect() const { return dialect_; }
  const http::Client& HTTP() const { return http_; }
  const Adapter& adapter() const { return *adapter_; }

  // For the dialects: an authorised request for base URL + path, with
  // "Content-Type: application/json".
  http::Request request(std::string method, std::string_view path, std::string body) const;
  // For the dialects: the effort to send for (effort, preference), or the
  // refusal.
  Result<std::string> reasoningEffort(std::string_view effort, bool preference) const;
  // For the dialects: whether a message's provider state was made by this
  // endpoint for this model.
  bool ownsState(const Message& m, std::string_view model) const;
  // For the dialects: the wire forms of messages sent before, by model.
  EncodedMessages& wireForms() const { return *wireForms_; }
  // Takes over the wire forms kept by an earlier client of the same
  // endpoint (the same messages encode the same way for both).
  void KeepWireFormsOf(const Client& earlier);

 private:
  friend Result<Client> NewConfigured(const ClientConfig& cfg);
  Client() = default;

  std::string baseURL_;
  std::string apiKey_;
  http::Client http_;
  model::APIProtocol protocol_;
  int64_t providerID_ = 0;
  const Adapter* adapter_ = nullptr;
  model::ModelCapabilities caps_;
  llm::Dialect dialect_ = Dialect::Generic;
  std::shared_ptr<EncodedMessages> wireForms_ = std::make_shared<EncodedMessages>();
};

// The constructor every caller uses: a client for a session's or role's
// model configuration and its key.
Result<Client> ForModel(std::string_view apiKey, const protocol::ModelConfig& cfg);
Result<Client> NewConfigured(const ClientConfig& cfg);

// The cause of a stream that ended before its end.
const ::norvel::Error& ErrUnexpectedEOF();  // "unexpected EOF"

// Limits of the media operations.
inline constexpr size_t kMaxTranscribeAudio = 25 << 20;
inline constexpr size_t kMaxMediaBody = 64 << 20;

// Line and event limits of model streams.
inline constexpr size_t kStreamLineInitial = 64 << 10;
inline constexpr size_t kMaxStreamLine = 8 << 20;
// One answer is received up to this many bytes of text, reasoning and
// tool-call arguments together; more fails the call with AnswerTooLarge.
inline constexpr size_t kMaxAnswerBytes = 64 << 20;

}  // namespace norvel::llm
