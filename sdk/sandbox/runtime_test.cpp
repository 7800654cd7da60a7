/*
 * Tests backend selection and the composite runtime that NewWithRegistry builds from a
 * BackendRegistry. Fake factories echo their backend name in results and errors, so each test can
 * see which backend a call was routed to. The Registry fixture always registers a "host" factory
 * first, and each test adds the sandbox factories it needs. On linux the candidate sandbox is
 * "bwrap", on darwin it is "seatbelt", and the host is built in every case. GatedFactory holds its
 * build on a latch, which lets the tests see which calls wait for the sandbox probe, and that
 * closing or dropping the runtime ends a probe that is still running.
 */
#include "sdk/sandbox/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/sync/latch.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/errors.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"

namespace nuvrel::sdk::sandbox {
namespace {

using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A backend that answers with its own name so routing can be seen.
class FakeRuntime : public Runtime {
 public:
  // With the default empty close_error, Close succeeds; with a non-empty one, Close fails with
  // that error but still counts the call.
  explicit FakeRuntime(std::string name, base::Error close_error = {})
      : name_(std::move(name)), close_error_(std::move(close_error)) {}

  // The count goes up before any failure is returned, so a test can check that every backend was
  // closed exactly once even when its Close fails.
  base::Status Close() override {
    ++closed;
    if (close_error_) return std::unexpected(close_error_);
    return base::Ok();
  }
  // Only the backend name is filled in, so Describe().Backend shows which runtime answered.
  Descriptor Describe() override { return Descriptor{.Backend = name_}; }
  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return nullptr; }
  // Records the constraints exactly as received and returns null. The routing tests compare these
  // records with EffectiveConstraints of the request.
  std::shared_ptr<sandbox::FileSystem> FileSystemFor(const Constraints& constraints) override {
    fs_constraints.push_back(constraints);
    return nullptr;
  }
  // Always fails, with the text "<name> opened <id>". The test reads from the error both the
  // backend the composite chose and the id it passed on after parsing.
  base::Result<std::shared_ptr<Session>> OpenSession(const std::string& id) override {
    opened.push_back(id);
    return std::unexpected(base::Error::New(name_ + " opened " + id));
  }
  base::Result<std::shared_ptr<Session>> OpenSessionRef(const SessionRef&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  // Records the command untrimmed and returns both a result naming this backend and the error
  // "<name> ran", so a test can check that both pass through the composite unchanged.
  CommandOutcome Run(const base::Context&, const CommandRequest& request) override {
    commands.push_back(request.Command);
    return CommandOutcome{.Result = {.Backend = name_}, .Err = base::Error::New(name_ + " ran")};
  }
  base::Result<std::shared_ptr<Session>> Start(const base::Context&,
                                               const CommandRequest& request) override {
    // Start records the command as Run does and fails with "<name> started", which tells the test
    // where the call was routed.
    commands.push_back(request.Command);
    return std::unexpected(base::Error::New(name_ + " started"));
  }
  sandbox::Status Status() override { return {}; }
  std::vector<Backend> SupportedBackends() override { return {name_}; }

  const std::string& name() const { return name_; }

  // These are public counters and records that the tests read directly after calling through the
  // composite.
  int closed = 0;
  std::vector<std::string> commands;
  std::vector<std::string> opened;
  std::vector<Constraints> fs_constraints;

 private:
  std::string name_;
  base::Error close_error_;
};

// A factory that builds a FakeRuntime, or fails with `error`.
class FakeFactory : public BackendFactory {
 public:
  // A non-empty error makes every Build fail with exactly that text. An empty one makes Build
  // succeed.
  FakeFactory(std::string name, std::string error = "") : name_(std::move(name)), error_(error) {}
  sandbox::Backend Backend() override { return name_; }
  base::Result<std::shared_ptr<Runtime>> Build(const Config& config) override {
    // Every config is recorded before the failure check, so a test can see what a failing factory
    // was given.
    configs.push_back(config);
    if (!error_.empty()) return std::unexpected(base::Error::New(error_));
    // The runtime's name is trimmed while Backend() returns name_ untrimmed, so a factory
    // registered as " host " still builds a runtime that reports "host".
    auto runtime = std::make_shared<FakeRuntime>(base::TrimSpace(name_));
    built.push_back(runtime);
    return runtime;
  }

  std::vector<Config> configs;
  std::vector<std::shared_ptr<FakeRuntime>> built;

 private:
  std::string name_;
  std::string error_;
};

// Build succeeds but yields a null runtime. The test expects the composite to turn this into a
// "returned a nil runtime" error.
class NilFactory : public BackendFactory {
 public:
  sandbox::Backend Backend() override { return "bwrap"; }
  base::Result<std::shared_ptr<Runtime>> Build(const Config&) override {
    return std::shared_ptr<Runtime>();
  }
};

// A "bwrap" factory whose build waits until the test opens it, as a slow
// probe would, or gives up when its context ends.
class GatedFactory : public BackendFactory, public CancellableBackendFactory {
 public:
  sandbox::Backend Backend() override { return "bwrap"; }
  base::Result<std::shared_ptr<Runtime>> Build(const Config& config) override {
    // Without a caller context the build can end only when the latch opens or when the 10-second
    // bound passes.
    return BuildContext(base::Context::Background(), config);
  }
  base::Result<std::shared_ptr<Runtime>> BuildContext(const base::Context& ctx,
                                                      const Config&) override {
    // Counted on entry, so a test can spin until a probe is actually running and can check that
    // only one probe ran.
    ++builds;
    // Bounded, so that a caller that waits for the build fails instead of hanging.
    auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    // Wait returns false when the bounded context ends before Set: either the caller's context
    // ended or the 10 seconds passed.
    const bool opened = open.Wait(bounded);
    cancel();
    if (!opened) {
      // If the caller's context is done, the runtime gave up the probe. Otherwise only the bound
      // expired, which means some call waited on a latch the test never opened.
      gave_up = ctx.Done();
      timed_out = !gave_up;
      return std::unexpected(base::Error::New("probe given up"));
    }
    return runtime;
  }

  base::Latch open;
  std::atomic<int> builds = 0;
  std::atomic<bool> gave_up = false;
  std::atomic<bool> timed_out = false;  // someone waited for the build
  // The runtime handed out once the latch opens. It is shared so the tests can inspect its
  // commands, constraints and close count.
  const std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>("bwrap");
};

struct Registry {
  BackendRegistry registry;
  std::shared_ptr<FakeFactory> host = std::make_shared<FakeFactory>("host");

  // The host is registered first in every fixture, because NewWithRegistry fails without a "host"
  // factory.
  Registry() { EXPECT_TRUE(registry.Register(host)); }
  std::shared_ptr<FakeFactory> Add(std::string name, std::string error = "") {
    auto factory = std::make_shared<FakeFactory>(std::move(name), std::move(error));
    EXPECT_TRUE(registry.Register(factory));
    return factory;
  }
  // The one host runtime built, and how often it was closed.
  int HostClosed() const { return host->built.empty() ? -1 : host->built.front()->closed; }
};

// Every automatic fallback reason ends with this suffix, after "<backend>: <cause>".
const std::string kNotice = "; commands run on the host without file-system or network isolation";

TEST(SandboxNewTest, AutomaticRequestsOnLinux) {
  // Blank, "auto", " Default " and "AUTO" all normalise to an empty requested backend. On linux
  // each of them resolves to bwrap.
  for (const char* requested : {"", "auto", " Default ", "AUTO"}) {
    Registry s;
    auto bwrap = s.Add("bwrap");
    auto runtime = NewWithRegistry({.RequestedBackend = requested}, s.registry, "linux");
    ASSERT_TRUE(runtime) << runtime.error().Message();
    EXPECT_EQ((*runtime)->Status(), (Status{.RequestedBackend = "", .ResolvedBackend = "bwrap"}))
        << requested;
    EXPECT_THAT((*runtime)->SupportedBackends(), UnorderedElementsAre("host", "bwrap"));
    // An empty Constraints goes to the sandbox when one was built.
    EXPECT_EQ((*runtime)->Describe().Backend, "bwrap") << "empty constraints route to the sandbox";
    EXPECT_EQ((*runtime)->Describe().FallbackReason, "");
  }

  // Before bwrap registers: the host alone, and the reason says what that means.
  Registry s;
  // With no bwrap factory, the automatic request falls back to the host. The reason is "bwrap: "
  // followed by the registry's own error and the notice.
  auto runtime = NewWithRegistry({.RequestedBackend = " Default "}, s.registry, "linux");
  ASSERT_TRUE(runtime) << runtime.error().Message();
  const Status status = (*runtime)->Status();
  EXPECT_EQ(status.RequestedBackend, "");
  EXPECT_EQ(status.ResolvedBackend, "host");
  EXPECT_TRUE(status.FallbackToHost);
  EXPECT_EQ(status.FallbackReason,
            R"(bwrap: sdk/sandbox: backend "bwrap" is not registered)" + kNotice);
  EXPECT_THAT((*runtime)->SupportedBackends(), UnorderedElementsAre("host"));
  EXPECT_EQ((*runtime)->Describe().Backend, "host");
  EXPECT_EQ((*runtime)->Describe().FallbackReason, status.FallbackReason);

  // A factory that fails gives its own words.
  Registry failing;
  // The factory's message is itself prefixed with "bwrap: ", so the reason reads "bwrap: bwrap:
  // probe failed" plus the notice.
  failing.Add("bwrap", "bwrap: probe failed");
  auto fallback = NewWithRegistry({}, failing.registry, "linux");
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)->Status().FallbackReason, "bwrap: bwrap: probe failed" + kNotice);
}

TEST(SandboxNewTest, ExplicitRequests) {
  struct Case {
    std::string platform;
    std::string requested;
    std::string fails;  // a backend whose factory fails
    std::string want_resolved;
    std::string want_error;
  };
  // Explicit names are trimmed but compared case-sensitively, and each one must suit the platform.
  // If an explicitly requested backend fails, New returns an error instead of falling back.
  const Case cases[] = {
      {"linux", "host", "", "host", ""},
      {"linux", " bwrap ", "", "bwrap", ""},
      {"linux", "landlock", "", "landlock", ""},
      {"linux", "seatbelt", "", "", R"(sdk/sandbox: backend "seatbelt" is unsupported on linux)"},
      {"linux", "Bwrap", "", "", R"(sdk/sandbox: backend "Bwrap" is unsupported on linux)"},
      {"linux", "bwrap", "bwrap", "",
       R"(sdk/sandbox: requested backend "bwrap" unavailable: bwrap: probe failed)"},
      {"darwin", "seatbelt", "", "seatbelt", ""},
      {"darwin", "host", "", "host", ""},
      {"darwin", "bwrap", "", "", R"(sdk/sandbox: backend "bwrap" is unsupported on darwin)"},
      {"darwin", "landlock", "", "", R"(sdk/sandbox: backend "landlock" is unsupported on darwin)"},
      {"darwin", "Host", "", "", R"(sdk/sandbox: backend "Host" is unsupported on darwin)"},
      {"darwin", "Seatbelt", "", "", R"(sdk/sandbox: backend "Seatbelt" is unsupported on darwin)"},
      {"darwin", "seatbelt", "seatbelt", "",
       R"(sdk/sandbox: requested backend "seatbelt" unavailable: seatbelt: probe failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.requested);
    // Each case gets a fresh registry with the host and all three sandboxes. Only the factory
    // named in c.fails is made to fail.
    Registry s;
    std::vector<std::shared_ptr<FakeFactory>> sandboxes;
    for (const char* name : {"bwrap", "landlock", "seatbelt"}) {
      sandboxes.push_back(s.Add(name, c.fails == name ? "probe failed" : ""));
    }
    auto runtime = NewWithRegistry({.RequestedBackend = c.requested}, s.registry, c.platform);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(runtime);
      EXPECT_EQ(runtime.error().Message(), c.want_error);
      // The host is built before the request is checked, so every failing New must close it
      // exactly once.
      EXPECT_EQ(s.HostClosed(), 1) << "a failing New closes the host it built";
      continue;
    }
    ASSERT_TRUE(runtime) << runtime.error().Message();
    const Status status = (*runtime)->Status();
    // The status keeps the trimmed name, so " bwrap " reports "bwrap".
    EXPECT_EQ(status.RequestedBackend, base::TrimSpace(c.requested));
    EXPECT_EQ(status.ResolvedBackend, c.want_resolved);
    EXPECT_FALSE(status.FallbackToHost);
    EXPECT_EQ(status.FallbackReason, "");
    EXPECT_EQ(s.HostClosed(), 0);
    // Choosing the host builds no sandbox factory at all, and its descriptor carries no fallback
    // reason.
    if (c.requested == "host") {
      EXPECT_EQ((*runtime)->SupportedBackends(), std::vector<Backend>{"host"});
      for (const auto& f : sandboxes) EXPECT_TRUE(f->configs.empty()) << "only the host is built";
      EXPECT_EQ((*runtime)->Describe(), Descriptor{.Backend = "host"})
          << "a host the user chose is no fallback";
    }
  }
}

TEST(SandboxNewTest, FactoriesGetTheNormalisedConfigAndTheirFailuresStop) {
  Registry s;
  auto bwrap = s.Add("bwrap");
  // " / " is trimmed to "/", "auto" is dropped as automatic, and the writable roots " a " and "a"
  // collapse to {"a"}.
  auto runtime =
      NewWithRegistry({.CWD = " / ", .RequestedBackend = "auto", .WritableRoots = {" a ", "a"}},
                      s.registry, "linux");
  ASSERT_TRUE(runtime);
  (*runtime)->Status();  // waits for the sandbox, built on the runtime's own thread
  ASSERT_EQ(bwrap->configs.size(), 1u);
  EXPECT_EQ(bwrap->configs[0], (Config{.CWD = "/", .WritableRoots = {"a"}}));
  // The host and the sandbox factory both receive the same normalised config.
  EXPECT_EQ(s.host->configs[0], bwrap->configs[0]);

  BackendRegistry empty;
  // An empty registry has no host, so New fails before trying any sandbox.
  auto no_host = NewWithRegistry({}, empty, "linux");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().Message(), R"(sdk/sandbox: backend "host" is not registered)");

  Registry nil;
  ASSERT_TRUE(nil.registry.Register(std::make_shared<NilFactory>()));
  // An explicit bwrap request with a null runtime is an error, and the host already built is
  // closed.
  auto nil_runtime = NewWithRegistry({.RequestedBackend = "bwrap"}, nil.registry, "linux");
  ASSERT_FALSE(nil_runtime);
  EXPECT_EQ(nil_runtime.error().Message(),
            R"(sdk/sandbox: requested backend "bwrap" unavailable: bwrap: )"
            R"(sdk/sandbox: backend "bwrap" returned a nil runtime)");
  EXPECT_EQ(nil.HostClosed(), 1);

  // An unknown platform has no sandbox to offer.
  Registry other;
  // "plan9" has no candidate list. The host is still built first and then closed when New fails.
  auto none = NewWithRegistry({}, other.registry, "plan9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sdk/sandbox: no sandbox backend candidates");
  EXPECT_EQ(other.HostClosed(), 1);
}

TEST(SandboxRegistryTest, RegistrationRules) {
  BackendRegistry registry;
  // A null factory and a factory whose name is blank after trimming are both refused.
  auto missing = registry.Register(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "sdk/sandbox: backend factory is required");

  auto blank = registry.Register(std::make_shared<FakeFactory>(" \t"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "sdk/sandbox: backend factory must declare a backend");

  // Stored as "host", so "host\n" trims to the same name and is rejected as a duplicate.
  ASSERT_TRUE(registry.Register(std::make_shared<FakeFactory>(" host ")));
  auto dup = registry.Register(std::make_shared<FakeFactory>("host\n"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), R"(sdk/sandbox: duplicated backend factory "host")");

  // Stored under the trimmed name, looked up exactly.
  EXPECT_TRUE(registry.Build("host", {}));
  // The registry does not trim at lookup, so a leading space misses.
  auto spaced = registry.Build(" host", {});
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().Message(), R"(sdk/sandbox: backend " host" is not registered)");
}

// A composite with a host and a seatbelt backend (as on macOS), or the host alone.
struct Composite {
  Registry s;
  std::shared_ptr<FakeFactory> seatbelt;
  std::shared_ptr<Runtime> runtime;

  // The platform is "darwin", so seatbelt is the only sandbox candidate. Without it the composite
  // holds just the host.
  explicit Composite(bool with_sandbox) {
    if (with_sandbox) seatbelt = s.Add("seatbelt");
    auto built = NewWithRegistry({}, s.registry, "darwin");
    EXPECT_TRUE(built) << built.error().Message();
    runtime = *built;
  }
};

TEST(SandboxCompositeTest, RoutesEachCallByItsConstraints) {
  struct Case {
    const char* name;
    CommandRequest request;
    std::string with_sandbox;  // the backend that runs it when seatbelt was built
    std::string host_only;     // ... and when only the host was
  };
  // The command carries spaces on purpose, so the test can check that it reaches the backend
  // without trimming.
  auto req = [](Constraints c, std::string route_hint = "", std::string backend = "",
                std::string permission = "") {
    CommandRequest r;
    r.Command = " run ";
    r.Constraints = std::move(c);
    r.RouteHint = std::move(route_hint);
    r.Backend = std::move(backend);
    r.Permission = std::move(permission);
    return r;
  };
  // Each case gives the backend expected when seatbelt was built and the one expected when only
  // the host exists. Full access or a host route or backend wins over a named sandbox, an unbuilt
  // backend falls to the default, and fields in Constraints take precedence over the request's own
  // fields.
  const Case cases[] = {
      {"full access wins over a named sandbox",
       req({.Route = "sandbox", .Backend = "seatbelt", .Permission = "danger_full_access"}), "host",
       "host"},
      {"a backend that was not built", req({.Backend = "bwrap"}), "seatbelt", "host"},
      {"all empty", req({}), "seatbelt", "host"},
      {"route host", req({.Route = " host "}), "host", "host"},
      {"backend host", req({.Route = "sandbox", .Backend = "host"}), "host", "host"},
      {"a named backend", req({.Backend = " seatbelt "}), "seatbelt", "host"},
      {"the route hint fills an empty route", req({}, "host"), "host", "host"},
      {"the request's permission fills an empty one", req({}, "", "", "danger_full_access"), "host",
       "host"},
      {"the constraints' permission wins",
       req({.Permission = "read_only"}, "", "", "danger_full_access"), "seatbelt", "host"},
      {"the request's backend fills an empty one", req({}, "", "host"), "host", "host"},
      {"workspace plays no part", req({.Workspace = "/w"}), "seatbelt", "host"},
  };
  for (bool with_sandbox : {true, false}) {
    // One composite serves all the cases in a mode, so the fakes' records pile up across cases.
    Composite c(with_sandbox);
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (with_sandbox ? " (with seatbelt)" : " (host only)"));
      const std::string want = with_sandbox ? tc.with_sandbox : tc.host_only;
      CommandOutcome ran = c.runtime->Run(base::Context(), tc.request);
      EXPECT_EQ(ran.Result.Backend, want);
      EXPECT_EQ(ran.Err.Message(), want + " ran") << "the backend's error passes unchanged";
      auto started = c.runtime->Start(base::Context(), tc.request);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Message(), want + " started");

      // FileSystemFor routes by the constraints alone, passed on as given.
      auto& fake = want == "host" ? *c.s.host->built.front() : *c.seatbelt->built.front();
      // Records accumulate across cases, so the test compares counts from before and after the
      // call.
      const std::size_t before = fake.fs_constraints.size();
      c.runtime->FileSystemFor(EffectiveConstraints(tc.request));
      ASSERT_EQ(fake.fs_constraints.size(), before + 1);
      EXPECT_EQ(fake.fs_constraints.back(), EffectiveConstraints(tc.request));
      EXPECT_EQ(fake.commands.back(), " run ") << "the request is passed unchanged";
    }
    // The composite describes the sandbox when one was built, and the host otherwise.
    EXPECT_EQ(c.runtime->Describe().Backend, with_sandbox ? "seatbelt" : "host");
  }
}

TEST(SandboxCompositeTest, OpenSessionSplitsBackendAndId) {
  struct Case {
    std::string id;
    std::string want;  // the error text
  };
  // Ids are split at the first colon into backend and id, and both parts are trimmed and must be
  // non-empty. For example " host : a:b " becomes backend "host" with id "a:b". The backend must
  // match a built one exactly, so "Host" and an unbuilt "seatbelt" fail.
  const Case cases[] = {
      {"exec-1", "sdk/sandbox: session id must be encoded as <backend>:<session-id>"},
      {" :exec-1", R"(sdk/sandbox: invalid session id " :exec-1")"},
      {"host:  ", R"(sdk/sandbox: invalid session id "host:  ")"},
      {"seatbelt:abc", R"(sdk/sandbox: backend "seatbelt" is unavailable)"},
      {" host : a:b ", "host opened a:b"},
      {"Host:a", R"(sdk/sandbox: backend "Host" is unavailable)"},
  };
  Composite c(false);
  for (const Case& tc : cases) {
    auto session = c.runtime->OpenSession(tc.id);
    ASSERT_FALSE(session) << tc.id;
    EXPECT_EQ(session.error().Message(), tc.want) << tc.id;
  }

  // A ref needs both fields non-empty after trimming.
  for (const SessionRef& ref : {SessionRef{.Backend = " ", .SessionID = "x"},
                                SessionRef{.Backend = "host", .SessionID = ""}}) {
    auto session = c.runtime->OpenSessionRef(ref);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().Message(), "sdk/sandbox: session ref is incomplete");
  }
  Composite both(true);
  // Both fields are trimmed before routing, so the seatbelt fake sees "s-1".
  auto session = both.runtime->OpenSessionRef({.Backend = " seatbelt ", .SessionID = " s-1 "});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), "seatbelt opened s-1");
}

TEST(SandboxCompositeTest, CloseClosesEveryBackendOnceAndReportsTheFirstError) {
  Composite c(true);
  c.runtime->Status();  // the backends are built once a call needs them
  ASSERT_TRUE(c.runtime->Close());
  EXPECT_EQ(c.s.HostClosed(), 1);
  EXPECT_EQ(c.seatbelt->built.front()->closed, 1);

  // Every backend is closed even when one fails.
  class FailingFactory : public FakeFactory {
   public:
    using FakeFactory::FakeFactory;
    // Each build gives a runtime whose Close fails, keeping it so the test can count its closes.
    base::Result<std::shared_ptr<Runtime>> Build(const Config&) override {
      runtime = std::make_shared<FakeRuntime>("bwrap", base::Error::New("bwrap: close failed"));
      return runtime;
    }
    std::shared_ptr<FakeRuntime> runtime;
  };
  Registry s;
  auto failing = std::make_shared<FailingFactory>("bwrap");
  ASSERT_TRUE(s.registry.Register(failing));
  auto runtime = NewWithRegistry({}, s.registry, "linux");
  ASSERT_TRUE(runtime);
  (*runtime)->Status();
  // The failing backend's error comes back, and the host is still closed.
  auto closed = (*runtime)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "bwrap: close failed");
  EXPECT_EQ(failing->runtime->closed, 1);
  EXPECT_EQ(s.HostClosed(), 1);
}

TEST(SandboxCompositeTest, OnlyCallsThatNeedTheSandboxWaitForItsProbe) {
  Registry s;
  auto gated = std::make_shared<GatedFactory>();
  ASSERT_TRUE(s.registry.Register(gated));
  auto built = NewWithRegistry({}, s.registry, "linux");
  ASSERT_TRUE(built) << built.error().Message();
  const std::shared_ptr<Runtime> runtime = *built;
  FakeRuntime& host = *s.host->built.front();

  // While the probe runs, what chooses the host goes there at once, and the
  // file access meant for the sandbox is the host's, under the sandbox's policy.
  CommandRequest on_host;
  on_host.Command = "h";
  on_host.Constraints.Route = "host";
  EXPECT_EQ(runtime->Run(base::Context(), on_host).Result.Backend, "host");
  runtime->FileSystemFor({.Route = "sandbox"});
  EXPECT_EQ(host.fs_constraints.size(), 1u);

  std::atomic<bool> described = false;
  std::string backend;
  // Describe runs on its own thread because it should block until the probe answers.
  std::thread describe([&] {
    backend = runtime->Describe().Backend;
    described = true;
  });
  // 50 ms gives a Describe that does not wait time to finish, so the check below can catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(described) << "the policy's view of the sandbox waits for the answer";
  // Opening the latch lets the probe return, which should release the blocked Describe.
  gated->open.Set();
  describe.join();
  EXPECT_EQ(backend, "bwrap");

  EXPECT_EQ(runtime->Status().ResolvedBackend, "bwrap");
  EXPECT_EQ(runtime->Run(base::Context(), {.Command = "s"}).Result.Backend, "bwrap");
  runtime->FileSystemFor({});
  EXPECT_EQ(gated->runtime->fs_constraints.size(), 1u);
  EXPECT_THAT(runtime->SupportedBackends(), UnorderedElementsAre("host", "bwrap"));
  // Every later call reuses the first probe's answer.
  EXPECT_EQ(gated->builds, 1) << "one probe for the runtime's life";
  EXPECT_FALSE(gated->gave_up);
  EXPECT_FALSE(gated->timed_out) << "New waited for the probe";
  EXPECT_TRUE(runtime->Close());
  EXPECT_EQ(gated->runtime->closed, 1);
}

// A program that ends before its probe does must not wait for it.
TEST(SandboxCompositeTest, ClosingGivesUpAProbeStillRunning) {
  // Both an explicit Close and dropping the last handle must end the probe's context.
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "dropped");
    Registry s;
    auto gated = std::make_shared<GatedFactory>();
    ASSERT_TRUE(s.registry.Register(gated));
    auto runtime = NewWithRegistry({}, s.registry, "linux");
    ASSERT_TRUE(runtime);
    (*runtime)->FileSystemFor({});  // starts the probe without waiting for it
    while (gated->builds == 0) std::this_thread::yield();
    if (close) {
      EXPECT_TRUE((*runtime)->Close());
      EXPECT_EQ(s.HostClosed(), 1);
    }
    // This drops the test's handle to the composite.
    runtime->reset();
    // gave_up is read right after the reset, which relies on the probe having returned by then
    // with its context ended.
    EXPECT_TRUE(gated->gave_up) << "the probe's context ended";
    EXPECT_FALSE(gated->timed_out);
  }
}

// The probe runs only once a call depends on its answer: a program that
// never confines anything does without it.
TEST(SandboxCompositeTest, TheProbeStartsWithTheFirstCallThatNeedsIt) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> call;
    bool probes;
  };
  // Calls that stay on the host do not start the probe. Sandbox-routed file systems and Describe
  // do.
  const Case cases[] = {
      {"nothing", [](Runtime&) {}, false},
      {"a command on the host",
       [](Runtime& r) {
         CommandRequest on_host;
         on_host.Command = "h";
         on_host.Constraints.Route = "host";
         r.Run(base::Context(), on_host);
       },
       false},
      {"a file system for the host", [](Runtime& r) { r.FileSystemFor({.Route = "host"}); }, false},
      {"a file system for the sandbox", [](Runtime& r) { r.FileSystemFor({}); }, true},
      {"the description", [](Runtime& r) { r.Describe(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry s;
    auto gated = std::make_shared<GatedFactory>();
    ASSERT_TRUE(s.registry.Register(gated));
    auto runtime = NewWithRegistry({}, s.registry, "linux");
    ASSERT_TRUE(runtime);
    // The latch is opened only for calls that need the answer. A call that waited wrongly on a
    // shut latch would show up as a 10-second timeout.
    if (c.probes) gated->open.Set();  // a call that waits gets its answer
    c.call(**runtime);
    if (c.probes) {
      EXPECT_EQ((*runtime)->Status().ResolvedBackend, "bwrap");
    }
    EXPECT_TRUE((*runtime)->Close());
    // Close itself must not start a probe, so the count is zero unless the call started one.
    EXPECT_EQ(gated->builds, c.probes ? 1 : 0);
    EXPECT_EQ(s.HostClosed(), 1);
  }
}

// When an automatic request fell back to the host, or its probe has not
// answered yet, the file tools of calls meant for the sandbox keep its write
// boundary; a host that constraints or the user chose stays unchecked.
TEST(SandboxCompositeTest, HostFallbackChecksSandboxRoutedFileAccess) {
  // The workspace and the target outside it lie away from the temporary
  // directories that any policy lets a tool write.
  internal::fsboundary::testing::OutsideScratchDir root("composite-test-");
  ASSERT_FALSE(root.path().empty());
  const std::string ws = root.Join("ws");
  const std::string outside = root.Join("outside.txt");
  ASSERT_TRUE(base::Mkdir(ws, 0755));

  // Builds a composite over the real host factory plus the given bwrap factory, with the scratch
  // workspace as the CWD.
  auto build = [&](const std::string& requested, std::shared_ptr<BackendFactory> bwrap) {
    BackendRegistry registry;
    EXPECT_TRUE(registry.Register(host::NewFactory()));
    EXPECT_TRUE(registry.Register(std::move(bwrap)));
    auto runtime = NewWithRegistry({.CWD = ws, .RequestedBackend = requested}, registry, "linux");
    EXPECT_TRUE(runtime) << runtime.error().Message();
    return *runtime;
  };
  // Returns a new factory for each composite, since each registry takes its own.
  auto failing = [] { return std::make_shared<FakeFactory>("bwrap", "bwrap: probe failed"); };
  auto gated = std::make_shared<GatedFactory>();
  auto fallback = build("auto", failing());
  ASSERT_TRUE(fallback->Status().FallbackToHost);
  // The gated latch is never opened, so this composite stays with its probe unanswered.
  auto pending = build("auto", gated);
  for (const auto& runtime : {fallback, pending}) {
    SCOPED_TRACE(runtime == pending ? "probe running" : "fallback");
    for (const Constraints& c :
         {Constraints{}, Constraints{.Route = "sandbox"},
          Constraints{.Backend = "bwrap", .Permission = "workspace_write"}}) {
      SCOPED_TRACE(c.Route + "/" + c.Backend);
      auto fs = runtime->FileSystemFor(c);
      ASSERT_NE(fs, nullptr);
      // A write outside the workspace is refused as a permission error carrying the sandbox hint,
      // and no file is created. A write inside the workspace still works.
      auto refused = fs->WriteFile(outside, "x", 0644);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(),
                std::string("permission denied: ") + kSandboxPermissionHint);
      EXPECT_TRUE(base::IsPermission(refused.error()));
      EXPECT_FALSE(base::Exists(outside));
      EXPECT_TRUE(fs->WriteFile(ws + "/inside.txt", "x", 0644));
    }
    // The unconstrained FileSystem() is also bounded while the sandbox is unavailable.
    EXPECT_FALSE(runtime->FileSystem()->WriteFile(outside, "x", 0644));
  }
  // Closing gives up the pending probe. timed_out stays false because no file access above waited
  // for it.
  EXPECT_TRUE(pending->Close());
  EXPECT_EQ(gated->builds, 1);
  EXPECT_FALSE(gated->timed_out) << "no file access waited for the probe";

  // Constraints that choose the host, and a host the user asked for.
  EXPECT_TRUE(fallback->FileSystemFor({.Route = "host"})->WriteFile(outside, "1", 0644));
  EXPECT_TRUE(
      fallback->FileSystemFor({.Permission = "danger_full_access"})->WriteFile(outside, "2", 0644));
  EXPECT_TRUE(
      build("host", failing())->FileSystemFor({.Route = "sandbox"})->WriteFile(outside, "3", 0644));
  EXPECT_EQ(base::ReadFile(outside).value_or(""), "3");
}

TEST(SandboxCompositeTest, ProtectedPathsAreRefusedOnEveryRoute) {
  internal::fsboundary::testing::OutsideScratchDir root("composite-protected-");
  ASSERT_FALSE(root.path().empty());
  const std::string ws = root.Join("ws");
  const std::string store = root.Join("store");
  ASSERT_TRUE(base::MkdirAll(ws, 0755));
  ASSERT_TRUE(base::MkdirAll(store, 0700));
  ASSERT_TRUE(base::WriteFile(store + "/config.json", "{}", 0600));
  // Protected paths hold for the automatic fallback and for a chosen host alike, on every route
  // including full access. Reads and writes of the store are refused, and the workspace stays
  // writable.
  for (const char* requested : {"auto", "host"}) {
    SCOPED_TRACE(requested);
    BackendRegistry registry;
    ASSERT_TRUE(registry.Register(host::NewFactory()));
    ASSERT_TRUE(registry.Register(std::make_shared<FakeFactory>("bwrap", "bwrap: probe failed")));
    auto runtime = NewWithRegistry(
        {.CWD = ws, .RequestedBackend = requested, .ProtectedPaths = {store}}, registry, "linux");
    ASSERT_TRUE(runtime) << runtime.error().Message();
    for (const Constraints& c : {Constraints{}, Constraints{.Route = "host"},
                                 Constraints{.Permission = "danger_full_access"}}) {
      SCOPED_TRACE(c.Route + "/" + c.Permission);
      auto fs = (*runtime)->FileSystemFor(c);
      EXPECT_FALSE(fs->ReadFile(store + "/config.json"));
      EXPECT_FALSE(fs->WriteFile(store + "/config.json", "x", 0600));
      EXPECT_TRUE(fs->WriteFile(ws + "/free.txt", "x", 0644));
    }
  }
  // The protected file keeps its original contents after all the refused writes.
  EXPECT_EQ(base::ReadFile(store + "/config.json").value_or(""), "{}");
}

TEST(SandboxWritableByCommandsTest, RootsAndScratchDirectories) {
  // "build" is resolved against the CWD to "/w/build", while "/data" stays absolute.
  const Config config{.CWD = "/w", .WritableRoots = {"build", "/data"}};
  EXPECT_TRUE(WritableByCommands(config, "/w/build/x"));
  EXPECT_TRUE(WritableByCommands(config, "/data"));
  // The workspace is writable with or without configured roots. "/wx" shows that the match stops
  // at a path boundary and is not a plain string prefix.
  EXPECT_TRUE(WritableByCommands(config, "/w/src")) << "the workspace, whatever is configured";
  EXPECT_FALSE(WritableByCommands(config, "/wx"));
  // The workspace's .nuvrel directory, /tmp and /var/tmp are writable by default. A .nuvrel
  // directory elsewhere is not.
  EXPECT_TRUE(WritableByCommands({.CWD = "/w"}, "/w/.nuvrel"));
  EXPECT_TRUE(WritableByCommands({.CWD = "/w"}, "/tmp/store"));
  EXPECT_TRUE(WritableByCommands({.CWD = "/w"}, "/var/tmp/store"));
  EXPECT_FALSE(WritableByCommands({.CWD = "/w"}, "/home/someone/.nuvrel"));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox
