#pragma once
// Internal to base/crypto: turns OpenSSL's thread-local error queue into an Error.

#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base::crypto_internal {

// "crypto: <what>: <first OpenSSL reason>", and empties the queue so a later
// call does not report a stale reason.
Error OpensslError(std::string_view what);

}  // namespace nuvrel::base::crypto_internal
