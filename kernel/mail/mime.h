// The pieces of Internet messages the mail client reads and writes: charset
// conversion, transfer encodings, encoded words (RFC 2047), parameter values
// (RFC 2231), dates and header folding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::mail {

using SysTime = std::chrono::system_clock::time_point;

// Text in charset converted to UTF-8: WHATWG labels first, then the
// converter's own names. None when the charset is unknown or the conversion
// fails before producing anything; undecodable bytes become U+FFFD.
std::optional<std::string> toUTF8(std::string_view data, std::string_view charset);

// The bytes of a body in its transfer encoding ("base64", "quoted-printable";
// anything else is returned as it is). A fault keeps what decoded before it
// (the input when nothing did).
std::string decodeTransfer(std::string_view data, std::string_view encoding);
// decodeTransfer, then the charset to valid UTF-8.
std::string decodePart(std::string_view data, std::string_view encoding, std::string_view charset);

// The text with its encoded words decoded; a word in an unknown charset stays
// as written.
std::string decodeWords(std::string_view text);
// Encoded words joined by blanks, each short enough for a folded line of
// 76 characters, the first for one that begins with "Subject: ". Text that
// needs none (plain ASCII that folds) is returned as it is unless force is
// set. q: Q encoding, else B.
std::string encodeWords(std::string_view text, bool q, bool force = false);
bool needsEncoding(std::string_view text);
// Whether text holds a run without blanks too long for a folded header line
// (998 bytes with the field name); only encoded words can carry it.
bool unfoldable(std::string_view text);

// Quoted-printable of text whose line breaks are CRLF (hard breaks kept,
// lines cut with soft breaks at 76 characters).
std::string quotedPrintable(std::string_view text);
// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64Lines(std::string_view data);

// A header parameter: name=value, the value quoted when it is not a token;
// when it is not ASCII, name*=utf-8''percent-encoded, or in RFC 2231
// continuations (name*0*=utf-8''...; name*1*=...) that fold into lines of
// at most 76 characters.
std::string formatParam(std::string_view name, std::string_view value);

// One header parameter list as received (name lower-cased, value as sent).
struct Param {
  std::string name;
  std::string value;
};
// The value of a parameter: plain, encoded words decoded, or assembled from
// RFC 2231 pieces (name*, name*0, name*1*, ...). Empty when absent.
std::string paramValue(const std::vector<Param>& params, std::string_view name);

// A message date (RFC 5322, with the usual liberties); none when unreadable.
std::optional<SysTime> parseDate(std::string_view text);
// "Mon, 02 Jan 2006 15:04:05 -0700" in the local time zone.
std::string formatDate(SysTime t);
// IMAP's forms in the local time zone: "02-Jan-2006 15:04:05 -0700" (an
// internal date) and "2-Jan-2006" (a search date).
std::string internalDate(SysTime t);
std::string searchDate(SysTime t);

// "Name: value" with CRLF, folded at blanks to keep lines near 76 bytes;
// CR and LF inside the value become blanks (headerText).
std::string headerField(std::string_view name, std::string_view value);
// The text as a header field carries it: every CR and LF a blank.
std::string headerText(std::string_view text);

// Drops the invalid byte sequences of s.
std::string dropInvalidUTF8(std::string_view s);

}  // namespace norvel::mail
