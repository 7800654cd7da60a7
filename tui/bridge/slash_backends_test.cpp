// The slash-command back ends over a scripted driver: what each posts, in
// which order, and the error each turns a driver failure into.

#include "tui/bridge/slash_backends.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "tui/bridge/command_route.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/bridge/slash_commands.h"
#include "tui/bridge/slash_text.h"
#include "tui/program/fake_driver_test.h"
#include "tui/program/recorder_test.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using testing::Recorder;

// Every operation the back ends call succeeds, or fails with `fail` when
// that names it; each call is recorded as "Op(args)".
class ScriptedDriver : public testing::FakeDriver {
 public:
  // Compared with the text before the first "(" of each recorded call; setting "ReplayEvents"
  // makes only ReplayEvents() return the error "boom".
  std::string fail;
  std::vector<std::string> calls;
  // Every config passed to Connect is pushed before the scripted outcome is decided, so a failed
  // connect still leaves its config here, while a line refused before the driver leaves this
  // empty.
  std::vector<driver::ConnectConfig> connected;
  // What ListSessions hands back; it is empty by default, and /resume then reports that no
  // sessions are available.
  std::vector<driver::ResumeCandidate> sessions;
  // ReplayEvents returns this unchanged once its call succeeds; tests replace it with the events
  // that a resume should filter.
  base::Result<std::vector<core::EventEnvelope>> replay = std::vector<core::EventEnvelope>{};
  // Returned by both subagent operations; when it is left null, the back end has no turn to
  // follow, posts nothing and keeps the turn divider suppressed.
  std::shared_ptr<driver::Turn> turn;
  // Returned by Connect, UseModel and both sandbox setters; its Model "p/m" is why those commands
  // are expected to log "p/m" and post "status:p/m".
  driver::StatusSnapshot result{
      .Model = "p/m", .ModeLabel = "manual", .SessionMode = "manual", .SandboxType = "bwrap"};

  // The call is recorded before the failure check, so a failing operation still appears in
  // `calls`; e.g. "UseModel(a,)" yields the name "UseModel".
  base::Status op(std::string call) {
    const std::string name = call.substr(0, call.find('('));
    calls.push_back(std::move(call));
    if (name == fail) return std::unexpected(base::Error::New("boom"));
    return base::Ok();
  }
  // Wraps op for operations that also return a value: on failure, the error from op replaces the
  // value.
  template <typename T>
  base::Result<T> give(std::string call, T value) {
    if (auto st = op(std::move(call)); !st) return std::unexpected(st.error());
    return value;
  }

  base::Status Compact(const base::Context&) override { return op("Compact()"); }
  base::Result<driver::StatusSnapshot> Connect(const base::Context&,
                                               const driver::ConnectConfig& c) override {
    connected.push_back(c);
    return give("Connect(" + c.Provider + ")", result);
  }
  base::Status DeleteModel(const base::Context&, const std::string& alias) override {
    return op("DeleteModel(" + alias + ")");
  }
  base::Result<std::vector<driver::ResumeCandidate>> ListSessions(const base::Context&,
                                                                  int limit) override {
    // The limit is part of the recorded text, so the /resume cases check that ten sessions are
    // requested.
    return give("ListSessions(" + std::to_string(limit) + ")", sessions);
  }
  base::Result<sdk::session::Session> NewSession(const base::Context&) override {
    sdk::session::Session s;
    // The id that /new is expected to echo as "new session: s9".
    s.SessionID = "s9";
    return give("NewSession()", s);
  }
  base::Result<std::vector<core::EventEnvelope>> ReplayEvents(const base::Context&) override {
    // `replay` is already a Result, so it is returned directly rather than through give.
    if (auto st = op("ReplayEvents()"); !st) return std::unexpected(st.error());
    return replay;
  }
  base::Result<sdk::session::Session> ResumeSession(const base::Context&,
                                                    const std::string& id) override {
    return give("ResumeSession(" + id + ")", sdk::session::Session{});
  }
  base::Result<driver::StatusSnapshot> SetSandboxBackend(const base::Context&,
                                                         const std::string& b) override {
    return give("SetSandboxBackend(" + b + ")", result);
  }
  base::Result<driver::StatusSnapshot> SetSandboxMode(const base::Context&,
                                                      const std::string& m) override {
    return give("SetSandboxMode(" + m + ")", result);
  }
  base::Result<driver::StatusSnapshot> Status(const base::Context&) override {
    // `status` is not declared in this class; when it is unset, an empty snapshot is returned, and
    // its blank Model becomes "not configured (/connect)" in the posted status.
    return give("Status()", status.value_or(driver::StatusSnapshot{}));
  }
  base::Result<std::shared_ptr<driver::Turn>> StartAgentSubagent(
      const base::Context&, const std::string& agent, const std::string& prompt) override {
    return give("StartAgentSubagent(" + agent + "," + prompt + ")", turn);
  }
  base::Result<std::shared_ptr<driver::Turn>> ContinueSubagent(const base::Context&,
                                                               const std::string& handle,
                                                               const std::string& prompt) override {
    return give("ContinueSubagent(" + handle + "," + prompt + ")", turn);
  }
  base::Result<driver::StatusSnapshot> UseModel(const base::Context&, const std::string& alias,
                                                const std::vector<std::string>& args) override {
    // The arguments are joined with commas, so a call without an effort records as "UseModel(a,)".
    return give("UseModel(" + alias + "," + base::Join(args, ",") + ")", result);
  }
};

// The messages as short texts: "clear", "log:<text>", "status:<model>",
// "event:<kind>:<text>", "commands".
std::vector<std::string> describe(Recorder& rec) {
  // Reads the recorder's messages under its mutex; messages of any other type are dropped, so each
  // test compares only these five kinds, in posting order.
  std::lock_guard lk(rec.mu);
  std::vector<std::string> out;
  for (const auto& m : rec.msgs) {
    if (m.As<ClearHistoryMsg>()) out.push_back("clear");
    if (const auto* l = m.As<LogChunkMsg>()) out.push_back("log:" + l->Chunk);
    if (const auto* s = m.As<SetStatusMsg>()) out.push_back("status:" + s->Model);
    if (const auto* e = m.As<core::EventEnvelope>()) {
      // An event without a narrative still shows, as its kind followed by an empty text.
      out.push_back("event:" + e->Event.Kind + ":" +
                    (e->Event.Narrative ? e->Event.Narrative->Text : ""));
    }
    if (m.As<SetCommandsMsg>()) out.push_back("commands");
  }
  return out;
}

// The outcome of one dispatched line: the back end's result, the described messages and the driver
// calls made while handling it.
struct run {
  TaskResultMsg result;
  std::vector<std::string> msgs;
  std::vector<std::string> calls;
};

// The driver outlives every call made here.
std::shared_ptr<driver::Driver> borrowed(ScriptedDriver& d) {
  // The aliasing constructor with an empty owner yields a pointer to d that owns nothing, so
  // releasing it never deletes the caller's driver.
  return std::shared_ptr<driver::Driver>(std::shared_ptr<void>(), &d);
}

run dispatch(ScriptedDriver& d, const std::string& line) {
  // A fresh sender and recorder for each line keep the messages of one dispatch out of the next.
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  run r;
  r.result = executeLineViaDriverWithContext(base::Context::Background(), borrowed(d), &sender,
                                             line, {}, "");
  r.msgs = describe(rec);
  // Copied after the dispatch returns, so it holds every call that the line caused.
  r.calls = d.calls;
  return r;
}

using strings = std::vector<std::string>;

TEST(SlashBackendsTest, CommandsPostTheirTexts) {
  // Only Workspace and StoreDir are set, so /status must print exactly formatStatusSnapshot of
  // this value, and every status refresh shows a blank model.
  const driver::StatusSnapshot fresh{.Workspace = "/w", .StoreDir = "/s"};
  const struct {
    std::string line;
    strings calls;
    strings msgs;
  } cases[] = {
      {"/new",
       {"NewSession()", "Status()"},
       {"clear", "log:new session: s9\n", "status:not configured (/connect)"}},
      {"/resume", {"ListSessions(10)"}, {"log:no sessions available to resume\n"}},
      {"/status", {"Status()"}, {"log:" + formatStatusSnapshot(fresh) + "\n"}},
      {"/connect openai",
       {},
       {"log:usage: /connect\nrun /connect to open the guided setup wizard\n"}},
      {"/connect p m", {"Connect(p)"}, {"log:connected: p/m\n", "status:p/m"}},
      {"/connect CodeFree m",
       {"Connect(CodeFree)"},
       {"log:opening CodeFree OAuth in your browser and waiting for authentication...\n",
        "log:connected: p/m\n", "status:p/m"}},
      {"/model", {}, {"log:usage: /model use|del <alias>\n"}},
      {"/model USE x", {}, {"log:usage: /model use|del <alias>\n"}},
      {"/model use", {}, {"log:usage: /model use <alias>\n"}},
      {"/model use a", {"UseModel(a,)"}, {"log:model switched to: p/m\n", "status:p/m"}},
      {"/model use a High",
       {"UseModel(a,High)"},
       {"log:model switched to: p/m (reasoning: High)\n", "status:p/m"}},
      {"/model del", {}, {"log:usage: /model del <alias>\n"}},
      {"/model rm a",
       {"DeleteModel(a)", "Status()"},
       {"log:model deleted: a\n", "status:not configured (/connect)"}},
      {"/sandbox bwrap",
       {"SetSandboxBackend(bwrap)"},
       {"log:sandbox backend: bwrap\n", "status:p/m"}},
      {"/sandbox",
       {"Status()"},
       {"log:sandbox requested: -\nsandbox resolved: -\nsession mode: auto-review\nroute: -\n"}},
      {"/approval", {"Status()"}, {"log:approval mode: auto-review\n"}},
      {"/approval MANUAL",
       {"SetSandboxMode(MANUAL)"},
       {"log:manual approval mode enabled\n", "status:p/m"}},
      {"/approval auto_review",
       {"SetSandboxMode(auto_review)"},
       {"log:manual approval mode enabled\n", "status:p/m"}},
      {"/approval maybe", {}, {"log:usage: /approval [auto-review|manual]\n"}},
      {"/compact now", {}, {"log:usage: /compact\n"}},
      {"/compact", {"Compact()"}, {"log:compaction completed\n"}},
  };
  // Usage errors such as "/connect openai" or "/compact now" make no driver call; "/model USE x"
  // is refused while "/approval MANUAL" is passed on as typed, and "/model rm a" deletes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedDriver d;
    d.status = fresh;
    const run r = dispatch(d, c.line);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.msgs, c.msgs);
    // Every case, usage messages included, suppresses the turn divider and returns no error.
    EXPECT_TRUE(r.result.SuppressTurnDivider);
    EXPECT_FALSE(r.result.Err.has_value());
  }
}

TEST(SlashBackendsTest, HelpIgnoresItsWordsAndAnyCase) {
  // Case and any words after the name are ignored; each form posts exactly one message, the help
  // for DefaultCommands.
  for (const std::string line : {"/help", "/HELP", "/help me please"}) {
    ScriptedDriver d;
    const run r = dispatch(d, line);
    ASSERT_EQ(r.msgs.size(), 1u) << line;
    EXPECT_EQ(r.msgs[0], "log:" + helpTextForCommands(DefaultCommands()) + "\n") << line;
  }
}

TEST(SlashBackendsTest, SandboxReportShowsFallbackAndHostWarning) {
  ScriptedDriver d;
  // The padded fields show how the report trims: requested backend and session mode lose their
  // spaces, while the fallback reason is printed untrimmed after "fallback: ".
  d.status = driver::StatusSnapshot{.SessionMode = " manual ",
                                    .SandboxType = "linux",
                                    .SandboxRequestedBackend = "docker ",
                                    .Route = "host",
                                    .FallbackReason = " docker missing",
                                    .HostExecution = true};
  // HostExecution adds the host warning as the last line of the same single message.
  EXPECT_EQ(dispatch(d, "/sandbox").msgs,
            strings{"log:sandbox requested: docker\nsandbox resolved: linux\n"
                    "session mode: manual\nroute: host\nfallback:  docker missing\n"
                    "warning: commands may execute on the host with reduced isolation\n"});
}

TEST(SlashBackendsTest, ResumeListsCandidates) {
  ScriptedDriver d;
  // s1 has no prompt or age and shows by its id alone; s2 shows id, prompt and age in parentheses,
  // separated by two spaces.
  d.sessions = {{.SessionID = "s1"}, {.SessionID = "s2", .Prompt = "fix it", .Age = "just now"}};
  EXPECT_EQ(dispatch(d, "/resume").msgs,
            strings{"log:available sessions:\n  s1\n  s2  fix it  (just now)\n"});
}

// Builds an event that carries a narrative; Origin is set only when originScope is given, so cases
// can place the scope either in the narrative or in the origin.
core::EventEnvelope narrativeEvent(std::string kind, std::string role, std::string text, bool final,
                                   std::string scope = "",
                                   std::optional<std::string> originScope = std::nullopt,
                                   std::string visibility = "") {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  env.Event.Narrative = core::NarrativePayload{};
  env.Event.Narrative->Role = std::move(role);
  env.Event.Narrative->Text = std::move(text);
  env.Event.Narrative->Final = final;
  env.Event.Narrative->Scope = std::move(scope);
  env.Event.Narrative->Visibility = std::move(visibility);
  if (originScope) env.Event.Origin = core::EventOrigin{.Scope = *originScope};
  return env;
}

TEST(SlashBackendsTest, ReplayFilter) {
  const struct {
    std::string name;
    core::EventEnvelope env;
    bool kept;
  } cases[] = {
      {"user line", narrativeEvent("user_message", "user", "hi", false), true},
      {"blank user line", narrativeEvent("user_message", "user", "  ", false), false},
      {"user role inside an answer", narrativeEvent("assistant_message", "user", "x", false), true},
      {"main final answer without scope or origin",
       narrativeEvent("assistant_message", "assistant", "done", true), true},
      {"main scope from the origin",
       narrativeEvent("assistant_message", "assistant", "done", true, "", "main"), true},
      {"participant final answer",
       narrativeEvent("assistant_message", "assistant", "done", true, "participant"), false},
      {"participant origin",
       narrativeEvent("assistant_message", "assistant", "done", true, "", "participant"), false},
      {"streamed chunk", narrativeEvent("assistant_message", "assistant", "do", false), false},
      {"display only",
       narrativeEvent("assistant_message", "assistant", "x", true, "", std::nullopt, " UI_ONLY "),
       false},
      {"tool call", narrativeEvent("tool_call", "assistant", "x", true), false},
      {"no narrative", core::EventEnvelope{.Event = {.Kind = "user_message"}}, false},
  };
  // Per the table: user-role narratives with text are kept in both message kinds, final or not, as
  // are final assistant messages whose scope is blank or main; participant scope, unfinished
  // chunks, padded UI_ONLY visibility, tool calls and events without a narrative are dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(shouldReplayEventInTUIResume(c.env.Event), c.kept) << c.name;
  }
}

TEST(SlashBackendsTest, ResumeClearsReplaysThenRefreshesStatus) {
  ScriptedDriver d;
  d.status = driver::StatusSnapshot{.Model = "p/m"};
  d.replay = std::vector<core::EventEnvelope>{
      narrativeEvent("user_message", "user", "question", true),
      narrativeEvent("assistant_message", "assistant", "side", true, "participant"),
      narrativeEvent("assistant_message", "assistant", "answer", true),
  };
  // The extra spaces around the id are trimmed, giving ResumeSession(s1); the participant answer
  // is filtered out of the replay.
  const run r = dispatch(d, "/resume  s1 ");
  // The order is resume, then replay, then a status refresh, and the messages mirror it as clear,
  // events, status.
  EXPECT_EQ(r.calls, (strings{"ResumeSession(s1)", "ReplayEvents()", "Status()"}));
  EXPECT_EQ(r.msgs, (strings{"clear", "event:user_message:question",
                             "event:assistant_message:answer", "status:p/m"}));

  // No status is set on this driver, so the final refresh after the replay warning shows a blank
  // model.
  ScriptedDriver broken;
  broken.fail = "ReplayEvents";
  const run w = dispatch(broken, "/resume s1");
  EXPECT_EQ(w.msgs, (strings{"clear", "log:warning: replay failed: boom\n",
                             "status:not configured (/connect)"}));
  EXPECT_FALSE(w.result.Err.has_value()) << "the resume stands";
}

TEST(SlashBackendsTest, DriverFailuresCarryTheCommandLabel) {
  const struct {
    std::string line, failing, label;
  } cases[] = {
      {"/new", "NewSession", "new session"},
      {"/resume", "ListSessions", "list sessions"},
      {"/resume s1", "ResumeSession", "resume session"},
      {"/status", "Status", "status"},
      {"/connect p m", "Connect", "connect"},
      {"/model use a", "UseModel", "model use"},
      {"/model delete a", "DeleteModel", "model delete"},
      {"/sandbox x", "SetSandboxBackend", "sandbox"},
      {"/sandbox", "Status", "sandbox"},
      {"/approval manual", "SetSandboxMode", "approval"},
      {"/approval", "Status", "approval"},
      {"/compact", "Compact", "compact"},
      {"/coder fix it", "StartAgentSubagent", "/coder"},
      {"@h1 go on", "ContinueSubagent", "@h1"},
  };
  // Each failing operation surfaces as "<label>: boom", where the label names the command; agent
  // and handle commands use their typed form, such as "/coder" or "@h1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedDriver d;
    d.fail = c.failing;
    // Registers a "coder" agent, so "/coder" is routed to StartAgentSubagent instead of being an
    // unknown command.
    d.agents = std::vector<driver::AgentCandidate>{{"coder", ""}};
    const run r = dispatch(d, c.line);
    ASSERT_TRUE(r.result.Err.has_value());
    EXPECT_EQ(r.result.Err->Message(), c.label + ": boom");
    EXPECT_EQ(r.msgs, strings{}) << "a failure prints nothing";
  }
}

TEST(SlashBackendsTest, AgentAndHandlePrompts) {
  const struct {
    std::string line;
    bool withTurn;
    strings calls;
    strings msgs;
    bool suppress;
  } cases[] = {
      {"/Coder  fix it ",
       true,
       {"StartAgentSubagent(coder,fix it)"},
       {"event:user_message:e1"},
       false},
      {"/coder fix it", false, {"StartAgentSubagent(coder,fix it)"}, {}, true},
      {"/coder", false, {}, {"log:usage: /coder <prompt>\n"}, true},
      {"@h1 go on", true, {"ContinueSubagent(h1,go on)"}, {"event:user_message:e1"}, false},
      {"@h1 go on", false, {"ContinueSubagent(h1,go on)"}, {}, true},
      {"@ hi", true, {}, {"log:usage: @handle <prompt>\n"}, true},
      {"@h1", true, {}, {"log:usage: @handle <prompt>\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedDriver d;
    // The agent is registered as "Coder"; the typed "/Coder" matches it, and the call records the
    // lower-case name with a trimmed prompt.
    d.agents = std::vector<driver::AgentCandidate>{{"Coder", ""}};
    // Each case gets its own turn, holding one user event and already closed, so following it ends
    // after posting e1.
    auto turn = std::make_shared<testing::FakeTurn>();
    turn->events.Push(narrativeEvent("user_message", "user", "e1", true));
    turn->events.Close();
    if (c.withTurn) d.turn = turn;
    const run r = dispatch(d, c.line);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.msgs, c.msgs);
    // A followed turn leaves the divider shown; with no turn, or with a usage error, it stays
    // suppressed.
    EXPECT_EQ(r.result.SuppressTurnDivider, c.suppress);
    EXPECT_FALSE(r.result.Err.has_value());
    // Close is counted only when a turn was returned and a driver call was actually made.
    EXPECT_EQ(turn->closed, c.withTurn && !c.calls.empty() ? 1 : 0) << "a followed turn is closed";
  }
  ScriptedDriver d;
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  // No agents are registered on this driver, so calling the dynamic-agent back end directly
  // reports the name, lower-cased, as an unknown command.
  slashDynamicAgentWithContext(base::Context::Background(), borrowed(d), &sender, "NoSuch", " ");
  EXPECT_EQ(describe(rec),
            strings{"log:unknown command: /nosuch\nrun /help to see supported commands\n"});
}

TEST(SlashBackendsTest, ControllerFormsOfModel) {
  const struct {
    std::string line;
    strings calls;
    strings msgs;
  } cases[] = {
      {"/model use gpt-5 high",
       {"UseModel(gpt-5,high)"},
       {"log:model switched to: p/m (reasoning: high)\n", "status:p/m"}},
      {"/model del a", {}, {"log:usage: /model use <model> [effort]\n"}},
      {"/model use", {}, {"log:usage: /model use <model> [effort]\n"}},
      {"/model list", {}, {"log:usage: /model use <model> [effort]\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedDriver d;
    // A padded, upper-case controller kind still selects the controller form of /model, which
    // accepts only "use <model> [effort]" and passes the effort through.
    d.agent_status = driver::AgentStatusSnapshot{.ControllerKind = " ACP "};
    const run r = dispatch(d, c.line);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.msgs, c.msgs);
  }
}

TEST(SlashBackendsTest, WithoutASenderCommandsStillRun) {
  ScriptedDriver d;
  // A null sender is allowed: the command still reaches the driver, and the result still
  // suppresses the divider.
  const TaskResultMsg r =
      dispatchSlashCommandWithContext(base::Context::Background(), borrowed(d), nullptr, "/status");
  EXPECT_TRUE(r.SuppressTurnDivider);
  EXPECT_EQ(d.calls, strings{"Status()"});
}

TEST(SlashBackendsTest, StatusUpdateFields) {
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  // These fields show the rules: Workspace is posted untrimmed, a blank Model becomes "not
  // configured (/connect)", ModeLabel is trimmed, and 500 of 1000 tokens reads "500/1k(50%)".
  sendStatusUpdate(&sender, {.Workspace = " /w ",
                             .Model = "  ",
                             .ModeLabel = " plan ",
                             .TotalTokens = 500,
                             .ContextWindowTokens = 1000});
  const auto got = rec.of<SetStatusMsg>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Workspace, " /w ");
  EXPECT_EQ(got[0].Model, "not configured (/connect)");
  EXPECT_EQ(got[0].Context, "500/1k(50%)");
  EXPECT_EQ(got[0].ModeLabel, "plan");
  sendStatusUpdate(nullptr, {});  // nothing to post to

  auto d = std::make_shared<ScriptedDriver>();
  // The agent registered as "Coder" is offered as the last command, lower-cased.
  d->agents = std::vector<driver::AgentCandidate>{{"Coder", ""}};
  refreshAgentSlashCommandsViaSendWithContext(base::Context::Background(), d.get(), &sender);
  const auto commands = rec.of<SetCommandsMsg>();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Commands.back(), "coder");
}

TEST(SlashBackendsTest, WizardConnectMatchesTheTypedLine) {
  // Eight words fill every connect field, with "$KEY" naming the key's variable rather than giving
  // the key.
  const std::string args = "openai-compatible m http://h/v1 30 $KEY 1000 200 low,high";
  auto typed = std::make_shared<ScriptedDriver>();
  dispatch(*typed, "/connect " + args);

  auto d = std::make_shared<ScriptedDriver>();
  auto sender = std::make_shared<ProgramSender>();
  Recorder rec;
  sender->Send = rec.fn();
  // The wizard's ExecuteConnect must build the same ConnectConfig as typing the line, and must
  // post the same connected and status messages.
  const Config cfg = ConfigFromDriver(d, sender, Config{});
  ASSERT_TRUE(cfg.ExecuteConnect);
  const TaskResultMsg r = cfg.ExecuteConnect(parseConnectArgs(args).value());
  EXPECT_TRUE(r.SuppressTurnDivider);
  EXPECT_EQ(d->connected, typed->connected);
  EXPECT_EQ(describe(rec), (strings{"log:connected: p/m\n", "status:p/m"}));
  sender->Close();
}

// Four words put the key's variable last; a key typed there instead is
// refused before the driver sees it, and the error does not repeat it.
TEST(SlashBackendsTest, AKeyInThePlaceOfItsVariableNeverReachesTheDriver) {
  ScriptedDriver d;
  const run r = dispatch(d, "/connect openai-compatible m4 http://127.0.0.1:9/v1 sk-KEY");
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(d.connected.empty());
  ASSERT_TRUE(r.result.Err.has_value());
  // Both the error and every posted message are checked, so the key is neither sent nor echoed
  // back.
  EXPECT_EQ(r.result.Err->Message().find("sk-KEY"), std::string::npos) << r.result.Err->Message();
  for (const std::string& m : r.msgs) EXPECT_EQ(m.find("sk-KEY"), std::string::npos) << m;
}

TEST(SlashBackendsTest, ConnectLineRunsHereUnderAnExternalController) {
  auto d = std::make_shared<ScriptedDriver>();
  // With an external controller active, /connect is still handled by the local back end and is not
  // submitted to that controller.
  d->agent_status = driver::AgentStatusSnapshot{.ControllerKind = "acp"};
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  const TaskResultMsg r = executeLineViaDriverWithContext(
      base::Context::Background(), d, &sender, "/connect openai m - - sk-test-123", {}, "");
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(d->Submitted().size(), 0u) << "never handed to the controller";
  ASSERT_EQ(d->connected.size(), 1u);
  EXPECT_EQ(d->connected[0].APIKey, "sk-test-123");
  // The key reaches the driver but never appears in any posted text.
  for (const std::string& m : describe(rec)) EXPECT_EQ(m.find("sk-test-123"), std::string::npos);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
