// The /agent command over a scripted driver: the texts of every sub-command,
// the order of what it posts, and the installation shown as a tool call.

#include "tui/bridge/slash_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/bridge/slash_text.h"
#include "tui/program/fake_driver_test.h"
#include "tui/program/recorder_test.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using strings = std::vector<std::string>;
using ::testing::MatchesRegex;
using testing::Recorder;

// Every successful agent operation of AgentDriver returns this snapshot, and kStatusText is its
// formatted text.
const driver::AgentStatusSnapshot kSnapshot{.SessionID = "s1", .ControllerKind = "kernel"};

// Agent operations succeed with kSnapshot, or fail with `err` when `fail`
// names them; each call is recorded as "Op(args)".
class AgentDriver : public testing::FakeDriver {
 public:
  // Compared with the part of the recorded call before "(", so "Add" fails both "Add(coder,false)"
  // and "Add(coder,true)".
  std::string fail;
  // The default failure, which is why the labelled messages end in ": boom".
  base::Error err = base::Error::New("boom");
  std::vector<std::string> calls;
  // Returned as is by CompleteSlashArg. Being empty by default, it makes installs fall back to the
  // npm display command.
  base::Result<std::vector<driver::SlashArgCandidate>> catalogue =
      std::vector<driver::SlashArgCandidate>{};

  template <typename T>
  base::Result<T> give(std::string call, T value) {
    // The call is recorded before the failure check, so a failing operation still shows in calls.
    const std::string name = call.substr(0, call.find('('));
    calls.push_back(std::move(call));
    if (name == fail) return std::unexpected(err);
    return value;
  }

  base::Result<driver::AgentStatusSnapshot> AddAgentWithOptions(
      const base::Context&, const std::string& name, const driver::AgentAddOptions& o) override {
    // %t prints the Install flag, giving "Add(Coder,false)" for add and "Add(Coder,true)" for -I
    // or install.
    return give(base::Sprintf("Add(%s,%t)", name, o.Install), kSnapshot);
  }
  base::Result<driver::AgentStatusSnapshot> HandoffAgent(const base::Context&,
                                                         const std::string& name) override {
    return give("Handoff(" + name + ")", kSnapshot);
  }
  base::Result<driver::AgentStatusSnapshot> RemoveAgent(const base::Context&,
                                                        const std::string& name) override {
    return give("Remove(" + name + ")", kSnapshot);
  }
  base::Result<std::vector<driver::AgentCandidate>> ListAgents(const base::Context&,
                                                               int limit) override {
    // A failing agents list returns before give, so the call is never recorded.
    if (!agents) return std::unexpected(agents.error());
    return give("ListAgents(" + std::to_string(limit) + ")", *agents);
  }
  base::Result<driver::StatusSnapshot> Status(const base::Context&) override {
    return give("Status()", driver::StatusSnapshot{.Model = "p/m"});
  }
  base::Result<std::vector<driver::SlashArgCandidate>> CompleteSlashArg(const base::Context&,
                                                                        const std::string& command,
                                                                        const std::string& query,
                                                                        int limit) override {
    // Never fails through `fail`. Only a catalogue that holds an error makes the lookup fail.
    calls.push_back(base::Sprintf("Complete(%s,%s,%d)", command, query, limit));
    return catalogue;
  }
};

// "log:<text>", "status:<model>", "commands", "call:<command>",
// "result:<state>".
strings agentMessages(Recorder& rec) {
  // rec.mu is held while msgs is read.
  std::lock_guard lk(rec.mu);
  strings out;
  for (const auto& m : rec.msgs) {
    if (const auto* l = m.As<LogChunkMsg>()) out.push_back("log:" + l->Chunk);
    if (const auto* s = m.As<SetStatusMsg>()) out.push_back("status:" + s->Model);
    if (m.As<SetCommandsMsg>()) out.push_back("commands");
    // Tool events are reduced to the call's command and the result's status, which is enough to
    // check their order against the log texts.
    if (const auto* e = m.As<core::EventEnvelope>()) {
      if (e->Event.ToolCall) {
        out.push_back("call:" + e->Event.ToolCall->RawInput->value("command", ""));
      }
      if (e->Event.ToolResult) out.push_back("result:" + e->Event.ToolResult->Status);
    }
  }
  return out;
}

struct outcome {
  TaskResultMsg result;
  strings msgs;
  strings calls;
  std::vector<core::EventEnvelope> envelopes;
};

// Runs the line as the composer would submit it, with a recording sender.
outcome runAgentLine(AgentDriver& d, const std::string& line) {
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  outcome o;
  // The aliasing constructor with an empty owner gives a non-owning pointer, so the stack
  // AgentDriver is never deleted through it.
  o.result = executeLineViaDriverWithContext(
      base::Context::Background(), std::shared_ptr<driver::Driver>(std::shared_ptr<void>(), &d),
      &sender, line, {}, "");
  o.msgs = agentMessages(rec);
  // Copied after the run, so the calls hold everything the line caused.
  o.calls = d.calls;
  o.envelopes = rec.envelopes();
  return o;
}

const std::string kHelp =
    "log:/agent commands:\n"
    "  /agent list          list registered ACP agents and current controller\n"
    "  /agent add NAME      register a built-in ACP agent\n"
    "  /agent install NAME  install an external ACP adapter and register it\n"
    "  /agent use NAME      switch the main controller to a registered ACP agent\n"
    "  /agent use local     return the main controller to the local kernel\n"
    "  /agent remove NAME   unregister an ACP agent\n";
const std::string kUsage =
    "log:usage: /agent list | add <builtin> | install <adapter> | use <agent|local> | remove "
    "<agent>\n";
const std::string kStatusText = "log:" + formatAgentStatusSnapshot(kSnapshot) + "\n";

TEST(SlashAgentTest, SubCommandsPostTheirTexts) {
  // The text formatAgentList gives for no agents and no status, as "/agent list" on a default
  // driver shows.
  const std::string empty = "log:" + formatAgentList({}, {}) + "\n";
  // The sub-command is case-sensitive, so "List" gets the usage. Words after "help" are ignored.
  // add takes exactly one name, with -I as its only flag, and any other form gets its usage. A
  // plain list asks for 20 agents, while every successful change is followed by ListAgents(200)
  // and a "commands" post.
  const struct {
    std::string line;
    strings calls;
    strings msgs;
  } cases[] = {
      {"/agent", {}, {kHelp}},
      {"/agent help", {}, {kHelp}},
      {"/agent  help  me ", {}, {kHelp}},
      {"/agent status", {}, {kUsage}},
      {"/agent List", {}, {kUsage}},
      {"/agent bogus x", {}, {kUsage}},
      {"/agent list", {"ListAgents(20)"}, {empty}},
      {"/agent add", {}, {"log:usage: /agent add <name>\n"}},
      {"/agent add --install", {}, {"log:usage: /agent add <name>\n"}},
      {"/agent add a b", {}, {"log:usage: /agent add <name>\n"}},
      {"/agent add -x a", {}, {"log:usage: /agent add <name>\n"}},
      {"/agent add Coder",
       {"Add(Coder,false)", "ListAgents(200)"},
       {"log:agent registered: Coder\n", kStatusText, "commands"}},
      {"/agent add -I coder",
       {"Add(coder,true)", "ListAgents(200)"},
       {"log:agent registered with local adapter: coder\n", kStatusText, "commands"}},
      {"/agent use",
       {},
       {"log:usage: /agent use <agent|local>\nrun /agent list for registered agents\n"}},
      {"/agent use local",
       {"Handoff(local)", "Status()", "ListAgents(200)"},
       {kStatusText, "status:p/m", "commands"}},
      {"/agent remove",
       {},
       {"log:usage: /agent remove <agent>\nrun /agent list to inspect registered agents\n"}},
      {"/agent remove  Coder ",
       {"Remove(Coder)", "ListAgents(200)"},
       {"log:agent unregistered: Coder\n", kStatusText, "commands"}},
      {"/agent install", {}, {"log:usage: /agent install <adapter>\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AgentDriver d;
    const outcome o = runAgentLine(d, c.line);
    EXPECT_EQ(o.calls, c.calls);
    EXPECT_EQ(o.msgs, c.msgs);
    // Usage texts count as printed output too, so every case here suppresses the divider.
    EXPECT_TRUE(o.result.SuppressTurnDivider);
    EXPECT_FALSE(o.result.Err.has_value());
    // No sub-command is forwarded to the model as a prompt.
    EXPECT_TRUE(d.Submitted().empty()) << "nothing reached the model";
  }
}

TEST(SlashAgentTest, ListShowsAgentsAndTheControllerEvenWhenStatusFails) {
  AgentDriver d;
  d.agents = std::vector<driver::AgentCandidate>{{"coder", "writes code"}};
  // The controller label comes from the agent status and the entries from the agents list, each
  // line being the name and its detail.
  d.agent_status = driver::AgentStatusSnapshot{.ControllerLabel = "Coder"};
  EXPECT_EQ(runAgentLine(d, "/agent list").msgs,
            strings{"log:agent registry:\n  controller: Coder\n  registered:\n"
                    "    coder  writes code\nnext: /<agent> <prompt> starts a child; /agent use "
                    "<agent> switches the main controller\n"});

  AgentDriver blind;
  // A failing agent status shows the controller as "local". The list still succeeds, and an empty
  // registry swaps the hint for the add suggestion.
  blind.agent_status = std::unexpected(base::Error::New("down"));
  const outcome o = runAgentLine(blind, "/agent list");
  EXPECT_EQ(o.msgs, strings{"log:agent registry:\n  controller: local\n  registered: none\n"
                            "next: run /agent add <builtin>\n"});
  EXPECT_FALSE(o.result.Err.has_value());
}

TEST(SlashAgentTest, DriverFailuresCarryTheLabelAndPostNothing) {
  const struct {
    std::string line, failing, label;
  } cases[] = {
      {"/agent list", "ListAgents", "agent list"},
      {"/agent add coder", "Add", "agent add"},
      {"/agent use coder", "Handoff", "agent use"},
      {"/agent remove coder", "Remove", "agent remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AgentDriver d;
    d.fail = c.failing;
    // A driver failure gives the friendly error, posts no text and leaves the divider
    // unsuppressed.
    const outcome o = runAgentLine(d, c.line);
    ASSERT_TRUE(o.result.Err.has_value());
    EXPECT_EQ(o.result.Err->Message(), c.label + ": boom");
    EXPECT_EQ(o.msgs, strings{});
    EXPECT_FALSE(o.result.SuppressTurnDivider);
  }
  AgentDriver d;
  d.fail = "Status";
  // Status fails only after the handoff succeeded, so just the status-bar update is missing.
  const outcome o = runAgentLine(d, "/agent use local");
  EXPECT_EQ(o.msgs, (strings{kStatusText, "commands"})) << "a failed status posts nothing";
  EXPECT_FALSE(o.result.Err.has_value());
}

TEST(SlashAgentTest, InstallShowsAToolCallThenItsResult) {
  AgentDriver d;
  // The first entry matches exactly but has no detail. The display command therefore comes from
  // the second, which matches only after trimming and case folding, and whose detail is trimmed.
  d.catalogue = std::vector<driver::SlashArgCandidate>{
      {.Value = "My Adapter", .Detail = ""},
      {.Value = " my adapter ", .Detail = "  npx -y my-adapter@1  "},
  };
  const outcome o = runAgentLine(d, "/agent install  My Adapter ");
  // The name is trimmed before the lookup, which asks for up to 20 candidates.
  EXPECT_EQ(o.calls, (strings{"Complete(agent install,My Adapter,20)", "Add(My Adapter,true)",
                              "ListAgents(200)"}));
  EXPECT_EQ(o.msgs,
            (strings{"call:npx -y my-adapter@1", "result:completed",
                     "log:agent installed and registered: My Adapter\n", kStatusText, "commands"}));
  EXPECT_TRUE(o.result.SuppressTurnDivider);
  // The call envelope comes first and its result second, both before the log texts.
  ASSERT_EQ(o.envelopes.size(), 2u);

  const core::Event& call = o.envelopes[0].Event;
  EXPECT_EQ(call.Kind, core::kEventToolCall);
  EXPECT_FALSE(call.OccurredAt.IsZero());
  // The install events belong to no handle, run or turn.
  EXPECT_EQ(call.HandleID + call.RunID + call.TurnID, "");
  EXPECT_FALSE(call.Origin.has_value());
  ASSERT_TRUE(call.ToolCall.has_value());
  // "My Adapter" becomes "my-adapter", followed by a numeric suffix.
  EXPECT_THAT(call.ToolCall->CallID, MatchesRegex("agent-install-my-adapter-[0-9]+"))
      << "blanks become dashes and the case is lowered only in the id";
  EXPECT_EQ(*call.ToolCall, (core::ToolCallPayload{
                                .CallID = call.ToolCall->CallID,
                                .ToolName = "BASH",
                                .RawInput = base::Json{{"command", "npx -y my-adapter@1"}},
                                .Status = "running",
                                .Scope = "main",
                            }));

  const core::Event& result = o.envelopes[1].Event;
  EXPECT_EQ(result.Kind, core::kEventToolResult);
  ASSERT_TRUE(result.ToolResult.has_value());
  EXPECT_EQ(*result.ToolResult,
            (core::ToolResultPayload{
                .CallID = call.ToolCall->CallID,
                .ToolName = "BASH",
                .RawInput = base::Json{{"command", "npx -y my-adapter@1"}},
                .RawOutput = base::Json{{"running", false}, {"state", "completed"}},
                .Status = "completed",
                .Scope = "main",
            }));
}

TEST(SlashAgentTest, InstallOutcomes) {
  const struct {
    std::string name;
    base::Error err;
    std::string state;
    base::Json output;
    bool interrupted;
    std::string errText;
  } cases[] = {
      {"interrupted by the user", base::Errorf("install adapter: %w", base::Canceled),
       "interrupted",
       base::Json{{"running", false}, {"state", "interrupted"}, {"stdout", "User interrupt"}}, true,
       ""},
      {"failed", base::Error::New("npm failed\n  E404 not found  "), "failed",
       base::Json{{"running", false}, {"state", "failed"}, {"stderr", "E404 not found"}}, false,
       "agent install: npm failed\n  E404 not found  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDriver d;
    d.fail = "Add";
    d.err = c.err;
    // A failing catalogue makes the displayed command "npm install acp-x".
    d.catalogue = std::unexpected(base::Error::New("no catalogue"));
    const outcome o = runAgentLine(d, "/agent install acp-x");
    EXPECT_EQ(o.msgs, (strings{"call:npm install acp-x", "result:" + c.state}))
        << "nothing follows the result";
    ASSERT_EQ(o.envelopes.size(), 2u);
    const core::ToolResultPayload& r = *o.envelopes[1].Event.ToolResult;
    EXPECT_EQ(r.RawOutput, c.output);
    // Only a real failure marks the result as an error. An interruption is a state, not an error.
    EXPECT_EQ(r.Error, !c.interrupted);
    EXPECT_EQ(r.CallID, o.envelopes[0].Event.ToolCall->CallID);
    EXPECT_EQ(o.result.Interrupted, c.interrupted);
    // An interrupted install counts as printed, with no error text, while a failure returns the
    // labelled error.
    EXPECT_EQ(o.result.SuppressTurnDivider, c.interrupted);
    EXPECT_EQ(o.result.Err ? o.result.Err->Message() : "", c.errText);
  }
}

TEST(SlashAgentTest, InstallWithoutASenderStillRuns) {
  AgentDriver d;
  // A null sender still runs the install.
  const TaskResultMsg r =
      slashAgentWithContext(base::Context::Background(), &d, nullptr, "install acp-x");
  // Without a sender no commands refresh happens, so ListAgents(200) is never called.
  EXPECT_EQ(d.calls, (strings{"Complete(agent install,acp-x,20)", "Add(acp-x,true)"}));
  EXPECT_TRUE(r.SuppressTurnDivider);
  // Without a sender no tool call is posted, and the empty call id comes back.
  EXPECT_EQ(sendAgentInstallToolCall(nullptr, "a", "npm install a"), "");
}

TEST(SlashAgentTest, DisplayCommandFallsBackToNpm) {
  AgentDriver d;
  d.catalogue = std::vector<driver::SlashArgCandidate>{{.Value = "other", .Detail = "npx other"},
                                                       {.Value = "acp-x", .Detail = "  "}};
  const base::Context ctx = base::Context::Background();
  // "acp-x" matches after trimming, but its blank detail falls through to the npm form.
  EXPECT_EQ(agentInstallCommandForDisplay(ctx, &d, " acp-x "), "npm install acp-x");
  EXPECT_EQ(agentInstallCommandForDisplay(ctx, nullptr, "acp-x"), "npm install acp-x");
  // A blank name gives just "npm install".
  EXPECT_EQ(agentInstallCommandForDisplay(ctx, nullptr, "  "), "npm install");
}

TEST(SlashAgentTest, ResultIsNotPostedWithoutACallID) {
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  // The call id " " is blank, so nothing is posted.
  sendAgentInstallToolResult(&sender, " ", "npm install a", "completed", false, "");
  EXPECT_TRUE(rec.msgs.empty());
}

TEST(SlashAgentTest, ErrorOutput) {
  const struct {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Error(), ""},
      {base::Errorf("x: %w", base::Canceled), "User interrupt"},
      {base::Error::New("  plain failure  "), "plain failure"},
      {base::Error::New("head\n detail one\ndetail two "), "detail one\ndetail two"},
      {base::Error::New("only a head\n   "), "only a head"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentInstallErrorOutput(c.err), c.want) << c.err.Message();
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
