/*
 * Tests that rebuild the model conversation from session events through messagesFromContext and
 * compare it, encoded as one JSON array, with a hand-written message list. Helpers build the
 * events the agent itself emits for prompts, answers, tool calls and tool results, and Stored
 * sends an event through the store's JSON round trip, so most cases are checked both in memory and
 * as read back. The cases cover noise the history skips, incomplete tool exchanges, tool names
 * taken from bare payloads, participant framing and normalizeToolCallHistory on its own. They also
 * cover historyMemory over a run of turns, where each turn's messages must equal a build from its
 * whole history.
 */
#include "sdk/runtime/agents/chat/history.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/runtime/agents/chat/events.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::agents::chat {
namespace {

using base::Json;

// Two lists compare equal here exactly when their ToJson encodings match, and a mismatch prints as
// readable JSON text.
std::string EncodeHistory(const std::vector<model::Message>& messages) {
  Json list = Json::array();
  for (const model::Message& m : messages) list.push_back(model::ToJson(m));
  return base::MustMarshal(list);
}

// The event as a session store gives it back: canonicalised, written as JSON
// and read again, so only type, visibility, payload and `_meta` survive.
session::Event Stored(const session::Event& event) {
  session::Event canonical = session::CanonicalizeEvent(event);
  // An event with no visibility is written as canonical, so the copy read back carries an explicit
  // visibility.
  if (canonical.Visibility.empty()) canonical.Visibility = session::kVisibilityCanonical;
  auto parsed = base::Parse(base::MustMarshal(session::ToJson(canonical)));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(parsed);
  session::Event out;
  EXPECT_TRUE(session::FromJson(*parsed, out));
  return out;
}

std::vector<session::Event> StoredAll(const std::vector<session::Event>& events) {
  std::vector<session::Event> out;
  for (const session::Event& e : events) out.push_back(Stored(e));
  return out;
}

// The optional session supplies the participant bindings that frame side participants' messages;
// the default one has none.
std::vector<model::Message> History(std::vector<session::Event> events,
                                    session::Session session = {}) {
  auto ctx = runtime::NewContext(
      {.Session = std::move(session), .Events = session::ShareEvents(std::move(events))});
  return messagesFromContext(ctx.get());
}

session::Event User(std::string text) {
  return {.Type = "user", .Message = model::NewTextMessage("user", text)};
}

session::Event Answer(std::string text) {
  return {.Type = "assistant", .Message = model::NewTextMessage("assistant", text)};
}

// Two calls with distinct ids, c1 and c2, which results are matched against; most tests put both
// in one response.
const model::ToolCall kReadCall{.ID = "c1", .Name = "READ", .Args = R"({"path":"a.txt"})"};
const model::ToolCall kBashCall{.ID = "c2", .Name = "BASH", .Args = R"({"command":"ls"})"};

// The tool_call events the agent emits for a response with text and calls.
std::vector<session::Event> CallEvents(std::string text, std::vector<model::ToolCall> calls) {
  model::Response response = testsupport::AssistantResponse(text, calls, {}, "thinking");
  // The events come from the agent's own modelToolCallEvents, so these tests follow whatever
  // payload the agent writes for a response.
  return modelToolCallEvents(response, response.Message.ToolCalls());
}

// The tool_result event the agent emits for a result that has only meta.
session::Event ResultEvent(const model::ToolCall& call, Json meta, bool is_error = false) {
  tool::Result result{.Meta = std::move(meta), .IsError = is_error};
  // The tool message built from the result is handed to the event; the running progress event in
  // the first test is built with null instead.
  model::Message message = toolResultMessage(call, result);
  return toolResultEvent(call, result, &message);
}

model::Message ToolMessage(std::string id, std::string name, Json content, bool is_error = false) {
  return {.Role = "tool", .Parts = {model::NewToolResultJSONPart(id, name, content, is_error)}};
}

// Flattens runs in order, so a log can mix single events with the several events one response
// produces.
std::vector<session::Event> Concat(std::vector<std::vector<session::Event>> runs) {
  std::vector<session::Event> out;
  for (auto& run : runs) out.insert(out.end(), run.begin(), run.end());
  return out;
}

// The log holds noise the history must skip: a result before any call, a ui_only running update
// for c1, a notice and a streamed text chunk. Only the prompt, one assistant message, the two
// results in call order and the final answer remain.
TEST(HistoryTest, ToolExchangeFromMessagesAndFromStoredPayloads) {
  session::Event chunk = *chunkEventFromStreamEvent(testsupport::TextDelta("Do"));
  tool::Result running{.Meta = Json{{"state", "running"}}};
  session::Event progress = toolResultEvent(kReadCall, running, nullptr);
  progress.Visibility = "ui_only";
  session::Event notice{.Type = "notice",
                        .Notice = session::EventNotice{.Level = "warn", .Text = "slow"}};

  const std::vector<session::Event> log = Concat({
      {ResultEvent(kBashCall, Json{{"orphan", true}})},  // a result before any call
      {User("list files")},
      CallEvents("Let me look.", {kReadCall, kBashCall}),
      {progress, ResultEvent(kReadCall, Json{{"n", 1}}), notice,
       ResultEvent(kBashCall, Json{{"exit", 0}})},
      {chunk, Answer("Done.")},
  });
  // The two calls and the response text "Let me look." come back as a single assistant message,
  // followed by one tool message per result.
  const std::string want = EncodeHistory({
      model::NewTextMessage("user", "list files"),
      model::MessageFromToolCalls("assistant", {kReadCall, kBashCall}, "Let me look."),
      ToolMessage("c1", "READ", Json{{"n", 1}}),
      ToolMessage("c2", "BASH", Json{{"exit", 0}}),
      model::NewTextMessage("assistant", "Done."),
  });
  EXPECT_EQ(EncodeHistory(History(log)), want) << "in memory";
  // Stored copies keep only type, visibility, payload and `_meta`, so the same history must come
  // from the payloads alone.
  EXPECT_EQ(EncodeHistory(History(StoredAll(log))), want) << "stored";
}

TEST(HistoryTest, CancelledExchangeIsDroppedWhole) {
  // c1 is answered but c2 never is, so the whole exchange is left out: the assistant message with
  // both calls and c1's result. The prompts and the answer around it stay.
  const std::vector<session::Event> log = Concat({
      {User("first")},
      CallEvents("Checking.", {kReadCall, kBashCall}),
      {ResultEvent(kReadCall, Json{{"n", 1}})},  // the turn was cancelled before c2 answered
      {User("second"), Answer("Here.")},
  });
  const std::string want = EncodeHistory({model::NewTextMessage("user", "first"),
                                          model::NewTextMessage("user", "second"),
                                          model::NewTextMessage("assistant", "Here.")});
  EXPECT_EQ(EncodeHistory(History(log)), want);
  EXPECT_EQ(EncodeHistory(History(StoredAll(log))), want);
}

// Events with only a protocol update. The call's id " c9 " must match the result's "c9" once
// trimmed, its arguments come from RawInput, and the upper-case FAILED status marks its result as
// an error.
TEST(HistoryTest, ToolNameAndFailureFromBarePayloads) {
  // Written by something other than this agent: no `_meta`, no typed view.
  session::Event call{
      .Type = "tool_call",
      .Protocol = session::EventProtocol{
          .Update = session::ProtocolUpdate{.SessionUpdate = "tool_call",
                                            .ToolCallID = " c9 ",
                                            .Title = "  BASH ls -la",
                                            .Kind = "execute",
                                            .RawInput = Json{{"command", "ls -la"}}}}};
  session::Event result{
      .Type = "tool_result",
      .Protocol = session::EventProtocol{
          .Update = session::ProtocolUpdate{.SessionUpdate = "tool_call_update",
                                            .ToolCallID = "c9",
                                            .Title = "BASH ls -la",
                                            .Kind = "execute",
                                            .Status = "FAILED",
                                            .RawOutput = Json{{"error", "denied"}}}}};
  // A second exchange, c10, with blank titles on both events, so only the kind "execute" is left
  // to name the tool.
  session::Event kind_only = call;
  kind_only.Protocol->Update->Title = "";
  kind_only.Protocol->Update->ToolCallID = "c10";
  session::Event kind_only_result = result;
  kind_only_result.Protocol->Update->ToolCallID = "c10";
  kind_only_result.Protocol->Update->Title = "";
  kind_only_result.Protocol->Update->Status = "completed";
  // An empty output map gives a tool message whose JSON content is null, and the completed status
  // leaves it a non-error.
  kind_only_result.Protocol->Update->RawOutput = base::JSONMap();

  session::Event title_only = call;
  title_only.Protocol->Update->Kind = "";
  // Passing through a run context gives each event a view rebuilt from its
  // update and named by the kind, or by the whole title without one.
  for (const session::Event& e :
       {call, title_only, session::CloneEvent(call), session::CloneEvent(title_only)}) {
    // Each of the four, original or cloned and with or without a kind, must give BASH.
    EXPECT_EQ(toolNameFromEvent(e), "BASH") << base::MustMarshal(session::ToJson(e));
  }
  // With the title blank, the kind is the name of last resort.
  EXPECT_EQ(toolNameFromEvent(kind_only), "execute");
  // Both exchanges are complete, so both stay: c9 named BASH with an error result, and c10 named
  // execute with the same arguments copied from the call it was made from.
  EXPECT_EQ(
      EncodeHistory(History({call, result, kind_only, kind_only_result})),
      EncodeHistory({
          model::MessageFromToolCalls(
              "assistant", {{.ID = "c9", .Name = "BASH", .Args = R"({"command":"ls -la"})"}}, ""),
          ToolMessage("c9", "BASH", Json{{"error", "denied"}}, true),
          model::MessageFromToolCalls(
              "assistant", {{.ID = "c10", .Name = "execute", .Args = R"({"command":"ls -la"})"}},
              ""),
          ToolMessage("c10", "execute", Json()),
      }));
}

TEST(HistoryTest, ToolNamePrefersRuntimeMetaThenView) {
  // The first event of a one-call response, which carries the runtime's tool name READ in `_meta`
  // and a typed view.
  session::Event event = CallEvents("", {kReadCall})[0];
  // Renaming the view shows `_meta` wins while it holds the runtime's name.
  event.Protocol->ToolCall->Name = "view-name";
  EXPECT_EQ(toolNameFromEvent(event), "READ");
  // An empty `_meta` map removes the runtime name, so the view's name is used.
  event.Meta = base::JSONMap();
  EXPECT_EQ(toolNameFromEvent(event), "view-name");
  event.Meta = Json{{"nuvrel", {{"runtime", {{"tool", "READ"}}}}}};  // not a map at the last step
  event.Protocol->ToolCall.reset();
  EXPECT_EQ(toolNameFromEvent(event), "READ") << "from the title";
}

TEST(HistoryTest, ToolCallEventsWithoutPayloadUseTheirMessage) {
  // A tool_call event with only a message and no protocol payload. The call with the blank id " "
  // is left out of the rebuilt message, which keeps READ's call and the text, and c1's result then
  // completes the exchange.
  model::Message response = model::MessageFromToolCalls(
      "assistant", {kReadCall, {.ID = " ", .Name = "BASH", .Args = "{}"}}, "Reading.");
  session::Event call{.Type = "tool_call", .Message = response};
  EXPECT_EQ(EncodeHistory(History({call, ResultEvent(kReadCall, Json{{"n", 1}})})),
            EncodeHistory({model::MessageFromToolCalls("assistant", {kReadCall}, "Reading."),
                           ToolMessage("c1", "READ", Json{{"n", 1}})}));
}

TEST(HistoryTest, ParticipantFraming) {
  // p1 and p2 share the agent name "Review Bot" and the handle "@reviewer" but differ in role;
  // p1's id carries spaces, yet events naming "p1" still find its binding.
  session::Session session;
  session.Participants = {
      {.ID = " p1 ", .Role = "sidecar", .AgentName = "Review Bot", .Label = "@reviewer"},
      {.ID = "p2", .Role = "observer", .AgentName = "Review Bot", .Label = "@reviewer"},
  };
  auto participant = [](std::string type, std::string text, session::ParticipantRef ref,
                        std::string source = "") {
    session::Event e = type == "user" ? User(text) : Answer(text);
    e.Scope = session::EventScope{.Source = std::move(source), .Participant = std::move(ref)};
    return e;
  };
  // Its text " please check " and the `_meta` mention "@scout" become the prompt "User to @scout:
  // please check".
  session::Event scout_user = participant("user", " please check ", {.ID = "p7", .Kind = "acp"});
  scout_user.Meta = Json{{"mention", "@scout"}};
  // p8 has no binding, so its framing comes from the event: the source " Slash_Code  " yields
  // agent=code, and the actor id rev-1 yields the handle @rev-1.
  session::Event slash = participant(
      "assistant", "Fixed.", {.ID = "p8", .Kind = "acp", .Role = "sidecar"}, " Slash_Code  ");
  slash.Actor = session::ActorRef{.Kind = "participant", .ID = "rev-1", .Name = "USER"};
  session::Event bare = participant("assistant", "Hi.", {.ID = "p9"});
  bare.Actor = session::ActorRef{.Name = "user"};

  struct Case {
    const char* label;
    session::Event event;
    std::vector<model::Message> want;
  };
  // A sidecar's answer is prefixed by an agent_source line, where "Review Bot" becomes review_bot;
  // any other participant's answer reads "Assistant(label): text". Blank text, a delegated role
  // and an agent_spawn source each give no message.
  const std::vector<Case> cases = {
      {"sidecar answer",
       participant("assistant", "Looks fine.", {.ID = "p1", .Kind = "acp", .Role = "sidecar"}),
       {model::NewTextMessage("assistant",
                              "[agent_source agent=review_bot handle=@reviewer]\nLooks fine.")}},
      {"other participant's answer",
       participant("assistant", "Looks fine.", {.ID = "p2", .Kind = "acp", .Role = "observer"}),
       {model::NewTextMessage("assistant", "Assistant(@reviewer): Looks fine.")}},
      {"user to a participant",
       scout_user,
       {model::NewTextMessage("user", "User to @scout: please check")}},
      {"sidecar without binding",
       slash,
       {model::NewTextMessage("assistant", "[agent_source agent=code handle=@rev-1]\nFixed.")}},
      {"label falls back to the participant id",
       bare,
       {model::NewTextMessage("assistant", "Assistant(p9): Hi.")}},
      {"blank text", participant("assistant", "  ", {.ID = "p1", .Role = "sidecar"}), {}},
      {"delegated", participant("assistant", "x", {.ID = "p1", .Role = "delegated"}), {}},
      {"spawned", participant("assistant", "x", {.ID = "p1"}, "agent_spawn"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHistory(History({c.event}, session)), EncodeHistory(c.want)) << c.label;
    // The framing must come out the same after the store round trip, so it can rest only on what
    // Stored keeps.
    EXPECT_EQ(EncodeHistory(History({Stored(c.event)}, session)), EncodeHistory(c.want))
        << c.label << ", stored";
  }
}

// The event's `_meta` agent "Scout" replaces the binding's "Bot" and is lowercased to scout. The
// blank handle "  " does not replace anything, so the binding's @bot stays.
TEST(HistoryTest, ParticipantMetaKeepsWhatTheEventSays) {
  session::Session session;
  session.Participants = {{.ID = "p1", .Role = "sidecar", .AgentName = "Bot", .Label = "@bot"}};
  session::Event e = Answer("ok");
  e.Scope = session::EventScope{.Participant = {.ID = "p1", .Role = "sidecar"}};
  e.Meta = Json{{"agent", "Scout"}, {"handle", "  "}};
  auto ctx = runtime::NewContext({.Session = session, .Events = {session::ShareEvent(e)}});
  EXPECT_EQ(EncodeHistory(messagesFromContext(ctx.get())),
            EncodeHistory({model::NewTextMessage("assistant",
                                                 "[agent_source agent=scout handle=@bot]\nok")}));
  // Compares the shared event's meta with the one the test built, so building the history must not
  // write its framing back into the events.
  EXPECT_EQ(ctx->Events()->Shared()[0]->Meta.Get(), e.Meta.Get())
      << "the shared events are untouched";
}

TEST(HistoryTest, NormalizeKeepsOnlyCompleteExchanges) {
  auto calls = [](std::vector<std::string> ids) {
    std::vector<model::ToolCall> list;
    for (const std::string& id : ids) list.push_back({.ID = id, .Name = "READ", .Args = "{}"});
    return model::MessageFromToolCalls("assistant", list, "text");
  };
  auto results = [](std::vector<std::string> ids) {
    model::Message m{.Role = "tool"};
    for (const std::string& id : ids) {
      m.Parts.push_back(model::NewToolResultJSONPart(id, "READ", Json::object(), false));
    }
    return m;
  };
  const model::Message user = model::NewTextMessage("user", "u");
  struct Case {
    const char* label;
    std::vector<model::Message> in;
    std::vector<model::Message> want;
  };
  // In the first case the trimmed ids b and a cover both calls, so the exchange stays and zz rides
  // along. In the fourth, zz answers nothing while b is still pending, so the calls and a's result
  // go together.
  const std::vector<Case> cases = {
      {"one message answers both, extra ids ride along",
       {calls({"a", "b"}), results({" b ", "zz", "a"}), user},
       {calls({"a", "b"}), results({" b ", "zz", "a"}), user}},
      {"results after a complete exchange are skipped",
       {calls({"a"}), results({"a"}), results({"a"}), user},
       {calls({"a"}), results({"a"}), user}},
      {"a call message without ids goes with its results",
       {calls({" "}), results({" "}), user},
       {user}},
      {"a result that answers nothing pending ends the group",
       {calls({"a", "b"}), results({"a"}), results({"zz"}), user},
       {user}},
      {"the list ends while calls are pending", {user, calls({"a"})}, {user}},
      {"a lone result", {user, results({"a"})}, {user}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHistory(normalizeToolCallHistory(c.in)), EncodeHistory(c.want)) << c.label;
  }
}

// One memory serves a growing list of shared events, as across a session's turns. Each turn must
// get exactly what messagesFromContext builds, and `continues` says whether the memo and the
// leading messages carry over from the turn before.
TEST(HistoryMemoryTest, EachTurnGetsWhatABuildFromItsWholeHistoryGives) {
  session::Session plain;
  plain.SessionID = "s1";
  session::Session framed = plain;
  framed.Participants = {{.ID = "p1", .Role = "sidecar", .AgentName = "Bot", .Label = "@bot"}};
  session::Event sidecar = Answer("Looks fine.");
  sidecar.Scope =
      session::EventScope{.Participant = {.ID = "p1", .Kind = "acp", .Role = "sidecar"}};

  // Each turn's history is the last one's events (the very same ones, as a
  // store hands them on) and what the turn added. A turn holds its own copy
  // of its prompt, though, which the store hands the next turn as its own.
  struct Turn {
    const char* label;
    std::vector<session::Event> added;
    session::Session session;
    bool continues;               // the last turn's memo and leading messages are reused
    bool last_read_back = false;  // the last turn's final event comes as the store's copy
  };
  // The participants change on the seventh turn, so its framing may differ from what was
  // remembered and it starts over with a new memo. The eighth turn, with the same participants,
  // continues again.
  const std::vector<Turn> turns = {
      {"first prompt", {User("first")}, plain, false},
      {"calls left half answered",
       Concat({CallEvents("Looking.", {kReadCall, kBashCall}),
               {ResultEvent(kReadCall, Json{{"n", 1}}), User("second")}}),
       plain, true},
      {"a late result, an answer, then a call",
       Concat({{ResultEvent(kBashCall, Json{{"late", true}}), Answer("Here.")},
               CallEvents("Again.", {kReadCall})}),
       plain, true},
      {"the call answered", {ResultEvent(kReadCall, Json{{"n", 2}}), Answer("Done.")}, plain, true},
      {"a participant's answer", {sidecar, User("third")}, plain, true},
      {"its prompt read back as stored", {Answer("Noted.")}, plain, true, true},
      {"the participants changed", {Answer("ok")}, framed, false},
      {"the same again", {User("fourth")}, framed, true},
  };
  // Kept across every turn below, as an agent keeps one for its session.
  historyMemory memory;
  std::vector<session::SharedEvent> events;
  model::MessageList last;
  std::shared_ptr<model::ConversationMemo> last_memo;
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.label);
    // The store's copy is a distinct event with the same content, so the memory can reuse messages
    // only up to the one before it.
    if (turn.last_read_back) events.back() = session::ShareEvent(Stored(*events.back()));
    for (const session::Event& e : turn.added) events.push_back(session::ShareEvent(e));
    auto ctx = runtime::NewContext({.Session = turn.session, .Events = events});
    std::shared_ptr<model::ConversationMemo> memo;
    const model::MessageList got = memory.Messages(ctx.get(), memo);
    // Whatever is reused, the result must equal a full rebuild from every event.
    EXPECT_EQ(EncodeHistory(got.ToVector()), EncodeHistory(messagesFromContext(ctx.get())));
    ASSERT_TRUE(memo);
    // A fresh memo exactly when the turn does not continue; the first turn has no last memo to
    // match.
    EXPECT_EQ(memo == last_memo, turn.continues);
    if (turn.continues) {
      ASSERT_FALSE(got.empty());
      // Pointer equality of the first shared message shows that it was reused rather than rebuilt.
      EXPECT_EQ(got.SharedItems().front(), last.SharedItems().front());
    }
    if (turn.last_read_back) {
      // Reused up to the message before the event read back, which is built again.
      ASSERT_GE(got.size(), last.size());
      // The index of the last turn's final message, the one built from the event now read back.
      // With six messages last time, index 5 must be new and index 4 still shared.
      const std::size_t prompt = last.size() - 1;
      EXPECT_EQ(got.SharedItems()[prompt - 1], last.SharedItems()[prompt - 1]);
      EXPECT_NE(got.SharedItems()[prompt], last.SharedItems()[prompt]);
    }
    last = got;
    last_memo = memo;
  }

  // Events other than those remembered (read again, or compacted) start over.
  std::vector<session::SharedEvent> copies;
  // New handles with equal content, as if the history were read from the store again.
  for (const session::SharedEvent& e : events) copies.push_back(session::ShareEvent(*e));
  std::shared_ptr<model::ConversationMemo> memo;
  auto reread = runtime::NewContext({.Session = framed, .Events = copies});
  EXPECT_EQ(EncodeHistory(memory.Messages(reread.get(), memo).ToVector()),
            EncodeHistory(messagesFromContext(reread.get())));
  // Copies count as other events, so the memo is a new one.
  EXPECT_NE(memo, last_memo);
  // Dropping the first three events stands in for compaction; the history no longer begins with
  // the remembered events, and the result must still equal a full rebuild.
  const std::vector<session::SharedEvent> compacted(copies.begin() + 3, copies.end());
  auto shorter = runtime::NewContext({.Session = framed, .Events = compacted});
  EXPECT_EQ(EncodeHistory(memory.Messages(shorter.get(), memo).ToVector()),
            EncodeHistory(messagesFromContext(shorter.get())));
}

TEST(HistoryTest, InstructionsAndAbsentContext) {
  // A prompt of only whitespace gives no part, "  Be brief. " gives one part trimmed to "Be
  // brief.", and a null context gives no messages.
  EXPECT_TRUE(instructionsFromContext(nullptr, " \n ").empty());
  const std::vector<model::Part> parts = instructionsFromContext(nullptr, "  Be brief. ");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Text->Text, "Be brief.");
  EXPECT_TRUE(messagesFromContext(nullptr).empty());
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::agents::chat
