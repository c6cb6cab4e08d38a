// Media operations: image generation, transcription and speech, as single
// exchanges with the OpenAI-style, DashScope and Gemini interfaces.
#include <cstdio>
#include <map>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "i18n/i18n.h"
#include "llm/adapter.h"

namespace norvel::llm {

namespace {

// The media type of an audio file's extension (lower case, dot included),
// or empty.
std::string_view audioTypeByExt(std::string_view ext) {
  static const std::map<std::string_view, std::string_view> table = {
      {".3gp", "audio/3gpp"}, {".aac", "audio/aac"},   {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"}, {".amr", "audio/amr"},  {".caf", "audio/x-caf"},
      {".flac", "audio/flac"}, {".m4a", "audio/mp4"},  {".mp3", "audio/mpeg"},
      {".mp4", "audio/mp4"},   {".mpeg", "audio/mpeg"}, {".mpga", "audio/mpeg"},
      {".oga", "audio/ogg"},   {".ogg", "audio/ogg"},  {".opus", "audio/ogg"},
      {".wav", "audio/wav"},   {".weba", "audio/webm"}, {".webm", "audio/webm"},
  };
  auto it = table.find(ext);
  return it == table.end() ? std::string_view() : it->second;
}

// A media type and its parameters (names lower-cased), as in
// "audio/L16;codec=pcm;rate=24000".
struct mediaType {
  std::string type;  // lower case
  std::map<std::string, std::string> params;
};

bool tokenChar(char c) {
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

Result<mediaType> parseMediaType(std::string_view v) {
  mediaType out;
  size_t semi = v.find(';');
  std::string_view base = str::TrimSpace(v.substr(0, semi));
  size_t slash = base.find('/');
  if (base.empty()) return ::norvel::Error::New("mime: no media type");
  if (slash == std::string_view::npos) {
    return ::norvel::Error::New("mime: expected slash after first token");
  }
  for (char c : base) {
    if (c != '/' && !tokenChar(c)) return ::norvel::Error::New("mime: expected token after slash");
  }
  if (slash == 0 || slash + 1 == base.size() || base.find('/', slash + 1) != std::string_view::npos) {
    return ::norvel::Error::New("mime: expected token after slash");
  }
  out.type = str::ToLowerASCII(base);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!str::TrimSpace(rest).empty()) {
    size_t end = rest.find(';');
    std::string_view param = str::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return ::norvel::Error::New("mime: invalid media parameter");
    std::string_view name = str::TrimSpace(param.substr(0, eq));
    std::string_view value = str::TrimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name.empty()) return ::norvel::Error::New("mime: invalid media parameter");
    for (char c : name) {
      if (!tokenChar(c)) return ::norvel::Error::New("mime: invalid media parameter");
    }
    out.params[str::ToLowerASCII(name)] = std::string(value);
  }
  return out;
}

::norvel::Error decodeFailure() { return ::norvel::Error::New("illegal base64 data"); }

// ---- Shared transport -------------------------------------------------------

constexpr Duration kMediaDeadline = std::chrono::seconds(300);

// The operation's deadline on top of the caller's context.
struct deadline {
  Context ctx;
  CancelFunc cancel;
  explicit deadline(const Context& parent) {
    auto [c, f] = WithTimeout(parent, kMediaDeadline);
    ctx = c;
    cancel = f;
  }
  ~deadline() { cancel(); }
  deadline(const deadline&) = delete;
  deadline& operator=(const deadline&) = delete;
};

// One answer read with a cap: at most limit + 1 bytes of a 200 answer (over
// tells that there was more), the first MiB of any other.
struct cappedAnswer {
  bool head = false;
  int status = 0;
  http::Headers headers;
  std::string body;
  bool over = false;
  ::norvel::Error err;  // transport failure, before or after the head
};

cappedAnswer exchange(const http::Client& client, const Context& ctx, const http::Request& req) {
  cappedAnswer a;
  http::StreamHandler h;
  h.onHead = [&](const http::Response& head) {
    a.head = true;
    a.status = head.status;
    a.headers = head.headers;
    return ::norvel::Error();
  };
  h.onBody = [&](std::string_view chunk) -> ::norvel::Error {
    size_t limit = a.status == 200 ? kMaxMediaBody + 1 : kMaxErrorBody;
    size_t room = limit - a.body.size();
    a.body.append(chunk.substr(0, room));
    if (a.body.size() < limit) return ::norvel::Error();
    a.over = a.status == 200;
    return http::Stop();
  };
  auto res = client.Stream(ctx, req, h);
  if (!res.ok()) a.err = res.error();
  return a;
}

::norvel::Error mediaTooLarge() { return Incomplete("media exceeds 64 MiB").ToError(); }

// Sends a prepared request without following redirects: the body of a 200
// answer, or the classified failure.
Result<std::string> doRequest(const Client& c, const Context& ctx, const http::Request& req) {
  cappedAnswer a = exchange(c.HTTP(), ctx, req);
  if (!a.head) {
    Error e;
    e.Message = i18n::D("请求失败");
    e.Err = a.err;
    return e.ToError();
  }
  if (a.status == 200) {
    if (a.over) return mediaTooLarge();
    if (a.err) {
      Error e;
      e.Message = i18n::D("读取响应失败");
      e.Err = a.err;
      return e.ToError();
    }
    return std::move(a.body);
  }
  Error e = ReadErrorBody(a.status, a.headers, a.body, std::chrono::system_clock::now());
  if (e.Message.empty() && a.status == 404) {
    auto u = url::Parse(req.url);
    e.Message = i18n::D("这个端点没有 {path} 这条接口，这家服务的这个能力可能要走别的地址",
                        {"path", u ? u->path : std::string()});
  }
  return e.ToError();
}

Result<std::string> postJSONTo(const Client& c, const Context& ctx, std::string url,
                               std::string body) {
  http::Request req = http::NewRequest("POST", std::move(url), std::move(body));
  bearer(c.APIKey(), req.headers);
  req.headers.Set("Content-Type", "application/json");
  return doRequest(c, ctx, req);
}

constexpr int kMaxRedirects = 10;

bool redirected(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether u is on the service's own configured endpoint (scheme, host and
// port).
bool ownEndpoint(const Client& c, const url::URL& u) {
  auto base = url::Parse(c.BaseURL());
  return base && base->scheme == u.scheme && str::EqualFoldASCII(base->Hostname(), u.Hostname()) &&
         url::EffectivePort(*base) == url::EffectivePort(u);
}

::norvel::Error downloadFailed(::norvel::Error cause) {
  return ::norvel::Error::Wrap(i18n::D("下载生成的图片失败") + ": ", std::move(cause));
}

// Downloads a generated file: redirects followed (http and https only, at
// most 10), no credentials sent. The address comes from the service's
// answer: every hop may reach public addresses only, checked on the
// address each connection is made to, unless it is the service's own
// configured endpoint (a local image service, say).
Result<std::string> fetch(const Client& c, const Context& ctx, std::string_view address) {
  std::string at(address);
  for (int hop = 0;; hop++) {
    auto u = url::Parse(at);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
      return downloadFailed(::norvel::Error::New("not an http or https address"));
    }
    http::Request req = http::NewRequest("GET", at);
    req.followRedirects = false;
    req.publicAddressesOnly = !ownEndpoint(c, *u);
    cappedAnswer a = exchange(c.HTTP(), ctx, req);
    if (a.over) return mediaTooLarge();
    if (a.err && a.err.Is(http::NotPublicAddress())) {
      return ::norvel::Error::WithCause(
          i18n::D("拒绝下载生成的图片：{host} 不是公网地址", {"host", u->HostPort()}), a.err);
    }
    if (a.err) return downloadFailed(a.err);
    std::string_view location = a.headers.Get("Location");
    if (redirected(a.status) && !location.empty()) {
      if (hop >= kMaxRedirects)
        return downloadFailed(::norvel::Error::New("stopped after 10 redirects"));
      auto next = url::Resolve(*u, location);
      if (!next) return downloadFailed(::norvel::Error::New("invalid redirect location"));
      at = next->String();
      continue;
    }
    if (a.status != 200) return i18n::E("下载生成的图片失败：HTTP {status}", {"status", a.status});
    return std::move(a.body);
  }
}

template <class T>
Result<T> decodeAnswer(std::string_view body, std::string_view failure) {
  T out;
  auto doc = json::Document::ParseView(body);
  ::norvel::Error e = doc.ok() ? json::Decode(doc->Root(), out) : doc.error();
  if (!e && !doc->Root().IsObject()) e = ::norvel::Error::New("json: not an object");
  if (e) return ::norvel::Error::Wrap(i18n::D(failure) + ": ", e);
  return out;
}

bool blank(std::string_view s) { return str::TrimSpace(s).empty(); }

::norvel::Error audioTooLarge(size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(n) / (1 << 20));
  return i18n::E("音频太大（{size} MB，上限 {limit} MB）",
                 {"size", std::string_view(size), "limit", kMaxTranscribeAudio >> 20});
}

// ---- DashScope ----------------------------------------------------------------

struct dashScopeContent {
  std::string image;
  std::string text;
  NORVEL_JSON_FIELDS(json::Field("image", &dashScopeContent::image),
                     json::Field("text", &dashScopeContent::text));
};
struct dashScopeMessage {
  std::vector<dashScopeContent> content;
  NORVEL_JSON_FIELDS(json::Field("content", &dashScopeMessage::content));
};
struct dashScopeChoice {
  dashScopeMessage message;
  NORVEL_JSON_FIELDS(json::Field("message", &dashScopeChoice::message));
};
struct dashScopeAudio {
  std::string url;
  std::string data;
  NORVEL_JSON_FIELDS(json::Field("url", &dashScopeAudio::url),
                     json::Field("data", &dashScopeAudio::data));
};
struct dashScopeResult {
  std::vector<dashScopeChoice> choices;
  dashScopeAudio audio;
  NORVEL_JSON_FIELDS(json::Field("choices", &dashScopeResult::choices),
                     json::Field("audio", &dashScopeResult::audio));
};
struct dashScopeOutput {
  dashScopeResult output;
  std::string code;
  std::string message;
  NORVEL_JSON_FIELDS(json::Field("output", &dashScopeOutput::output),
                     json::Field("code", &dashScopeOutput::code),
                     json::Field("message", &dashScopeOutput::message));
};

Result<dashScopeOutput> dashScopeCall(const Client& c, const Context& ctx, std::string body) {
  deadline d(ctx);
  NORVEL_ASSIGN_OR_RETURN(std::string answer,
                          postJSONTo(c, d.ctx, DashScopeGenerationURL(c.BaseURL()), std::move(body)));
  NORVEL_ASSIGN_OR_RETURN(dashScopeOutput out,
                          decodeAnswer<dashScopeOutput>(answer, "百炼的返回看不懂"));
  if (!out.code.empty()) {
    return i18n::E("上游返回 {status}：{message}", {"status", out.code, "message", out.message});
  }
  return out;
}

Result<std::string> dashScopeGenerateImage(const Client& c, const Context& ctx,
                                           std::string_view model, std::string_view prompt,
                                           std::string_view size) {
  json::Writer w;
  w.BeginObject().Key("model").String(model).Key("input").BeginObject();
  w.Key("messages").BeginArray().BeginObject().Key("role").String("user");
  w.Key("content").BeginArray().BeginObject().Key("text").String(prompt).EndObject().EndArray();
  w.EndObject().EndArray().EndObject();
  w.Key("parameters").BeginObject().Key("n").Int(1).Key("watermark").Bool(false);
  w.Key("prompt_extend").Bool(true);
  std::string sz = DashScopeSize(size);
  if (!sz.empty()) w.Key("size").String(sz);
  w.EndObject().EndObject();
  NORVEL_ASSIGN_OR_RETURN(dashScopeOutput out, dashScopeCall(c, ctx, w.Take()));
  for (const dashScopeChoice& ch : out.output.choices) {
    for (const dashScopeContent& part : ch.message.content) {
      if (!part.image.empty()) return fetch(c, ctx, part.image);
    }
  }
  return i18n::E("图片服务没有返回任何图片");
}

Result<std::string> dashScopeTranscribe(const Client& c, const Context& ctx,
                                        std::string_view model, std::string_view fileName,
                                        std::string_view audio) {
  std::string_view type = audioTypeByExt(str::ToLowerASCII(path::Ext(fileName)));
  if (type.empty()) type = "audio/mpeg";
  std::string dataURL = "data:" + std::string(type) + ";base64," + base64::StdEncode(audio);
  json::Writer w;
  w.BeginObject().Key("model").String(model).Key("input").BeginObject();
  w.Key("messages").BeginArray();
  w.BeginObject().Key("role").String("system").Key("content").BeginArray();
  w.BeginObject().Key("text").String("").EndObject().EndArray().EndObject();
  w.BeginObject().Key("role").String("user").Key("content").BeginArray();
  w.BeginObject().Key("audio").String(dataURL).EndObject().EndArray().EndObject();
  w.EndArray().EndObject();
  w.Key("parameters").BeginObject().Key("asr_options").BeginObject();
  w.Key("enable_itn").Bool(true).EndObject().EndObject().EndObject();
  dataURL.clear();
  dataURL.shrink_to_fit();
  NORVEL_ASSIGN_OR_RETURN(dashScopeOutput out, dashScopeCall(c, ctx, w.Take()));
  std::string text;
  for (const dashScopeChoice& ch : out.output.choices) {
    for (const dashScopeContent& part : ch.message.content) text += part.text;
  }
  return std::string(str::TrimSpace(text));
}

// The extension of a URL's last path element, lower case without the dot
// ("wav" when there is none).
std::string formatOfURL(std::string_view address) {
  address = address.substr(0, address.find('?'));
  std::string ext = str::ToLowerASCII(path::Ext(address.substr(address.rfind('/') + 1)));
  if (!ext.empty()) ext.erase(0, 1);
  return ext.empty() ? "wav" : ext;
}

Result<SpeechAudio> dashScopeSpeak(const Client& c, const Context& ctx, std::string_view model,
                                   std::string_view text, std::string_view voice) {
  std::string v = blank(voice) || str::EqualFoldASCII(voice, "alloy") ? std::string("Cherry")
                                                                       : std::string(voice);
  json::Writer w;
  w.BeginObject().Key("model").String(model).Key("input").BeginObject();
  w.Key("text").String(text).Key("voice").String(v).EndObject().EndObject();
  NORVEL_ASSIGN_OR_RETURN(dashScopeOutput out, dashScopeCall(c, ctx, w.Take()));
  const dashScopeAudio& a = out.output.audio;
  if (!a.data.empty()) {
    auto data = base64::StdDecode(a.data);
    if (!data) return ::norvel::Error::Wrap(i18n::D("语音数据解不开") + ": ", decodeFailure());
    return SpeechAudio{std::move(*data), "wav"};
  }
  if (!a.url.empty()) {
    NORVEL_ASSIGN_OR_RETURN(std::string data, fetch(c, ctx, a.url));
    return SpeechAudio{std::move(data), formatOfURL(a.url)};
  }
  return i18n::E("语音服务既没给数据也没给地址");
}

// ---- OpenAI-style -------------------------------------------------------------

struct imageEntry {
  std::string b64_json;
  std::string url;
  NORVEL_JSON_FIELDS(json::Field("b64_json", &imageEntry::b64_json),
                     json::Field("url", &imageEntry::url));
};
struct imageAnswer {
  std::vector<imageEntry> data;
  NORVEL_JSON_FIELDS(json::Field("data", &imageAnswer::data));
};

Result<std::string> openAIGenerateImage(const Client& c, const Context& ctx,
                                        std::string_view model, std::string_view prompt,
                                        std::string_view size) {
  if (c.dialect() == Dialect::DashScope) return dashScopeGenerateImage(c, ctx, model, prompt, size);
  json::Writer w;
  w.BeginObject().Key("model").String(model).Key("prompt").String(prompt).Key("n").Int(1);
  if (!blank(size)) w.Key("size").String(size);
  w.EndObject();
  deadline d(ctx);
  NORVEL_ASSIGN_OR_RETURN(std::string answer,
                          postJSONTo(c, d.ctx, c.BaseURL() + "/images/generations", w.Take()));
  NORVEL_ASSIGN_OR_RETURN(imageAnswer out, decodeAnswer<imageAnswer>(answer, "图片服务的返回看不懂"));
  if (out.data.empty()) return i18n::E("图片服务没有返回任何图片");
  const imageEntry& first = out.data.front();
  if (!first.b64_json.empty()) {
    auto data = base64::StdDecode(first.b64_json);
    if (!data) return ::norvel::Error::Wrap(i18n::D("图片数据解不开") + ": ", decodeFailure());
    return std::move(*data);
  }
  if (!first.url.empty()) return fetch(c, d.ctx, first.url);
  return i18n::E("图片服务既没给数据也没给地址");
}

struct transcriptAnswer {
  std::optional<std::string> text;
  NORVEL_JSON_FIELDS(json::Field("text", &transcriptAnswer::text));
};

Result<std::string> openAITranscribe(const Client& c, const Context& ctx, std::string_view model,
                                     std::string_view fileName, std::string_view audio) {
  if (audio.size() > kMaxTranscribeAudio) return audioTooLarge(audio.size());
  if (c.dialect() == Dialect::DashScope) return dashScopeTranscribe(c, ctx, model, fileName, audio);
  http::Request req = http::NewRequest("POST", c.BaseURL() + "/audio/transcriptions");
  http::Part file;
  file.name = "file";
  file.fileName = path::Base(fileName);
  file.contentType = "application/octet-stream";
  file.data = std::string(audio);
  http::Part field;
  field.name = "model";
  field.data = std::string(model);
  req.multipart = {std::move(file), std::move(field)};
  bearer(c.APIKey(), req.headers);
  deadline d(ctx);
  NORVEL_ASSIGN_OR_RETURN(std::string answer, doRequest(c, d.ctx, req));
  auto doc = json::Document::ParseView(answer);
  transcriptAnswer t;
  if (doc.ok() && doc->Root().IsObject() && !json::Decode(doc->Root(), t) && t.text) {
    return std::string(str::TrimSpace(*t.text));
  }
  return std::string(str::TrimSpace(answer));
}

Result<SpeechAudio> openAISpeak(const Client& c, const Context& ctx, std::string_view model,
                                std::string_view text, std::string_view voice) {
  if (c.dialect() == Dialect::DashScope) return dashScopeSpeak(c, ctx, model, text, voice);
  json::Writer w;
  w.BeginObject().Key("model").String(model).Key("input").String(text);
  w.Key("voice").String(blank(voice) ? std::string_view("alloy") : voice);
  w.Key("response_format").String("mp3").EndObject();
  deadline d(ctx);
  NORVEL_ASSIGN_OR_RETURN(std::string data,
                          postJSONTo(c, d.ctx, c.BaseURL() + "/audio/speech", w.Take()));
  return SpeechAudio{std::move(data), "mp3"};
}

// ---- Gemini -------------------------------------------------------------------

struct geminiInline {
  std::string mimeType;
  std::string data;
  NORVEL_JSON_FIELDS(json::Field("mimeType", &geminiInline::mimeType),
                     json::Field("data", &geminiInline::data));
};
struct geminiMediaPart {
  std::string text;
  geminiInline inlineData;
  NORVEL_JSON_FIELDS(json::Field("text", &geminiMediaPart::text),
                     json::Field("inlineData", &geminiMediaPart::inlineData));
};
struct geminiMediaContent {
  std::vector<geminiMediaPart> parts;
  NORVEL_JSON_FIELDS(json::Field("parts", &geminiMediaContent::parts));
};
struct geminiMediaCandidate {
  geminiMediaContent content;
  std::string finishReason;
  NORVEL_JSON_FIELDS(json::Field("content", &geminiMediaCandidate::content),
                     json::Field("finishReason", &geminiMediaCandidate::finishReason));
};
struct geminiMediaAnswer {
  std::vector<geminiMediaCandidate> candidates;
  NORVEL_JSON_FIELDS(json::Field("candidates", &geminiMediaAnswer::candidates));
};

// parts and config are JSON texts; an empty config is left out.
Result<std::vector<geminiMediaPart>> geminiGenerate(const Client& c, const Context& ctx,
                                                    std::string_view model, std::string_view parts,
                                                    std::string_view config) {
  std::string name;
  if (!geminiModelName(model, &name)) return ::norvel::Error::New("invalid Gemini model ID");
  json::Writer w;
  w.BeginObject().Key("contents").BeginArray().BeginObject().Key("role").String("user");
  w.Key("parts").Verbatim(parts).EndObject().EndArray();
  if (!config.empty()) w.Key("generationConfig").Verbatim(config);
  w.EndObject();
  http::Request req = http::NewRequest(
      "POST", c.BaseURL() + "/models/" + geminiPathSegment(name) + ":generateContent", w.Take());
  req.headers.Set("Content-Type", "application/json");
  geminiAuth(c.APIKey(), req.headers);
  deadline d(ctx);
  NORVEL_ASSIGN_OR_RETURN(std::string answer, doRequest(c, d.ctx, req));
  auto doc = json::Document::ParseView(answer);
  geminiMediaAnswer out;
  if (!doc.ok() || !doc->Root().IsObject() || json::Decode(doc->Root(), out) ||
      out.candidates.empty()) {
    return ::norvel::Error::New("Gemini returned no media candidate");
  }
  geminiMediaCandidate& first = out.candidates.front();
  if (first.finishReason != "STOP") return Incomplete(first.finishReason).ToError();
  return std::move(first.content.parts);
}

Result<std::string> geminiGenerateImage(const Client& c, const Context& ctx,
                                        std::string_view model, std::string_view prompt,
                                        std::string_view size) {
  if (!size.empty()) {
    return ::norvel::Error::New(
        "Gemini image generation does not accept OpenAI pixel sizes; omit size");
  }
  json::Writer parts;
  parts.BeginArray().BeginObject().Key("text").String(prompt).EndObject().EndArray();
  NORVEL_ASSIGN_OR_RETURN(
      std::vector<geminiMediaPart> got,
      geminiGenerate(c, ctx, model, parts.str(), R"({"responseModalities":["TEXT","IMAGE"]})"));
  for (const geminiMediaPart& p : got) {
    if (!str::HasPrefix(p.inlineData.mimeType, "image/")) continue;
    auto data = base64::StdDecode(p.inlineData.data);
    if (!data) return decodeFailure();
    return std::move(*data);
  }
  return ::norvel::Error::New("Gemini returned no generated image");
}

Result<std::string> geminiTranscribe(const Client& c, const Context& ctx, std::string_view model,
                                     std::string_view fileName, std::string_view audio) {
  if (audio.size() > kMaxTranscribeAudio) return ::norvel::Error::New("audio exceeds 25 MiB");
  std::string ext = path::Ext(fileName);
  std::string_view type = audioTypeByExt(str::ToLowerASCII(ext));
  if (type.empty()) return ::norvel::Error::New("unknown audio format: " + ext);
  type = type.substr(0, type.find(';'));
  json::Writer parts;
  parts.BeginArray();
  parts.BeginObject().Key("text").String(
      "Transcribe this audio verbatim. Return only the transcription.");
  parts.EndObject();
  parts.BeginObject().Key("inlineData").BeginObject().Key("mimeType").String(type);
  parts.Key("data").String(base64::StdEncode(audio)).EndObject().EndObject();
  parts.EndArray();
  NORVEL_ASSIGN_OR_RETURN(std::vector<geminiMediaPart> got,
                          geminiGenerate(c, ctx, model, parts.Take(), ""));
  std::string text;
  for (const geminiMediaPart& p : got) text += p.text;
  std::string_view trimmed = str::TrimSpace(text);
  if (trimmed.empty()) return ::norvel::Error::New("Gemini returned no transcription");
  return std::string(trimmed);
}

Result<SpeechAudio> geminiSpeak(const Client& c, const Context& ctx, std::string_view model,
                                std::string_view text, std::string_view voice) {
  json::Writer parts;
  parts.BeginArray().BeginObject().Key("text").String(text).EndObject().EndArray();
  json::Writer config;
  config.BeginObject().Key("responseModalities").BeginArray().String("AUDIO").EndArray();
  config.Key("speechConfig").BeginObject().Key("voiceConfig").BeginObject();
  config.Key("prebuiltVoiceConfig").BeginObject().Key("voiceName");
  config.String(voice.empty() ? std::string_view("Kore") : voice);
  config.EndObject().EndObject().EndObject().EndObject();
  NORVEL_ASSIGN_OR_RETURN(std::vector<geminiMediaPart> got,
                          geminiGenerate(c, ctx, model, parts.str(), config.str()));
  for (const geminiMediaPart& p : got) {
    if (!str::HasPrefix(p.inlineData.mimeType, "audio/")) continue;
    auto data = base64::StdDecode(p.inlineData.data);
    if (!data) return decodeFailure();
    NORVEL_ASSIGN_OR_RETURN(mediaType mt, parseMediaType(p.inlineData.mimeType));
    if (mt.type == "audio/wav" || mt.type == "audio/x-wav") {
      return SpeechAudio{std::move(*data), "wav"};
    }
    if (mt.type == "audio/l16" || mt.type == "audio/pcm") {
      std::optional<int64_t> rate;
      auto it = mt.params.find("rate");
      if (it != mt.params.end() && !it->second.empty() &&
          it->second.find_first_not_of("0123456789") == std::string::npos) {
        rate = str::ParseInt(it->second);
      }
      if (!rate || *rate < 1 || *rate > 192000) {
        return ::norvel::Error::New("missing or invalid PCM sample rate");
      }
      if (data->size() % 2 != 0) return ::norvel::Error::New("incomplete 16-bit PCM audio");
      return SpeechAudio{WrapPCM16(*data, static_cast<uint32_t>(*rate)), "wav"};
    }
    return ::norvel::Error::New("unsupported Gemini audio format: " + mt.type);
  }
  return ::norvel::Error::New("Gemini returned no generated audio");
}

}  // namespace

const MediaOps kOpenAIMedia = {openAIGenerateImage, openAITranscribe, openAISpeak};
const MediaOps kGeminiMedia = {geminiGenerateImage, geminiTranscribe, geminiSpeak};

// ---- Helpers ------------------------------------------------------------------

std::string DashScopeGenerationURL(std::string_view baseURL) {
  auto u = url::Parse(baseURL);
  if (!u) return std::string(baseURL);
  std::string p = u->path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (str::HasSuffix(p, "/compatible-mode/v1")) p.resize(p.size() - 19);
  if (str::HasSuffix(p, "/api/v1")) p.resize(p.size() - 7);
  u->path = p + "/api/v1/services/aigc/multimodal-generation/generation";
  u->forceQuery = false;
  u->rawQuery.clear();
  u->hasFragment = false;
  u->fragment.clear();
  return u->String();
}

std::string DashScopeSize(std::string_view size) {
  std::string s = str::ToLowerASCII(str::TrimSpace(size));
  for (char& ch : s) {
    if (ch == 'x') ch = '*';
  }
  return s;
}

std::string WrapPCM16(std::string_view pcm, uint32_t rate) {
  auto le32 = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto le16 = [](std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  auto n = static_cast<uint32_t>(pcm.size());
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  le32(out, n + 36);
  out += "WAVEfmt ";
  le32(out, 16);
  le16(out, 1);
  le16(out, 1);
  le32(out, rate);
  le32(out, rate * 2);
  le16(out, 2);
  le16(out, 16);
  out += "data";
  le32(out, n);
  out += pcm;
  return out;
}

// ---- The client's operations --------------------------------------------------

namespace {
const MediaOps* mediaOf(const Client& c) { return c.adapter().media; }
}  // namespace

Result<std::string> Client::GenerateImage(const Context& ctx, std::string_view model,
                                          std::string_view prompt, std::string_view size) const {
  const MediaOps* m = mediaOf(*this);
  if (m == nullptr || m->image == nullptr) {
    return ::norvel::Error::New("API protocol " + protocol_ + " does not support image generation");
  }
  return m->image(*this, ctx, model, prompt, size);
}

Result<std::string> Client::Transcribe(const Context& ctx, std::string_view model,
                                       std::string_view fileName, std::string_view audio) const {
  const MediaOps* m = mediaOf(*this);
  if (m == nullptr || m->transcribe == nullptr) {
    return ::norvel::Error::New("API protocol " + protocol_ +
                                " does not support audio transcription");
  }
  return m->transcribe(*this, ctx, model, fileName, audio);
}

Result<SpeechAudio> Client::Speak(const Context& ctx, std::string_view model,
                                  std::string_view text, std::string_view voice) const {
  const MediaOps* m = mediaOf(*this);
  if (m == nullptr || m->speak == nullptr) {
    return ::norvel::Error::New("API protocol " + protocol_ +
                                " does not support speech generation");
  }
  return m->speak(*this, ctx, model, text, voice);
}

}  // namespace norvel::llm
