#pragma once
// AES in CBC mode with PKCS#7 padding. The key length picks the variant:
// 16, 24 or 32 bytes for AES-128, AES-192 or AES-256. The IV is 16 bytes.

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Decrypts `ciphertext` (a non-empty multiple of 16 bytes) and strips its
// PKCS#7 padding, which must be 1..16 bytes all equal to the pad length.
// Any bad size or padding is an error, never a crash.
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext);

// Pads `plaintext` with PKCS#7 (a whole extra block when it is already
// block-aligned) and encrypts it.
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plaintext);

}  // namespace nuvrel::base
