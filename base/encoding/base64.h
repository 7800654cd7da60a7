#pragma once
// Base64 (RFC 4648) in the standard and URL-safe alphabets, padded and raw,
// decoding exactly as Go's encoding/base64 does: padded decoders require
// correct '=' padding, raw decoders refuse it, '\r' and '\n' are skipped
// anywhere, unused trailing bits are ignored, and errors read
// "illegal base64 data at input byte N".

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);

std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view text);

std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace nuvrel::base
