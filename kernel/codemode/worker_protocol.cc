/*
 * Turns a reply into newline-ended JSON records, cutting long text so that each escaped piece
 * still fits a line.
 */
#include "codemode/worker_protocol.h"

#include "base/utf8.h"

namespace norvel::codemode {

NORVEL_JSON_CODEC_DEFINE(OutputItem);
NORVEL_JSON_CODEC_DEFINE(StartRecord);
NORVEL_JSON_CODEC_DEFINE(WorkerRecord);
NORVEL_JSON_CODEC_DEFINE(Reply);

std::pair<std::string_view, std::string_view> SplitPiece(std::string_view s, size_t n) {
  std::string_view head = utf8::PrefixBytes(s, n);
  // A piece never ends empty, even before a malformed byte.
  if (head.empty() && !s.empty()) head = s.substr(0, std::min(n, s.size()));
  return {head, s.substr(head.size())};
}

std::string ReplyLines(Reply r) {
  std::string out;
  // Holds the bytes that rest, head and tail only point into.
  std::string text = std::move(r.text);
  std::string_view rest = text;
  // Text of exactly kWorkerPiece is not split; 7 MiB of ASCII gives two 3 MiB pieces, then 1 MiB
  // below.
  while (rest.size() > kWorkerPiece) {
    auto [head, tail] = SplitPiece(rest, kWorkerPiece);
    Reply piece;
    piece.id = r.id;
    piece.more = std::string(head);
    out += json::Marshal(piece).value();
    out.push_back('\n');
    rest = tail;
  }
  r.text = std::string(rest);
  // Only this last record carries note, error and value.
  out += json::Marshal(r).value();
  out.push_back('\n');
  return out;
}

}  // namespace norvel::codemode
