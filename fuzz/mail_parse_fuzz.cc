// What a mail server sends must never crash the client: IMAP answers with
// their literals and the structures read from them, encoded words, transfer
// encodings and charsets, HTML bodies, address lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/html.h"
#include "mail/imap.h"
#include "mail/mail.h"
#include "mail/mime.h"

using namespace norvel::mail;

namespace {

// The input as one IMAP answer, read as the client reads it: a line that
// ends in "{n}" is followed by n bytes (as many as there are) and a further
// line.
void answer(std::string_view in) {
  std::vector<std::string> lines, literals;
  for (;;) {
    size_t nl = in.find('\n');
    std::string line(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    size_t open = line.rfind('{');
    if (line.empty() || line.back() != '}' || open == std::string::npos || in.empty()) break;
    size_t n = 0;
    for (size_t i = open + 1; i + 1 < line.size() && n < (1u << 20); i++) {
      if (line[i] < '0' || line[i] > '9') break;
      n = n * 10 + static_cast<size_t>(line[i] - '0');
    }
    n = std::min(n, in.size());
    literals.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  imap::Response r = imap::parseResponse(lines, literals);
  auto f = imap::fetchItems(r);
  if (!f) return;
  for (const char* key : {"BODYSTRUCTURE", "BODY"}) {
    if (const imap::Value* v = f->get(key)) {
      if (auto body = imap::parseBody(*v)) (void)attachmentsOf(*body);
    }
  }
  if (const imap::Value* e = f->get("ENVELOPE")) {
    imap::Envelope env = imap::parseEnvelope(*e);
    (void)formatAddresses(env.From);
  }
  if (const imap::Value* fl = f->get("FLAGS")) (void)imap::flagsOf(*fl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      answer(body);
      break;
    case 1:
      (void)decodeWords(body);
      (void)parseDate(body);
      break;
    case 2: {
      // The first line names the transfer encoding and the charset.
      size_t nl = body.find('\n');
      std::string_view head = body.substr(0, nl == std::string_view::npos ? 0 : nl);
      std::string_view rest = nl == std::string_view::npos ? body : body.substr(nl + 1);
      size_t sp = head.find(' ');
      std::string_view enc = head.substr(0, sp);
      std::string_view charset = sp == std::string_view::npos ? "" : head.substr(sp + 1);
      (void)decodePart(rest, enc, charset);
      break;
    }
    case 3:
      (void)HTMLToText(body);
      break;
    case 4:
      (void)ParseRecipients(splitRecipients(body));
      (void)parseReferences(body);
      break;
    default:
      (void)imap::decodeMailbox(body);
      (void)headerField("Subject", encodeWords(body, true));
      break;
  }
  return 0;
}
