#pragma once
// Secure random bytes and random (version 4) UUIDs, from OpenSSL's CSPRNG.

#include <cstddef>
#include <string>

#include "base/errors/errors.h"

namespace nuvrel::base {

// `n` bytes from the secure random source; its failure is an error.
Result<std::string> RandomBytes(size_t n);

// A version-4 UUID in lower case, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
Result<std::string> NewUUID();

}  // namespace nuvrel::base
