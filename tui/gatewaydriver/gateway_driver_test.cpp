/*
 * Exercises GatewayDriver against the recordingStack fake. The fake keeps each gateway request
 * (begins, interrupts, lists, resumes, replays) and each session start, so a test can check both
 * the driver's answer and what it sent. Most tests are table-driven, and every case builds a fresh
 * stack so no record carries over between cases. The driver is expected to start a session lazily
 * on the first Submit, but only when construction did not already give it an id. Other tests cover
 * interrupts of turns and local commands, session listing and resuming, and the helpers humanAge
 * and completionContext.
 */
#include "tui/gatewaydriver/gateway_driver.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync/latch.h"
#include "gateway/core/errors.h"
#include "tui/gatewaydriver/driver_fakes_test.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

// ---------------------------------------------------------------------------
// Construction and display texts

TEST(GatewayDriver, ConstructionKeysAndSessions) {
  // Each case gives the raw session id and binding key, the trimmed key expected back, the (id,
  // key) start calls expected, and the id of the session held afterwards.
  struct Case {
    const char* name;
    std::string session_id, key;
    std::string want_key;
    std::vector<std::pair<std::string, std::string>> want_starts;
    std::string want_session;
  };
  // Blank or whitespace-only values fall back to the key "cli-tui" and start nothing. A padded id
  // such as "  s-9 " is trimmed and started under that key during construction, so currentSession
  // is already set before any Submit.
  const std::vector<Case> cases = {
      {"blank key and id", "", "   ", "cli-tui", {}, ""},
      {"blank id starts nothing", "  \t ", "", "cli-tui", {}, ""},
      {"padded key", "", "  ide  ", "ide", {}, ""},
      {"id reopened under the key", "  s-9 ", "", "cli-tui", {{"s-9", "cli-tui"}}, "s-9"},
  };
  for (const Case& c : cases) {
    recordingStack stack;
    auto driver = stack.driver(c.session_id, c.key);
    ASSERT_TRUE(driver) << c.name;
    EXPECT_EQ(driver->bindingKey(), c.want_key) << c.name;
    EXPECT_EQ(stack.starts, c.want_starts) << c.name;
    auto current = driver->currentSession();
    // An absent session is mapped to "" so it compares against the want_session column.
    EXPECT_EQ(current ? current->SessionID : "", c.want_session) << c.name;
  }
}

// A null stack is refused with the driver's own message. When a start is needed, its error comes
// back with the same text, not reworded.
TEST(GatewayDriver, ConstructionFailsWithoutStackOrWhenTheSessionCannotStart) {
  auto none = NewGatewayDriver(base::Context(), nullptr, "", "", "");
  EXPECT_EQ(errText(none), "tui/gatewaydriver: stack is required");

  recordingStack stack;
  // The id "s-1" is non-blank, so the constructor must start it and therefore fails with the start
  // error.
  stack.start_error = base::Error::New("gatewayapp: stack is unavailable");
  auto failed = NewGatewayDriver(base::Context(), stack.table, "s-1", "", "");
  EXPECT_EQ(errText(failed), "gatewayapp: stack is unavailable");
}

// The displays are model, mode and sandbox labels. After a session is adopted, non-blank trimmed
// runtime state wins. Otherwise the model comes from the default alias, else the flag, and the
// mode defaults to "auto-review". The sandbox label prefers ResolvedBackend, then
// RequestedBackend, then "auto".
TEST(GatewayDriver, DisplayTextsFollowTheSession) {
  using Texts = GatewayDriver::displayTexts;
  // Each case sets the stack's default alias, the runtime state returned for s-5 (or a failure),
  // and the sandbox status seen after construction.
  struct Case {
    const char* name;
    std::string default_alias;
    std::optional<SessionRuntimeState> state;  // none: the stack fails
    SandboxStatus sandbox;
    Texts want;
  };
  const std::vector<Case> cases = {
      {"nothing known", "", std::nullopt, {}, {"flag-model", "auto-review", "auto"}},
      {"default alias over the flag", " def ", std::nullopt, {}, {"def", "auto-review", "auto"}},
      {"the session's state wins",
       "def",
       SessionRuntimeState{.ModelAlias = " chosen ", .SessionMode = " manual "},
       {.RequestedBackend = "bwrap"},
       {"chosen", "manual", "bwrap"}},
      {"blank state values keep the defaults",
       "def",
       SessionRuntimeState{.ModelAlias = "  ", .SessionMode = ""},
       {.RequestedBackend = "bwrap", .ResolvedBackend = " landlock "},
       {"def", "auto-review", "landlock"}},
  };
  for (const Case& c : cases) {
    recordingStack stack;
    // c is captured by reference, which holds because the lambda is only called within this
    // iteration.
    stack.table->DefaultModelAliasFn = [&] { return c.default_alias; };
    // The state must be asked for the adopted session s-5. A failed lookup does not surface an
    // error; the displays fall back to their defaults.
    stack.table->SessionRuntimeStateFn = [&](const base::Context&,
                                             const Ref& ref) -> base::Result<SessionRuntimeState> {
      EXPECT_EQ(ref.SessionID, "s-5");
      if (!c.state) return std::unexpected(base::Error::New("gatewayapp: sessions unavailable"));
      return *c.state;
    };
    // The flag model is passed padded to show that it is trimmed.
    auto driver = NewGatewayDriver(base::Context(), stack.table, "", "", "  flag-model ");
    ASSERT_TRUE(driver);
    // The sandbox status is read at construction and again at every refresh.
    stack.table->SandboxStatusFn = [&] { return c.sandbox; };
    // defaultDisplays is the same for every case. It shows the flag model even when a default
    // alias is set, plus the sandbox status read at construction, which here is still the fake's
    // default, giving "auto".
    EXPECT_EQ((*driver)->defaultDisplays(), (Texts{"flag-model", "auto-review", "auto"}));
    (*driver)->adoptSession(base::Context(), sessionNamed("s-5"));
    EXPECT_EQ((*driver)->currentDisplays(), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Submit

TEST(GatewayDriver, SubmitBeginsATurnWithTheLineAndItsMetadata) {
  // Each case gives a Submission, the trimmed Input expected in the BeginTurnRequest, and the
  // exact metadata object expected.
  struct Case {
    const char* name;
    driver::Submission submission;
    std::string want_input;
    base::Json want_metadata;
  };
  // Text and display text are trimmed, but submission_mode is sent verbatim (" overlay" keeps its
  // space). Attachments never become ContentParts. A blank line still begins a turn with empty
  // Input, so refusing it is left to the caller.
  const std::vector<Case> cases = {
      {"empty mode still sent",
       {.Text = "  hello  "},
       "hello",
       {{"submission_mode", ""}, {"display_text", ""}}},
      {"overlay with display text",
       {.Text = "why?\n", .DisplayText = "  /btw why?  ", .Mode = " overlay"},
       "why?",
       {{"submission_mode", " overlay"}, {"display_text", "/btw why?"}}},
      {"attachments are not forwarded",
       {.Text = "see [img]", .Attachments = {{.Name = "img", .Offset = 4}}},
       "see [img]",
       {{"submission_mode", ""}, {"display_text", ""}}},
      {"an empty line is not refused here",
       {.Text = "   "},
       "",
       {{"submission_mode", ""}, {"display_text", ""}}},
  };
  for (const Case& c : cases) {
    recordingStack stack;
    auto driver = stack.driver();
    // This driver has no session, so Submit first starts one (the fake calls it s-1) and then
    // begins the fake's turn 1.
    auto turn = driver->Submit(base::Context(), c.submission);
    ASSERT_TRUE(turn) << c.name << ": " << errText(turn);
    ASSERT_NE(*turn, nullptr) << c.name;
    EXPECT_EQ((*turn)->HandleID(), "1") << c.name;
    EXPECT_EQ((*turn)->TurnID(), "turn-1") << c.name;

    ASSERT_EQ(stack.gateway->begins.size(), 1u) << c.name;
    const core::BeginTurnRequest& got = stack.gateway->begins[0];
    EXPECT_EQ(got.SessionRef, sessionNamed("s-1").Ref()) << c.name;
    EXPECT_EQ(got.Input, c.want_input) << c.name;
    EXPECT_EQ(got.Surface, "cli-tui") << c.name;
    // The mode travels only in metadata: ModeName and ModelHint stay empty, and Surface is the
    // binding key.
    EXPECT_EQ(got.Metadata.Get(), c.want_metadata) << c.name;
    EXPECT_TRUE(got.ContentParts.empty()) << c.name;
    EXPECT_EQ(got.ModeName, "") << c.name;
    EXPECT_EQ(got.ModelHint, "") << c.name;
    // The header the gateway returned is the current session now.
    EXPECT_EQ(driver->currentSession()->Title, "after turn 1") << c.name;
  }
}

// An active-run conflict comes back as the very same error, still a core::Error with code
// "active_run_conflict", so callers can match on it. The current session header is not replaced.
TEST(GatewayDriver, SubmitPassesAConflictThroughAndKeepsTheSession) {
  recordingStack stack;
  auto driver = stack.driver("s-7");
  // A copy is taken before the failing Submit so the header can be compared afterwards.
  const sdk::session::Session before = *driver->currentSession();
  stack.gateway->begin_error = core::ErrActiveRunConflict();

  auto turn = driver->Submit(base::Context(), {.Text = "second line"});
  ASSERT_FALSE(turn);
  // SameAs checks that the fake's error object itself came through, not just its text.
  EXPECT_TRUE(turn.error().SameAs(stack.gateway->begin_error));
  const core::Error* record = base::As<core::Error>(turn.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Code, "active_run_conflict");
  EXPECT_EQ(*driver->currentSession(), before);
  EXPECT_EQ(stack.gateway->begins.size(), 1u);  // not retried
}

// When the gateway yields no handle, the result is a success holding nullptr, so callers must test
// the pointer as well as the result.
TEST(GatewayDriver, SubmitWithoutHandleGivesNoTurnAndNoError) {
  recordingStack stack;
  stack.gateway->no_handle = true;
  auto turn = stack.driver()->Submit(base::Context(), {.Text = "hi"});
  ASSERT_TRUE(turn) << errText(turn);
  EXPECT_EQ(*turn, nullptr);
}

// The gateway check and the new-session check both run before a session is started, and a failure
// at any step stops every later one.
TEST(GatewayDriver, SubmitStopsAtTheFirstMissingService) {
  {
    // The session cannot start: its error, and no turn is begun.
    recordingStack stack;
    stack.start_error = base::Error::New("gatewayapp: stack is unavailable");
    auto turn = stack.driver()->Submit(base::Context(), {.Text = "hi"});
    EXPECT_EQ(errText(turn), "gatewayapp: stack is unavailable");
    // The start failed, so no BeginTurn reached the gateway.
    EXPECT_TRUE(stack.gateway->begins.empty());
  }
  {
    // No gateway: refused before a session is started for nothing.
    recordingStack stack;
    stack.table->Gateway = nullptr;
    auto driver = stack.driver();
    auto turn = driver->Submit(base::Context(), {.Text = "hi"});
    EXPECT_EQ(errText(turn), "tui/gatewaydriver: gateway is unavailable");
    // A missing gateway is detected before any start, so no session is created and none is left
    // current.
    EXPECT_TRUE(stack.starts.empty());
    EXPECT_FALSE(driver->currentSession());
  }
  {
    // A line that could not begin a turn (no model) starts no session; one
    // on a session the driver has is left to the gateway.
    recordingStack stack;
    // Calls are counted so the resumed driver below can show that the check is skipped.
    int checks = 0;
    stack.table->CheckNewSessionTurnFn = [&checks](const base::Context&) -> base::Status {
      ++checks;
      return std::unexpected(base::Error::New("gatewayapp: no model configured"));
    };
    auto driver = stack.driver();
    EXPECT_EQ(errText(driver->Submit(base::Context(), {.Text = "hi"})),
              "gatewayapp: no model configured");
    EXPECT_TRUE(stack.starts.empty());
    EXPECT_FALSE(driver->currentSession());
    EXPECT_TRUE(stack.gateway->begins.empty());

    // This driver already holds s-9 from construction, so its Submit goes straight to the gateway.
    // checks stays at 1, the count from the first driver.
    auto resumed = stack.driver("s-9");
    EXPECT_TRUE(resumed->Submit(base::Context(), {.Text = "hi"}));
    EXPECT_EQ(checks, 1);
  }
}

// Sixteen threads submit at once on a driver without a session. The 20 ms start makes them all
// wait on it. Exactly one start must happen and every turn must name s-1, so the lazy start has to
// be shared rather than repeated.
TEST(GatewayDriver, ConcurrentFirstSubmitsShareOneSession) {
  recordingStack stack;
  stack.start_delay = 20ms;  // wide enough for every thread to arrive meanwhile
  auto driver = stack.driver();
  // The latch holds every thread until all are created, so their Submits overlap.
  base::Latch go;
  std::vector<std::thread> threads;
  // The counter is atomic because any of the threads may increment it.
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      go.Wait();
      if (!driver->Submit(base::Context(), {.Text = "line"})) ++failures;
    });
  }
  go.Set();
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stack.starts.size(), 1u);
  ASSERT_EQ(stack.gateway->begins.size(), 16u);
  for (const auto& begin : stack.gateway->begins) EXPECT_EQ(begin.SessionRef.SessionID, "s-1");
}

// ---------------------------------------------------------------------------
// Interrupt

TEST(GatewayDriver, InterruptMatrix) {
  // Columns: whether the driver holds s-3, whether a local interruptible command runs, whether the
  // stack has a gateway, the gateway's interrupt answer, the expected error message, and whether
  // the gateway was asked.
  struct Case {
    const char* name;
    bool session;
    bool command;
    bool gateway;
    base::Error gateway_answer;
    std::string want;  // "" for no error
    bool want_gateway_called;
  };
  // With a running command, Interrupt succeeds even when the gateway is missing or reports no
  // active run, because cancelling the command is enough. With a session and a gateway, the
  // gateway is asked even when a command is also cancelled. Without a session it is never asked.
  const std::vector<Case> cases = {
      {"nothing to stop", false, false, true, {}, "tui/gatewaydriver: no active session", false},
      {"only a command", false, true, true, {}, "", false},
      {"a running turn", true, false, true, {}, "", true},
      {"no running turn", true, false, true, core::ErrNoActiveRun(),
       "gateway: session has no active run", true},
      {"a command and no running turn", true, true, true, core::ErrNoActiveRun(), "", true},
      {"no gateway", true, false, false, {}, "tui/gatewaydriver: gateway is unavailable", false},
      {"no gateway but a command", true, true, false, {}, "", false},
  };
  for (const Case& c : cases) {
    recordingStack stack;
    if (!c.gateway) stack.table->Gateway = nullptr;
    // stack.gateway stays reachable after the table's Gateway is nulled, so its records can still
    // be checked as empty.
    stack.gateway->interrupt_error = c.gateway_answer;
    auto driver = stack.driver(c.session ? "s-3" : "");
    // command holds the command's context and the callback that ends it.
    std::optional<std::pair<base::Context, std::function<void()>>> command;
    if (c.command) command = driver->beginInterruptibleCommand(base::Context());

    auto st = driver->Interrupt(base::Context());
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
    if (command) {
      EXPECT_TRUE(command->first.Done()) << c.name;
      // Interrupt leaves the entry; only the command's end clears it.
      EXPECT_TRUE(driver->activeCommandInterrupt()) << c.name;
      command->second();
      EXPECT_FALSE(driver->activeCommandInterrupt()) << c.name;
    }
    // The interrupt names s-3, the binding key and the fixed reason "tui interrupt".
    ASSERT_EQ(stack.gateway->interrupts.size(), c.want_gateway_called ? 1u : 0u) << c.name;
    if (c.want_gateway_called) {
      const core::InterruptRequest& got = stack.gateway->interrupts[0];
      EXPECT_EQ(got.SessionRef, sessionNamed("s-3").Ref()) << c.name;
      EXPECT_EQ(got.BindingKey, "cli-tui") << c.name;
      EXPECT_EQ(got.Reason, "tui interrupt") << c.name;
    }
  }
}

// Two commands are begun in turn. Ending the older one must cancel only its own context and leave
// the newer one's entry, so a later Interrupt still reaches the newer command.
TEST(GatewayDriver, AFinishedOlderCommandLeavesTheNewerOnesEntry) {
  recordingStack stack;
  auto driver = stack.driver();
  auto [older_ctx, older_done] = driver->beginInterruptibleCommand(base::Context());
  auto [newer_ctx, newer_done] = driver->beginInterruptibleCommand(base::Context());

  older_done();
  EXPECT_TRUE(older_ctx.Done());  // done ends the command's own context
  EXPECT_FALSE(newer_ctx.Done());
  ASSERT_TRUE(driver->activeCommandInterrupt());

  EXPECT_TRUE(driver->Interrupt(base::Context()));
  EXPECT_TRUE(newer_ctx.Done());
  // Interrupt cancels rather than times out, so the error is the plain cancellation message.
  EXPECT_EQ(newer_ctx.Err().Message(), "context canceled");

  newer_done();
  EXPECT_FALSE(driver->activeCommandInterrupt());
}

// The command context derives from the caller's, so cancelling the parent ends it without any
// Interrupt. done is still called to clear the entry.
TEST(GatewayDriver, AnInterruptibleCommandEndsWithItsParent) {
  recordingStack stack;
  auto driver = stack.driver();
  auto [parent, cancel_parent] = base::WithCancel(base::Context());
  auto [command_ctx, done] = driver->beginInterruptibleCommand(parent);
  cancel_parent();
  EXPECT_TRUE(command_ctx.Done());
  done();
}

// ---------------------------------------------------------------------------
// Sessions

TEST(GatewayDriver, ListSessionsClampsTheLimitAndBoundsTheTime) {
  // A limit of zero or below becomes 8, and a limit above 50 is capped at 50. Other limits are
  // kept, as with 1 giving 1.
  const std::vector<std::pair<int, std::size_t>> limits = {
      {0, 8}, {-3, 8}, {1, 1}, {50, 50}, {80, 50}};
  for (const auto& [given, want] : limits) {
    recordingStack stack;
    // Sixty rows exceed the cap of 50, so every clamp shows in the row count.
    for (int i = 0; i < 60; ++i) {
      sdk::session::SessionSummary s;
      s.SessionID = "s" + std::to_string(i);
      s.Title = "t";
      stack.gateway->listed.push_back(std::move(s));
    }
    auto rows = stack.driver()->ListSessions(base::Context(), given);
    ASSERT_TRUE(rows) << errText(rows);
    EXPECT_EQ(rows->size(), want) << "limit " << given;
    ASSERT_EQ(stack.gateway->lists.size(), 1u);
    const core::ListSessionsRequest& got = stack.gateway->lists[0];
    // Every session of the key: the limit applies once this folder's are first.
    EXPECT_EQ(got.Limit, 0);
    EXPECT_EQ(got.AppName, "app");
    EXPECT_EQ(got.UserID, "user");
    EXPECT_EQ(got.WorkspaceKey, "ws");
    EXPECT_EQ(got.Cursor, "");
    // The fake's recorded budget must show that the call ran under a deadline between 0 and 250
    // ms.
    ASSERT_TRUE(stack.gateway->list_budget);
    EXPECT_GT(*stack.gateway->list_budget, 0ms);
    EXPECT_LE(*stack.gateway->list_budget, 250ms);
  }

  // A caller's sooner deadline is kept.
  recordingStack stack;
  // The caller's 40 ms is sooner than 250 ms, so it is the deadline that bounds the call.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 40ms);
  ASSERT_TRUE(stack.driver()->ListSessions(ctx, 5));
  ASSERT_TRUE(stack.gateway->list_budget);
  EXPECT_LE(*stack.gateway->list_budget, 40ms);
  cancel();
}

// Rows whose CWD matches the stack's folder come first, and each group keeps the store's order. A
// trailing slash still matches. The limit of 3 cuts the combined list, so other-old is dropped.
TEST(GatewayDriver, ListSessionsPutsThisFoldersSessionsFirst) {
  recordingStack stack;  // its folder is /work/space
  auto summary = [](std::string id, std::string cwd) {
    sdk::session::SessionSummary s;
    s.SessionID = std::move(id);
    s.Title = "t";
    s.CWD = std::move(cwd);
    return s;
  };
  // Newest first, as the store lists them.
  stack.gateway->listed = {
      summary("other-new", "/elsewhere/space"), summary("here-new", "/work/space/"),
      summary("other-old", "/elsewhere/space"), summary("here-old", "/work/space")};
  auto rows = stack.driver()->ListSessions(base::Context(), 3);
  ASSERT_TRUE(rows) << errText(rows);
  std::vector<std::string> ids;
  for (const driver::ResumeCandidate& row : *rows) ids.push_back(row.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"here-new", "here-old", "other-new"}));
  EXPECT_EQ((*rows)[2].Workspace, "/elsewhere/space");
}

// Titles are trimmed and rows with blank titles are dropped. A list error is returned with the
// same text.
TEST(GatewayDriver, ListSessionsDropsRowsWithoutTitleAndPassesErrors) {
  recordingStack stack;
  auto summary = [](std::string id, std::string title) {
    sdk::session::SessionSummary s;
    s.SessionID = std::move(id);
    s.Title = std::move(title);
    return s;
  };
  stack.gateway->listed = {summary("a", " first "), summary("b", "   "), summary("c", "third")};
  auto rows = stack.driver()->ListSessions(base::Context(), 0);
  ASSERT_TRUE(rows) << errText(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].SessionID, "a");
  EXPECT_EQ((*rows)[0].Title, "first");
  EXPECT_EQ((*rows)[1].SessionID, "c");

  stack.gateway->list_error = base::Error::New("sdk/session: list failed");
  EXPECT_EQ(errText(stack.driver()->ListSessions(base::Context(), 0)), "sdk/session: list failed");
}

// A loader that answers per session id; unknown ids fail.
class tableLoader final : public resumeSessionLoader {
 public:
  base::Result<sdk::session::LoadedSession> LoadSession(
      const base::Context&, const sdk::session::LoadSessionRequest& request) override {
    requests.push_back(request);
    auto it = sessions.find(request.SessionRef.SessionID);
    if (it == sessions.end()) return std::unexpected(base::Error::New("sdk/session: not found"));
    return it->second;
  }
  std::map<std::string, sdk::session::LoadedSession> sessions;
  std::vector<sdk::session::LoadSessionRequest> requests;
};

// enrichResumeCandidate starts from the trimmed summary. A loaded session overrides it only with a
// non-blank title, a non-blank CWD and a string model alias. A failed load or a null loader leaves
// the summary values. The title fills two fields, and the age comes from humanAge.
TEST(GatewayDriver, ResumeRowsTakeWhatTheLoadedSessionAdds) {
  const base::Time updated = base::Time::FromUnix(1'700'000'000, 0);
  auto summary = [&](std::string id) {
    sdk::session::SessionSummary s;
    s.AppName = "app";
    s.SessionID = std::move(id);
    s.CWD = " /from/summary ";
    s.Title = "  Summary title ";
    s.UpdatedAt = updated;
    return s;
  };
  auto loaded = [](std::string title, std::string cwd, base::Json state) {
    sdk::session::LoadedSession l;
    l.Session.Title = std::move(title);
    l.Session.CWD = std::move(cwd);
    l.State = std::move(state);
    return l;
  };
  tableLoader loader;
  loader.sessions["full"] =
      loaded(" Loaded title ", " /loaded ", {{"gateway.current_model_alias", " m1 "}});
  // A blank title, an empty CWD and a non-string alias (7) are all ignored, so the summary's
  // values stay.
  loader.sessions["blank"] = loaded("  ", "", {{"gateway.current_model_alias", 7}});

  struct Case {
    std::string id;
    bool with_loader;
    driver::ResumeCandidate want;
  };
  const std::string age = humanAge(updated);
  const std::vector<Case> cases = {
      {"full", true, {"full", "Loaded title", "Loaded title", "m1", "/loaded", age, updated}},
      {"blank",
       true,
       {"blank", "Summary title", "Summary title", "", "/from/summary", age, updated}},
      {"fails",
       true,
       {"fails", "Summary title", "Summary title", "", "/from/summary", age, updated}},
      {"full",
       false,
       {"full", "Summary title", "Summary title", "", "/from/summary", age, updated}},
  };
  for (const Case& c : cases) {
    driver::ResumeCandidate got =
        enrichResumeCandidate(base::Context(), c.with_loader ? &loader : nullptr, summary(c.id));
    EXPECT_EQ(got, c.want) << c.id << (c.with_loader ? "" : " without loader");
  }
  // The first load asks for the summary's ref with Limit 0 and without transient events.
  ASSERT_FALSE(loader.requests.empty());
  EXPECT_EQ(loader.requests[0].SessionRef, summary("full").Ref());
  EXPECT_EQ(loader.requests[0].Limit, 0);
  EXPECT_FALSE(loader.requests[0].IncludeTransient);
}

// ResumeSession trims the id and sends app, user, workspace, binding key and binding. On success
// the loaded session becomes current; on failure the current one is kept.
TEST(GatewayDriver, ResumeSessionAdoptsTheLoadedSessionOrKeepsTheCurrentOne) {
  recordingStack stack;
  auto driver = stack.driver("s-1");
  auto resumed = driver->ResumeSession(base::Context(), "  abc  ");
  ASSERT_TRUE(resumed) << errText(resumed);
  EXPECT_EQ(resumed->SessionID, "resumed");
  EXPECT_EQ(driver->currentSession()->SessionID, "resumed");
  ASSERT_EQ(stack.gateway->resumes.size(), 1u);
  const core::ResumeSessionRequest& got = stack.gateway->resumes[0];
  EXPECT_EQ(got.AppName, "app");
  EXPECT_EQ(got.UserID, "user");
  // The workspace CWD is sent untrimmed, while WorkspaceDir trims it.
  EXPECT_EQ(got.Workspace, (sdk::session::WorkspaceRef{.Key = "ws", .CWD = "  /work/space  "}));
  EXPECT_EQ(got.SessionID, "abc");
  EXPECT_EQ(got.BindingKey, "cli-tui");
  EXPECT_EQ(got.Binding.Surface, "cli-tui");
  EXPECT_EQ(got.Binding.Owner, "app");
  EXPECT_EQ(got.ExcludeSessionID, "");
  EXPECT_EQ(got.Limit, 0);

  // Even an empty id reaches the gateway, so the refusal shown here is the gateway's.
  stack.gateway->resume_error = core::ErrNoResumableSession();
  EXPECT_EQ(errText(driver->ResumeSession(base::Context(), "")),
            "gateway: no resumable session found");
  EXPECT_EQ(driver->currentSession()->SessionID, "resumed");
}

// NewSession starts a session with an empty id under the binding key and replaces the current one
// only on success.
TEST(GatewayDriver, NewSessionReplacesTheCurrentOneUnlessItFails) {
  recordingStack stack;
  auto driver = stack.driver("s-1");
  auto fresh = driver->NewSession(base::Context());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(driver->currentSession()->SessionID, fresh->SessionID);
  EXPECT_EQ(stack.starts.back(), (std::pair<std::string, std::string>{"", "cli-tui"}));

  stack.start_error = base::Error::New("gateway: session store failed");
  EXPECT_EQ(errText(driver->NewSession(base::Context())), "gateway: session store failed");
  EXPECT_EQ(driver->currentSession()->SessionID, fresh->SessionID);

  // Without the start function the table's own answer comes through.
  stack.table->StartSessionFn = nullptr;
  EXPECT_EQ(errText(driver->NewSession(base::Context())),
            "tui/gatewaydriver: start session dependency is unavailable");
}

// Replay and Compact need a current session and, unlike Submit, never start one lazily. After
// NewSession, replay asks from the start: empty cursor, no limit and no transient events.
TEST(GatewayDriver, ReplayAndCompactNeedASession) {
  recordingStack stack;
  auto driver = stack.driver();
  EXPECT_EQ(errText(driver->ReplayEvents(base::Context())), "tui/gatewaydriver: no active session");
  auto compacted = driver->Compact(base::Context());
  EXPECT_EQ(compacted ? "" : compacted.error().Message(), "tui/gatewaydriver: no active session");
  EXPECT_TRUE(stack.gateway->replays.empty());
  EXPECT_TRUE(stack.compacted.empty());
  EXPECT_TRUE(stack.starts.empty());  // neither starts a session

  ASSERT_TRUE(driver->NewSession(base::Context()));
  auto events = driver->ReplayEvents(base::Context());
  ASSERT_TRUE(events) << errText(events);
  // The fake answers with two events; the second's cursor is "c2".
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].Cursor, "c2");
  ASSERT_EQ(stack.gateway->replays.size(), 1u);
  const ReplayEventsRequest& got = stack.gateway->replays[0];
  EXPECT_EQ(got.SessionRef, sessionNamed("s-1").Ref());
  EXPECT_EQ(got.BindingKey, "cli-tui");
  EXPECT_EQ(got.Cursor, "");
  EXPECT_EQ(got.Limit, 0);
  EXPECT_FALSE(got.IncludeTransient);

  EXPECT_TRUE(driver->Compact(base::Context()));
  EXPECT_EQ(stack.compacted, std::vector<Ref>{sessionNamed("s-1").Ref()});
}

// Construction with an id works without a gateway, but resume, list and replay each fail with the
// same message and keep the current session.
TEST(GatewayDriver, WithoutGatewayTheSessionOperationsSaySo) {
  recordingStack stack;
  stack.table->Gateway = nullptr;
  auto driver = stack.driver("s-1");
  const std::string want = "tui/gatewaydriver: gateway is unavailable";
  EXPECT_EQ(errText(driver->ResumeSession(base::Context(), "x")), want);
  EXPECT_EQ(errText(driver->ListSessions(base::Context(), 8)), want);
  EXPECT_EQ(errText(driver->ReplayEvents(base::Context())), want);
  EXPECT_EQ(driver->currentSession()->SessionID, "s-1");
}

TEST(GatewayDriver, WorkspaceDirIsTheSessionsFolderElseTheStacks) {
  recordingStack stack;
  // Without a session the stack's padded folder is returned trimmed; a session with no CWD gives
  // the same.
  EXPECT_EQ(stack.driver()->WorkspaceDir(), "/work/space") << "trimmed";
  EXPECT_EQ(stack.driver("s-1")->WorkspaceDir(), "/work/space") << "a session naming none";

  // A session started in another folder works there.
  auto elsewhere = stack.table->StartSessionFn;
  // The previous start function is copied into the lambda. Calling stack.table->StartSessionFn
  // inside instead would reach this new lambda and recurse.
  stack.table->StartSessionFn = [elsewhere](const base::Context& ctx, const std::string& id,
                                            const std::string& key) {
    auto session = elsewhere(ctx, id, key);
    if (session) session->CWD = "/elsewhere/space";
    return session;
  };
  EXPECT_EQ(stack.driver("s-2")->WorkspaceDir(), "/elsewhere/space");
}

// ---------------------------------------------------------------------------
// Helpers

TEST(HumanAge, RoundsToTheMinute) {
  const base::Time now = base::Time::FromUnix(1'800'000'000, 0);
  // A negative d gives a time after now.
  auto ago = [&](std::chrono::nanoseconds d) {
    return now.Add(std::chrono::duration_cast<base::Duration>(-d));
  };
  const std::vector<std::pair<base::Time, std::string>> cases = {
      {ago(29s), "just now"},    {ago(29999ms), "just now"}, {ago(30s), "1m0s ago"},
      {ago(90s), "2m0s ago"},    {ago(60min), "1h0m0s ago"}, {ago(61min), "1h1m0s ago"},
      {ago(49h), "49h0m0s ago"}, {ago(-5min), "just now"},   {base::Time(), ""},
  };
  // On failure the message shows the gap as a tick count.
  for (const auto& [t, want] : cases) EXPECT_EQ(humanAge(t, now), want) << now.Sub(t).count();
}

// completionContext adds the budget as a timeout unless the parent ends sooner, in which case the
// parent's deadline is kept. A zero budget adds no deadline, and cancel always ends the child.
TEST(CompletionContext, EndsAtTheSoonerDeadline) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto [ctx, cancel] = completionContext(base::Context(), 250ms);
    ASSERT_TRUE(ctx.Deadline());
    // The 300 ms bound leaves slack over the 250 ms budget for the time spent getting here.
    EXPECT_LE(*ctx.Deadline() - now, 300ms);
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
  {
    auto [parent, cancel_parent] = base::WithTimeout(base::Context(), 20ms);
    auto [ctx, cancel] = completionContext(parent, 250ms);
    // The parent's 20 ms is sooner than 250 ms, so the child has exactly the parent's deadline.
    EXPECT_EQ(ctx.Deadline(), parent.Deadline());
    cancel();
    // The parent may have reached its own deadline by now; it is never
    // cancelled by its child.
    EXPECT_FALSE(base::Is(parent.Err(), base::Canceled));
    cancel_parent();
  }
  {
    // A zero budget leaves the context without a deadline, though it can still be cancelled.
    auto [ctx, cancel] = completionContext(base::Context(), 0ms);
    EXPECT_FALSE(ctx.Deadline());
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
