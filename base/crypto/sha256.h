#pragma once
// SHA-256 digests.

#include <string>
#include <string_view>

namespace nuvrel::base {

// The 32-byte raw digest of `data`. OpenSSL fails here only when it cannot
// allocate; that aborts the process, as any other out-of-memory does.
std::string Sha256(std::string_view data);

// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace nuvrel::base
