/*
 * Builds an Error from the first reason in OpenSSL's error queue, if any, then clears the queue.
 */
#include "base/crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace nuvrel::base::crypto_internal {

Error OpensslError(std::string_view what) {
  std::string text = "crypto: ";
  text += what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

}  // namespace nuvrel::base::crypto_internal
