#pragma once
// The model interface every provider adapter implements, its optional
// capabilities and the error roles that decide compaction and retries. Also
// brings in the message and request records.

#include <cstdint>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json_map.h"
#include "base/sync/seq.h"
#include "sdk/model/message.h"
#include "sdk/model/request.h"

namespace nuvrel::sdk::model {

// One language model behind one provider's wire protocol.
class LLM {
 public:
  virtual ~LLM() = default;

  // Nothing happens until the sequence is iterated; iterating runs the whole
  // call on the caller's thread. Each item is an event with a nil error or,
  // once and last, a default event with the failure. The sequence owns
  // `request` and may change it.
  virtual base::Seq2<StreamEvent, base::Error> Generate(const base::Context& ctx,
                                                        Request request) = 0;
  // The configured model id.
  virtual std::string Name() const = 0;
};

// Optional capability: the provider's name.
class ProviderNamer {
 public:
  virtual ~ProviderNamer() = default;
  virtual std::string ProviderName() const = 0;
};

// Optional capability: the model's context window in tokens; zero or less
// means the model gives no figure.
class ContextWindowReporter {
 public:
  virtual ~ContextWindowReporter() = default;
  virtual std::int64_t ContextWindowTokens() const = 0;
};

// ---------------------------------------------------------------------------
// Error roles, each found anywhere in an error's wrap chain with base::As.

// The request did not fit the model's context window. Never retried; the
// runtime compacts the conversation and tries again.
struct ContextOverflowError : virtual base::ErrorPayload {
  base::Error Cause{};  // may be nil
};

// "model: context overflow: <cause>" (or without the cause when it is nil),
// carrying ContextOverflowError and wrapping the cause.
base::Error NewContextOverflowError(base::Error cause);

// An error that knows whether a failed call may be tried again.
struct RetryableError : virtual base::ErrorPayload {
  virtual bool Retryable() const = 0;
};

// An error that knows whether it is provider backpressure (rate limits,
// overload), which is retried more patiently.
struct BackpressureError : virtual base::ErrorPayload {
  virtual bool Backpressure() const = 0;
};

}  // namespace nuvrel::sdk::model
