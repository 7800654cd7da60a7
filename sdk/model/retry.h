#pragma once
// The retry wrapper every model call goes through: a call that fails before
// any event reached the consumer is tried again after a growing wait, with a
// more patient schedule for provider backpressure. A try that ends at the
// transport's idle time-out (base::ErrIdleTimeout) is tried again once only.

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

// Told of each wait before another try: the failure that caused it, the
// wait, and the number of the try that comes next (1 for the first retry).
using RetryNotifyFunc =
    std::function<void(const base::Error& reason, base::Duration wait, int attempt)>;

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
  // Told before each wait (the reason masked as below); empty: nobody is told.
  RetryNotifyFunc OnRetry{};
  // Credentials masked out of every error the wrapper passes on (see
  // base::MaskSecrets): a provider may quote the key it refused. Those of
  // the proxy variables (base::ProxyCredentials) join them.
  std::vector<std::string> Secrets{};
};

// Sets the notifier of every retry whose config has no OnRetry of its own,
// for the whole process (a mode that reports waits on its own output); empty
// removes it.
void SetDefaultRetryNotifier(RetryNotifyFunc notify);

// A wait a provider asked for before the next try (its Retry-After header),
// carried by the failure of that answer.
struct RetryAfterHint : virtual base::ErrorPayload {
  base::Duration Wait{0};
};

// `err` (same text and causes) carrying the wait a Retry-After header value
// asks for: a number of seconds or an HTTP date. `err` unchanged when the
// value is empty or neither.
base::Error WithRetryAfter(base::Error err, std::string_view retry_after);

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
