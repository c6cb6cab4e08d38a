/*
 * Translates between WsFrame and its JSON text. Both directions go through a private record whose
 * field table sets the key names, their order and which may be left out. Encoding checks the body
 * and then writes; decoding parses, insists on an object, fills the record and moves its strings
 * out.
 */
#include "wecomaibot/frame.h"

#include "base/ids.h"
#include "base/json_record.h"
#include "base/time.h"

namespace norvel::wecomaibot {

namespace {

struct headersRecord {
  std::string req_id;
  NORVEL_JSON_FIELDS(json::Field("req_id", &headersRecord::req_id));
};

struct frameRecord {
  std::string cmd;
  headersRecord headers;
  json::Raw body;
  int64_t errcode = 0;
  std::string errmsg;
  NORVEL_JSON_FIELDS(json::Field("cmd", &frameRecord::cmd, json::IfSet),
                     json::Field("headers", &frameRecord::headers),
                     json::Field("body", &frameRecord::body, json::IfSet),
                     json::Field("errcode", &frameRecord::errcode, json::IfSet),
                     json::Field("errmsg", &frameRecord::errmsg, json::IfSet));
};

}  // namespace

Result<std::string> EncodeFrame(const WsFrame& f) {
  // An empty body means none and skips the check, since empty text is not a JSON value.
  if (!f.Body.empty()) NORVEL_RETURN_IF_ERROR(json::Validate(f.Body.text));
  frameRecord r{f.Cmd, {f.Headers.ReqID}, f.Body, f.ErrCode, f.ErrMsg};
  json::Writer w;
  json::Encode(w, r);
  if (w.error()) return w.error();
  return w.Take();
}

Result<WsFrame> DecodeFrame(std::string_view text) {
  auto doc = json::Document::ParseView(text);
  if (!doc.ok()) return doc.error();
  if (!doc->Root().IsObject()) return Error::New("frame is not a JSON object");
  frameRecord r;
  NORVEL_RETURN_IF_ERROR(json::Decode(doc->Root(), r));
  WsFrame f;
  f.Cmd = std::move(r.cmd);
  f.Headers.ReqID = std::move(r.headers.req_id);
  f.Body = std::move(r.body);
  f.ErrCode = r.errcode;
  f.ErrMsg = std::move(r.errmsg);
  return f;
}

std::string generateReqID(std::string_view prefix) {
  std::string id(prefix);
  // The random tail tells apart ids made with one prefix at the same clock reading.
  id += "_";
  id += std::to_string(timeutil::UnixNanos());
  id += "_";
  id += ids::Hex(ids::RandomBytes(4));
  return id;
}

}  // namespace norvel::wecomaibot
