#include "sdk/model/retry.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/http.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::sdk::model {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultMaxRetries = 5;
constexpr base::Duration kDefaultBaseDelay = 1s;
constexpr base::Duration kDefaultMaxDelay = 180s;
constexpr int kDefaultRateLimitMaxRetries = 7;
constexpr base::Duration kDefaultRateLimitBaseDelay = 5s;
constexpr base::Duration kDefaultRateLimitMaxDelay = 180s;
// A provider that takes the request and never answers holds each try for
// the whole idle time-out (minutes by default): one more try tells a
// dropped connection from a stalled provider, and more only multiply the wait.
constexpr int kIdleTimeOutMaxRetries = 1;

std::mutex default_notifier_mu;
RetryNotifyFunc& defaultNotifier() {
  static RetryNotifyFunc notify;
  return notify;
}

void notifyRetry(const RetryConfig& c, const base::Error& reason, base::Duration wait,
                 int attempt) {
  if (c.OnRetry) {
    c.OnRetry(reason, wait, attempt);
    return;
  }
  RetryNotifyFunc notify;
  {
    std::lock_guard lock(default_notifier_mu);
    notify = defaultNotifier();
  }
  if (notify) notify(reason, wait, attempt);
}

RetryConfig withDefaults(RetryConfig c) {
  if (c.MaxRetries <= 0) c.MaxRetries = kDefaultMaxRetries;
  if (c.BaseDelay <= base::Duration::zero()) c.BaseDelay = kDefaultBaseDelay;
  if (c.MaxDelay <= base::Duration::zero()) c.MaxDelay = kDefaultMaxDelay;
  if (c.RateLimitMaxRetries <= 0) c.RateLimitMaxRetries = kDefaultRateLimitMaxRetries;
  if (c.RateLimitBaseDelay <= base::Duration::zero())
    c.RateLimitBaseDelay = kDefaultRateLimitBaseDelay;
  if (c.RateLimitMaxDelay <= base::Duration::zero())
    c.RateLimitMaxDelay = kDefaultRateLimitMaxDelay;
  if (!c.Sleep)
    c.Sleep = [](const base::Context& ctx, base::Duration d) { return base::Sleep(ctx, d); };
  // A proxy's page or a provider's error may quote what the proxy was sent.
  const std::vector<std::string> proxies = base::ProxyCredentials();
  c.Secrets.insert(c.Secrets.end(), proxies.begin(), proxies.end());
  return c;
}

struct RetryPolicy {
  int max_retries;
  base::Duration base_delay;
  base::Duration max_delay;
  bool backpressure;
};

RetryPolicy retryPolicyForError(const RetryConfig& c, const base::Error& err) {
  if (IsBackpressureLLMError(err)) {
    return {c.RateLimitMaxRetries, c.RateLimitBaseDelay, c.RateLimitMaxDelay, true};
  }
  return {c.MaxRetries, c.BaseDelay, c.MaxDelay, false};
}

// The wait before the next try: the provider's Retry-After when it gave one,
// never beyond the policy's longest wait, else the growing back-off.
base::Duration retryDelay(const RetryPolicy& p, int count, const base::Error& failure);

// min(base * 2^count, max); doubling stops at the cap so it cannot overflow.
base::Duration backoffDelay(const RetryPolicy& p, int count) {
  base::Duration d = p.base_delay;
  for (int i = 0; i < count && d < p.max_delay; ++i) {
    d = d > p.max_delay - d ? p.max_delay : d * 2;
  }
  return d < p.max_delay ? d : p.max_delay;
}

base::Duration retryDelay(const RetryPolicy& p, int count, const base::Error& failure) {
  if (const auto* hint = base::As<RetryAfterHint>(failure)) {
    if (hint->Wait >= base::Duration::zero()) return std::min(hint->Wait, p.max_delay);
  }
  return backoffDelay(p, count);
}

// The seconds of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") from now;
// nothing when the text is no such date.
std::optional<base::Duration> untilHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t at = ::timegm(&tm);
  const std::time_t now = std::time(nullptr);
  return std::chrono::seconds(at > now ? at - now : 0);
}

base::Error retryExhaustedError(const RetryPolicy& p, const base::Error& last) {
  if (p.backpressure) {
    return base::Errorf("model: llm request hit provider backpressure after %d retries: %w",
                        p.max_retries, last);
  }
  return base::Errorf("model: llm request failed after %d retries: %w", p.max_retries, last);
}

// The status an error text names as "http status <digits>"; 0 when none.
std::int64_t httpStatusCodeFromError(const base::Error& err) {
  const std::string text = base::ToLower(base::TrimSpace(err.Message()));
  constexpr std::string_view kMarker = "http status ";
  const std::size_t at = text.find(kMarker);
  if (at == std::string::npos) return 0;
  const std::size_t start = at + kMarker.size();
  std::size_t end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == start) return 0;
  std::int64_t code = 0;
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, code);
  if (ec != std::errc() || ptr != text.data() + end || code <= 0) return 0;
  return code;
}

bool containsAny(const base::Error& err, std::initializer_list<std::string_view> needles) {
  const std::string text = base::ToLower(base::TrimSpace(err.Message()));
  if (text.empty()) return false;
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool isLikelyNetworkError(const base::Error& err) {
  if (!err) return false;
  // An answer that ended early: the transport's, or a stream that ended
  // before its end marker.
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return true;
  // The HTTP layer says whether the network failed (socket, name
  // resolution, TLS, time-outs); a bad URL, a bad header or a broken answer
  // fails the same way on every try.
  // A host name that does not resolve stays unresolved on the next try: the
  // user must fix the URL, and should learn so at once.
  if (const auto* http = base::As<base::UrlError>(err)) {
    return http->Transport() && http->kind != base::HttpErrorKind::kDns;
  }
  // End-of-input failures and wrapped transport errors are known by text.
  return containsAny(
      err, {"connection reset", "connection refused", "connection aborted", "broken pipe",
            "unexpected eof", "eof", "i/o timeout", "tls handshake timeout",
            "timeout awaiting response headers", "temporary failure"});
}

class RetryingLLM final : public LLM, public ProviderNamer, public ContextWindowReporter {
 public:
  RetryingLLM(std::shared_ptr<LLM> inner, RetryConfig config)
      : inner_(std::move(inner)), config_(withDefaults(std::move(config))) {}

  const std::shared_ptr<LLM>& inner() const { return inner_; }

  base::Seq2<StreamEvent, base::Error> Generate(const base::Context& ctx,
                                                Request request) override {
    return [inner = inner_, config = config_, ctx,
            request = std::move(request)](const base::Yield2<StreamEvent, base::Error>& yield) {
      Run(inner, config, ctx, request, yield);
    };
  }

  std::string Name() const override { return inner_ ? inner_->Name() : std::string(); }

  std::string ProviderName() const override {
    auto namer = std::dynamic_pointer_cast<ProviderNamer>(inner_);
    return namer ? namer->ProviderName() : std::string();
  }

  std::int64_t ContextWindowTokens() const override {
    auto reporter = std::dynamic_pointer_cast<ContextWindowReporter>(inner_);
    return reporter ? reporter->ContextWindowTokens() : 0;
  }

 private:
  static void Run(const std::shared_ptr<LLM>& inner, const RetryConfig& config,
                  const base::Context& ctx, const Request& request,
                  const base::Yield2<StreamEvent, base::Error>& yield) {
    const auto fail = [&](const base::Error& err) {
      yield(StreamEvent{}, base::MaskSecrets(err, config.Secrets));
    };
    if (!inner) {
      fail(base::Error::New("model: llm is nil"));
      return;
    }
    int idle_time_outs = 0;
    for (int retries = 0;; ++retries) {
      bool emitted = false;
      bool declined = false;
      bool finished = false;  // guards against a producer that ignores "stop"
      base::Error failure;
      // Every attempt gets its own copy: adapters may change the request.
      inner->Generate(ctx, CloneRequest(request))([&](StreamEvent event, base::Error err) {
        if (finished) return false;
        if (err) {
          failure = std::move(err);
          finished = true;
          return false;
        }
        emitted = true;
        if (!yield(std::move(event), base::Error())) {
          declined = true;
          finished = true;
          return false;
        }
        return true;
      });
      if (declined || !failure) return;

      const RetryPolicy policy = retryPolicyForError(config, failure);
      // Once the consumer has seen an event, a retry would repeat it.
      if (emitted || !IsRetryableLLMError(failure)) {
        fail(failure);
        return;
      }
      if (retries >= policy.max_retries) {
        fail(retryExhaustedError(policy, failure));
        return;
      }
      if (base::Is(failure, base::ErrIdleTimeout) && ++idle_time_outs > kIdleTimeOutMaxRetries) {
        RetryPolicy spent = policy;
        spent.max_retries = retries;
        fail(retryExhaustedError(spent, failure));
        return;
      }
      const base::Duration wait = retryDelay(policy, retries, failure);
      notifyRetry(config, base::MaskSecrets(failure, config.Secrets), wait, retries + 1);
      if (auto slept = config.Sleep(ctx, wait); !slept) {
        base::Error ctx_err = ctx.Err();
        fail(ctx_err ? ctx_err : slept.error());
        return;
      }
    }
  }

  std::shared_ptr<LLM> inner_;
  RetryConfig config_;
};

}  // namespace

void SetDefaultRetryNotifier(RetryNotifyFunc notify) {
  std::lock_guard lock(default_notifier_mu);
  defaultNotifier() = std::move(notify);
}

base::Error WithRetryAfter(base::Error err, std::string_view retry_after) {
  const std::string text = base::TrimSpace(retry_after);
  if (!err || text.empty()) return err;
  std::optional<base::Duration> wait;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    std::int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Beyond a day is no real request; the policy caps it anyway.
    if (ec == std::errc() && ptr == text.data() + text.size()) {
      wait = std::chrono::seconds(std::min<std::int64_t>(seconds, 86400));
    }
  } else {
    wait = untilHttpDate(text);
  }
  if (!wait) return err;
  RetryAfterHint hint;
  hint.Wait = *wait;
  const std::string message = err.Message();
  return base::Error::WithPayload(message, std::move(hint), {std::move(err)});
}

std::shared_ptr<LLM> WithRetry(std::shared_ptr<LLM> model, RetryConfig config) {
  if (!model) return nullptr;
  if (auto wrapped = std::dynamic_pointer_cast<RetryingLLM>(model)) model = wrapped->inner();
  return std::make_shared<RetryingLLM>(std::move(model), std::move(config));
}

bool IsBackpressureLLMError(const base::Error& err) {
  if (!err) return false;
  if (const auto* role = base::As<BackpressureError>(err)) return role->Backpressure();
  const std::int64_t status = httpStatusCodeFromError(err);
  if (status == 429 || status == 529) return true;
  return containsAny(err, {"rate limit", "ratelimit", "too many requests", "overloaded_error",
                           "server overloaded", "codefree server overloaded", "retcode=51"});
}

bool IsRetryableLLMError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) return false;
  if (base::As<ContextOverflowError>(err) != nullptr) return false;
  if (const auto* role = base::As<RetryableError>(err)) return role->Retryable();
  if (const std::int64_t status = httpStatusCodeFromError(err); status > 0) {
    return status >= 500 || status == 408 || status == 409 || status == 425 || status == 429;
  }
  return IsBackpressureLLMError(err) || isLikelyNetworkError(err);
}

}  // namespace nuvrel::sdk::model
