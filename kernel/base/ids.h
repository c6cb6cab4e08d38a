// Identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvel::ids {

// Unix time in nanoseconds that never repeats within the process (a later
// call always gets a larger value, even within one clock tick).
int64_t UniqueNanos();
// prefix + UniqueNanos() in decimal ("s_" + ..., "t_" + ...).
std::string WithNanos(std::string_view prefix);
// prefix + "_" + Unix milliseconds + "_" + a process-wide sequence number
// starting at 1.
std::string NewID(std::string_view prefix);
// Random version-4 UUID in its canonical text form.
std::string RandomUUID();
// Name-based (SHA-1, version 5) UUID.
std::string NameUUID(std::string_view namespaceUUID, std::string_view name);
// n bytes from the operating system's secure random source.
std::string RandomBytes(size_t n);
// Lower-case hexadecimal of bytes.
std::string Hex(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace norvel::ids
