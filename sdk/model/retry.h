#pragma once
// The retry wrapper every model call goes through: a call that fails before
// any event reached the consumer is tried again after a growing wait, with a
// more patient schedule for provider backpressure.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "sdk/model/model.h"

namespace nuvrel::sdk::model {

// Waits `d` unless `ctx` ends first, then returns the context's error.
using RetrySleepFunc = std::function<base::Status(const base::Context& ctx, base::Duration d)>;

// Fields that are zero or negative take their defaults.
struct RetryConfig {
  int MaxRetries = 0;                    // 5
  base::Duration BaseDelay{0};           // 1 s
  base::Duration MaxDelay{0};            // 180 s
  int RateLimitMaxRetries = 0;           // 7
  base::Duration RateLimitBaseDelay{0};  // 5 s
  base::Duration RateLimitMaxDelay{0};   // 180 s
  // How the wrapper waits; empty means base::Sleep. Tests record waits here.
  RetrySleepFunc Sleep{};
  // Credentials masked out of every error the wrapper passes on (see
  // base::MaskSecrets): a provider may quote the key it refused.
  std::vector<std::string> Secrets{};
};

// `model` wrapped for retries; null for a null model. A model that is already
// wrapped is rewrapped with `config` instead of nesting. The wrapper also
// offers ProviderNamer and ContextWindowReporter, forwarding to the inner
// model ("" and 0 when it does not offer them).
std::shared_ptr<LLM> WithRetry(std::shared_ptr<LLM> model, RetryConfig config);

// Whether a failed call may be tried again.
bool IsRetryableLLMError(const base::Error& err);
// Whether a failure is provider backpressure (rate limit, overload).
bool IsBackpressureLLMError(const base::Error& err);

}  // namespace nuvrel::sdk::model
