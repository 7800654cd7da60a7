/*
 * Table-driven checks for the slash-command text helpers: word splitting, the /agent add and
 * /connect argument parsers, integer and reasoning-level parsing, alias splitting, and the /status
 * and /agent reports. Each test walks a list of input and expected pairs and streams the input
 * into the failure message, so a failing row names itself. The report tests compare whole strings,
 * so any change to label padding, line order or note wording in the formatters must be mirrored
 * here. The tests share no state and need no order.
 */
#include "tui/bridge/slash_text.h"

#include <gtest/gtest.h>

namespace nuvrel::tui::tuiapp {
namespace {

using driver::AgentCandidate;
using driver::AgentParticipantSnapshot;
using driver::AgentStatusSnapshot;
using driver::ConnectConfig;
using driver::StatusSnapshot;

// Rows cover runs of spaces on both sides, a lone word (empty rest), empty input, and a
// capitalised command word that keeps its case.
TEST(SlashTextTest, SplitFirstTrimsBothParts) {
  const struct {
    std::string in, first, rest;
  } cases[] = {
      {"  codex   fix the tests ", "codex", "fix the tests"},
      {"use", "use", ""},
      {"", "", ""},
      {"USE  Alias", "USE", "Alias"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitFirst(c.in), std::make_pair(c.first, c.rest)) << c.in;
  }
}

// A lone "-i" is still well-formed with an empty name, so an empty name is not refused here; an
// unknown flag or a second name clears every field and sets WellFormed to false.
TEST(SlashTextTest, AgentAddArgs) {
  const struct {
    std::string in;
    agentAddArgs want;
  } cases[] = {
      {"", {"", false, true}},
      {"codex", {"codex", false, true}},
      {"codex -i", {"codex", true, true}},
      {"--INSTALL codex", {"codex", true, true}},
      {"codex --force", {"", false, false}},
      {"codex claude", {"", false, false}},
      {"-i", {"", true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAgentAddArgs(c.in), c.want) << c.in;
  }
}

TEST(SlashTextTest, ConnectArgs) {
  const struct {
    std::string in;
    ConnectConfig want;
  } cases[] = {
      {"openai gpt-4o - 30 env:OPENAI_KEY 128000 4096 High,,low ,x",
       {.Provider = "openai",
        .Model = "gpt-4o",
        .TimeoutSeconds = 30,
        .TokenEnv = "OPENAI_KEY",
        .ContextWindowTokens = 128000,
        .MaxOutputTokens = 4096,
        .ReasoningLevels = {"high", "low"}}},
      {"openai-compatible m http://h/v1 - sk-1 - - -",
       {.Provider = "openai-compatible", .Model = "m", .BaseURL = "http://h/v1", .APIKey = "sk-1"}},
      {"p m http://h/v1 MY_KEY",
       {.Provider = "p", .Model = "m", .BaseURL = "http://h/v1", .TokenEnv = "MY_KEY"}},
      {"p m - 45", {.Provider = "p", .Model = "m", .TimeoutSeconds = 45}},
      {"p m - -", {.Provider = "p", .Model = "m"}},
      {"p m - +20 $TOKEN",
       {.Provider = "p", .Model = "m", .TimeoutSeconds = 20, .TokenEnv = "TOKEN"}},
      {"p m - x ENV:Up", {.Provider = "p", .Model = "m", .TokenEnv = "Up"}},
      {"p m - -7 - nope", {.Provider = "p", .Model = "m", .TimeoutSeconds = -7}},
      {"p m - 1 - 2 3 a 9 9",
       {.Provider = "p",
        .Model = "m",
        .TimeoutSeconds = 1,
        .ContextWindowTokens = 2,
        .MaxOutputTokens = 3,
        .ReasoningLevels = {"a"}}},
      {"", {}},
      {"p", {.Provider = "p"}},
  };
  for (const auto& c : cases) {
    const auto got = parseConnectArgs(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Each refused word breaks the variable-name form: a hyphen (sk-KEY, my-key), a leading digit
// (9lives) or a dot (a.b). The message must say "variable" yet contain none of the refused words.
TEST(SlashTextTest, AVariableThatIsNoNameIsRefusedWithoutRepeatingIt) {
  for (const std::string in :
       {"openai-compatible m4 http://h/v1 sk-KEY", "p m http://h/v1 env:sk-KEY", "p m - 30 $9lives",
        "p m - 30 env:a.b", "p m http://h/v1 my-key"}) {
    const auto got = parseConnectArgs(in);
    ASSERT_FALSE(got.has_value()) << in;
    const std::string message = got.error().Message();
    EXPECT_NE(message.find("variable"), std::string::npos) << message;
    for (const char* secret : {"sk-KEY", "9lives", "a.b", "my-key"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
  // A leading underscore, mixed case and a digit after the first character are all accepted as a
  // name.
  const auto named = parseConnectArgs("p m http://h/v1 _My_KEY2");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->TokenEnv, "_My_KEY2");
}

// Surrounding spaces are trimmed and one sign is allowed; "+-4" and "4x" are not whole numbers, so
// they give 0. Levels are lowercased, blank items between commas are dropped, and " - " means
// none.
TEST(SlashTextTest, IntegersAndLevels) {
  const struct {
    std::string in;
    std::int64_t want;
  } ints[] = {{"12", 12}, {" +3 ", 3}, {"-4", -4}, {"+-4", 0}, {"4x", 0}, {"", 0}, {"-", 0}};
  for (const auto& c : ints) EXPECT_EQ(parseConnectInt(c.in), c.want) << c.in;
  EXPECT_EQ(parseReasoningLevels(" - "), std::vector<std::string>{});
  EXPECT_EQ(parseReasoningLevels("Low, ,MEDIUM"), (std::vector<std::string>{"low", "medium"}));
}

// The split is at the first slash and both parts are trimmed, so " a / b/c " gives "a" and "b/c";
// with no slash both parts are empty.
TEST(SlashTextTest, AliasParts) {
  const struct {
    std::string alias, provider, model;
  } cases[] = {
      {"openai/gpt-4o", "openai", "gpt-4o"},
      {" a / b/c ", "a", "b/c"},
      {"plain", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveProviderFromAlias(c.alias), c.provider) << c.alias;
    EXPECT_EQ(deriveModelNameFromAlias(c.alias), c.model) << c.alias;
  }
}

// With nothing configured the report falls back to "-", "not configured", "auto-review" and
// "auto", omits the Context and Tokens lines, and ends with the /connect note. Each label is
// padded to a fixed column.
TEST(SlashTextTest, StatusOfAFreshStore) {
  EXPECT_EQ(formatStatusSnapshot({.Workspace = "/w", .StoreDir = "/s"}),
            "Session\n"
            "  Session    -\n"
            "  Provider   not configured\n"
            "  Model      not configured\n"
            "  Mode       auto-review\n"
            "  Sandbox    auto\n"
            "  Workspace  /w\n"
            "  Store      /s\n"
            "note: Run /connect to configure a provider and model");
}

// Provider is empty, so it is taken from the model alias ("openai"). Context is 1500 of 10000,
// shown as 1.5k/10k(15%). The session total is zero, so the Tokens line sums input and output: 10
// + 5 = 15. The session id and fallback reason are trimmed, and the three warn lines follow the
// missing key, full access and fallback reason, in that order.
TEST(SlashTextTest, StatusOfAConfiguredSession) {
  StatusSnapshot s;
  s.SessionID = " s1 ";
  s.Model = "openai/gpt-4o";
  s.ModeLabel = "manual";
  s.SandboxType = "bwrap";
  s.Route = "sandbox";
  s.TotalTokens = 1500;
  s.ContextWindowTokens = 10000;
  s.SessionInputTokens = 10;
  s.SessionOutputTokens = 5;
  s.FallbackReason = " no bwrap ";
  s.MissingAPIKey = true;
  s.FullAccessMode = true;
  EXPECT_EQ(formatStatusSnapshot(s),
            "Session\n"
            "  Session    s1\n"
            "  Provider   openai\n"
            "  Model      openai/gpt-4o\n"
            "  Mode       manual\n"
            "  Sandbox    bwrap via sandbox\n"
            "  Workspace  -\n"
            "  Store      -\n"
            "  Context    1.5k/10k(15%)\n"
            "  Tokens     input 10, cached 0, output 5, total 15\n"
            "  Fallback   no bwrap\n"
            "warn: API key is missing; reconnect with a key or use env:YOUR_API_KEY\n"
            "warn: Commands may run on the host with reduced sandbox isolation\n"
            "warn: Requested sandbox backend is unavailable and a fallback is in effect");
}

// A resolved backend is shown alone, even when a route is set; otherwise the line is type "via"
// route, and with neither it is "auto". The trailing newline in the search makes the whole line
// match, not just a prefix.
TEST(SlashTextTest, StatusSandboxLine) {
  const struct {
    std::string resolved, type, route, want;
  } cases[] = {
      {"bwrap", "linux", "-", "  Sandbox    bwrap"},
      {"", "linux", "host", "  Sandbox    linux via host"},
      {"", "", "", "  Sandbox    auto"},
  };
  for (const auto& c : cases) {
    const std::string out = formatStatusSnapshot({.Provider = "p",
                                                  .SandboxType = c.type,
                                                  .SandboxResolvedBackend = c.resolved,
                                                  .Route = c.route});
    EXPECT_NE(out.find(c.want + "\n"), std::string::npos) << out;
  }
}

// Negative counts count as nothing used. A zero total is replaced by input plus output (3 + 4 = 7,
// cached not added), while a positive total is shown as given (20, not 7). A lone nonzero cached
// count still prints the line, with total 0.
TEST(SlashTextTest, SessionTokens) {
  const struct {
    std::int64_t in, cached, out, total;
    std::string want;
  } cases[] = {
      {0, 0, 0, 0, ""},
      {-5, -1, -2, -9, ""},
      {3, 0, 4, 0, "input 3, cached 0, output 4, total 7"},
      {3, 1, 4, 20, "input 3, cached 1, output 4, total 20"},
      {0, 0, 0, 8, "input 0, cached 0, output 0, total 8"},
      {0, 2, 0, 0, "input 0, cached 2, output 0, total 0"},
  };
  for (const auto& c : cases) {
    StatusSnapshot s;
    s.SessionInputTokens = c.in;
    s.SessionCachedInputTokens = c.cached;
    s.SessionOutputTokens = c.out;
    s.SessionTotalTokens = c.total;
    EXPECT_EQ(formatSessionTokenUsageStatus(s), c.want) << c.in << " " << c.total;
  }
}

// An empty registry shows a local controller and the add hint. With entries, names and
// descriptions are trimmed, a blank description drops its column, and the next-step line changes
// to the child and switch hint.
TEST(SlashTextTest, AgentList) {
  EXPECT_EQ(formatAgentList({}, {}),
            "agent registry:\n  controller: local\n  registered: none\n"
            "next: run /agent add <builtin>");
  EXPECT_EQ(formatAgentList({{" codex ", " OpenAI agent "}, {"claude", ""}},
                            {.ControllerKind = "acp", .ControllerLabel = " "}),
            "agent registry:\n  controller: acp\n  registered:\n"
            "    codex  OpenAI agent\n    claude\n"
            "next: /<agent> <prompt> starts a child; /agent use <agent> switches the main "
            "controller");
}

// The effort is appended in brackets unless it is "none" in any case, blank, or the model already
// carries a bracket. A blank model gives an empty string, even with an effort.
TEST(SlashTextTest, ControllerModel) {
  const struct {
    std::string model, effort, want;
  } cases[] = {
      {"gpt-5", "high", "gpt-5 [high]"},
      {"gpt-5", "NONE", "gpt-5"},
      {"gpt-5 [low]", "high", "gpt-5 [low]"},
      {" ", "high", ""},
      {"m", " ", "m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatAgentControllerModel(
                  {.ControllerModel = c.model, .ControllerReasoningEffort = c.effort}),
              c.want)
        << c.model << "|" << c.effort;
  }
}

// A label that already starts with a slash is used as it is. An empty label falls back to the kind
// ("/acp"). A kernel kind in any case, a two-word label or no data at all gives the "/<agent>"
// placeholder.
TEST(SlashTextTest, PromptCommand) {
  const struct {
    std::string label, kind, want;
  } cases[] = {
      {"/codex", "acp", "/codex"},
      {"", "acp", "/acp"},
      {"Local Kernel", "kernel", "/<agent>"},
      {"", "KERNEL", "/<agent>"},
      {"two words", "acp", "/<agent>"},
      {"", "", "/<agent>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentPromptCommand({.ControllerKind = c.kind, .ControllerLabel = c.label}), c.want)
        << c.label << "|" << c.kind;
  }
}

// Kind must be subagent and role delegated, in any case, plus either the agent name self (trimmed,
// any case) or an id starting "self-". The third and fourth rows show that the name alone, without
// both of those, is not enough.
TEST(SlashTextTest, SelfDelegatedParticipantsAreHidden) {
  const struct {
    AgentParticipantSnapshot p;
    bool self;
  } cases[] = {
      {{.ID = "x", .AgentName = " SELF ", .Kind = "SubAgent", .Role = "Delegated"}, true},
      {{.ID = "Self-1", .AgentName = "codex", .Kind = "subagent", .Role = "delegated"}, true},
      {{.ID = "self-1", .AgentName = "self", .Kind = "subagent", .Role = "side"}, false},
      {{.ID = "self-1", .AgentName = "self", .Kind = "agent", .Role = "delegated"}, false},
      {{.ID = "c1", .AgentName = "codex", .Kind = "subagent", .Role = "delegated"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSelfDelegatedAgentParticipant(c.p.ID, c.p.Label, c.p.AgentName, c.p.Kind, c.p.Role,
                                              c.p.SessionID),
              c.self)
        << c.p.ID << "|" << c.p.AgentName;
  }
  // The filter keeps the input order and drops both self rows, whichever position they hold.
  EXPECT_EQ(displayableAgentParticipants({cases[0].p, cases[4].p, cases[1].p}),
            std::vector<AgentParticipantSnapshot>{cases[4].p});
}

// An empty snapshot reports the local kernel as idle. Its note depends only on whether any agents
// are available to register.
TEST(SlashTextTest, ControllerReport) {
  EXPECT_EQ(formatAgentStatusSnapshot({}),
            "Agent Controller\n  Active    local kernel\n  Kind      kernel\n"
            "  Session   -\n  State     idle\n  Children  none\n"
            "note: No ACP agents are configured");

  const std::vector<AgentCandidate> agents{{"codex", ""}};
  EXPECT_EQ(formatAgentStatusSnapshot({.SessionID = "s1", .AvailableAgents = agents}),
            "Agent Controller\n  Active    local kernel\n  Kind      kernel\n"
            "  Session   s1\n  State     idle\n  Children  none\n"
            "note: Run /agent add <builtin> to register an ACP agent");

  // An active turn turns the state to running, and a model adds a Model line. The only child is a
  // self helper, so Children reads none and the note uses the prompt command "/codex".
  AgentStatusSnapshot s{.SessionID = "s1",
                        .ControllerKind = "acp",
                        .ControllerLabel = "codex",
                        .ControllerModel = "gpt-5",
                        .ControllerReasoningEffort = "high",
                        .HasActiveTurn = true,
                        .AvailableAgents = agents};
  s.Participants = {{.ID = "self-1", .AgentName = "self", .Kind = "subagent", .Role = "delegated"}};
  EXPECT_EQ(formatAgentStatusSnapshot(s),
            "Agent Controller\n  Active    codex\n  Kind      acp\n"
            "  Session   s1\n  State     running\n  Model     gpt-5 [high]\n  Children  none\n"
            "note: Run /codex <prompt> to start a child subagent");

  // A listed child shows its id, "-" for the missing label, and its role, and the note is no
  // longer printed.
  s.Participants.push_back({.ID = "c1", .Label = "", .Kind = "subagent", .Role = "side"});
  EXPECT_EQ(formatAgentStatusSnapshot(s),
            "Agent Controller\n  Active    codex\n  Kind      acp\n"
            "  Session   s1\n  State     running\n  Model     gpt-5 [high]\n  Children\n"
            "    c1  -  side");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
