/*
 * Builds the context-overflow error, whose payload lets callers find this role anywhere in a wrap
 * chain.
 */
#include "sdk/model/model.h"

#include <utility>

#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::model {

base::Error NewContextOverflowError(base::Error cause) {
  ContextOverflowError payload;
  payload.Cause = cause;
  // A nil cause gives the bare text and wraps nothing.
  if (!cause) return base::Error::WithPayload("model: context overflow", std::move(payload));
  std::string text = "model: context overflow: " + cause.Message();
  return base::Error::WithPayload(std::move(text), std::move(payload), {std::move(cause)});
}

}  // namespace nuvrel::sdk::model
