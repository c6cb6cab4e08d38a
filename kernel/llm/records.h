// Records the kernel shares with the model client. The history Message (with
// its nested records) is also the storage format of session histories, so
// its JSON keys and omission rules are fixed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/boxed.h"
#include "base/json.h"
#include "base/json_record.h"
#include "model/model.h"
#include "protocol/records.h"

namespace norvel::llm {

// "system", "user", "assistant" or "tool".
using Role = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// A call requested by the model; Arguments holds a JSON value as text.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;

  bool operator==(const ToolCall&) const = default;
  NORVEL_JSON_FIELDS(json::Field("id", &ToolCall::ID), json::Field("name", &ToolCall::Name),
                     json::Field("arguments", &ToolCall::Arguments));
};
NORVEL_JSON_CODEC(ToolCall);

// An audio clip attached to a user message. Data is never stored; the
// session loads it from Path before a request.
struct Audio {
  std::string SHA256;  // hex digest of the data
  std::string Path;
  std::string Format;  // "wav" or "mp3" for clips sent natively
  int64_t DurationMS = 0;
  std::vector<std::string> RejectedRoutes;  // routes that refused the clip
  std::string Data;

  bool operator==(const Audio&) const = default;
  NORVEL_JSON_FIELDS(json::Field("sha256", &Audio::SHA256, json::IfSet),
                     json::Field("path", &Audio::Path), json::Field("format", &Audio::Format),
                     json::Field("durationMs", &Audio::DurationMS),
                     json::Field("rejectedRoutes", &Audio::RejectedRoutes, json::IfSet));
};
NORVEL_JSON_CODEC(Audio);

// An item the user referred to.
struct Reference {
  std::string ID;
  std::string Title;

  bool operator==(const Reference&) const = default;
  NORVEL_JSON_FIELDS(json::Field("ID", &Reference::ID), json::Field("Title", &Reference::Title));
};
NORVEL_JSON_CODEC(Reference);

// What the user saw, where it differs from the model's text.
struct Shown {
  std::string Text;
  std::vector<json::Bytes> Images;
  bool Hidden = false;
  std::vector<Reference> References;

  bool operator==(const Shown&) const = default;
  NORVEL_JSON_FIELDS(json::Field("Text", &Shown::Text),
                     json::Field("Images", &Shown::Images, json::IfSet),
                     json::Field("Hidden", &Shown::Hidden, json::IfSet),
                     json::Field("References", &Shown::References, json::IfSet));
};
NORVEL_JSON_CODEC(Shown);

// State a service expects back verbatim with an assistant message. A dialect
// replays it only to the same provider, protocol, base URL and model.
struct ProviderState {
  int64_t ProviderID = 0;
  model::APIProtocol Protocol;
  std::string BaseURL;
  std::string Model;
  std::vector<json::Raw> Output;

  bool operator==(const ProviderState&) const = default;
  NORVEL_JSON_FIELDS(json::Field("providerId", &ProviderState::ProviderID, json::IfSet),
                     json::Field("protocol", &ProviderState::Protocol),
                     json::Field("baseUrl", &ProviderState::BaseURL),
                     json::Field("model", &ProviderState::Model),
                     json::Field("output", &ProviderState::Output, json::NullIfEmpty));
};
NORVEL_JSON_CODEC(ProviderState);

// A record kept as its compact JSON text, for one that many messages carry
// and few readers look at, whose decoded form takes several times its text.
// It reads like a std::optional, each read decoding a copy; copies are deep
// and == compares the texts, which are written one way for one value.
template <class T>
class Packed {
 public:
  Packed() = default;
  Packed(std::nullopt_t) {}
  Packed(const T& v) { set(v); }
  Packed(const std::optional<T>& v) {
    if (v) set(*v);
  }
  Packed(const Packed& o) { keep(o.text(), o.has_value()); }
  Packed(Packed&&) noexcept = default;
  Packed& operator=(const Packed& o) {
    if (this != &o) keep(o.text(), o.has_value());
    return *this;
  }
  Packed& operator=(Packed&&) noexcept = default;
  Packed& operator=(std::nullopt_t) {
    text_.reset();
    return *this;
  }
  Packed& operator=(const T& v) {
    set(v);
    return *this;
  }
  Packed& operator=(const std::optional<T>& v) {
    if (v) {
      set(*v);
    } else {
      text_.reset();
    }
    return *this;
  }

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // A decoded copy; a T of zero when there is none.
  T value() const {
    T v{};
    if (text_) (void)json::Unmarshal(text(), v);
    return v;
  }
  T operator*() const { return value(); }
  struct Arrow {
    T v;
    const T* operator->() const { return &v; }
  };
  Arrow operator->() const { return Arrow{value()}; }
  std::optional<T> get() const { return text_ ? std::optional<T>(value()) : std::nullopt; }
  void reset() { text_.reset(); }
  // The JSON text; empty when there is none.
  std::string_view text() const {
    if (!text_) return {};
    uint32_t n;
    std::memcpy(&n, text_.get(), sizeof n);
    return std::string_view(text_.get() + sizeof n, n);
  }

  friend bool operator==(const Packed& a, const Packed& b) {
    return a.has_value() == b.has_value() && a.text() == b.text();
  }

 private:
  void set(const T& v) {
    auto text = json::Marshal(v);
    keep(text.ok() ? std::string_view(*text) : std::string_view(), text.ok());
  }
  // One block: the text's length, then the text.
  void keep(std::string_view text, bool present) {
    if (!present || text.size() > UINT32_MAX) {
      text_.reset();
      return;
    }
    const uint32_t n = static_cast<uint32_t>(text.size());
    text_ = std::make_unique<char[]>(sizeof n + n);
    std::memcpy(text_.get(), &n, sizeof n);
    std::memcpy(text_.get() + sizeof n, text.data(), n);
  }
  std::unique_ptr<char[]> text_;
};

template <class T>
void JsonEncode(json::Writer& w, const Packed<T>& v) {
  if (v) {
    w.Verbatim(v.text());
  } else {
    w.Null();
  }
}
template <class T>
::norvel::Error JsonDecode(json::ValueRef v, Packed<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return ::norvel::Error();
  }
  T t{};
  if (::norvel::Error e = json::Decode(v, t)) return e;
  out = t;
  return ::norvel::Error();
}
template <class T>
bool JsonIsZero(const Packed<T>& v) {
  return !v;
}

// One entry of a conversation history. The client reads Role, Content,
// ToolCalls, ToolCallID, Images, Audio, Sampling and ProviderState; the rest
// travels with the history for the session and the interface.
//
// A session holds thousands of these for its life: the members that are
// large and rarely set are kept out of line.
struct Message {
  std::vector<llm::Audio> Audio;
  Packed<protocol::Item> Sampling;
  std::string ID;
  std::string RequestID;
  llm::Role Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  Boxed<llm::ProviderState> ProviderState;
  std::vector<std::string> Artifacts;
  std::vector<protocol::ToolContent> OutputContent;
  std::vector<protocol::SearchSource> Sources;
  std::vector<json::Bytes> Images;  // PNG
  int64_t At = 0;                   // Unix milliseconds
  Boxed<llm::Shown> Shown;

  bool operator==(const Message&) const = default;
  NORVEL_JSON_FIELDS(json::Field("audio", &Message::Audio, json::IfSet),
                     json::Field("sampling", &Message::Sampling, json::Optional),
                     json::Field("ID", &Message::ID, json::IfSet),
                     json::Field("RequestID", &Message::RequestID, json::IfSet),
                     json::Field("Role", &Message::Role), json::Field("Content", &Message::Content),
                     json::Field("ToolCalls", &Message::ToolCalls, json::NullIfEmpty),
                     json::Field("ToolCallID", &Message::ToolCallID),
                     json::Field("providerState", &Message::ProviderState, json::Optional),
                     json::Field("artifacts", &Message::Artifacts, json::IfSet),
                     json::Field("outputContent", &Message::OutputContent, json::IfSet),
                     json::Field("sources", &Message::Sources, json::IfSet),
                     json::Field("Images", &Message::Images, json::NullIfEmpty),
                     json::Field("At", &Message::At, json::IfSet),
                     json::Field("Shown", &Message::Shown, json::Optional));
};
NORVEL_JSON_CODEC(Message);

// A hash of every stored field of m (see json::Hash): what tells one state
// of a message from another without a copy of it.
uint64_t Fingerprint(const Message& m);

// An answer with no text and no calls that records a model call: a call
// that produced nothing, which no request sends.
bool ProducedNothing(const Message& m);

// A call is answered by the tool messages right after its own assistant
// message and nowhere else: services that send calls without ids get the
// same made-up ids every round. A history of `size` messages is read
// through get(i).
//
// Where the tool messages right after position at end.
template <class Get>
size_t AnswersEnd(size_t size, size_t at, const Get& get) {
  size_t end = at + 1;
  while (end < size && get(end).Role == kRoleTool) end++;
  return end;
}
// The calls of the message at `at` that those tool messages (the ones
// before `limit`) leave unanswered, in call order.
template <class Get>
std::vector<const ToolCall*> UnansweredCalls(size_t size, size_t at, const Get& get,
                                             size_t limit = SIZE_MAX) {
  std::vector<const ToolCall*> open;
  const Message& m = get(at);
  if (m.ToolCalls.empty()) return open;
  const size_t end = std::min(AnswersEnd(size, at, get), limit);
  // Answers mostly follow their calls one for one; each of the others
  // settles one call of its id. Either way an answer of hundreds of
  // thousands of calls is read once.
  size_t same = 0;
  while (same < m.ToolCalls.size() && at + 1 + same < end &&
         get(at + 1 + same).ToolCallID == m.ToolCalls[same].ID)
    same++;
  if (same == m.ToolCalls.size()) return open;
  std::unordered_map<std::string_view, size_t> answers;
  for (size_t i = at + 1 + same; i < end; i++) answers[get(i).ToolCallID]++;
  for (size_t k = same; k < m.ToolCalls.size(); k++) {
    const ToolCall& c = m.ToolCalls[k];
    auto it = answers.find(c.ID);
    if (it == answers.end() || it->second == 0) {
      open.push_back(&c);
    } else {
      it->second--;
    }
  }
  return open;
}

// A message as a long history keeps it: shared, never changed (a change
// makes another one), with what every request would otherwise work out of
// it again taken once. Whatever reads the history (a request, a save)
// shares the messages instead of copying them.
class HeldMessage {
 public:
  explicit HeldMessage(Message m);
  // A copy changed for one request alone (the current time written into
  // it, say): encoded afresh each time and never kept.
  static HeldMessage Once(Message m);

  const Message& operator*() const { return *m_; }
  const Message* operator->() const { return m_.get(); }
  // The message itself, to hold beside this: it stays as it is.
  const std::shared_ptr<const Message>& Shared() const { return m_; }
  // Its fingerprint, never 0; 0 for a message held Once.
  uint64_t Print() const { return word_ & ~kFlags; }
  // What a request asks of every message, answered without reading it.
  bool HasImages() const { return word_ & kImages; }
  bool HasAudio() const { return word_ & kAudio; }
  // Whether the arguments of each of its tool calls are one JSON value.
  bool CallsValid() const { return !(word_ & kBadCalls); }
  bool ProducedNothing() const { return word_ & kNothing; }
  bool IsSystem() const { return word_ & kSystem; }
  bool IsTool() const { return word_ & kTool; }

 private:
  // The flags in the low bits of one word with the fingerprint.
  static constexpr uint64_t kImages = 1, kAudio = 2, kBadCalls = 4, kNothing = 8, kSystem = 16,
                            kTool = 32, kFlags = 63;
  HeldMessage(Message m, bool print);
  std::shared_ptr<const Message> m_;
  uint64_t word_ = 0;
};

// A tool declared to the model. Empty Parameters means no parameters.
struct Tool {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON Schema
};

// One streaming request.
struct Request {
  std::string Model;
  std::vector<Message> Messages;  // system message first
  // The messages as a history holds them, instead of Messages (which is then
  // empty): what a client encoded of one is kept while it stays the same
  // message at the same place.
  std::vector<HeldMessage> History;
  std::vector<Tool> Tools;
  std::optional<double> Temperature;
  int64_t MaxTokens = 0;  // 0: not sent
  std::string ReasoningEffort;
  std::string ReasoningSummary;  // "auto", "concise", "detailed"
  // The effort is only a preference: one the route cannot honour is dropped
  // instead of failing the call.
  bool ReasoningPreference = false;
  bool DisableThinking = false;
  std::function<void()> OnRequest;    // right before the request is sent
  std::function<void()> OnFirstByte;  // first bytes of a successful answer
};

// One streamed piece: answer text or reasoning text, never both.
struct Delta {
  std::string Content;
  std::string Reasoning;
};

using DeltaFunc = std::function<void(const Delta&)>;

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;

  bool operator==(const Usage&) const = default;
};

// The result of Stream. On failure Content and Reasoning hold the partial
// texts and ToolCalls and ProviderState are empty.
struct Response {
  std::optional<protocol::Item> Sampling;  // filled by the session
  std::string LocalItemID;                 // filled by the session
  std::string Content;
  // The reasoning text as its deltas streamed it; the stream's only copy,
  // so that it is held once however long it grows.
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string FinishReason;
  llm::Usage Usage;
  std::optional<llm::ProviderState> ProviderState;
};

}  // namespace norvel::llm
