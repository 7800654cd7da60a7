/*
 * Drives the retry wrapper with ScriptedLLM, which replays one scripted attempt per call, and
 * FakeSleep, which records each wait instead of waiting, so every schedule is checked as an exact
 * list of durations. Drain runs a call to its end and sorts what it yields into events and errors.
 * The tests cover the ordinary and backpressure schedules, the retry count they share, the single
 * extra try after an idle time-out, Retry-After hints, secret masking, config defaults and caps,
 * rewrapping, per-attempt request copies, and a context that ends during a wait. The last test
 * checks both classifiers directly against a table of failures.
 */
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/http/http.h"
#include "base/strfmt/strfmt.h"
#include "sdk/model/retry.h"
#include "sdk/model/test_records.h"

namespace nuvrel::sdk::model {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// What one call of the scripted model does: pass these events on, then fail
// with `err` unless it is nil.
struct Attempt {
  // Yielded in order before the failure; a consumer that declines one of them ends the attempt
  // there.
  std::vector<StreamEvent> events;
  // A nil error ends the attempt with its events alone, as a successful call would.
  base::Error err;
};

// A streamed text increment, the kind of event the wrapper must not repeat once it has passed it
// on.
StreamEvent Delta(std::string text) {
  return StreamEvent{.Type = "part_delta",
                     .PartDelta = PartDelta{.Kind = "text", .TextDelta = text}};
}

// A final event whose response is marked TurnComplete, ending a successful attempt.
StreamEvent Done(std::string text) {
  return StreamEvent{
      .Type = "turn_done",
      .Response = Response{.Message = NewTextMessage("assistant", text), .TurnComplete = true}};
}

// Plays one Attempt per call (the last one again once the script runs out),
// records the request each call received and then changes it, as an adapter
// may.
class ScriptedLLM : public LLM {
 public:
  explicit ScriptedLLM(std::vector<Attempt> script) : script_(std::move(script)) {}

  base::Seq2<StreamEvent, base::Error> Generate(const base::Context&, Request request) override {
    return [this, request = std::move(request)](
               const base::Yield2<StreamEvent, base::Error>& yield) mutable {
      // Counted when the returned sequence runs, not when Generate is called, so calls() counts
      // attempts actually made.
      const std::size_t n = calls_++;
      // The request is recorded before it is changed, so each entry shows what that attempt was
      // given.
      seen_.push_back(test_records::Encode(ToJson(request)));
      // These edits reach the message list and a tool's nested parameters. If the wrapper handed a
      // later attempt anything shared with this request, that attempt's recorded JSON would
      // differ.
      request.Stream = !request.Stream;
      request.Messages.push_back(NewTextMessage("user", "changed by attempt"));
      if (!request.Tools.empty()) request.Tools[0].Function->Parameters.Mutable()["x"] = 1;
      // With n clamped to the last index, a one-entry script fails the same way on every retry.
      const Attempt& a = script_[std::min(n, script_.size() - 1)];
      for (const StreamEvent& event : a.events) {
        if (!yield(event, base::Error())) {
          // Counts attempts the consumer cut short; the declining test expects exactly one.
          ++stopped_;
          return;
        }
      }
      // The failure comes after any events, so an attempt can stream and then fail, as in the test
      // of no retry after output.
      if (a.err) yield(StreamEvent{}, a.err);
    };
  }
  std::string Name() const override { return "scripted-model"; }

  std::size_t calls() const { return calls_; }
  int stopped() const { return stopped_; }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::vector<Attempt> script_;
  std::size_t calls_ = 0;
  int stopped_ = 0;
  std::vector<std::string> seen_;
};

// Gives the two forwarded capabilities fixed answers, to compare with ScriptedLLM, which offers
// neither.
class ScriptedProvider : public ScriptedLLM, public ProviderNamer, public ContextWindowReporter {
 public:
  using ScriptedLLM::ScriptedLLM;
  std::string ProviderName() const override { return "acme"; }
  std::int64_t ContextWindowTokens() const override { return 200000; }
};

// Records each wait instead of waiting.
struct FakeSleep {
  // Held by a shared pointer so that the function copied into the config and the test read the
  // same record.
  std::shared_ptr<std::vector<base::Duration>> waits =
      std::make_shared<std::vector<base::Duration>>();
  RetrySleepFunc func() const {
    return [waits = waits](const base::Context& ctx, base::Duration d) -> base::Status {
      waits->push_back(d);
      // A context that has already ended fails the wait with its error, as the real sleep does;
      // the wait is recorded first either way.
      if (ctx.Err()) return std::unexpected(ctx.Err());
      return base::Ok();
    };
  }
};

struct Outcome {
  std::vector<StreamEvent> events;
  std::vector<base::Error> errors;
};

// The callback always returns true, so the consumer cuts nothing short and every event and error
// is kept.
Outcome Drain(const std::shared_ptr<LLM>& llm, const base::Context& ctx = {},
              Request request = {}) {
  Outcome out;
  llm->Generate(ctx, std::move(request))([&](StreamEvent event, base::Error err) {
    if (err) {
      out.errors.push_back(err);
    } else {
      out.events.push_back(std::move(event));
    }
    return true;
  });
  return out;
}

// Text in the "http status <digits>" form the classifiers read: 429 and 529 count as backpressure,
// and 500 and above as retryable.
base::Error Status(int code) {
  return base::Errorf("model: http status %d body=busy", code);
}

std::vector<base::Duration> Seconds(std::initializer_list<int> list) {
  std::vector<base::Duration> out;
  for (int s : list) out.push_back(std::chrono::seconds(s));
  return out;
}

// A role whose answer the retry classifier takes over both the status and the text of the error.
struct RetryFlag : RetryableError {
  bool flag = false;
  bool Retryable() const override { return flag; }
};
// The same for backpressure: its answer replaces the 429/529 and text checks.
struct BackpressureFlag : BackpressureError {
  bool flag = false;
  bool Backpressure() const override { return flag; }
};

base::Error WithRetryRole(std::string text, bool flag) {
  RetryFlag role;
  role.flag = flag;
  return base::Error::WithPayload(std::move(text), role);
}

base::Error WithBackpressureRole(std::string text, bool flag) {
  BackpressureFlag role;
  role.flag = flag;
  return base::Error::WithPayload(std::move(text), role);
}

TEST(RetryTest, OrdinaryFailuresBackOffThenExhaust) {
  const base::Error last = Status(503);
  auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{}, Status(503)},
                                                                  {{}, Status(503)},
                                                                  {{}, Status(503)},
                                                                  {{}, Status(503)},
                                                                  {{}, Status(503)},
                                                                  {{}, last}});
  FakeSleep sleep;
  Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}));

  // The default base of 1 s is doubled for retry counts 0 to 4, giving 1, 2, 4, 8 and 16 s; the
  // sixth failure, at count 5, meets the limit of five retries.
  EXPECT_EQ(*sleep.waits, Seconds({1, 2, 4, 8, 16}));
  EXPECT_EQ(inner->calls(), 6u);
  EXPECT_THAT(got.events, IsEmpty());
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].Message(),
            "model: llm request failed after 5 retries: model: http status 503 body=busy");
  // The exhaustion error wraps the last failure, so base::Is still finds it.
  EXPECT_TRUE(base::Is(got.errors[0], last));
}

TEST(RetryTest, EveryFailurePassedOnHasTheSecretsMasked) {
  // Rows: a failure passed on at once, and one that exhausts the retries.
  const base::Error refused = base::Errorf("model: http status 401 body=bad key sk-live-1234");
  const base::Error busy = base::Errorf("model: http status 503 body=key sk-live-1234 is busy");
  // The 401 is not retryable and is passed on at once. The 503 is retried once (MaxRetries 1) and
  // then wrapped. Both texts must show the key replaced.
  for (const auto& [err, want] :
       {std::pair{refused, std::string("model: http status 401 body=bad key ***")},
        std::pair{busy, std::string("model: llm request failed after 1 retries: model: http "
                                    "status 503 body=key *** is busy")}}) {
    SCOPED_TRACE(want);
    auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{}, err}});
    FakeSleep sleep;
    const Outcome got = Drain(WithRetry(
        inner, RetryConfig{.MaxRetries = 1, .Sleep = sleep.func(), .Secrets = {"sk-live-1234"}}));
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].Message(), want);
  }
}

TEST(RetryTest, BackpressureUsesThePatientSchedule) {
  auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{}, Status(429)}});
  FakeSleep sleep;
  Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}));

  // A base of 5 s doubled gives 5, 10, 20, 40, 80 and 160 s, then 320 s is capped at 180 s. The
  // eight calls are the first try and seven retries.
  EXPECT_EQ(*sleep.waits, Seconds({5, 10, 20, 40, 80, 160, 180}));
  EXPECT_EQ(inner->calls(), 8u);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].Message(),
            "model: llm request hit provider backpressure after 7 retries: "
            "model: http status 429 body=busy");
}

TEST(RetryTest, EachFailureIsJudgedByItsKind) {
  struct Case {
    const char* name;
    base::Error err;
    std::vector<base::Duration> waits;  // empty: passed on unchanged, no retry
  };
  // Order of checks: status 400 is judged before the backpressure text is read, so "rate limit"
  // does not make it retryable. The overflow role is checked before any status, so the 503 inside
  // it does not count.
  const std::vector<Case> cases = {
      {"status decides before the text",
       base::Error::New("model: http status 400 body=rate limit"),
       {}},
      {"rate limit without status", base::Error::New("provider said: Rate limit exceeded"),
       Seconds({5, 10, 20, 40, 80, 160, 180})},
      {"connection reset", base::Error::New("read tcp 127.0.0.1:9: connection reset by peer"),
       Seconds({1, 2, 4, 8, 16})},
      {"overflow wrapping a 503", NewContextOverflowError(Status(503)), {}},
      {"retryable role says no", WithRetryRole("model: http status 503", false), {}},
      {"plain failure", base::Error::New("model: empty choices"), {}},
  };
  // Non-retryable cases come back as the same error after a single call; retryable ones get the
  // schedule of their kind.
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{}, c.err}});
    FakeSleep sleep;
    Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}), {});
    EXPECT_EQ(*sleep.waits, c.waits) << c.name;
    ASSERT_EQ(got.errors.size(), 1u) << c.name;
    if (c.waits.empty()) {
      EXPECT_TRUE(got.errors[0].SameAs(c.err)) << c.name << ": " << got.errors[0].Message();
      EXPECT_EQ(inner->calls(), 1u) << c.name;
    } else {
      EXPECT_TRUE(base::Is(got.errors[0], c.err)) << c.name;
    }
  }
}

TEST(RetryTest, AnIdleTimeOutIsTriedAgainOnlyOnce) {
  const base::Error idle = base::Error::Wrap(
      "Post \"http://p/v1\": idle time-out: no data from the server for 5m0s (i/o timeout)",
      {base::ErrIdleTimeout});
  struct Case {
    const char* name;
    std::vector<Attempt> script;  // the last attempt repeats
    std::vector<base::Duration> waits;
    std::string prefix;  // of the error passed on, before the idle time-out's text
  };
  // First case: the first idle time-out is retried after 1 s and the second exceeds the one extra
  // try, so the error names one retry. Second case: the 503 at count 0 waits 1 s, the idle
  // time-out at count 1 waits 2 s, and the next idle time-out at count 2 ends the call with two
  // retries.
  const std::vector<Case> cases = {
      {"a provider that never answers",
       {{{}, idle}},
       Seconds({1}),
       "model: llm request failed after 1 retries: "},
      {"after another kind of failure",
       {{{}, Status(503)}, {{}, idle}},
       Seconds({1, 2}),
       "model: llm request failed after 2 retries: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedLLM>(c.script);
    FakeSleep sleep;
    const Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}));
    EXPECT_EQ(*sleep.waits, c.waits);
    EXPECT_EQ(inner->calls(), c.waits.size() + 1);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].Message(), c.prefix + idle.Message());
    EXPECT_TRUE(base::Is(got.errors[0], base::ErrIdleTimeout));
  }
}

TEST(RetryTest, RecoversWhenALaterAttemptSucceeds) {
  auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{
      {{}, Status(502)}, {{}, Status(500)}, {{Delta("he"), Delta("llo"), Done("hello")}, {}}});
  FakeSleep sleep;
  Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}));
  EXPECT_EQ(*sleep.waits, Seconds({1, 2}));
  EXPECT_THAT(got.errors, IsEmpty());
  ASSERT_EQ(got.events.size(), 3u);
  EXPECT_EQ(got.events[1].PartDelta->TextDelta, "llo");
  EXPECT_EQ(got.events[2].Response->Message.TextContent(), "hello");
}

TEST(RetryTest, NoRetryOnceAnEventReachedTheConsumer) {
  const base::Error failure = Status(503);
  // The delta reaches the consumer before the 503, and a retry would repeat it, so the failure is
  // passed on as is after one call.
  auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{Delta("partial")}, failure}});
  FakeSleep sleep;
  Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}));
  EXPECT_THAT(*sleep.waits, IsEmpty());
  EXPECT_EQ(inner->calls(), 1u);
  ASSERT_EQ(got.events.size(), 1u);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_TRUE(got.errors[0].SameAs(failure));
}

TEST(RetryTest, RetryCountIsSharedAcrossKinds) {
  auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{
      {{}, Status(503)}, {{}, Status(429)}, {{}, Status(503)}, {{Done("ok")}, {}}});
  FakeSleep sleep;
  Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}));
  // Each wait uses the policy of its own failure but the shared count: the 503 at count 0 gives 1
  // s, the 429 at count 1 gives 5 x 2 = 10 s, and the 503 at count 2 gives 4 s.
  EXPECT_EQ(*sleep.waits, Seconds({1, 10, 4}));
  EXPECT_THAT(got.errors, IsEmpty());

  // The count already made can exhaust a policy with fewer retries: four
  // backpressure failures, then an ordinary one at count 4 of at most 2.
  auto mixed = std::make_shared<ScriptedLLM>(std::vector<Attempt>{
      {{}, Status(429)}, {{}, Status(429)}, {{}, Status(429)}, {{}, Status(503)}});
  FakeSleep sleep2;
  Outcome exhausted = Drain(WithRetry(mixed, RetryConfig{.MaxRetries = 2, .Sleep = sleep2.func()}));
  // The 429s at counts 0, 1 and 2 wait 5, 10 and 20 s under the backpressure limit of seven. The
  // 503 then arrives at count 3, already at or past the ordinary limit of two, and ends the call
  // naming 2 retries.
  EXPECT_EQ(*sleep2.waits, Seconds({5, 10, 20}));
  ASSERT_EQ(exhausted.errors.size(), 1u);
  EXPECT_EQ(exhausted.errors[0].Message(),
            "model: llm request failed after 2 retries: model: http status 503 body=busy");
}

TEST(RetryTest, ConsumerDecliningEndsTheCallQuietly) {
  auto inner = std::make_shared<ScriptedLLM>(
      std::vector<Attempt>{{{Delta("a"), Delta("b"), Done("ab")}, Status(503)}});
  FakeSleep sleep;
  int items = 0;
  WithRetry(inner, RetryConfig{.Sleep = sleep.func()})
      ->Generate({}, {})([&](StreamEvent, base::Error) { return ++items < 1; });
  EXPECT_EQ(items, 1);
  EXPECT_EQ(inner->stopped(), 1);
  EXPECT_EQ(inner->calls(), 1u);
  EXPECT_THAT(*sleep.waits, IsEmpty());
}

TEST(RetryTest, ConfigurationDefaultsAndCaps) {
  struct Case {
    const char* name;
    RetryConfig config;
    base::Error err;
    std::vector<base::Duration> waits;
  };
  // Capped: 2 and 4 s, then 8 and 16 s become 5 s. Base above the cap: the doubling loop never
  // runs and the base is cut to 3 s. Backpressure: 1 and 2 s, then 4 s becomes 2 s. Huge counts:
  // with a 1 ns base and the largest cap, only the count of waits and their order are checked, and
  // a wrap-around in the doubling would break that order.
  const std::vector<Case> cases = {
      {"negative and zero fields take defaults",
       RetryConfig{.MaxRetries = -1, .BaseDelay = -1s, .MaxDelay = 0s}, Status(500),
       Seconds({1, 2, 4, 8, 16})},
      {"capped ordinary waits", RetryConfig{.MaxRetries = 4, .BaseDelay = 2s, .MaxDelay = 5s},
       Status(500), Seconds({2, 4, 5, 5})},
      {"base above the cap", RetryConfig{.MaxRetries = 2, .BaseDelay = 10s, .MaxDelay = 3s},
       Status(500), Seconds({3, 3})},
      {"capped backpressure waits",
       RetryConfig{.RateLimitMaxRetries = 3, .RateLimitBaseDelay = 1s, .RateLimitMaxDelay = 2s},
       Status(429), Seconds({1, 2, 2})},
      {"huge counts do not overflow",
       RetryConfig{.MaxRetries = 80, .BaseDelay = 1ns, .MaxDelay = base::Duration::max()},
       Status(500),
       {}},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{}, c.err}});
    FakeSleep sleep;
    RetryConfig config = c.config;
    config.Sleep = sleep.func();
    Outcome got = Drain(WithRetry(inner, config));
    ASSERT_EQ(got.errors.size(), 1u) << c.name;
    if (!c.waits.empty()) {
      EXPECT_EQ(*sleep.waits, c.waits) << c.name;
      continue;
    }
    ASSERT_EQ(sleep.waits->size(), 80u) << c.name;
    for (std::size_t i = 1; i < sleep.waits->size(); ++i) {
      EXPECT_GE((*sleep.waits)[i], (*sleep.waits)[i - 1]) << c.name << " wait " << i;
    }
  }
}

TEST(RetryTest, RewrappingReplacesTheConfigurationInsteadOfNesting) {
  auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{}, Status(503)}});
  FakeSleep sleep;
  auto once = WithRetry(inner, RetryConfig{.MaxRetries = 3, .Sleep = sleep.func()});
  // Rewrapping unwraps to the scripted model, so only the second config counts: one retry after 1
  // s, and two calls.
  auto twice = WithRetry(once, RetryConfig{.MaxRetries = 1, .Sleep = sleep.func()});
  Outcome got = Drain(twice);
  EXPECT_EQ(inner->calls(), 2u);  // nested wrappers would make 2 x 4 calls
  EXPECT_EQ(*sleep.waits, Seconds({1}));
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].Message(),
            "model: llm request failed after 1 retries: model: http status 503 body=busy");
  // A null model yields a null pointer, not a wrapper.
  EXPECT_EQ(WithRetry(nullptr, {}), nullptr);
}

TEST(RetryTest, EveryAttemptGetsItsOwnCopyOfTheRequest) {
  auto inner = std::make_shared<ScriptedLLM>(
      std::vector<Attempt>{{{}, Status(503)}, {{}, Status(503)}, {{Done("ok")}, {}}});
  FakeSleep sleep;
  Request request = test_records::FullRequest();
  // An empty nested "properties" is added so the check also covers the cloning rule that keeps
  // nested empty objects. Each of the three attempts must record the caller's request exactly.
  request.Tools.push_back(
      test_records::FunctionSpec("PLAN", R"({"type":"object","properties":{}})"));
  const std::string original = test_records::Encode(ToJson(request));
  Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func()}), {}, request);
  ASSERT_EQ(inner->seen().size(), 3u);
  for (const std::string& seen : inner->seen()) EXPECT_EQ(seen, original);
}

TEST(RetryTest, ForwardsNameAndCapabilities) {
  auto with_caps = WithRetry(std::make_shared<ScriptedProvider>(std::vector<Attempt>{{}}), {});
  auto without = WithRetry(std::make_shared<ScriptedLLM>(std::vector<Attempt>{{}}), {});
  EXPECT_EQ(with_caps->Name(), "scripted-model");
  // The wrapper offers both interfaces even when the inner model does not, answering "" and 0 in
  // that case.
  for (const auto& [llm, provider, window] :
       {std::tuple{with_caps, "acme", 200000}, std::tuple{without, "", 0}}) {
    auto namer = std::dynamic_pointer_cast<ProviderNamer>(llm);
    auto reporter = std::dynamic_pointer_cast<ContextWindowReporter>(llm);
    ASSERT_NE(namer, nullptr);
    ASSERT_NE(reporter, nullptr);
    EXPECT_EQ(namer->ProviderName(), provider);
    EXPECT_EQ(reporter->ContextWindowTokens(), window);
  }
}

TEST(RetryTest, EndingContextStopsTheWaitWithItsError) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    auto inner = std::make_shared<ScriptedLLM>(std::vector<Attempt>{{{}, Status(503)}});
    // The real sleep, with a wait far longer than the test may take.
    auto llm = WithRetry(inner, RetryConfig{.BaseDelay = 1h, .MaxDelay = 2h});
    // Either the time-out or the thread ends the context after about 50 ms, long before the
    // hour-long wait would end.
    std::pair<base::Context, std::function<void()>> ctx =
        c.deadline ? base::WithTimeout(base::Context::Background(), 50ms)
                   : base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([cancel = ctx.second] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    Outcome got = Drain(llm, ctx.first);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    // Ends the context in both cases once the call has returned.
    ctx.second();

    EXPECT_LT(elapsed, 30s) << c.name;  // liveness only
    EXPECT_EQ(inner->calls(), 1u) << c.name;
    ASSERT_EQ(got.errors.size(), 1u) << c.name;
    // The error passed on is the context's own, not the 503 and not the sleep's.
    EXPECT_TRUE(got.errors[0].SameAs(c.deadline ? base::DeadlineExceeded : base::Canceled))
        << c.name << ": " << got.errors[0].Message();
  }
}

TEST(RetryTest, AProviderAskingForAWaitIsHeardAndEveryWaitIsTold) {
  struct Case {
    const char* name;
    std::string retry_after;
    base::Duration want;
  };
  // Status 429 puts these cases on the backpressure policy. "100000" is limited to a day and then
  // capped at 180 s. "0" is a valid hint and waits nothing. "soon" and "" carry no hint, so the
  // first backpressure wait of 5 s applies.
  const std::vector<Case> cases = {
      {"seconds", "3", 3s},
      {"zero", "0", 0s},
      {"capped by the longest wait", "100000", 180s},
      {"a date in the past", "Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"no number: the schedule", "soon", 5s},
      {"empty: the schedule", "", 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error limited = WithRetryAfter(Status(429), c.retry_after);
    EXPECT_EQ(limited.Message(), Status(429).Message()) << "the text stays the provider's";
    auto inner = std::make_shared<ScriptedLLM>(
        std::vector<Attempt>{{{}, limited}, {{Done("fine")}, base::Error()}});
    FakeSleep sleep;
    std::vector<std::tuple<std::string, base::Duration, int>> told;
    Outcome got = Drain(WithRetry(inner, RetryConfig{.Sleep = sleep.func(),
                                                     .OnRetry = [&](const base::Error& reason,
                                                                    base::Duration wait,
                                                                    int attempt) {
                                                       told.emplace_back(reason.Message(), wait,
                                                                         attempt);
                                                     }}));
    EXPECT_THAT(got.errors, IsEmpty());
    EXPECT_EQ(*sleep.waits, std::vector<base::Duration>{c.want});
    // OnRetry hears the original message, the wait actually slept, and 1 for the first retry.
    EXPECT_THAT(told, ElementsAre(std::make_tuple(Status(429).Message(), c.want, 1)));
  }

  // A date in the future: about its distance from now.
  const std::time_t later = std::time(nullptr) + 90;
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
  const base::Error dated = WithRetryAfter(Status(503), date);
  const auto* hint = base::As<RetryAfterHint>(dated);
  ASSERT_NE(hint, nullptr);
  // The date has whole-second resolution and time passes between formatting and parsing, so a
  // window is checked instead of exactly 90 s.
  EXPECT_GE(hint->Wait, 80s);
  EXPECT_LE(hint->Wait, 90s);
}

TEST(ClassifyTest, RetryableAndBackpressure) {
  // The HTTP layer's errors are judged by their kind, not their text.
  auto http_error = [](base::HttpErrorKind kind, std::string what) {
    base::UrlError payload;
    payload.kind = kind;
    payload.op = "Post";
    payload.url = "http://127.0.0.1:1/v1";
    return base::Error::WithPayload("Post \"http://127.0.0.1:1/v1\": " + what, payload);
  };
  const base::Error transport = http_error(base::HttpErrorKind::kReadWrite, "read tcp: oops");

  struct Case {
    const char* name;
    base::Error err;
    bool retryable;
    bool backpressure;
  };
  // Rows that show the order of checks: a cancel or deadline anywhere in the chain wins over a
  // status. A context overflow is never retryable, though the 429 in its text still counts as
  // backpressure. A role's answer beats both status and text. A status of 0, or one too large to
  // parse, counts as none and leaves only the text.
  const std::vector<Case> cases = {
      {"nil", base::Error(), false, false},
      {"cancelled", base::Canceled, false, false},
      {"wrapped deadline naming 503",
       base::Errorf("model: http status 503: %w", base::DeadlineExceeded), false, false},
      {"transport error wrapping cancel", base::Errorf("Post \"x\": %w", base::Canceled), false,
       false},
      {"context overflow", NewContextOverflowError(Status(429)), false, true},
      {"retryable role yes beats status", WithRetryRole("model: http status 400", true), true,
       false},
      {"retryable role no beats status", WithRetryRole("model: http status 503", false), false,
       false},
      {"backpressure role no beats text", WithBackpressureRole("rate limit", false), false, false},
      {"backpressure role yes", WithBackpressureRole("slow down", true), true, true},
      {"500", Status(500), true, false},
      {"503 upper case", base::Error::New("  HTTP Status 503"), true, false},
      {"529", Status(529), true, true},
      {"408", Status(408), true, false},
      {"409", Status(409), true, false},
      {"425", Status(425), true, false},
      {"429", Status(429), true, true},
      {"400", Status(400), false, false},
      {"404", Status(404), false, false},
      {"400 naming a rate limit", base::Error::New("model: http status 400 body=rate limit"), false,
       true},
      {"status without digits", base::Error::New("http status abc"), false, false},
      {"status zero", base::Error::New("model: http status 0"), false, false},
      {"status too large", base::Error::New("http status 99999999999999999999"), false, false},
      {"rate limit text", base::Error::New("Rate Limit exceeded"), true, true},
      {"ratelimit", base::Error::New("ratelimit"), true, true},
      {"too many requests", base::Error::New("Too Many Requests"), true, true},
      {"overloaded", base::Error::New("{\"type\":\"overloaded_error\"}"), true, true},
      {"server overloaded", base::Error::New("server overloaded"), true, true},
      {"codefree", base::Error::New("codefree: retcode=51 busy"), true, true},
      {"connection refused", base::Error::New("dial tcp 127.0.0.1:1: connect: connection refused"),
       true, false},
      {"connection reset", base::Error::New("read: connection reset by peer"), true, false},
      {"connection aborted", base::Error::New("connection aborted"), true, false},
      {"broken pipe", base::Error::New("write: broken pipe"), true, false},
      {"unexpected EOF", base::Error::New("providers: sse scanner: unexpected EOF"), true, false},
      {"EOF", base::Error::New("EOF"), true, false},
      // A name that did not resolve will not resolve on the next try either.
      {"no such host", base::Error::New("dial tcp: lookup x: no such host"), false, false},
      {"dns payload", http_error(base::HttpErrorKind::kDns, "dial tcp: lookup x: no such host"),
       false, false},
      {"i/o timeout", base::Error::New("dial tcp 127.0.0.1:1: i/o timeout"), true, false},
      {"tls handshake timeout", base::Error::New("net/http: TLS handshake timeout"), true, false},
      {"header timeout", base::ErrResponseHeaderTimeout, true, false},
      {"temporary failure", base::Error::New("lookup: Temporary failure in name resolution"), true,
       false},
      {"transport payload", transport, true, false},
      {"wrapped transport payload", base::Errorf("model: send: %w", transport), true, false},
      {"bad scheme", http_error(base::HttpErrorKind::kUrl, "unsupported protocol scheme \"ftp\""),
       false, false},
      {"bad header",
       http_error(base::HttpErrorKind::kRequest, "net/http: invalid header field value for \"X\""),
       false, false},
      {"malformed answer naming an EOF",
       http_error(base::HttpErrorKind::kResponse, "malformed HTTP response: EOF in chunk"), false,
       false},
      {"body ended early", base::Errorf("providers: sse scanner: %w", base::ErrUnexpectedEOF), true,
       false},
      {"ordinary failure", base::Error::New("model: empty choices"), false, false},
      {"blank text", base::Error::New("   "), false, false},
  };
  // Also from the table: a name that does not resolve is not retried, whether its payload kind
  // says DNS or its "no such host" text matches no network word. A payload of a non-transport kind
  // ends the check before its text is read, so "EOF" in a malformed answer does not count. A body
  // cut short is found through base::ErrUnexpectedEOF.
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryableLLMError(c.err), c.retryable) << c.name;
    EXPECT_EQ(IsBackpressureLLMError(c.err), c.backpressure) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model
