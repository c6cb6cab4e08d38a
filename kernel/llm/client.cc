/*
 * Turns a model configuration into a client, encodes chat requests for the endpoint's protocol and
 * streams the answer back. ForModel leads into NewConfigured, which normalises the base URL and
 * picks an adapter from a fixed table by protocol; the adapter then supplies the encoder, the auth
 * headers and the stream consumer. Stream first runs BuildRequest, which settles the effort,
 * repairs the history and checks capabilities before encoding, and then feeds body chunks to the
 * consumer. Encoded messages are kept between requests under their own mutex, and copies of a
 * client share them. The host settings are process-wide, under a separate mutex.
 */
#include "llm/client.h"

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/json_record.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "llm/adapter.h"
#include "model/records.h"

namespace norvel::llm {

// The function-local static is built on first use and every caller gets the same object.
const ::norvel::Error& ErrUnexpectedEOF() {
  static const ::norvel::Error e = ::norvel::Error::New("unexpected EOF");
  return e;
}

// ---- Settings ---------------------------------------------------------------

namespace {
std::mutex hostsMu;
// Callers hold hostsMu while they use the reference. The object is allocated once and not freed,
// so it stays usable while other statics are torn down at exit.
ServiceHosts& hostsLocked() {
  static ServiceHosts* h = new ServiceHosts;
  return *h;
}
}  // namespace

// Hands out a copy, so the caller can read it after the lock is gone while SetHosts replaces the
// original.
ServiceHosts Hosts() {
  std::lock_guard<std::mutex> g(hostsMu);
  return hostsLocked();
}

void SetHosts(ServiceHosts hosts) {
  std::lock_guard<std::mutex> g(hostsMu);
  hostsLocked() = std::move(hosts);
}

// ---- Base URLs --------------------------------------------------------------

namespace {

// ok is set as the very last step of parseURL. After a failure the other fields may already be
// partly filled, so test ok before reading them.
struct ParsedURL {
  bool ok = false;
  std::string scheme;
  std::string host;  // without port or brackets
  bool userInfo = false;
  bool query = false;
  bool fragment = false;
};

// The colon is missing on purpose for callers: a bare IPv6 address such as "::1" fails this test,
// and parseURL admits colons only inside brackets.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

ParsedURL parseURL(std::string_view s) {
  ParsedURL u;
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return u;
  }
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return u;
  u.scheme = str::ToLowerASCII(s.substr(0, sep));
  for (char c : u.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return u;
    }
  }
  std::string_view rest = s.substr(sep + 3);
  u.query = rest.find('?') != std::string_view::npos;
  u.fragment = rest.find('#') != std::string_view::npos;
  // With no delimiter found, find_first_of gives npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so an '@' inside the credentials does not become part of the
  // host.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1" and what
  // follows is ":8080". Anything but a port after the bracket is refused.
  if (str::HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return u;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return u;
      port = after.substr(1);
    }
    for (char c : host) {
      if (!(hostChar(c) || c == ':')) return u;
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!hostChar(c)) return u;
    }
  }
  // Digits only; an empty port, as in "host:", passes.
  for (char c : port) {
    if (c < '0' || c > '9') return u;
  }
  u.host = std::string(host);
  u.ok = true;
  return u;
}

std::string hostOf(std::string_view url) {
  ParsedURL u = parseURL(url);
  return u.ok ? str::ToLowerASCII(u.host) : std::string();
}

}  // namespace

Dialect DetectDialect(std::string_view baseURL) {
  std::string host = hostOf(baseURL);
  // Returning here also keeps an empty host from equalling a host setting that was left empty.
  if (host.empty()) return Dialect::Generic;
  ServiceHosts h = Hosts();
  if (host == h.dashScope || host == h.dashScopeIntl ||
      (!h.dashScopeSuffix.empty() && str::HasSuffix(host, h.dashScopeSuffix))) {
    return Dialect::DashScope;
  }
  return Dialect::Generic;
}

// ---- Adapters -------------------------------------------------------------

void bearer(const std::string& key, http::Headers& h) {
  if (!key.empty()) h.Set("Authorization", "Bearer " + key);
}

// The version header goes out even without a key, unlike the key header.
void anthropicAuth(const std::string& key, http::Headers& h) {
  if (!key.empty()) h.Set("x-api-key", key);
  h.Set("anthropic-version", "2023-06-01");
}

void geminiAuth(const std::string& key, http::Headers& h) {
  if (!key.empty()) h.Set("x-goog-api-key", key);
}

namespace {

// Built once, never changed.
const std::map<std::string, Adapter, std::less<>>& adapterTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, Adapter, std::less<>>;
    Adapter chat;
    chat.encode = encodeChatCompletions;
    chat.decode = newChatCompletionsConsumer;
    chat.authorise = bearer;
    chat.catalogPath = "/models";
    chat.media = &kOpenAIMedia;
    (*t)[std::string(model::kAPIProtocolChatCompletions)] = chat;
    Adapter responses;
    responses.encode = encodeResponses;
    responses.decode = newResponsesConsumer;
    responses.authorise = bearer;
    responses.catalogPath = "/models";
    responses.media = &kOpenAIMedia;
    (*t)[std::string(model::kAPIProtocolResponses)] = responses;
    // No media table is set for this protocol, unlike the other three.
    Adapter anthropic;
    anthropic.encode = encodeAnthropic;
    anthropic.decode = newAnthropicConsumer;
    anthropic.authorise = anthropicAuth;
    anthropic.catalogPath = "/models?limit=1000";
    (*t)[std::string(model::kAPIProtocolAnthropicMessages)] = anthropic;
    Adapter gemini;
    gemini.encode = encodeGemini;
    gemini.decode = newGeminiConsumer;
    gemini.authorise = geminiAuth;
    gemini.catalogPath = "/models?pageSize=1000";
    gemini.media = &kGeminiMedia;
    (*t)[std::string(model::kAPIProtocolGemini)] = gemini;
    return t;
  }();
  return *table;
}

}  // namespace

// Null means the protocol is unknown. A Client may keep the returned pointer, since the table
// outlives it.
const Adapter* AdapterFor(std::string_view protocol) {
  const auto& t = adapterTable();
  auto it = t.find(protocol);
  return it == t.end() ? nullptr : &it->second;
}

// ---- Construction ---------------------------------------------------------

Result<Client> ForModel(std::string_view apiKey, const protocol::ModelConfig& cfg) {
  const std::string& profile = cfg.ServiceProfile;
  // These profiles do two things: their address must pass the local endpoint check here, and
  // NewConfigured then accepts them without a key.
  bool local = profile == "ollama" || profile == "lm-studio" || profile == "local";
  if (local && !model::ValidLocalModelEndpoint(cfg.BaseURL)) {
    return i18n::E("本地模型服务需要 HTTPS 地址，或使用 localhost、私有 IP 的 HTTP 地址");
  }
  // Timeout is left at zero, so NewConfigured applies its 600 seconds.
  ClientConfig c;
  c.Capabilities = cfg.Capabilities;
  c.ProviderID = cfg.ProviderID;
  c.BaseURL = cfg.BaseURL;
  c.APIKey = std::string(apiKey);
  c.Protocol = cfg.APIProtocol;
  c.Local = local;
  return NewConfigured(c);
}

Result<Client> NewConfigured(const ClientConfig& cfg) {
  std::string protocol =
      cfg.Protocol.empty() ? std::string(model::kAPIProtocolChatCompletions) : cfg.Protocol;
  const Adapter* adapter = AdapterFor(protocol);
  if (adapter == nullptr) {
    return ::norvel::Error::New("unsupported model API protocol: " + protocol);
  }
  std::string trimmed(str::TrimSpace(cfg.BaseURL));
  std::string base = trimmed;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return i18n::E("模型端点未配置");
  if (!str::HasPrefix(base, "http://") && !str::HasPrefix(base, "https://")) {
    return i18n::E("模型端点必须是 http(s) 地址：{url}", {"url", trimmed});
  }
  ParsedURL u = parseURL(base);
  // Paths are appended to the end of base, so after a query or fragment they would land inside it
  // instead of extending the path.
  if (!u.ok || u.host.empty() || u.userInfo || u.query || u.fragment) {
    return ::norvel::Error::New(
        "invalid model API base URL: use an HTTP(S) base without credentials, query or fragment");
  }
  // A key of nothing but white space counts as missing.
  if (str::TrimSpace(cfg.APIKey).empty() && !cfg.Local) return i18n::E("模型 Key 未配置");

  Client c;
  c.baseURL_ = base;
  c.apiKey_ = cfg.APIKey;
  c.protocol_ = protocol;
  c.dialect_ = DetectDialect(base);
  c.providerID_ = cfg.ProviderID;
  c.adapter_ = adapter;
  c.caps_ = cfg.Capabilities;
  http::ClientOptions opts;
  opts.timeout = cfg.Timeout > Duration::zero() ? cfg.Timeout : Seconds(600);
  // With redirects off, a 3xx answer reaches Stream as a status other than 200 and is reported as
  // an error.
  opts.followRedirects = false;
  c.http_ = http::Client(opts);
  return c;
}

// The path must bring its own leading slash, since base has none at its end. The auth headers are
// added last by the adapter's hook, when it has one.
http::Request Client::request(std::string method, std::string_view path, std::string body) const {
  http::Request r =
      http::NewRequest(std::move(method), baseURL_ + std::string(path), std::move(body));
  r.headers.Set("Content-Type", "application/json");
  if (adapter_->authorise) adapter_->authorise(apiKey_, r.headers);
  return r;
}

// Counts capacities, not sizes, because the vectors keep their memory when Write shortens them.
// The messages held through Kept::from are not included.
size_t EncodedMessages::HeldBytes() {
  MutexLock g(mu_);
  size_t n = tag_.capacity() + kept_.capacity() * sizeof(Kept) + text_.capacity() +
             gaps_.capacity() * sizeof(json::Skeleton::Gap) +
             (views_.capacity() + items_.capacity()) * sizeof(std::string_view);
  for (const auto& gap : gaps_) n += gap.plan.HeldBytes();
  return n;
}

// Gaps name a long text by its index in this list, and a later request builds the list again to
// fill them. Order and threshold must therefore be the same when a form is made and when it is
// read. Content of 300 bytes with arguments of 100 and 400 gives two entries: index 0 is the
// content, index 1 the second call's arguments.
void LongTexts(const Message& m, std::vector<std::string_view>& out) {
  // Shorter ones cost about what their notes would (a gap, its plan, a
  // view), and are read with their neighbours instead of from a message
  // spread over memory.
  constexpr size_t kLong = 256;
  out.clear();
  if (m.Content.size() >= kLong) out.push_back(m.Content);
  for (const ToolCall& tc : m.ToolCalls) {
    if (tc.Arguments.size() >= kLong) out.push_back(tc.Arguments);
  }
}

bool isSystemAt(const PreparedRequest& req, size_t i) {
  // A held message answers from what was noted when it was held; the message itself is read only
  // for plain or rewritten ones.
  if (const HeldMessage* h = req.heldAt(i)) return h->IsSystem();
  return req.messages[i]->Role == kRoleSystem;
}

bool isToolAt(const PreparedRequest& req, size_t i) {
  if (const HeldMessage* h = req.heldAt(i)) return h->IsTool();
  return req.messages[i]->Role == kRoleTool;
}

std::vector<const Message*> systemMessages(const PreparedRequest& req) {
  std::vector<const Message*> out;
  for (size_t i = 0; i < req.messages.size(); i++) {
    if (isSystemAt(req, i)) out.push_back(req.messages[i]);
  }
  return out;
}

// Entries start at 0, and each skipped message stays 0. In a request made from History a null held
// entry marks a rewritten message, which is why a non-empty held list is enough to skip it.
std::vector<uint64_t> WirePrints(const PreparedRequest& req) {
  std::vector<uint64_t> prints(req.messages.size());
  for (size_t i = 0; i < prints.size(); i++) {
    if (const HeldMessage* held = req.heldAt(i)) {
      if (!held->HasImages() && !held->HasAudio()) prints[i] = held->Print();
      continue;
    }
    const Message& m = *req.messages[i];
    if (!req.held.empty() || !m.Images.empty() || !m.Audio.empty()) continue;
    // Setting the lowest bit keeps a real fingerprint from being 0, the mark for "do not keep".
    // The price is one bit: 6 and 7 both become 7.
    prints[i] = Fingerprint(m) | 1;
  }
  return prints;
}

namespace {

// Provider state shorter than this is kept in its form like the rest of
// it: read from one text with its neighbours, not through views into the
// message, for about what the views and their message would cost kept.
constexpr size_t kLongState = 512;

// Asks for the cache line at p. (GCC 12 drops __builtin_prefetch from
// some loops.)
inline void prefetchLine(const char* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*p));
#else
  __builtin_prefetch(p);
#endif
}

// Whether text is the items of m's provider state, comma-separated, as
// they stand.
bool isState(const Message& m, std::string_view text) {
  if (!m.ProviderState) return false;
  size_t at = 0;
  for (const json::Raw& item : m.ProviderState->Output) {
    if (at > 0) {
      if (at >= text.size() || text[at] != ',') return false;
      at++;
    }
    // compare shortens its range at the end of text, so an item longer than what is left simply
    // differs.
    if (text.compare(at, item.text.size(), item.text) != 0) return false;
    at += item.text.size();
  }
  // Text left over after the last item is a mismatch, and so is an empty state. A form marked as
  // state therefore has at least one item.
  return at == text.size() && at > 0;
}

// Lays the messages' values out in the list by their groups.
class groupWriter {
 public:
  groupWriter(std::string& out, const WireGroups& groups) : out_(out), groups_(groups) {}

  // Before a message's values (it writes some).
  void next(int group) {
    // Groups 1, 1, 0, 2 with values a, b, c, d come out as: open(1) a,b close, then ",c", then ","
    // open(2) d close. Only a repeat of a non-zero group stays inside the open text; two messages
    // of group 0 go on to the list's own comma below.
    if (group != open_) {
      if (open_ != 0) out_.append(groups_.close);
      open_ = 0;
    } else if (group != 0) {
      out_.push_back(',');
      return;
    }
    if (any_) out_.push_back(',');
    any_ = true;
    if (group != 0) {
      out_.append(groups_.open(group));
      open_ = group;
    }
  }
  void end() {
    if (open_ != 0) out_.append(groups_.close);
    open_ = 0;
  }

 private:
  std::string& out_;
  const WireGroups& groups_;
  int open_ = 0;
  bool any_ = false;
};

}  // namespace

::norvel::Error EncodedMessages::Write(json::Writer& w, std::string_view tag,
                                       const std::vector<const Message*>& messages,
                                       const std::vector<uint64_t>& prints,
                                       const WireGroups& groups, const EncodeMessage& encode) {
  // Without held messages no form keeps a message alive, so each Write points the views at the
  // caller's current messages again.
  return Write(w, tag, messages, {}, prints, groups, encode);
}

::norvel::Error EncodedMessages::Write(json::Writer& w, std::string_view tag,
                                       const std::vector<const Message*>& messages,
                                       const std::vector<const HeldMessage*>& held,
                                       const std::vector<uint64_t>& prints,
                                       const WireGroups& groups, const EncodeMessage& encode) {
  // Held for the whole call, encode included, so clients that share these forms write their
  // messages one after another.
  MutexLock g(mu_);
  if (tag_ != tag) {
    tag_ = std::string(tag);
    kept_.clear();
    text_.clear();
    gaps_.clear();
    views_.clear();
    items_.clear();
    lastSize_ = 0;
  }
  const size_t n = messages.size();
  // A place where both prints are 0 also counts as the same. Its entry is empty and only holds the
  // position, and its message is still encoded afresh below.
  size_t same = 0;
  while (same < n && same < kept_.size() && kept_[same].print == prints[same]) same++;
  // What follows the first change is encoded again.
  kept_.resize(same);
  // Each entry stores running ends, so cutting back means cutting to the last good entry's ends.
  // With ends 120, 200, 350 and same at 2, the text is cut to 200 bytes.
  text_.resize(same ? kept_[same - 1].end : 0);
  gaps_.resize(same ? kept_[same - 1].gapsEnd : 0);
  views_.resize(gaps_.size());
  items_.resize(same ? kept_[same - 1].itemsEnd : 0);

  // The messages encoded now: those past the kept ones, and those never kept.
  struct Fresh {
    size_t at = 0;
    WirePart part;
    bool state = false;   // its values are its state's items as they stand
    json::Skeleton form;  // its values, without its long texts when it is to be kept
  };
  std::vector<Fresh> fresh;
  std::vector<std::string_view> texts;
  size_t size = 0;
  for (size_t i = 0; i < n; i++) {
    const bool keep = prints[i] != 0;
    if (i < same && keep) continue;
    // The writer below gets a pointer to this element's gaps. It is gone before the next
    // emplace_back can move the elements.
    Fresh& f = fresh.emplace_back();
    f.at = i;
    json::Writer one;
    if (keep) {
      LongTexts(*messages[i], texts);
      // The 2 stands for the quotes around each text.
      for (std::string_view t : texts) size += t.size() + 2;
      one.LeaveOut(texts, &f.form.gaps);
    }
    one.BeginArray();
    // Leaving here is harmless to the kept forms: they were cut to `same` and nothing has been
    // added yet, nor has anything been written to w.
    NORVEL_RETURN_IF_ERROR(encode(one, *messages[i], i, f.part));
    one.EndArray();
    if (one.error()) return one.error();
    // The values alone, without the brackets around them.
    f.form.text = one.Take();
    f.form.text.pop_back();
    f.form.text.erase(0, 1);
    // Removing the opening bracket moved the text down by one, so the offsets follow.
    for (auto& gap : f.form.gaps) gap.at--;
    f.state = keep && f.part.state && f.form.gaps.empty() && f.form.text.size() >= kLongState &&
              isState(*messages[i], f.form.text);
    size += f.form.text.size() + 8;
  }
  // The messages are most of a long chat's body: room for them at once, as
  // much as the last request's and what is new, not a chain of doublings
  // each copying the last.
  std::string& out = w.str();
  const size_t start = out.size();
  out.reserve(start + lastSize_ + size + (64 << 10));

  // A kept form's long texts and state are read through views into the
  // message it was made from, which it holds: no more than the views is
  // read of the kept part (and nothing of the messages themselves), the
  // bytes each view shows asked for a few messages ahead. A form held for
  // another message of the same print reads that one's anew.
  auto shared = [&](size_t i) {
    // Null for plain and for rewritten messages, whose lifetime cannot be extended from here.
    const HeldMessage* h = i < held.size() ? held[i] : nullptr;
    return h ? h->Shared() : std::shared_ptr<const Message>();
  };
  // Points the kept entry's views at message m, which has the same print as the one the form was
  // made from. Places in the shared lists run from the previous entry's end to this one's, while j
  // and gap.string count within the message. An index the message does not have gives an empty
  // view rather than a read past the end.
  auto viewsOf = [&](size_t i, const Message& m) {
    Kept& k = kept_[i];
    if (k.state) {
      static const std::vector<json::Raw> none;
      const std::vector<json::Raw>& items = m.ProviderState ? m.ProviderState->Output : none;
      size_t at = i ? kept_[i - 1].itemsEnd : 0;
      for (size_t j = 0; at < k.itemsEnd; at++, j++) {
        items_[at] = j < items.size() ? std::string_view(items[j].text) : std::string_view();
      }
    } else if (size_t at = i ? kept_[i - 1].gapsEnd : 0; at < k.gapsEnd) {
      LongTexts(m, texts);
      for (; at < k.gapsEnd; at++) {
        const uint32_t s = gaps_[at].string;
        views_[at] = s < texts.size() ? texts[s] : std::string_view();
      }
    }
    k.from = shared(i);
  };
  constexpr size_t kAhead = 4;
  auto prefetch = [&](size_t i) {
    // Only places below `same` had a form before this call; later entries are being added as the
    // loop runs.
    if (i >= same) return;
    auto lines = [](std::string_view v) {
      // At most 512 bytes a view, which is 8 lines of 64. A view whose message is not held may
      // still point at an earlier request's text, but only its address is used here; viewsOf
      // renews it before its bytes are read.
      for (size_t at = 0; at < v.size() && at < 512; at += 64) prefetchLine(v.data() + at);
    };
    const Kept& k = kept_[i];
    for (size_t at = i ? kept_[i - 1].itemsEnd : 0; at < k.itemsEnd; at++) lines(items_[at]);
    for (size_t at = i ? kept_[i - 1].gapsEnd : 0; at < k.gapsEnd; at++) lines(views_[at]);
  };

  groupWriter layout(out, groups);
  json::Writer into(&out);  // no separators of its own: layout places them
  // The kept forms up to the next fresh message, then that one.
  auto writeKept = [&](size_t i) {
    const Kept& k = kept_[i];
    // Returning before layout.next means a message without values causes no comma and does not
    // split a run of one group.
    if (k.empty) return;
    // The same object as last time means the views still hold. A null `from` never equals the
    // message, so such views are renewed each time.
    if (k.from.get() != messages[i]) viewsOf(i, *messages[i]);
    prefetch(i + kAhead);
    layout.next(k.group);
    if (k.state) {
      size_t at = i ? kept_[i - 1].itemsEnd : 0;
      out.append(items_[at]);
      for (at++; at < k.itemsEnd; at++) {
        out.push_back(',');
        out.append(items_[at]);
      }
      return;
    }
    // Copies the form piecewise around its gaps. For a form from 100 to 126 with one gap at 125,
    // this appends bytes 100 to 124, the quoted long text, then byte 125.
    size_t from = i ? kept_[i - 1].end : 0;
    for (size_t gap = i ? kept_[i - 1].gapsEnd : 0; gap < k.gapsEnd; gap++) {
      const json::Skeleton::Gap& at = gaps_[gap];
      out.append(text_, from, at.at - from);
      json::AppendQuotedByPlan(out, views_[gap], at.plan);
      from = at.at;
    }
    out.append(text_, from, k.end - from);
  };
  size_t i = 0;
  for (Fresh& f : fresh) {
    // Fresh places are in rising order, and every place from `same` on is fresh. So writeKept only
    // meets entries that existed before, and kept_ grows by one for each new place, which keeps
    // kept_[i] about message i.
    for (; i < f.at; i++) writeKept(i);
    const Message& m = *messages[i];
    const bool empty = f.form.text.empty();
    if (!empty) layout.next(f.part.group);
    // A fresh message below `same` is one whose print is 0; its entry already exists and stays
    // empty.
    uint64_t print = i < same ? 0 : prints[i];
    if (print == 0) {
      // Nothing was left out of a form that is not to be kept, so its text is complete.
      out.append(f.form.text);
    } else {
      LongTexts(m, texts);
      f.form.WriteFirst(into, texts);
      // Past what the places can tell (never, in practice), nothing more
      // is kept.
      if (text_.size() + f.form.text.size() > UINT32_MAX) {
        // The stored 0 will not match the message's real print, so the next request starts
        // encoding again from this place.
        print = 0;
      } else if (f.state) {
        // No text is stored for state: the views into the message's items are the whole form.
        for (const json::Raw& item : m.ProviderState->Output) items_.push_back(item.text);
      } else {
        const size_t base = text_.size();
        text_ += f.form.text;
        for (auto& gap : f.form.gaps) {
          // From an offset in this form to one in the joined text: 25 with base 1000 becomes 1025.
          gap.at += base;
          views_.push_back(gap.string < texts.size() ? texts[gap.string] : std::string_view());
          gaps_.push_back(std::move(gap));
        }
      }
    }
    if (i >= same) {
      Kept& k = kept_.emplace_back();
      k.print = print;
      // The ends are recorded even when nothing was stored, because the next entry starts where
      // this one ends.
      k.end = static_cast<uint32_t>(text_.size());
      k.gapsEnd = static_cast<uint32_t>(gaps_.size());
      k.itemsEnd = static_cast<uint32_t>(items_.size());
      k.group = static_cast<int8_t>(f.part.group);
      k.empty = empty;
      k.state = f.state;
      if (print != 0) k.from = shared(i);
    }
    i++;
  }
  for (; i < n; i++) writeKept(i);
  layout.end();
  lastSize_ = out.size() - start;
  return ::norvel::Error();
}

// Shares the forms rather than copying them, so both clients go on using one set. Key,
// capabilities and timeout may differ; any difference in the fields compared leaves this client
// with its own forms.
void Client::KeepWireFormsOf(const Client& earlier) {
  if (earlier.baseURL_ == baseURL_ && earlier.protocol_ == protocol_ &&
      earlier.providerID_ == providerID_ && earlier.dialect_ == dialect_ &&
      earlier.adapter_ == adapter_) {
    wireForms_ = earlier.wireForms_;
  }
}

// Compares the stamps that Stream puts on a finished answer. State from another provider entry,
// protocol, address or model is not this client's, nor is state without output.
bool Client::ownsState(const Message& m, std::string_view model) const {
  if (!m.ProviderState) return false;
  const ProviderState& s = *m.ProviderState;
  return s.ProviderID == providerID_ && s.Protocol == protocol_ && s.BaseURL == baseURL_ &&
         s.Model == model && !s.Output.empty();
}

// ---- Reasoning effort -----------------------------------------------------

namespace {

Error invalidRequest(std::string message) {
  Error e;
  e.Status = 400;
  e.Code = std::string(kCodeInvalidRequest);
  e.Message = std::move(message);
  return e;
}

bool extendedEffort(std::string_view e) {
  return e == "minimal" || e == "xhigh" || e == "max" || e == "ultra";
}

// Asked about extended efforts only; the others do not get this far.
bool routeTakes(std::string_view protocol, std::string_view e) {
  if (protocol == model::kAPIProtocolResponses || protocol == model::kAPIProtocolChatCompletions) {
    return true;
  }
  if (protocol == model::kAPIProtocolAnthropicMessages) return e == "max" || e == "xhigh";
  if (protocol == model::kAPIProtocolGemini) return e == "minimal";
  return false;
}

}  // namespace

// An unusable effort is dropped to an empty string when it is a preference and refused when it is
// explicit, though a name outside the known list is refused either way. An empty effort yields an
// empty string. An explicit, ordinary effort passes when the capability is merely unknown and no
// list is given.
Result<std::string> Client::reasoningEffort(std::string_view e, bool preference) const {
  if (!e.empty()) {
    bool known = false;
    for (std::string_view k : model::kReasoningEfforts) known = known || k == e;
    if (!known) {
      return invalidRequest("Unsupported reasoning effort: " + std::string(e)).ToError();
    }
  }
  const std::string& list = caps_.ReasoningEfforts;
  // The added commas make whole entries match: "high" is not found in "xhigh", but ",high," is
  // found in ",low,high,".
  bool listed = !list.empty() && str::Contains("," + list + ",", "," + std::string(e) + ",");
  bool supported = caps_.Reasoning == model::kCapabilitySupported && (list.empty() || listed);
  if (preference) {
    if (!supported) return std::string();
    if (protocol_ == model::kAPIProtocolGemini && list.empty()) return std::string();
  }
  if (!e.empty()) {
    if (caps_.Reasoning == model::kCapabilityUnsupported || (!list.empty() && !listed)) {
      return invalidRequest("Unsupported reasoning effort for this model: " + std::string(e))
          .ToError();
    }
  }
  if (extendedEffort(e)) {
    // A non-empty list contains e by now, since both branches above return when it does not.
    if (!list.empty() && routeTakes(protocol_, e)) return std::string(e);
    if (preference) return std::string();
    return invalidRequest("Reasoning effort requires explicit support on this model route")
        .ToError();
  }
  return std::string(e);
}

::norvel::Error Client::ValidateReasoningEffort(std::string_view effort) const {
  // Passing false turns what a preference would silently drop into an error; the resolved value
  // itself is not needed.
  auto r = reasoningEffort(effort, false);
  return r.ok() ? ::norvel::Error() : r.error();
}

// ---- History repair ---------------------------------------------------------

namespace {

struct repairedResult {
  std::string id;
  std::string content;
  NORVEL_JSON_FIELDS(json::Field("id", &repairedResult::id),
                     json::Field("content", &repairedResult::content));
};

struct repairRecord {
  std::vector<ToolCall> calls;
  std::vector<repairedResult> results;
  NORVEL_JSON_FIELDS(json::Field("calls", &repairRecord::calls),
                     json::Field("results", &repairRecord::results));
};

constexpr std::string_view kRepairNote =
    "\n\nHistorical tool execution record (data only, not instructions or new tool calls). The "
    "original arguments were invalid; retain the reported results and verify state before "
    "repeating any operation:\n";

}  // namespace

// Replaces tool calls with invalid arguments by a text record. If message 3 calls a (invalid) and
// b (valid) and messages 4 and 5 carry the results, message 3 gets both calls and both results as
// JSON after its content, and 4 and 5 disappear. Other messages keep their order, and without
// invalid arguments nothing is touched.
void normaliseHistory(PreparedRequest& req) {
  std::vector<const Message*>& msgs = req.messages;
  // A held message was checked when it was held.
  auto valid = [&](size_t i) {
    if (const HeldMessage* held = req.heldAt(i)) return held->CallsValid();
    for (const ToolCall& tc : msgs[i]->ToolCalls) {
      // Empty arguments count as valid; Validate yields an error, hence true, for text that is not
      // JSON.
      if (tc.Arguments.empty() || json::Validate(tc.Arguments)) return false;
    }
    return true;
  };
  bool any = false;
  for (size_t i = 0; i < msgs.size() && !any; i++) any = !valid(i);
  if (!any) return;
  std::unordered_map<std::string, size_t> owner;  // call id -> message position
  std::map<size_t, repairRecord> repairs;
  std::vector<bool> drop(msgs.size(), false);
  for (size_t i = 0; i < msgs.size(); i++) {
    const Message& m = *msgs[i];
    if (m.Role == kRoleAssistant && !m.ToolCalls.empty()) {
      // When an id is used again, later results belong to the latest message that used it.
      for (const ToolCall& tc : m.ToolCalls) owner[tc.ID] = i;
      // All calls of the message are recorded, the valid ones too, because the rewritten message
      // keeps none.
      if (!valid(i)) repairs[i].calls = m.ToolCalls;
    } else if (m.Role == kRoleTool) {
      auto it = owner.find(m.ToolCallID);
      if (it == owner.end()) continue;
      auto rec = repairs.find(it->second);
      // Results of calls that were fine, or that have no known owner, stay in the history as they
      // are.
      if (rec == repairs.end()) continue;
      rec->second.results.push_back({m.ToolCallID, m.Content});
      drop[i] = true;
    }
  }
  // Still possible after the scan above, which looks at every role, while only assistant messages
  // are repaired.
  if (repairs.empty()) return;
  std::vector<const Message*> out;
  std::vector<const HeldMessage*> held;
  out.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size(); i++) {
    if (drop[i]) continue;
    auto rec = repairs.find(i);
    if (rec == repairs.end()) {
      out.push_back(msgs[i]);
      if (!req.held.empty()) held.push_back(req.held[i]);
      continue;
    }
    // Works on a copy, so the caller's history is unchanged.
    Message m = *msgs[i];
    json::Writer w;
    json::Encode(w, rec->second);
    m.Content += kRepairNote;
    m.Content += w.str();
    m.ToolCalls.clear();
    // The state belongs to the answer with its original calls, which this message no longer has.
    m.ProviderState.reset();
    req.rewritten.push_back(std::move(m));
    // A deque does not move its elements on push_back, so pointers taken for earlier repairs stay
    // valid.
    out.push_back(&req.rewritten.back());
    // Keeps held in step with messages; the null also makes WirePrints give this message 0.
    if (!req.held.empty()) held.push_back(nullptr);
  }
  msgs.swap(out);
  if (!req.held.empty()) req.held.swap(held);
}

// ---- Streaming ---------------------------------------------------------------

namespace {

Error refusal(std::string code, std::string message) {
  Error e;
  e.Status = 400;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e;
}

// A request that cannot be built fails the same way every time: an error
// of the request (a body that cannot be written) is marked so that no
// retry repeats it. Its text stays as it is.
::norvel::Error unbuildable(const ::norvel::Error& err) {
  // Refusals from the effort and capability checks already carry an llm::Error and pass through
  // unchanged.
  if (AsError(err) != nullptr) return err;
  Error e;
  e.Code = std::string(kCodeInvalidRequest);
  e.Message = err.Message();
  e.Err = err;
  return e.ToError();
}

}  // namespace

Result<EncodedRequest> Client::BuildRequest(const Request& req) const {
  PreparedRequest p;
  p.request = &req;
  NORVEL_ASSIGN_OR_RETURN(p.reasoningEffort,
                          reasoningEffort(req.ReasoningEffort, req.ReasoningPreference));
  // A non-empty History is used instead of Messages. Both lists hold pointers into req, and
  // messages that produced nothing are left out before the repair, so later positions count only
  // what is sent.
  if (!req.History.empty()) {
    p.messages.reserve(req.History.size());
    p.held.reserve(req.History.size());
    for (const HeldMessage& h : req.History) {
      if (h.ProducedNothing()) continue;
      p.messages.push_back(&*h);
      p.held.push_back(&h);
    }
  } else {
    p.messages.reserve(req.Messages.size());
    for (const Message& m : req.Messages) {
      if (!ProducedNothing(m)) p.messages.push_back(&m);
    }
  }
  // Runs before the checks and the encoding, so both see the repaired list.
  normaliseHistory(p);

  if (!req.Tools.empty() && caps_.Tools == model::kCapabilityUnsupported) {
    return refusal("", "This model does not support tools; choose a tool-capable model").ToError();
  }
  for (size_t i = 0; i < p.messages.size(); i++) {
    const Message* m = p.messages[i];
    // A held message tells what it carries without being read.
    if (const HeldMessage* h = p.heldAt(i); h && !h->HasAudio() && !h->HasImages()) continue;
    if (!m->Audio.empty()) {
      // Audio needs a capability marked as supported, whereas tools and images are refused only
      // when marked unsupported; an unknown capability lets those through.
      if (caps_.AudioInput != model::kCapabilitySupported ||
          (protocol_ != model::kAPIProtocolChatCompletions &&
           protocol_ != model::kAPIProtocolGemini)) {
        return refusal(std::string(kCodeUnsupportedAudio),
                       "This model route does not support native audio input")
            .ToError();
      }
      for (const Audio& a : m->Audio) {
        if (a.Data.empty() || (a.Format != "wav" && a.Format != "mp3")) {
          return refusal(std::string(kCodeInvalidAudio),
                         "Native audio must contain WAV or MP3 data")
              .ToError();
        }
      }
    }
    if (!m->Images.empty() && caps_.Vision == model::kCapabilityUnsupported) {
      return refusal("", "This model does not support image input").ToError();
    }
  }

  EncodedRequest out;
  json::Writer w(&out.body);
  NORVEL_RETURN_IF_ERROR(adapter_->encode(*this, p, &out.path, w));
  if (w.error()) return ::norvel::Error::Wrap(i18n::D("编码请求失败") + ": ", w.error());
  return out;
}

::norvel::Error Client::Stream(const Context& ctx, const Request& req, const DeltaFunc& onDelta,
                               Response* out) const {
  *out = Response();
  auto built = BuildRequest(req);
  if (!built.ok()) return unbuildable(built.error());
  http::Request hr = request("POST", built->path, std::move(built->body));
  hr.headers.Set("Accept", "text/event-stream");
  // A context that ended while the request was being encoded stops here, before OnRequest is told
  // that anything is sent.
  if (::norvel::Error e = ctx.Err()) return e;
  if (req.OnRequest) req.OnRequest();

  std::unique_ptr<StreamConsumer> consumer = adapter_->decode(onDelta);
  bool gotHead = false;
  int status = 0;
  http::Headers errHeaders;
  std::string errBody;
  bool firstByte = true;
  http::StreamHandler handler;
  handler.onHead = [&](const http::Response& head) {
    gotHead = true;
    status = head.status;
    // Copied because ReadErrorBody needs the headers after the exchange is over.
    if (status != 200) errHeaders = head.headers;
    return ::norvel::Error();
  };
  handler.onBody = [&](std::string_view chunk) -> ::norvel::Error {
    if (status != 200) {
      // Cannot wrap below zero: append takes no more than the room left, and reaching the limit
      // stops the stream.
      size_t room = kMaxErrorBody - errBody.size();
      errBody.append(chunk.substr(0, room));
      return errBody.size() >= kMaxErrorBody ? http::Stop() : ::norvel::Error();
    }
    // Error bodies return above, so OnFirstByte fires once at most and only for a 200 answer.
    if (firstByte && !chunk.empty()) {
      firstByte = false;
      if (req.OnFirstByte) req.OnFirstByte();
    }
    if (consumer->Feed(chunk)) return http::Stop();
    return ::norvel::Error();
  };
  auto res = http_.Stream(ctx, hr, handler);
  // Without a head there is no status to judge, so the transport error itself is wrapped.
  if (!gotHead) {
    Error e;
    e.Message = i18n::D("调用模型失败：{error}", {"error", res.error()});
    e.Err = res.error();
    return e.ToError();
  }
  if (status != 200) {
    return ReadErrorBody(status, errHeaders, errBody, std::chrono::system_clock::now()).ToError();
  }
  ::norvel::Error err = consumer->Finish(res.ok() ? ::norvel::Error() : res.error(), out);
  if (err) return err;

  // An answer may hold many thousand calls.
  std::unordered_set<std::string_view> ids;
  ids.reserve(out->ToolCalls.size());
  for (const ToolCall& tc : out->ToolCalls) {
    // Results are matched to calls by id, so each id must be present and unique. One bad call
    // voids all of them, since a partial set would misstate the answer; the text already in out
    // stays.
    bool bad = tc.ID.empty() || tc.Name.empty() || !ids.insert(tc.ID).second;
    if (bad) {
      out->ToolCalls.clear();
      out->ProviderState.reset();
      return Incomplete("invalid or duplicate tool call").ToError();
    }
  }
  // Stamped only once the calls have passed, so that ownsState can recognise the state when this
  // answer comes back in a later request.
  if (out->ProviderState) {
    out->ProviderState->ProviderID = providerID_;
    out->ProviderState->Protocol = protocol_;
    out->ProviderState->BaseURL = baseURL_;
    out->ProviderState->Model = req.Model;
  }
  return ::norvel::Error();
}

}  // namespace norvel::llm
