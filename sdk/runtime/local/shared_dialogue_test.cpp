/*
 * Tests the shared-dialogue helpers. Ev describes an event in a few fields, and Events turns a
 * list of them into shared session events. Each delta case checks the entries and the checkpoint,
 * and checks that sharedDialogueCheckpointExcludingTurn gives the same checkpoint. The other tests
 * fix the exact handoff and side-agent texts, the case-insensitive controller match, the
 * first-match participant lookup and every field of the handoff event.
 */
#include "sdk/runtime/local/shared_dialogue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;

// Defaults make an event canonical with no actor, no turn and no compact meta, so most cases give
// only a type and a text.
struct Ev {
  std::string type;
  std::string text;
  std::string visibility = "canonical";
  std::string actor = "";
  std::string turn = "";
  bool compactMeta = false;
};

// A scope is attached only for a non-blank turn. compactMeta adds the "compact" meta key, and a
// "notice" event also gets a notice whose text is the event text.
std::vector<session::SharedEvent> Events(const std::vector<Ev>& list) {
  std::vector<session::SharedEvent> out;
  for (const Ev& e : list) {
    session::Event event{
        .Type = e.type, .Visibility = e.visibility, .Actor = {.Name = e.actor}, .Text = e.text};
    if (!e.turn.empty()) event.Scope = session::EventScope{.TurnID = e.turn};
    if (e.compactMeta) event.Meta = Json{{"compact", true}};
    if (e.type == "notice") event.Notice = session::EventNotice{.Level = "info", .Text = e.text};
    out.push_back(session::ShareEvent(std::move(event)));
  }
  return out;
}

// The four events take positions 1 to 4, which most cases extend with With.
const std::vector<Ev> kFour = {
    {"user", "u1"}, {"assistant", "a1"}, {"user", "u2"}, {"assistant", "a2"}};

// Takes base by value and appends to that copy, so kFour is left unchanged.
std::vector<Ev> With(std::vector<Ev> base, const std::vector<Ev>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Each case gives the events, since, the excluded turn, the expected checkpoint and the expected
// entries. Where a marker lies after since, the expected entries begin at the marker.
TEST(SharedDialogueTest, DeltaSinceACheckpoint) {
  const struct {
    const char* name;
    std::vector<Ev> events;
    std::int64_t since;
    const char* exclude;
    std::int64_t want_checkpoint;
    std::vector<sharedDialogueEntry> want;
  } cases[] = {
      {"no events", {}, 0, "", 0, {}},
      {"past the checkpoint", kFour, 2, "", 4, {{3, "user", "u2"}, {4, "assistant", "a2"}}},
      {"negative since reads everything", {{"user", "u1"}}, -3, "", 1, {{1, "user", "u1"}}},
      {"the marker starts a delta that began before it",
       With(kFour, {{"compact", "summary"}, {"user", "u3"}}),
       2,
       "",
       6,
       {{5, "compact", "summary"}, {6, "user", "u3"}}},
      {"a marker by _meta, seen already, is not repeated",
       With(kFour, {{"system", "summary", "canonical", "", "", true}, {"user", "u3"}}),
       6,
       "",
       6,
       {}},
      {"nothing before the marker counts for the checkpoint",
       With(kFour, {{"compact", "summary"}, {"tool_call", "ls"}}),
       0,
       "",
       5,
       {{5, "compact", "summary"}}},
      {"the excluded turn is neither reported nor counted",
       With(kFour,
            {{"user", "now", "canonical", "", " t9 "}, {"assistant", "x", "canonical", "", "t9"}}),
       3,
       "t9",
       4,
       {{4, "assistant", "a2"}}},
      {"white space counts, is not listed",
       {{"user", "u1"}, {"user", "  \n "}},
       0,
       "",
       2,
       {{1, "user", "u1"}}},
      {"actor names",
       {{"assistant", "a", "canonical", "Assistant"},
        {"assistant", "b", "canonical", " reviewer "}},
       0,
       "",
       2,
       {{1, "assistant", "a"}, {2, "assistant (reviewer)", "b"}}},
      {"transient and mirror events take no position",
       {{"user", "u1"},
        {"assistant", "ui", "ui_only"},
        {"assistant", "m", "mirror"},
        {"notice", "n"},
        {"assistant", "o", "overlay"},
        {"tool_call", "ls"},
        {"assistant", "a1"}},
       0,
       "",
       3,
       {{1, "user", "u1"}, {3, "assistant", "a1"}}},
  };
  // Both functions must agree on the checkpoint for every case, including the one where an
  // excluded turn holds the last events.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = Events(c.events);
    const sharedDialogueDelta delta =
        sharedDialogueDeltaFromEventsExcludingTurn(events, c.since, c.exclude);
    EXPECT_EQ(delta.Checkpoint, c.want_checkpoint);
    EXPECT_EQ(delta.Entries, c.want);
    EXPECT_EQ(sharedDialogueCheckpointExcludingTurn(events, c.exclude), c.want_checkpoint);
  }
}

// Of the five participants only @jeff and @amy are listed. @mike is a sidecar, @luna is acp and
// a5's label is blank. " reviewer " is trimmed into agent=reviewer, and the label " SDK Kernel "
// names the previous controller because its agent name is empty.
TEST(SharedDialogueTest, HandoffContextText) {
  session::Session header;
  header.SessionID = " s1 ";
  header.CWD = "/w";
  header.Participants = {
      {.ID = "a1",
       .Kind = "subagent",
       .Role = "delegated",
       .AgentName = " reviewer ",
       .Label = "@jeff"},
      {.ID = "a2", .Kind = "subagent", .Role = "delegated", .Label = "@amy"},
      {.ID = "a3", .Kind = "subagent", .Role = "sidecar", .AgentName = "x", .Label = "@mike"},
      {.ID = "a4", .Kind = "acp", .Role = "delegated", .Label = "@luna"},
      {.ID = "a5", .Kind = "subagent", .Role = "delegated", .Label = "  "},
  };
  const session::ControllerBinding previous{
      .Kind = "kernel", .ControllerID = "sdk-kernel", .Label = " SDK Kernel "};
  const sharedDialogueDelta delta{
      .Checkpoint = 7, .Entries = {{6, "user", "fix it\nplease"}, {7, "assistant", "done"}}};
  EXPECT_EQ(controllerHandoffContextText(header, previous, delta),
            "Nuvrel controller handoff context. Continue the existing Nuvrel session; do not "
            "treat this as a fresh conversation.\n"
            "session_id: s1\n"
            "workspace: /w\n"
            "previous_controller: SDK Kernel\n"
            "context_sync_seq: 7\n"
            "child_handles:\n"
            "- @jeff agent=reviewer\n"
            "- @amy\n"
            "shared_ledger_checkpoint: 7\n"
            "shared_dialogue_delta:\n"
            "[6] user:\n"
            "fix it\nplease\n"
            "[7] assistant:\n"
            "done");

  // Blank ids stand, no participants means no handle list, nothing seen: no checkpoint line.
  EXPECT_EQ(controllerHandoffContextText({}, {.Kind = "kernel"}, {}),
            "Nuvrel controller handoff context. Continue the existing Nuvrel session; do not "
            "treat this as a fresh conversation.\n"
            "session_id: \n"
            "workspace: \n"
            "previous_controller: kernel\n"
            "context_sync_seq: 0\n"
            "shared_dialogue_delta:\n"
            "(none)");
}

// Covers the fallback from label to agent name, the omission of blank lines and the empty line
// left between the heading part and the delta block.
TEST(SharedDialogueTest, ParticipantPromptContextText) {
  const std::string head =
      "Nuvrel shared public dialogue context. Use this as background for the current side-agent "
      "request; do not treat it as a fresh session.\n";
  session::Session full;
  full.SessionID = "s1";
  full.CWD = " /w ";
  const sharedDialogueDelta delta{.Checkpoint = 2, .Entries = {{2, "user", "hi"}}};
  const struct {
    const char* name;
    session::Session header;
    session::ParticipantBinding participant;
    sharedDialogueDelta delta;
    std::string want;
  } cases[] = {
      {"everything",
       full,
       {.ID = "p1", .AgentName = "reviewer", .Label = " @jeff "},
       delta,
       head + "session_id: s1\nworkspace: /w\ntarget_agent: @jeff\n\nshared_ledger_checkpoint: "
              "2\nshared_dialogue_delta:\n[2] user:\nhi"},
      {"agent name, then id",
       full,
       {.ID = "p1", .AgentName = " reviewer "},
       {},
       head + "session_id: s1\nworkspace: /w\ntarget_agent: "
              "reviewer\n\nshared_dialogue_delta:\n(none)"},
      {"nothing known", {}, {}, {}, head + "\nshared_dialogue_delta:\n(none)"},
  };
  // Each case is labelled by its name on failure, since the expected strings differ only in small
  // parts.
  for (const auto& c : cases) {
    EXPECT_EQ(participantPromptContextText(c.header, c.participant, c.delta), c.want) << c.name;
  }
}

// Matching ignores case and surrounding spaces against the agent name, label and controller id.
// The participant lookup trims ids, keeps the first match and stays case-sensitive.
TEST(SharedDialogueTest, SameControllerAgentAndParticipantLookup) {
  const session::ControllerBinding binding{
      .Kind = "acp", .ControllerID = " ctl-1 ", .AgentName = "Claude", .Label = "Claude Code"};
  EXPECT_TRUE(sameControllerAgent(" claude ", binding));
  EXPECT_TRUE(sameControllerAgent("CLAUDE CODE", binding));
  EXPECT_TRUE(sameControllerAgent("ctl-1", binding));
  EXPECT_FALSE(sameControllerAgent("gemini", binding));
  EXPECT_FALSE(sameControllerAgent("  ", {.Label = ""}));

  session::Session header;
  header.Participants = {{.ID = " p1 ", .Label = "first"}, {.ID = "p1", .Label = "second"}};
  auto found = participantBinding("p1 ", header);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Label, "first");
  EXPECT_FALSE(participantBinding("P1", header));
}

// next has a blank label, so the text falls back to the trimmed controller id. Its trimmed id and
// epoch end up in the scope. The meta shows every binding field, with empty ones as "" or 0.
TEST(SharedDialogueTest, HandoffEvent) {
  const session::ControllerBinding previous{
      .Kind = "kernel", .ControllerID = "sdk-kernel", .AgentName = "local", .EpochID = "kernel-1"};
  const session::ControllerBinding next{.Kind = "acp",
                                        .ControllerID = " claude ",
                                        .AgentName = "claude",
                                        .Label = " ",
                                        .EpochID = " e2 ",
                                        .RemoteSessionID = " r1 ",
                                        .ContextSyncSeq = 4};
  const base::Time at = base::Time::Date(2026, 3, 1, 10, 0, 0, 0, 0);
  const session::Event event = handoffEvent(" moving on ", at, previous, next);
  EXPECT_EQ(event.Type, "handoff");
  EXPECT_EQ(event.Visibility, "canonical");
  EXPECT_EQ(event.Time, at);
  EXPECT_EQ(event.Text, "handoff to claude");
  EXPECT_EQ(event.Actor, (session::ActorRef{.Kind = "system", .Name = "runtime"}));
  ASSERT_TRUE(event.Scope);
  EXPECT_EQ(event.Scope->Source, "handoff");
  EXPECT_EQ(event.Scope->Controller,
            (session::ControllerRef{.Kind = "acp", .ID = "claude", .EpochID = "e2"}));
  ASSERT_TRUE(event.Protocol);
  // The activation phase is read back after CloneEventProtocol, where it appears as
  // Update->SessionUpdate.
  const session::EventProtocol stored = session::CloneEventProtocol(*event.Protocol);
  EXPECT_EQ(stored.Method, "nuvrel/handoff");
  ASSERT_TRUE(stored.Update);
  EXPECT_EQ(stored.Update->SessionUpdate, "activation");
  EXPECT_EQ(event.Meta.Get(), Json::parse(R"({
    "from": {"kind": "kernel", "id": "sdk-kernel", "agent": "local", "remote_session_id": "",
             "context_sync_seq": 0},
    "to": {"kind": "acp", "id": "claude", "agent": "claude", "remote_session_id": "r1",
           "context_sync_seq": 4},
    "reason": "moving on"})"));
  // A reason of spaces only leaves no reason key in the meta.
  EXPECT_FALSE(handoffEvent("  ", at, previous, next).Meta->contains("reason"));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
