// UTF-8 helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvel::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Appends the UTF-8 form of r (invalid code points become U+FFFD).
void Append(std::string& out, char32_t r);

// Length of the valid UTF-8 sequence at the start of s (1-4), 0 when the
// first bytes are not one (or s is empty).
size_t ValidLength(std::string_view s);

// Decodes one code point at s[*pos]; advances *pos by the bytes used (1 for
// an invalid byte, which reads as U+FFFD).
char32_t Decode(std::string_view s, size_t* pos);

bool Valid(std::string_view s);
// Replaces every invalid byte by U+FFFD.
std::string Sanitize(std::string_view s);
// Replaces every run of invalid bytes by one U+FFFD.
std::string ToValid(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The longest prefix of at most n code points.
std::string_view PrefixRunes(std::string_view s, size_t n);
// The longest prefix of at most n bytes that does not cut a character.
std::string_view PrefixBytes(std::string_view s, size_t n);

// Unicode simple case folding comparison.
bool EqualFold(std::string_view a, std::string_view b);
// Full Unicode case folding (for searches).
std::string Fold(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

bool IsSpace(char32_t r);
bool IsPrint(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

}  // namespace norvel::utf8
