/*
 * Tests of the local runtime. They cover how it is built and how its config is normalised, how the
 * ACP agent registry is replaced, and how run, turn and kernel epoch ids come from one counter.
 * They also check how runs of one session exclude each other, both inside one program and through
 * session leases across programs, and how run state moves between running, completed, failed and
 * interrupted. Cancellation, the event queue and the compaction guard are tested last. Tests build
 * requests through RuntimeTest, and the Gate agent holds a run open until the test releases or
 * cancels it.
 */
#include "sdk/runtime/local/runtime.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "sdk/controller/acp/manager.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/session_lease.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/subagent/acp/runner.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using testing::AssistantEvent;
using testing::Drain;
using testing::Eventually;
using testing::MakeAgent;

class RuntimeTest : public testing::StoreFixture {
 protected:
  // Builds a request for app "app", user "u" and the given session, "s1" by default. A null agent
  // leaves Agent empty in the request.
  RunRequest Request(std::shared_ptr<runtime::Agent> agent = nullptr, std::string id = "s1") {
    return RunRequest{.SessionRef = {.AppName = "app", .UserID = "u", .SessionID = std::move(id)},
                      .Agent = std::move(agent)};
  }

  // Returns the status when RunState succeeds and the error message when it fails, so a test
  // compares one string either way. Only SessionID is set in the reference.
  std::string State(Runtime& rt, std::string id = "s1") {
    auto state = rt.RunState(ctx_, {.SessionID = std::move(id)});
    return state ? state->Status : state.error().Message();
  }
};

// An agent that yields nothing until released, or until its run is cancelled.
struct Gate {
  // Set as soon as the agent body begins. Tests wait on it to be sure the run is inside its turn
  // and holds the session.
  base::Latch started;
  // Awaited with the run's own context, so the agent ends either when the test sets it or when the
  // run is cancelled.
  base::Latch release;
  std::shared_ptr<runtime::Agent> Agent() {
    return MakeAgent([this](auto ctx, const auto& yield) {
      started.Set();
      // A failed wait means the run's context ended, and that context's error becomes the run's
      // only error.
      if (!release.Wait(ctx->Ctx())) {
        yield(session::Event{}, ctx->Err());
        return;
      }
      yield(AssistantEvent("released"), base::Error());
    });
  }
};

// New fails without a sessions service or without an agent factory. With both, the defaults are:
// policy mode auto-review, both built-in policies present, the normalised zero compaction config
// with compaction off, and a stream controller. With no Assembly agents there are no subagents, no
// controllers and no registry, so UpdateACPAgents fails.
TEST_F(RuntimeTest, NewRequiresSessionsAndFactoryAndSettlesItsDefaults) {
  auto no_sessions = New({.AgentFactory = std::make_shared<testing::FuncFactory>()});
  ASSERT_FALSE(no_sessions);
  EXPECT_EQ(no_sessions.error().Message(), "sdk/runtime/local: sessions service is required");
  auto no_factory = New({.Sessions = sessions_});
  ASSERT_FALSE(no_factory);
  EXPECT_EQ(no_factory.error().Message(), "sdk/runtime/local: agent factory is required");

  auto rt =
      NewRuntime({.Sessions = sessions_, .AgentFactory = std::make_shared<testing::FuncFactory>()});
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->DefaultPolicyMode(), "auto-review");
  for (const char* name : {"auto-review", "manual"}) {
    auto found = rt->Policies()->Lookup(ctx_, name);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->Found) << name;
  }
  EXPECT_EQ(rt->Compaction(), normalizeCompactionConfig({}));
  EXPECT_FALSE(rt->Compaction().Enabled);
  EXPECT_NE(std::dynamic_pointer_cast<stream::Controller>(rt->Streams()), nullptr);
  EXPECT_EQ(rt->Subagents(), nullptr);
  EXPECT_EQ(rt->Controllers(), nullptr);
  auto update = rt->UpdateACPAgents({{.Name = "x", .Command = "x"}});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(), "sdk/runtime/local: ACP registry is not configured");
}

// Empty and recognised words collapse to auto-review, and manual is matched whatever its case or
// padding. A word outside the table, such as " Strict ", is only trimmed, so its case is kept.
TEST_F(RuntimeTest, DefaultPolicyModeIsNormalised) {
  const struct {
    const char* configured;
    const char* want;
  } cases[] = {
      {"", "auto-review"},
      {"  FULL_ACCESS \t", "auto-review"},
      {"Plan", "auto-review"},
      {"manual", "manual"},
      {" MANUAL ", "manual"},
      {" Strict ", "Strict"},
      {"auto_review", "auto-review"},
  };
  for (const auto& c : cases) {
    RuntimeConfig config = Config();
    config.DefaultPolicyMode = c.configured;
    auto rt = NewRuntime(config);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->DefaultPolicyMode(), c.want) << c.configured;
  }
}

// Each listed word maps to auto-review after trimming and case folding, for example " Auto " and
// "FULL_CONTROL". An unknown word is trimmed but keeps its case, so "  yolo-Mode " becomes
// "yolo-Mode".
TEST(PolicyModeTest, WordsOfTheTable) {
  for (const char* word : {"", " ", "auto", "plan", "default", "autoreview", "auto-review",
                           "auto_review", "full_access", "FULL_CONTROL", " Auto "}) {
    EXPECT_EQ(normalizePolicyMode(word), "auto-review") << word;
  }
  EXPECT_EQ(normalizePolicyMode(" Manual\n"), "manual");
  EXPECT_EQ(normalizePolicyMode("  yolo-Mode "), "yolo-Mode");
}

// The first block pins the defaults that replace each zero field.
TEST(CompactionConfigTest, NormaliseFillsOnlyWhatIsBelowOne) {
  const CompactionConfig defaults = normalizeCompactionConfig({});
  EXPECT_EQ(defaults.DefaultContextWindowTokens, 200000);
  EXPECT_EQ(defaults.ReserveOutputTokens, 5000);
  EXPECT_EQ(defaults.SafetyMarginTokens, 2048);
  EXPECT_EQ(defaults.RetainedUserTokenLimit, 20000);
  EXPECT_EQ(defaults.SegmentTokenBudget, 24000);
  EXPECT_EQ(defaults.MaxSegmentDepth, 8);
  EXPECT_EQ(defaults.MaxRetryAttempts, 3);
  EXPECT_EQ(defaults.RetryBaseDelay, std::chrono::milliseconds(500));
  EXPECT_EQ(defaults.RetryMaxDelay, std::chrono::seconds(8));

  // The negative reserve (-5) and the negative max delay (-1ns) are below one and are replaced by
  // 5000 and 8s. The 1ns base delay and the single retry attempt are kept. The ratios pass through
  // untouched, including -1.
  const CompactionConfig set{.Enabled = true,
                             .WatermarkRatio = 0.5,
                             .ForceWatermarkRatio = -1,
                             .DefaultContextWindowTokens = 8000,
                             .ReserveOutputTokens = -5,
                             .MaxRetryAttempts = 1,
                             .RetryBaseDelay = std::chrono::nanoseconds(1),
                             .RetryMaxDelay = std::chrono::nanoseconds(-1)};
  const CompactionConfig got = normalizeCompactionConfig(set);
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.WatermarkRatio, 0.5);
  EXPECT_EQ(got.ForceWatermarkRatio, -1);
  EXPECT_EQ(got.DefaultContextWindowTokens, 8000);
  EXPECT_EQ(got.ReserveOutputTokens, 5000);
  EXPECT_EQ(got.MaxRetryAttempts, 1);
  EXPECT_EQ(got.RetryBaseDelay, std::chrono::nanoseconds(1));
  EXPECT_EQ(got.RetryMaxDelay, std::chrono::seconds(8));
}

// A non-empty Assembly.Agents list makes the runtime build an ACP registry, a subagent runner and
// a controller manager over it.
TEST_F(RuntimeTest, AssemblyAgentsMakeTheRegistry) {
  RuntimeConfig config = Config();
  config.Assembly.Agents = {{.Name = "self", .Command = "nuvrel"}};
  auto rt = NewRuntime(config);
  ASSERT_TRUE(rt);
  // SPAWN's runner starts the registry's agents.
  ASSERT_NE(std::dynamic_pointer_cast<subagent::acp::Runner>(rt->Subagents()), nullptr);
  auto spawned = rt->Subagents()->Spawn(ctx_, {}, {.Agent = "nobody", .Prompt = "hi"});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().Message(), R"(sdk/subagent/acp: agent "nobody" not found)");
  // The controller manager runs over the same registry.
  EXPECT_NE(std::dynamic_pointer_cast<controller::acp::Manager>(rt->Controllers()), nullptr);
  EXPECT_EQ(rt->Assembly().Agents.size(), 1u);
  ASSERT_NE(rt->ACPAgents(), nullptr);
  // While the registry holds an agent, an empty name still resolves.
  EXPECT_TRUE(rt->ACPAgents()->Resolve(""));

  // An invalid list changes nothing; a valid one replaces registry and list.
  auto update = rt->UpdateACPAgents({{.Name = "coder", .Command = "c"}, {.Name = "broken"}});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(),
            R"(sdk/subagent/acp: command is required for agent "broken")");
  EXPECT_TRUE(rt->ACPAgents()->Resolve("self"));
  EXPECT_FALSE(rt->ACPAgents()->Resolve("coder"));
  EXPECT_EQ(rt->Assembly().Agents.size(), 1u);
  ASSERT_TRUE(rt->UpdateACPAgents({{.Name = "coder", .Command = "c"}}));
  EXPECT_FALSE(rt->ACPAgents()->Resolve("self"));
  EXPECT_TRUE(rt->ACPAgents()->Resolve("coder"));
  EXPECT_EQ(rt->Assembly().Agents.at(0).Name, "coder");
  // Spawn now resolves against the replaced registry, so the removed "self" is not found.
  spawned = rt->Subagents()->Spawn(ctx_, {}, {.Agent = "self", .Prompt = "hi"});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().Message(), R"(sdk/subagent/acp: agent "self" not found)");

  // Runs work all the same.
  StartSession();
  auto run = rt->Run(ctx_, Request());
  ASSERT_TRUE(run) << run.error().Message();
  Drain(*run->Handle);

  RuntimeConfig invalid = Config();
  // A name of only whitespace counts as missing.
  invalid.Assembly.Agents = {{.Name = " ", .Command = "x"}};
  auto bad = New(invalid);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "sdk/subagent/acp: agent name is required");

  // Explicit Subagents together with Assembly.Agents is refused at construction.
  config.Subagents = rt->Subagents();
  auto refused = New(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "sdk/runtime/local: Assembly.Agents cannot be combined with explicit Controllers or "
            "Subagents");
}

// One counter feeds every id. On an unbound session the first run takes kernel-1 for the epoch,
// run-2 for the run and 3 for its turn. The second run finds the stored binding, so it takes run-4
// and turn 5, and the next probe is 6.
TEST_F(RuntimeTest, FirstRunBindsTheKernelControllerAndNumbersIdsFromOneCounter) {
  StartSession();
  auto rt = NewRuntime(Config());
  // Moves the clock so that AttachedAt is shown to take the clock's time at the run.
  clock_->Advance(std::chrono::seconds(5));

  auto first = rt->Run(ctx_, Request());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Session.Controller.Kind, "kernel");
  EXPECT_EQ(first->Session.Controller.ControllerID, "sdk-kernel");
  EXPECT_EQ(first->Session.Controller.EpochID, "kernel-1");
  EXPECT_EQ(first->Session.Controller.Source, "runtime");
  EXPECT_EQ(first->Session.Controller.AttachedAt, clock_->Now());
  EXPECT_EQ(first->Handle->RunID(), "run-2");
  EXPECT_TRUE(Drain(*first->Handle).is_error.empty());

  // The binding was stored; the next run takes no kernel id.
  auto stored = sessions_->Session(ctx_, {.SessionID = "s1"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Controller.EpochID, "kernel-1");

  auto second = rt->Run(ctx_, Request());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Session.Controller.EpochID, "kernel-1");
  EXPECT_EQ(second->Handle->RunID(), "run-4");
  Drain(*second->Handle);
  // Turn ids took 3 and 5.
  EXPECT_EQ(rt->nextID("probe"), "probe-6");
}

// The session is already bound, so no kernel epoch id is taken. The runs get run-1 and run-3, and
// turn ids take 2 and 4.
TEST_F(RuntimeTest, RunsOnABoundSessionStartAtOne) {
  StartSession();
  auto bind = sessions_->BindController(ctx_, {.SessionRef = {.SessionID = "s1"},
                                               .Binding = {.Kind = "kernel", .ControllerID = "k"}});
  ASSERT_TRUE(bind);
  auto rt = NewRuntime(Config());
  auto first = rt->Run(ctx_, Request());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Handle->RunID(), "run-1");
  Drain(*first->Handle);
  auto second = rt->Run(ctx_, Request());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Handle->RunID(), "run-3");
  Drain(*second->Handle);
}

// A blank generated id falls back to the counter: kernel-1, run-2, turn 3, probe-4. A non-blank
// one is trimmed and used as is, taking no number, so the turn takes 2 and the probe 3.
TEST_F(RuntimeTest, RunIDGenerator) {
  // Each case on a fresh unbound session: kernel-1 comes first.
  const struct {
    const char* session;
    const char* generated;
    const char* want_run;
    const char* want_next;  // after the turn id
  } cases[] = {
      {"g1", " \t ", "run-2", "probe-4"},
      {"g2", "  my-run ", "my-run", "probe-3"},
  };
  for (const auto& c : cases) {
    StartSession(c.session);
    RuntimeConfig config = Config();
    config.RunIDGenerator = [g = std::string(c.generated)] { return g; };
    auto rt = NewRuntime(config);
    auto run = rt->Run(ctx_, Request(nullptr, c.session));
    ASSERT_TRUE(run);
    Drain(*run->Handle);
    EXPECT_EQ(run->Handle->RunID(), c.want_run) << c.generated;
    EXPECT_EQ(rt->nextID("probe"), c.want_next) << c.generated;
  }
}

// Before any run the session has no run state, and RunState fails with ErrSessionNotFound.
TEST_F(RuntimeTest, RunStateFollowsTheLastRun) {
  StartSession();
  auto rt = NewRuntime(Config());
  auto none = rt->RunState(ctx_, {.SessionID = "s1"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), session::ErrSessionNotFound));

  const base::Error boom = base::Error::New("model exploded");
  auto failed = rt->Run(ctx_, Request(MakeAgent([&](auto, const auto& yield) {
                          if (!yield(AssistantEvent("one"), base::Error())) return;
                          if (!yield(AssistantEvent("two"), base::Error())) return;
                          yield(session::Event{}, boom);
                        })));
  ASSERT_TRUE(failed);
  const testing::Drained items = Drain(*failed->Handle);
  // Events come out in yield order, and the final error arrives as its own item, as the is_error
  // pattern shows.
  ASSERT_EQ(items.is_error, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(items.events[0].Text, "one");
  EXPECT_EQ(items.events[1].Text, "two");
  EXPECT_TRUE(items.errors[0].SameAs(boom));

  // The padded session id is trimmed before lookup. A failed run keeps its run id as ActiveRunID
  // and records the error message as LastError.
  auto state = rt->RunState(ctx_, {.SessionID = " s1 "});
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (runtime::RunState{.Status = "failed",
                                       .ActiveRunID = "run-2",
                                       .LastError = "model exploded",
                                       .UpdatedAt = clock_->Now()}));

  Gate gate;
  auto next = rt->Run(ctx_, Request(gate.Agent()));
  ASSERT_TRUE(next);
  state = rt->RunState(ctx_, {.SessionID = "s1"});
  ASSERT_TRUE(state);
  // A new run replaces the state at once, clearing LastError and taking the next run id, run-4.
  EXPECT_EQ(*state, (runtime::RunState{
                        .Status = "running", .ActiveRunID = "run-4", .UpdatedAt = clock_->Now()}));
  gate.release.Set();
  EXPECT_TRUE(Drain(*next->Handle).errors.empty());
  EXPECT_EQ(State(*rt), "completed");
}

// Two programs sharing the store stand for two runtimes over stores of their
// own on the same directory: the lock file is opened by each, as by two
// processes.
TEST_F(RuntimeTest, ARunInAnotherProgramHoldsTheSessionToo) {
  // The second runtime uses its own service over the same directory, so the only thing shared is
  // the on-disk session lock.
  StartSession();
  auto rt = NewRuntime(Config());
  auto other_sessions = session::file::NewService(session::file::NewStore(dir_.path()));
  RuntimeConfig other_config = Config();
  other_config.Sessions = other_sessions;
  auto other = NewRuntime(other_config);
  Gate gate;
  auto first = rt->Run(ctx_, Request(gate.Agent()));
  ASSERT_TRUE(first);
  // Waits until the first run is inside its turn, so its lock is held before the other runtime
  // tries.
  gate.started.Wait();
  auto events = sessions_->Events(ctx_, {.SessionRef = Request().SessionRef});
  ASSERT_TRUE(events);

  auto refused = other->Run(ctx_, Request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "sdk/runtime/local: session \"s1\" already has an active run");
  auto after = sessions_->Events(ctx_, {.SessionRef = Request().SessionRef});
  ASSERT_TRUE(after);
  // Counting events before and after shows the refusal happens before anything is written to the
  // session.
  EXPECT_EQ(after->size(), events->size()) << "the refused run wrote nothing";

  gate.release.Set();
  Drain(*first->Handle);
  auto next = other->Run(ctx_, Request());
  ASSERT_TRUE(next) << next.error().Message();
  Drain(*next->Handle);
}

// Claims within one program share the lock; another program's claim is
// refused, or waits (as a manual compaction does) until the lock is free or
// its context ends.
TEST_F(RuntimeTest, SessionClaimsAcrossPrograms) {
  StartSession();
  const session::SessionRef ref = Request().SessionRef;
  // Wraps a service's SessionLocker in sessionLeases. Each service made here stands for one
  // program.
  const auto locker = [&](const std::shared_ptr<session::Service>& service) {
    return std::make_shared<sessionLeases>(
        std::dynamic_pointer_cast<session::SessionLocker>(service));
  };
  auto here = locker(sessions_);
  auto there = locker(session::file::NewService(session::file::NewStore(dir_.path())));

  // tryClaim yields a lease, which is true when claimed.
  auto turn = here->tryClaim(ctx_, ref);
  ASSERT_TRUE(turn && *turn);
  auto compaction = here->claimWaiting(ctx_, ref);
  ASSERT_TRUE(compaction && *compaction) << "a second claim of this program shares the lock";
  // A claim refused because another program holds the lock is a false lease, not an error.
  auto refused = there->tryClaim(ctx_, ref);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // claimWaiting keeps waiting while the lock is held elsewhere, and gives up with
  // DeadlineExceeded when the 120ms context ends.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(120));
  auto timed_out = there->claimWaiting(short_ctx, ref);
  cancel();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::DeadlineExceeded));

  turn->reset();
  EXPECT_FALSE(*there->tryClaim(ctx_, ref)) << "held while any claim of this program lives";
  // Drops the last local claim after 100ms. The blocked claimWaiting below succeeds only then.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    compaction->reset();
  });
  auto waited = there->claimWaiting(ctx_, ref);
  release.join();
  ASSERT_TRUE(waited && *waited);

  // For an unknown session the claim fails with ErrSessionNotFound instead of returning false.
  auto unknown = there->tryClaim(ctx_, {.SessionID = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), session::ErrSessionNotFound));
}

// Inside one runtime a second run of a busy session is refused at once, while a different session
// runs freely. The first run is run-2 because kernel-1 came first.
TEST_F(RuntimeTest, ASecondRunOfTheSameSessionIsRefusedWhileATurnGoes) {
  StartSession();
  StartSession("s2");
  auto rt = NewRuntime(Config());
  Gate gate;
  auto first = rt->Run(ctx_, Request(gate.Agent()));
  ASSERT_TRUE(first);
  gate.started.Wait();

  auto second = rt->Run(ctx_, Request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "sdk/runtime/local: session \"s1\" already has an active run");
  auto state = rt->RunState(ctx_, {.SessionID = "s1"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "running");
  EXPECT_EQ(state->ActiveRunID, "run-2");

  // Another session is not held up.
  auto other = rt->Run(ctx_, Request(nullptr, "s2"));
  ASSERT_TRUE(other) << other.error().Message();
  Drain(*other->Handle);

  gate.release.Set();
  Drain(*first->Handle);
  auto again = rt->Run(ctx_, Request());
  ASSERT_TRUE(again) << again.error().Message();
  Drain(*again->Handle);
  EXPECT_EQ(State(*rt), "completed");
}

// The agent yields 200 display-only chunks to a consumer that never reads. The queue takes 64, and
// the 65th yield blocks.
TEST_F(RuntimeTest, ACancelledRunWhoseConsumerNeverReadsEnds) {
  StartSession();
  auto rt = NewRuntime(Config());
  std::atomic<int> yielded = 0;
  auto run = rt->Run(ctx_, Request(MakeAgent([&](auto, const auto& yield) {
                       // Display-only chunks: the queue is what is tested, not the store.
                       session::Event chunk = AssistantEvent("chunk");
                       chunk.Visibility = session::kVisibilityUIOnly;
                       for (int i = 0; i < 200; ++i) {
                         ++yielded;
                         if (!yield(chunk, base::Error())) return;
                       }
                     })));
  ASSERT_TRUE(run);
  // The queue holds 64; the 65th publish waits for room that never comes.
  ASSERT_TRUE(Eventually([&] { return yielded.load() == 65; }));
  EXPECT_EQ(State(*rt), "running");

  // Cancelling unblocks the pending yield, which returns false, so the agent stops at 65. The
  // state becomes interrupted with LastError "context canceled".
  EXPECT_TRUE(run->Handle->Cancel());
  ASSERT_TRUE(Eventually([&] { return State(*rt) == "interrupted"; }));
  auto state = rt->RunState(ctx_, {.SessionID = "s1"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->LastError, "context canceled");
  EXPECT_EQ(yielded.load(), 65);

  // The queue keeps what it held and is closed; the dropped items are gone.
  const testing::Drained items = Drain(*run->Handle);
  // The 64 queued chunks remain to be read, and no cancellation error is queued behind them.
  EXPECT_EQ(items.events.size(), 64u);
  EXPECT_TRUE(items.errors.empty());
  rt.reset();  // joins the run's task
}

// Destroying the runtime cancels a run still in its turn, and the run reports a single Canceled
// error.
TEST_F(RuntimeTest, DestroyingTheRuntimeCancelsRunsStillGoing) {
  StartSession();
  auto rt = NewRuntime(Config());
  Gate gate;
  auto run = rt->Run(ctx_, Request(gate.Agent()));
  ASSERT_TRUE(run);
  gate.started.Wait();
  rt.reset();
  const testing::Drained items = Drain(*run->Handle);
  ASSERT_EQ(items.errors.size(), 1u);
  EXPECT_TRUE(base::Is(items.errors[0], base::Canceled));
}

// setCancelHook does not call the hook before cancellation. The first Cancel calls it once and
// returns true. A later Cancel returns false and calls nothing. A hook set after cancellation is
// called at once.
TEST_F(RuntimeTest, CancelAndItsHook) {
  StartSession();
  auto rt = NewRuntime(Config());
  Gate gate;
  auto run = rt->Run(ctx_, Request(gate.Agent()));
  ASSERT_TRUE(run);
  auto handle = std::dynamic_pointer_cast<runner>(run->Handle);
  ASSERT_NE(handle, nullptr);
  int before = 0;
  handle->setCancelHook([&] { return ++before > 0; });
  EXPECT_EQ(before, 0);

  EXPECT_TRUE(handle->Cancel());
  EXPECT_EQ(before, 1);
  EXPECT_FALSE(handle->Cancel());
  EXPECT_EQ(before, 1);

  int after = 0;
  handle->setCancelHook([&] { return ++after > 0; });
  EXPECT_EQ(after, 1);

  const testing::Drained items = Drain(*handle);
  ASSERT_EQ(items.errors.size(), 1u);
  EXPECT_EQ(items.errors[0].Message(), "context canceled");
  auto state = rt->RunState(ctx_, {.SessionID = "s1"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "interrupted");
  EXPECT_EQ(state->LastError, "context canceled");

  // Cancelling after the end still answers true the first time.
  Gate done;
  done.release.Set();
  auto finished = rt->Run(ctx_, Request(done.Agent()));
  ASSERT_TRUE(finished);
  Drain(*finished->Handle);
  EXPECT_TRUE(finished->Handle->Cancel());
  EXPECT_EQ(State(*rt), "completed");
}

// Cancelling the caller's context interrupts the run. A deadline on that context fails it with
// DeadlineExceeded, because the gate is never released and the 10ms timeout ends the wait.
TEST_F(RuntimeTest, CallerContextEndingInterruptsAndADeadlineFails) {
  StartSession();
  auto rt = NewRuntime(Config());
  {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    Gate gate;
    auto run = rt->Run(ctx, Request(gate.Agent()));
    ASSERT_TRUE(run);
    gate.started.Wait();
    cancel();
    Drain(*run->Handle);
    EXPECT_EQ(State(*rt), "interrupted");
  }
  {
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(10));
    Gate gate;
    auto run = rt->Run(ctx, Request(gate.Agent()));
    ASSERT_TRUE(run);
    const testing::Drained items = Drain(*run->Handle);
    ASSERT_EQ(items.errors.size(), 1u);
    EXPECT_TRUE(base::Is(items.errors[0], base::DeadlineExceeded));
    EXPECT_EQ(State(*rt), "failed");
  }
}

// A cancelled context, or Canceled anywhere in a wrapped error chain, gives interrupted. Any other
// error gives failed, DeadlineExceeded included, when the context is still live.
TEST(InterruptedOrFailedTest, CancellationAnywhereInterrupts) {
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  const base::Error wrapped = base::Errorf("turn: %w", base::Canceled);
  EXPECT_EQ(interruptedOrFailedStatus(base::Context(), wrapped), "interrupted");
  EXPECT_EQ(interruptedOrFailedStatus(cancelled, base::Error::New("x")), "interrupted");
  EXPECT_EQ(interruptedOrFailedStatus(base::Context(), base::Error::New("x")), "failed");
  EXPECT_EQ(interruptedOrFailedStatus(base::Context(), base::DeadlineExceeded), "failed");
}

// Submit with text fails with ErrRunTakesNoInput, while an empty submit succeeds.
TEST_F(RuntimeTest, SubmitTakesNoInputAndCloseLeavesTheRunAlone) {
  StartSession();
  auto rt = NewRuntime(Config());
  Gate gate;
  auto run = rt->Run(ctx_, Request(gate.Agent()));
  ASSERT_TRUE(run);
  auto refused = run->Handle->Submit(ctx_, {.Text = "more"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), runtime::ErrRunTakesNoInput));
  EXPECT_TRUE(run->Handle->Submit(ctx_, {}));

  // Close returns true yet does not stop the run: the agent still yields its event and the run
  // completes.
  EXPECT_TRUE(run->Handle->Close());
  gate.release.Set();
  const testing::Drained items = Drain(*run->Handle);
  ASSERT_EQ(items.events.size(), 1u);
  EXPECT_EQ(items.events[0].Text, "released");
  EXPECT_EQ(State(*rt), "completed");
}

TEST_F(RuntimeTest, EventsStopsWhenTheConsumerDeclinesAndHandsOutCopies) {
  StartSession();
  auto rt = NewRuntime(Config());
  auto run = rt->Run(ctx_, Request(MakeAgent([](auto, const auto& yield) {
                       for (const char* text : {"a", "b", "c"}) {
                         if (!yield(AssistantEvent(text), base::Error())) return;
                       }
                     })));
  ASSERT_TRUE(run);
  std::vector<std::string> seen;
  // Returning false from the consumer stops iteration after the first event, "a".
  run->Handle->Events()([&](session::Event event, base::Error) {
    seen.push_back(event.Text);
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  // A second pass reads on from the same queue.
  const testing::Drained rest = Drain(*run->Handle);
  ASSERT_EQ(rest.events.size(), 2u);
  EXPECT_EQ(rest.events[0].Text, "b");
}

// beginCompaction succeeds only for the first caller while the compaction is held.
TEST_F(RuntimeTest, ATurnWaitsForACompactionOfItsSession) {
  StartSession();
  auto rt = NewRuntime(Config());
  ASSERT_TRUE(rt->turnGuard().beginCompaction("s1"));
  EXPECT_FALSE(rt->turnGuard().beginCompaction("s1"));

  // Cancelled while waiting: the agent never ran.
  std::atomic<bool> ran = false;
  // The run waits for the compaction instead of being refused, and while waiting it also holds the
  // guard.
  auto waiting = rt->Run(ctx_, Request(MakeAgent([&](auto, const auto&) { ran = true; })));
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(rt->turnGuard().beginCompaction("s1"));  // the turn holds it too
  // Cancelling during the wait interrupts the run before its agent starts.
  waiting->Handle->Cancel();
  Drain(*waiting->Handle);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(State(*rt), "interrupted");

  auto run = rt->Run(ctx_, Request(MakeAgent([&](auto, const auto&) { ran = true; })));
  ASSERT_TRUE(run);
  // Ending the compaction lets the waiting run's agent start. Once the run completes, the guard is
  // free again.
  rt->turnGuard().endCompaction("s1");
  Drain(*run->Handle);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(State(*rt), "completed");
  EXPECT_TRUE(rt->turnGuard().beginCompaction("s1"));
  rt->turnGuard().endCompaction("s1");
}

// A missing session, and a session bound to an ACP controller with no ACP backend, both fail Run
// before any id is taken or any run state is written. The next probe is therefore probe-1.
TEST_F(RuntimeTest, RunFailsBeforeTakingIdsWhenTheSessionCannotRun) {
  auto rt = NewRuntime(Config());
  auto missing = rt->Run(ctx_, Request(nullptr, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), session::ErrSessionNotFound));
  EXPECT_FALSE(rt->RunState(ctx_, {.SessionID = "nope"}));

  StartSession("acp");
  ASSERT_TRUE(sessions_->BindController(
      ctx_, {.SessionRef = {.SessionID = "acp"}, .Binding = {.Kind = "acp", .AgentName = "x"}}));
  auto acp = rt->Run(ctx_, Request(nullptr, "acp"));
  ASSERT_FALSE(acp);
  EXPECT_EQ(acp.error().Message(), "sdk/runtime/local: ACP controller backend is not configured");
  EXPECT_FALSE(rt->RunState(ctx_, {.SessionID = "acp"}));
  EXPECT_EQ(rt->nextID("probe"), "probe-1");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
