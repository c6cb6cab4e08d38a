// Sealed credentials: AES-256-GCM under one 32-byte master key.
//
// A sealed value is "enc:v1:" + standard Base64 of nonce (12 bytes) +
// ciphertext + tag (16 bytes), without additional data. A text without the
// prefix is a legacy plain value and reads as it stands.
//
// The master key comes from NORVEL_MASTER_KEY (64 hex digits) or from the
// key file "secret.key" in the given directory, created on first use.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::secrets {

inline constexpr std::string_view kPrefix = "enc:v1:";
inline constexpr std::string_view kEnvKey = "NORVEL_MASTER_KEY";
inline constexpr std::string_view kKeyFile = "secret.key";

// Holds the master key. Immutable; safe to use from any thread.
class Cipher {
 public:
  Cipher(const Cipher&) = default;
  Cipher& operator=(const Cipher&) = default;
  ~Cipher();

  // The stored form of plain. Empty text and text already beginning with
  // "enc:v1:" come back unchanged. Stops the process if the secure random
  // source fails.
  std::string Seal(std::string_view plain) const;
  // The plain text of a stored value. Legacy plain values come back as they
  // are; a sealed value that cannot be opened fails with an error for which
  // Is(Unreadable()) holds.
  Result<std::string> Open(std::string_view stored) const;

 private:
  friend Result<Cipher> New(std::string_view key);
  Cipher() = default;
  std::array<unsigned char, 32> key_{};
};

// A Cipher from a 32-byte key.
Result<Cipher> New(std::string_view key);

// Reads or creates the master key (environment first, then dir/secret.key).
Result<Cipher> Load(std::string_view dir);

// The identity of every "cannot open this sealed value" failure. Errors
// returned by Open wrap it and carry its text in the current locale.
const Error& Unreadable();

}  // namespace norvel::secrets
