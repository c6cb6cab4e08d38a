/*
 * Speaks two protocols: JSON over HTTP for the token, the bot's identity, replies and the
 * connection's address, and protobuf frames over a WebSocket for events. Listen dials the address,
 * decodes each message into a Frame and passes data frames to a Session, which joins event parts
 * through Reassembly, calls the handler and sends the frame back as the answer. A second task
 * pings over the same connection, so writes share a mutex, while reading and reassembly stay on
 * Listen's own thread of control. The API client keeps its token under a separate mutex, since
 * replies may come from several tasks.
 */
#include "channels/feishu_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "base/websocket.h"
#include "channels/post.h"

namespace norvel::channels::feishu {

// ---- Frame codec: protobuf wire format, written out by hand.

std::string Frame::Header(std::string_view key) const {
  for (const auto& h : headers) {
    if (h.key == key) return h.value;
  }
  return "";
}

// Changes the first match in place, so the order of the headers is kept.
void Frame::SetHeader(std::string_view key, std::string value) {
  for (auto& h : headers) {
    if (h.key == key) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(key), std::move(value)});
}

namespace {

// The low three bits of a protobuf tag. The group types 3 and 4 are left out, so skip refuses
// them.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02, and 0 still takes one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 5 as length-delimited gives 5 << 3 | 2 = 42, the byte 0x2A. Widening before the shift
// keeps the top bits of the field number.
void putTag(std::string& out, uint32_t field, WireType t) { putVarint(out, (uint64_t{field} << 3) | t); }

void putUint(std::string& out, uint32_t field, uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

// Negative int32 values go out sign-extended to ten bytes, as protobuf does.
void putInt32(std::string& out, uint32_t field, int32_t v) {
  putUint(out, field, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void putBytes(std::string& out, uint32_t field, std::string_view b) {
  putTag(out, field, kLengthDelimited);
  putVarint(out, b.size());
  out.append(b);
}

// A cursor over borrowed bytes: the data must outlive the reader and the views that bytes returns.
// pos_ never passes the end, so the remaining length, d_.size() - pos_, cannot wrap. After an
// error the position may lie inside a field, so callers give up at once.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  bool done() const { return pos_ >= d_.size(); }

  // Reads at most ten bytes, at shifts 0 to 63; nine bytes carry 63 bits and the tenth carries the
  // last one.
  Error varint(uint64_t* v) {
    uint64_t r = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) return Error::New("frame: truncated varint");
      auto b = static_cast<uint8_t>(d_[pos_++]);
      // The tenth byte holds only the top bit.
      if (shift == 63 && b > 1) return Error::New("frame: varint too long");
      r |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) {
        *v = r;
        return Error();
      }
    }
    return Error::New("frame: varint too long");
  }

  Error bytes(std::string_view* out) {
    uint64_t n = 0;
    if (Error e = varint(&n)) return e;
    // Compared with what is left, because pos_ + n could wrap for a huge n and seem to fit.
    if (n > d_.size() - pos_) return Error::New("frame: length past the end");
    *out = d_.substr(pos_, n);
    pos_ += n;
    return Error();
  }

  // Steps over the value of a field the decoders do not know, so that extra fields do not make a
  // frame unreadable. A varint has to be read to find where it ends.
  Error skip(uint32_t wire) {
    std::string_view ignored;
    uint64_t v = 0;
    switch (wire) {
      case kVarint:
        return varint(&v);
      case kLengthDelimited:
        return bytes(&ignored);
      case kFixed64:
      case kFixed32: {
        size_t n = wire == kFixed64 ? 8 : 4;
        if (n > d_.size() - pos_) return Error::New("frame: length past the end");
        pos_ += n;
        return Error();
      }
      default:
        return Error::New("frame: unsupported wire type");
    }
  }

  // The next field's number and wire type.
  Error tag(uint32_t* field, uint32_t* wire) {
    uint64_t t = 0;
    if (Error e = varint(&t)) return e;
    *wire = static_cast<uint32_t>(t & 7);
    uint64_t f = t >> 3;
    // 0x1fffffff is protobuf's highest field number, 2^29 - 1; the bound also makes the narrowing
    // below lossless.
    if (f == 0 || f > 0x1fffffff) return Error::New("frame: bad field number");
    *field = static_cast<uint32_t>(f);
    return Error();
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

Error wrongWire() { return Error::New("frame: field of the wrong wire type"); }

// Fields may come in any order. A repeated one replaces the earlier value, and a missing one
// leaves its string empty.
Result<FrameHeader> decodeHeader(std::string_view data) {
  Reader r(data);
  FrameHeader h;
  while (!r.done()) {
    uint32_t field = 0, wire = 0;
    if (Error e = r.tag(&field, &wire)) return e;
    if (field == 1 || field == 2) {
      if (wire != kLengthDelimited) return wrongWire();
      std::string_view v;
      if (Error e = r.bytes(&v)) return e;
      (field == 1 ? h.key : h.value) = std::string(v);
    } else if (Error e = r.skip(wire)) {
      return e;
    }
  }
  return h;
}

}  // namespace

// The four numbers are written even when zero, the trailing strings only when not empty.
// DecodeFrame starts from empty strings, so an omitted one reads back the same.
std::string EncodeFrame(const Frame& f) {
  std::string out;
  out.reserve(32 + f.payload.size());
  putUint(out, 1, f.seqID);
  putUint(out, 2, f.logID);
  putInt32(out, 3, f.service);
  putInt32(out, 4, f.method);
  for (const auto& h : f.headers) {
    // A header is a nested message whose length goes before its bytes, so it is encoded on its own
    // first.
    std::string inner;
    putBytes(inner, 1, h.key);
    putBytes(inner, 2, h.value);
    putBytes(out, 5, inner);
  }
  if (!f.payloadEncoding.empty()) putBytes(out, 6, f.payloadEncoding);
  if (!f.payloadType.empty()) putBytes(out, 7, f.payloadType);
  if (!f.payload.empty()) putBytes(out, 8, f.payload);
  if (!f.logIDNew.empty()) putBytes(out, 9, f.logIDNew);
  return out;
}

// Takes fields in any order: repeated headers add up in the order of arrival, while a repeated
// number or string replaces the one before. A known field with the wrong wire type is an error,
// whereas an unknown field is skipped. A frame of exactly kMaxFrameBytes is still accepted.
Result<Frame> DecodeFrame(std::string_view data) {
  if (data.size() > kMaxFrameBytes) return Error::New("frame: too long");
  Reader r(data);
  Frame f;
  while (!r.done()) {
    uint32_t field = 0, wire = 0;
    if (Error e = r.tag(&field, &wire)) return e;
    if (field >= 1 && field <= 4) {
      if (wire != kVarint) return wrongWire();
      uint64_t v = 0;
      if (Error e = r.varint(&v)) return e;
      if (field == 1) f.seqID = v;
      if (field == 2) f.logID = v;
      // int32 fields keep their low 32 bits, as protobuf reads them.
      if (field == 3) f.service = static_cast<int32_t>(static_cast<uint32_t>(v));
      if (field == 4) f.method = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (field >= 5 && field <= 9) {
      if (wire != kLengthDelimited) return wrongWire();
      std::string_view v;
      if (Error e = r.bytes(&v)) return e;
      switch (field) {
        case 5: {
          auto h = decodeHeader(v);
          if (!h.ok()) return h.error();
          // Appended without merging equal keys; Frame::Header then finds the first.
          f.headers.push_back(std::move(*h));
          break;
        }
        case 6:
          f.payloadEncoding = std::string(v);
          break;
        case 7:
          f.payloadType = std::string(v);
          break;
        case 8:
          f.payload = std::string(v);
          break;
        default:
          f.logIDNew = std::string(v);
          break;
      }
    } else if (Error e = r.skip(wire)) {
      return e;
    }
  }
  return f;
}

// ---- Reassembly.

Result<std::optional<std::string>> Reassembly::Add(const std::string& messageID, int64_t sum, int64_t seq,
                                                   std::string payload) {
  // A linear search is enough, since pending_ never holds more than kMaxPendingEvents entries.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Parts& p) { return p.messageID == messageID; });
  // Captures the iterator by reference, so it also drops an entry added further down in this same
  // call.
  auto drop = [&](const char* why) -> Result<std::optional<std::string>> {
    if (it != pending_.end()) pending_.erase(it);
    return Error::New(why);
  };
  // Must come before sum is used as the size of a vector.
  if (sum < 1 || sum > kMaxEventParts) return drop("event: part count out of range");
  if (seq < 0 || seq >= sum) return drop("event: part number out of range");
  // seq was checked against this part's sum, so it is a valid index only if the stored list has
  // the same length.
  if (it != pending_.end() && static_cast<int64_t>(it->parts.size()) != sum) {
    return drop("event: part count changed");
  }
  // An event in one part never enters pending_, so it pushes out none of the events still being
  // collected.
  if (sum == 1 && it == pending_.end()) {
    if (payload.size() > kMaxEventBytes) return Error::New("event: too long");
    return std::optional<std::string>(std::move(payload));
  }
  if (it == pending_.end()) {
    // The front is the event whose first part came earliest, as new entries go to the back.
    if (pending_.size() >= kMaxPendingEvents) pending_.pop_front();
    pending_.push_back(Parts{messageID, std::vector<std::optional<std::string>>(sum), 0, 0});
    // Adding to a deque invalidates its iterators, so the new entry is looked up again.
    it = std::prev(pending_.end());
  }
  auto& slot = it->parts[seq];
  // A part that arrives again replaces its earlier copy and is counted once: with 300 bytes held,
  // 100 of them in this slot, a new payload of 120 gives 320.
  size_t bytes = it->bytes - (slot ? slot->size() : 0) + payload.size();
  if (bytes > kMaxEventBytes) return drop("event: too long");
  // Only a slot filled for the first time counts; otherwise a duplicate could make the event look
  // complete while a part is missing. Hence the test before the slot is assigned.
  if (!slot) it->have++;
  it->bytes = bytes;
  slot = std::move(payload);
  if (it->have < it->parts.size()) return std::optional<std::string>();
  std::string whole;
  whole.reserve(it->bytes);
  // Joins by part number, not by arrival. Each slot is filled here, because have has reached the
  // number of parts.
  for (auto& p : it->parts) whole += *p;
  pending_.erase(it);
  return std::optional<std::string>(std::move(whole));
}

// ---- API.

namespace {

constexpr Duration kTokenMargin = std::chrono::minutes(1);

struct TokenRequest {
  std::string appID, appSecret;
  NORVEL_JSON_FIELDS(json::Field("app_id", &TokenRequest::appID), json::Field("app_secret", &TokenRequest::appSecret));
};

// code starts at -1, here and in the other answers, so one that was never filled in does not pass
// for success, which is 0.
struct TokenAnswer {
  int64_t code = -1;
  std::string token;
  int64_t expire = 0;
  NORVEL_JSON_FIELDS(json::Field("code", &TokenAnswer::code), json::Field("tenant_access_token", &TokenAnswer::token),
                     json::Field("expire", &TokenAnswer::expire));
};

struct BotInfo {
  std::string openID;
  NORVEL_JSON_FIELDS(json::Field("open_id", &BotInfo::openID));
};

struct BotAnswer {
  int64_t code = -1;
  BotInfo bot;
  NORVEL_JSON_FIELDS(json::Field("code", &BotAnswer::code), json::Field("bot", &BotAnswer::bot));
};

struct TextContent {
  std::string text;
  NORVEL_JSON_FIELDS(json::Field("text", &TextContent::text));
};

// content carries JSON as a string, which is why Reply encodes twice.
struct ReplyRequest {
  std::string content;
  std::string msgType = "text";
  NORVEL_JSON_FIELDS(json::Field("content", &ReplyRequest::content), json::Field("msg_type", &ReplyRequest::msgType));
};

struct CodeAnswer {
  int64_t code = -1;
  NORVEL_JSON_FIELDS(json::Field("code", &CodeAnswer::code));
};

// Holds the same two values as TokenRequest, but this endpoint spells the keys differently, so the
// two cannot share a type.
struct EndpointRequest {
  std::string appID, appSecret;
  NORVEL_JSON_FIELDS(json::Field("AppID", &EndpointRequest::appID), json::Field("AppSecret", &EndpointRequest::appSecret));
};

struct ClientConfig {
  int64_t pingInterval = 0;
  NORVEL_JSON_FIELDS(json::Field("PingInterval", &ClientConfig::pingInterval));
};

struct EndpointData {
  std::string url;
  ClientConfig clientConfig;
  NORVEL_JSON_FIELDS(json::Field("URL", &EndpointData::url), json::Field("ClientConfig", &EndpointData::clientConfig));
};

struct EndpointAnswer {
  int64_t code = -1;
  EndpointData data;
  NORVEL_JSON_FIELDS(json::Field("code", &EndpointAnswer::code), json::Field("data", &EndpointAnswer::data));
};

// The function writes through the pointer, so the answer must live until the request has finished.
template <class Ans>
std::function<Error(json::ValueRef)> into(Ans* a) {
  return [a](json::ValueRef v) { return json::Decode(v, *a); };
}

// Out-of-range intervals from the platform fall back to its usual one.
Duration pingInterval(int64_t seconds) {
  // An answer without an interval leaves it at 0 and lands here too.
  if (seconds < 1 || seconds > 3600) return std::chrono::seconds(120);
  return std::chrono::seconds(seconds);
}

}  // namespace

API::API(std::string base, Credentials creds, Duration timeout)
    : base_(std::move(base)), creds_(std::move(creds)), client_(ChannelHTTPClient(timeout)) {}

// The mutex is not held during the request, so a slow fetch does not block callers on the lock.
// Callers that find the token expired at the same time may each fetch one, and the last stored
// stays.
Result<std::string> API::token(const Context& ctx) const {
  {
    MutexLock g(mu_);
    if (!token_.empty() && Clock::now() < tokenUntil_) return token_;
  }
  TokenAnswer a;
  Error e = PostJSON(ctx, client_, base_ + "/open-apis/auth/v3/tenant_access_token/internal",
                     TokenRequest{creds_.appID, creds_.appSecret}, &a);
  if (e) return e;
  if (a.code != 0 || a.token.empty()) return Error::New("tenant access token refused");
  MutexLock g(mu_);
  token_ = a.token;
  // An expire of 7200 makes the token usable here for 7140 seconds. With 30 the time already lies
  // in the past, so the next call fetches again; a negative value counts as 0.
  tokenUntil_ = Clock::now() + std::chrono::seconds(std::max<int64_t>(a.expire, 0)) - kTokenMargin;
  return a.token;
}

Result<std::string> API::BotOpenID(const Context& ctx) const {
  NORVEL_ASSIGN_OR_RETURN(std::string tok, token(ctx));
  http::Request req = http::NewRequest("GET", base_ + "/open-apis/bot/v3/info");
  req.headers.Set("Authorization", "Bearer " + tok);
  BotAnswer a;
  if (Error e = SendForJSON(ctx, client_, std::move(req), into(&a))) return e;
  // A success code without an id is an error as well, since the channel could recognise no mention
  // with an empty one.
  if (a.code != 0 || a.bot.openID.empty()) return Error::New("bot information refused");
  return a.bot.openID;
}

Error API::Reply(const Context& ctx, const std::string& messageID, const std::string& text) const {
  NORVEL_ASSIGN_OR_RETURN(std::string tok, token(ctx));
  // The text hi becomes {"text":"hi"}, and that whole string is then escaped into the content
  // field of the body.
  auto content = json::Marshal(TextContent{text});
  // The empty string only avoids reading a failed result; the check below stops the request in
  // that case.
  auto body = json::Marshal(ReplyRequest{content.ok() ? *content : "", "text"});
  if (!content.ok() || !body.ok()) return Error::New("could not encode request");
  // The id becomes one segment of the path, hence the escaping.
  http::Request req =
      http::NewRequest("POST", base_ + "/open-apis/im/v1/messages/" + url::PercentEscape(messageID, "") + "/reply", *body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + tok);
  CodeAnswer a;
  if (Error e = SendForJSON(ctx, client_, std::move(req), into(&a))) return e;
  // Only an answer with a non-zero code is turned into a refusal here; errors from sending pass
  // through as they are, and the channel's reply function tells the two apart.
  if (a.code != 0) return RefusedError("reply refused");
  return Error();
}

// Needs no tenant token: the credentials go in the body.
Result<Endpoint> API::LongConnectionEndpoint(const Context& ctx) const {
  EndpointAnswer a;
  Error e = PostJSON(ctx, client_, base_ + "/callback/ws/endpoint", EndpointRequest{creds_.appID, creds_.appSecret}, &a);
  if (e) return e;
  if (a.code != 0 || a.data.url.empty()) return Error::New("long connection endpoint refused");
  return Endpoint{a.data.url, pingInterval(a.data.clientConfig.pingInterval)};
}

// ---- Long connection.

const Error& ErrClosed() {
  // One shared object, which callers match with Is, as the channel's Run does.
  static const Error e = Error::New("long connection closed by the platform");
  return e;
}

namespace {

constexpr Duration kWriteLimit = std::chrono::seconds(10);

// The answer the platform expects for each data frame.
std::string answerPayload(int code) { return "{\"code\":" + std::to_string(code) + "}"; }

// The sending side and the event state of one open connection. send may be called from the ping
// task and the reading loop at once; data must stay on the reading loop, because parts_ has no
// lock. The connection is only referenced and must outlive the session.
class Session {
 public:
  Session(websocket::Conn& conn, int32_t service) : conn_(conn), service_(service) {}

  Error send(const Frame& f) {
    std::lock_guard<std::mutex> g(writeMu_);
    // The deadline is computed once the mutex is held, so time spent waiting for another write
    // does not use it up.
    return conn_.Write(websocket::Type::Binary, EncodeFrame(f), Clock::now() + kWriteLimit);
  }

  Error ping() {
    Frame f;
    f.service = service_;
    f.method = kMethodControl;
    f.SetHeader("type", "ping");
    return send(f);
  }

  // Answers the frame that completes an event (the parts before it get no
  // answer) with the handler's outcome and the time it took; an error ends
  // the connection.
  Error data(Frame f, const EventHandler& onEvent) {
    TimePoint start = Clock::now();
    int code = 200;
    // A data frame of another type skips the handler and is answered with 200.
    if (f.Header("type") == "event") {
      auto sum = str::ParseInt(f.Header("sum"));
      auto seq = str::ParseInt(f.Header("seq"));
      // Missing or unreadable numbers fall back to part 0 of 1, that is, an event complete in this
      // frame.
      auto whole = parts_.Add(f.Header("message_id"), sum.value_or(1), seq.value_or(0), std::move(f.payload));
      if (!whole.ok()) {
        // Parts that cannot be put together fail this event only; the connection goes on.
        code = 500;
      } else if (!whole->has_value()) {
        return Error();
      } else if (onEvent(**whole)) {
        code = 500;
      }
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The received frame is reused, so its ids, service, method and other headers go back
    // unchanged; only this header and the payload are new.
    f.SetHeader("biz_rt", std::to_string(took.count()));
    f.payload = answerPayload(code);
    return send(f);
  }

 private:
  websocket::Conn& conn_;
  const int32_t service_;
  std::mutex writeMu_;
  Reassembly parts_;
};

// Takes the number that pings carry from the address's query. A missing, unreadable or
// out-of-range value gives 0 and does not stop the connection.
int32_t serviceID(const url::URL& u) {
  auto q = url::ParseQuery(u.rawQuery);
  auto it = q.find("service_id");
  if (it == q.end() || it->second.empty()) return 0;
  auto v = str::ParseInt(it->second.front());
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int32_t>(*v);
}

}  // namespace

Error Listen(const Context& parent, const Endpoint& endpoint, const EventHandler& onEvent, const ListenOptions& opts) {
  auto u = url::Parse(endpoint.url);
  // The address comes from an HTTP answer, so it is checked before anything is dialled: only wss
  // with a host name passes, or the loopback form when the options allow it.
  bool wss = u && u->scheme == "wss" && !u->Hostname().empty();
  bool loopback = u && opts.allowLoopback && u->scheme == "ws" && u->Hostname() == "127.0.0.1";
  if (!wss && !loopback) return Error::New("long connection address refused");

  auto [ctx, cancel] = WithCancel(parent);
  websocket::Options wopts;
  wopts.maxMessageBytes = kMaxFrameBytes;
  auto conn = websocket::Conn::Dial(ctx, endpoint.url, wopts);
  if (!conn.ok()) {
    cancel();
    // Asks the parent, not the derived context, which has just been cancelled here and would
    // always look ended.
    if (parent.Done()) return parent.Err();
    return Error::New("long connection failed");
  }
  Session session(**conn, serviceID(*u));
  if (opts.onOpen) opts.onOpen();
  // Silence for three ping intervals means the connection is gone.
  const Duration quiet = endpoint.pingInterval * 3;

  auto [pingCtx, stopPings] = WithCancel(ctx);
  // Uses the session and the endpoint by reference, so it has to be joined before Listen returns.
  Task pinger = Spawn("feishu-ping", [&, pingCtx = pingCtx] {
    // The first ping goes out at once, the next after each interval. A failed ping ends just this
    // task; the reading loop finds out for itself that the connection is gone.
    do {
      if (session.ping()) return;
    } while (Sleep(pingCtx, endpoint.pingInterval));
  });

  Error result;
  while (true) {
    (*conn)->SetReadDeadline(Clock::now() + quiet);
    auto m = (*conn)->Read();
    if (!m.ok()) {
      // Comes first because ending the context can itself make the read fail.
      if (parent.Done()) {
        result = parent.Err();
      } else if (m.error().As<websocket::ClosedByPeer>()) {
        result = ErrClosed();
      } else {
        result = Error::New("long connection failed");
      }
      break;
    }
    auto f = DecodeFrame(m->data);
    if (!f.ok()) {
      result = Error::New("long connection sent a bad frame");
      break;
    }
    if (f->method != kMethodData) continue;  // pongs and other control frames
    // An error here means the answer could not be written; a failing handler has already been
    // turned into code 500.
    if (session.data(std::move(*f), onEvent)) {
      result = parent.Done() ? parent.Err() : Error::New("long connection failed");
      break;
    }
  }
  // The order matters: stopping the pings wakes the sleeping task, and joining it makes sure
  // nothing still uses the session when the connection is closed.
  stopPings();
  pinger.Join();
  (*conn)->Close(Clock::now() + std::chrono::seconds(1));
  cancel();
  return result;
}

}  // namespace norvel::channels::feishu
