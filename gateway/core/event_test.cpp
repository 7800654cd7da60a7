/*
 * Exercises the gateway's event helpers with table-driven cases: mapping session event types to
 * gateway kinds, reading token usage out of `_meta`, walking and merging nested metadata, deriving
 * an origin from a session event or an approval request, building approval payloads, replaying an
 * envelope log after a cursor, and writing a full envelope as JSON. Each table pairs an input,
 * built by the small helpers in this file, with the exact value wanted, and names the case when it
 * fails. The cases pin down the order of fallbacks each helper tries, so a changed expectation
 * here means a changed precedence rule.
 */
#include "gateway/core/event.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "gateway/core/projection.h"
#include "gateway/core/test_print.h"
#include "sdk/runtime/runtime.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
namespace session = sdk::session;
namespace runtime = sdk::runtime;

// A parse failure is recorded without aborting, and a default-constructed Json is returned. The
// rest of the case still runs and fails on its own comparison, so one bad literal does not hide
// the other cases in a table.
Json ParseOrDie(const std::string& text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

// Only Meta is set, so the usage cases depend on nothing but the metadata text. Passing "null"
// gives an event whose metadata holds no usage at all.
session::Event WithMeta(const std::string& meta) {
  return session::Event{.Meta = ParseOrDie(meta)};
}

TEST(EventKindTest, SessionEventTypesMapExactly) {
  struct Case {
    session::Event event;
    const char* want;
  };
  // Any type not listed, including real ones such as custom and telemetry, falls back to "notice".
  // When Type is empty, the kind comes from the protocol payload: an agent_thought_chunk update
  // counts as an assistant message, and the nuvrel/participant method counts as a participant.
  const Case cases[] = {
      {{.Type = "user"}, "user_message"},
      {{.Type = "assistant"}, "assistant_message"},
      {{.Type = "system"}, "system_message"},
      {{.Type = "notice"}, "notice"},
      {{.Type = "plan"}, "plan_update"},
      {{.Type = "compact"}, "compact"},
      {{.Type = "handoff"}, "handoff"},
      {{.Type = "lifecycle"}, "lifecycle"},
      {{.Type = "tool_call"}, "tool_call"},
      {{.Type = "tool_result"}, "tool_result"},
      {{.Type = "participant"}, "participant"},
      {{.Type = "custom"}, "notice"},
      {{.Type = "telemetry"}, "notice"},
      // Compared exactly: a different letter case is no listed type.
      {{.Type = "User"}, "notice"},
      {{.Type = "TOOL_CALL"}, "notice"},
      // Without a type, the one EventTypeOf derives from the payload.
      {{.Protocol =
            session::EventProtocol{
                .Update = session::ProtocolUpdate{.SessionUpdate = "agent_thought_chunk"}}},
       "assistant_message"},
      {{.Protocol = session::EventProtocol{.Method = "nuvrel/participant"}}, "participant"},
  };
  // For the protocol-only cases the streamed Type is empty, so a failure there is identified by
  // its position in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(sessionEventKind(c.event), c.want) << c.event.Type;
  }
}

TEST(UsageTest, ReadsTheFirstPlaceThatHasUsage) {
  struct Case {
    const char* name;
    const char* meta;
    std::optional<UsageSnapshot> want;
  };
  // The precedence these cases fix is as follows. A top-level `usage` key ends the search even
  // when it is text or an empty object. Otherwise nuvrel.sdk.usage is used if it has counts; if
  // not, the top level is read. Each field takes its first non-zero alias, and a missing total is
  // prompt plus completion. For example, the truncation case reads prompt as 12, because "9"
  // counts 0 and 12.9 truncates, and completion as -2, which gives a total of 10.
  const Case cases[] = {
      {"no _meta", "null", std::nullopt},
      {"a usage entry that is text decides alone", R"({"usage":"n/a","prompt_tokens":5})",
       std::nullopt},
      {"a usage object that is empty decides alone too",
       R"({"usage":{},"nuvrel":{"sdk":{"usage":{"prompt_tokens":7}}}})", std::nullopt},
      {"aliases and the summed total", R"({"input_tokens":10,"output_tokens":4})",
       UsageSnapshot{.PromptTokens = 10, .CompletionTokens = 4, .TotalTokens = 14}},
      {"a zero total alone is no usage", R"({"total_tokens":0})", std::nullopt},
      {"cached tokens alone", R"({"cached_tokens":3})", UsageSnapshot{.CachedInputTokens = 3}},
      {"text counts 0, floats truncate",
       R"({"prompt_tokens":"9","input_tokens":12.9,"completion_tokens":-2.7})",
       UsageSnapshot{.PromptTokens = 12, .CompletionTokens = -2, .TotalTokens = 10}},
      {"the first non-zero name wins",
       R"({"prompt_tokens":0,"input_tokens":8,"completion_tokens":1,"output_tokens":9,"total_tokens":30})",
       UsageSnapshot{.PromptTokens = 8, .CompletionTokens = 1, .TotalTokens = 30}},
      {"cached tokens are not added to the total",
       R"({"prompt_tokens":2,"completion_tokens":3,"cache_read_input_tokens":50})",
       UsageSnapshot{
           .PromptTokens = 2, .CachedInputTokens = 50, .CompletionTokens = 3, .TotalTokens = 5}},
      {"cached aliases in order",
       R"({"prompt_cache_hit_tokens":4,"cached_prompt_tokens":6,"prompt_tokens":1})",
       UsageSnapshot{.PromptTokens = 1, .CachedInputTokens = 6, .TotalTokens = 1}},
      {"nested input details before prompt details",
       R"({"prompt_tokens":1,"input_tokens_details":{"cached_tokens":2},)"
       R"("prompt_tokens_details":{"cached_tokens":3}})",
       UsageSnapshot{.PromptTokens = 1, .CachedInputTokens = 2, .TotalTokens = 1}},
      {"nested prompt details", R"({"prompt_tokens_details":{"cached_tokens":3}})",
       UsageSnapshot{.CachedInputTokens = 3}},
      {"the chat agent's sdk usage",
       R"({"prompt_tokens":100,"nuvrel":{"sdk":{"usage":{"prompt_tokens":7,"completion_tokens":2}}}})",
       UsageSnapshot{.PromptTokens = 7, .CompletionTokens = 2, .TotalTokens = 9}},
      {"an sdk usage without counts falls to the top level",
       R"({"prompt_tokens":100,"nuvrel":{"sdk":{"usage":{"note":"x"}}}})",
       UsageSnapshot{.PromptTokens = 100, .TotalTokens = 100}},
      {"unsigned and wide integers",
       R"({"prompt_tokens":18446744073709551615,"completion_tokens":-9000000000})",
       UsageSnapshot{.PromptTokens = 9223372036854775807,
                     .CompletionTokens = -9000000000,
                     .TotalTokens = 9223372036854775807 - 9000000000}},
      {"booleans and objects count 0", R"({"prompt_tokens":true,"completion_tokens":{"n":1}})",
       std::nullopt},
  };
  // Each case wraps its metadata in a fresh event, so no state carries over between rows.
  for (const Case& c : cases) {
    session::Event event = WithMeta(c.meta);
    EXPECT_EQ(usageSnapshotFromSessionEvent(event), c.want) << c.name;
  }
  // A null event yields no snapshot rather than an empty one.
  EXPECT_EQ(usageSnapshotFromSessionEvent(nullptr), std::nullopt);
}

// With keep_number_text the parser keeps the digits as written. The reader must still turn them
// into counts: 12 stays 12, 3.5 truncates to 3, and the summed total is 15.
TEST(UsageTest, ReadsNumbersKeptDigitForDigit) {
  auto parsed =
      base::Parse(R"({"prompt_tokens":12,"completion_tokens":3.5})", {.keep_number_text = true});
  ASSERT_TRUE(parsed);
  session::Event event{.Meta = *parsed};
  EXPECT_EQ(usageSnapshotFromSessionEvent(event),
            (UsageSnapshot{.PromptTokens = 12, .CompletionTokens = 3, .TotalTokens = 15}));
}

// Only a path that ends on a string gives text, and that text comes back trimmed. Numbers, arrays,
// objects, missing keys, stepping into a string and the empty path all give "".
TEST(MetaTest, EventMetaStringWalksNestedObjects) {
  const Json meta = ParseOrDie(
      R"({"nuvrel":{"runtime":{"stream":{"parent_call_id":"  c1 ","n":3,"list":["x"]}}},"top":"t"})");
  struct Case {
    std::vector<std::string_view> path;
    const char* want;
  };
  const Case cases[] = {
      {{"nuvrel", "runtime", "stream", "parent_call_id"}, "c1"},
      {{"top"}, "t"},
      {{"nuvrel", "runtime", "stream", "n"}, ""},
      {{"nuvrel", "runtime", "stream", "list"}, ""},
      {{"nuvrel", "runtime", "stream", "missing"}, ""},
      {{"top", "deeper"}, ""},
      {{"nuvrel"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventMetaString(meta, c.path), c.want) << c.path.size();
  }
  // Metadata that is null, not an object, gives "" for any path.
  EXPECT_EQ(EventMetaString(Json(), {"top"}), "");
}

// withNuvrelRuntimeSection returns a new value. It merges the given fields into
// nuvrel.runtime.<section> and keeps fields already there, such as `keep`. String values are
// trimmed, while blank strings and nulls are dropped from the merge. The nuvrel version is set to
// 1 whatever it was before, here 7, and other top-level and nuvrel keys survive untouched.
TEST(MetaTest, WithNuvrelRuntimeSectionMergesIntoACopy) {
  const Json original = ParseOrDie(
      R"({"other":1,"nuvrel":{"version":7,"sdk":{"model":"m"},"runtime":{"tool":{"name":"BASH","keep":true}}}})");
  // The marshalled form is taken before the calls so the later check can prove the input was not
  // changed through shared state.
  const std::string before = base::MustMarshal(original);

  const Json once = withNuvrelRuntimeSection(
      original, "tool",
      Json{{"name", "  READ "}, {"blank", "   "}, {"absent", nullptr}, {"count", 2}});
  // A second call on the result adds a sibling section next to the tool section from the first
  // call, without disturbing it.
  const Json twice = withNuvrelRuntimeSection(once, "stream", Json{{"mode", "append"}});

  EXPECT_EQ(base::MustMarshal(original), before) << "the argument must never change";
  // Sorting keys makes the comparison independent of the merge's insertion order. The two unsorted
  // checks below instead do fix that order, with version written before runtime.
  EXPECT_EQ(base::MustMarshal(base::SortKeys(once)),
            R"({"nuvrel":{"runtime":{"tool":{"count":2,"keep":true,"name":"READ"}},)"
            R"("sdk":{"model":"m"},"version":1},"other":1})");
  EXPECT_EQ(base::MustMarshal(base::SortKeys(twice)),
            R"({"nuvrel":{"runtime":{"stream":{"mode":"append"},)"
            R"("tool":{"count":2,"keep":true,"name":"READ"}},"sdk":{"model":"m"},"version":1},)"
            R"("other":1})");

  // No `_meta`, or a "nuvrel" entry that is not an object, starts afresh.
  EXPECT_EQ(base::MustMarshal(withNuvrelRuntimeSection(Json(), "stream", Json::object())),
            R"({"nuvrel":{"version":1,"runtime":{"stream":{}}}})");
  // A "nuvrel" entry that is text is replaced by a fresh object, which loses the text.
  EXPECT_EQ(base::MustMarshal(
                withNuvrelRuntimeSection(ParseOrDie(R"({"nuvrel":"x"})"), "s", Json{{"k", "v"}})),
            R"({"nuvrel":{"version":1,"runtime":{"s":{"k":"v"}}}})");
}

// Builds an event whose only set field is its scope, so the origin rules see nothing but scope
// data.
session::Event ScopedEvent(session::EventScope scope) {
  return session::Event{.Scope = std::move(scope)};
}

TEST(OriginTest, FromSessionEvent) {
  const session::SessionRef ref{.AppName = "app", .SessionID = "s1"};
  const session::SessionRef no_ref{};
  struct Case {
    const char* name;
    session::SessionRef ref;
    session::Event event;
    std::optional<EventOrigin> want;
  };
  // The origin rules these cases fix: all ids are trimmed, and with no reference and no scope data
  // there is no origin. The main scope takes the session id, else the turn id. An actor's name
  // comes before its id. Only the exact kind "subagent" gives a subagent scope, keyed by the ACP
  // session id and then by the participant id. Any other kind gives a participant scope keyed by
  // the turn id even when a session id exists. A blank participant id stays main but still reports
  // the kind.
  const Case cases[] = {
      {"main event without reference has no origin", no_ref, session::Event{}, std::nullopt},
      {"main event with a reference", ref, session::Event{},
       EventOrigin{.Scope = "main", .ScopeID = "s1"}},
      {"main event takes the turn id without a session id", no_ref,
       ScopedEvent({.TurnID = " t1 ", .Source = " control_plane "}),
       EventOrigin{.Scope = "main", .ScopeID = "t1", .Source = "control_plane"}},
      {"actor name before id", no_ref, session::Event{.Actor = {.ID = "a-id", .Name = " Ann "}},
       EventOrigin{.Scope = "main", .Actor = "Ann"}},
      {"sub-agent with its ACP session id", ref,
       ScopedEvent({.TurnID = "t1",
                    .Participant = {.ID = "p1", .Kind = "subagent"},
                    .ACP = {.SessionID = " acp-9 "}}),
       EventOrigin{.Scope = "subagent",
                   .ScopeID = "acp-9",
                   .ParticipantID = "p1",
                   .ParticipantKind = "subagent",
                   .ParticipantSessionID = "acp-9"}},
      {"sub-agent without an ACP session id", ref,
       ScopedEvent({.TurnID = "t1", .Participant = {.ID = "p1", .Kind = "subagent"}}),
       EventOrigin{.Scope = "subagent",
                   .ScopeID = "p1",
                   .ParticipantID = "p1",
                   .ParticipantKind = "subagent"}},
      {"a kind that differs in case is a participant", ref,
       ScopedEvent({.TurnID = "t1",
                    .Participant = {.ID = "p1", .Kind = "SubAgent"},
                    .ACP = {.SessionID = "acp-9"}}),
       EventOrigin{.Scope = "participant",
                   .ScopeID = "t1",
                   .ParticipantID = "p1",
                   .ParticipantKind = "SubAgent",
                   .ParticipantSessionID = "acp-9"}},
      {"a blank participant id is the main scope", ref,
       ScopedEvent({.Participant = {.ID = "  ", .Kind = "subagent"}}),
       EventOrigin{.Scope = "main", .ScopeID = "s1", .ParticipantKind = "subagent"}},
  };
  // The reference is passed separately because the main-scope id falls back to it when the event
  // itself has no turn id.
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalOriginFromSessionEvent(c.ref, c.event), c.want) << c.name;
  }
}

// Every request built here already carries session s-req, so the cases see the request's own
// session unless they overwrite it.
runtime::ApprovalRequest RequestWithMeta(const std::string& meta) {
  runtime::ApprovalRequest r;
  r.SessionRef = {.SessionID = "s-req"};
  r.Metadata = ParseOrDie(meta);
  return r;
}

TEST(OriginTest, FromApprovalRequest) {
  const session::SessionRef handle_ref{.SessionID = "s-handle"};
  struct Case {
    const char* name;
    runtime::ApprovalRequest request;
    EventOrigin want;
  };
  // These two requests are changed after building: one has only a blank session id, and the other
  // has no reference at all but its own turn id.
  runtime::ApprovalRequest no_session = RequestWithMeta("null");
  no_session.SessionRef.SessionID = "  ";
  runtime::ApprovalRequest own_turn = RequestWithMeta("null");
  own_turn.SessionRef = {};
  own_turn.TurnID = "t-req";
  // Precedence fixed by these cases: the request's session, then the handle's, serves as the main
  // scope id. The subagent flag counts only as a JSON true. A subagent scope id is the task id,
  // then the metadata session_id, then the participant id. A participant_id alone makes a
  // participant scope keyed by participant_session_id before session_id. Scope words are trimmed
  // and matched ignoring case. A bare participant scope gets no id, and explicit scope_id, source
  // and agent values are trimmed.
  const Case cases[] = {
      {"no metadata: main with the request's session",
       RequestWithMeta("null"),
       {.Scope = "main", .ScopeID = "s-req"}},
      {"blank request session: the handle's", no_session, {.Scope = "main", .ScopeID = "s-handle"}},
      {"subagent flag without task id takes the participant session id",
       RequestWithMeta(R"({"subagent":true,"participant_id":"p","session_id":" ps "})"),
       {.Scope = "subagent", .ScopeID = "ps", .ParticipantID = "p", .ParticipantSessionID = "ps"}},
      {"then the participant id",
       RequestWithMeta(R"({"subagent":true,"participant_id":"p"})"),
       {.Scope = "subagent", .ScopeID = "p", .ParticipantID = "p"}},
      {"the task id first",
       RequestWithMeta(R"({"subagent":true,"task_id":"task-1","participant_id":"p"})"),
       {.Scope = "subagent", .ScopeID = "task-1", .ParticipantID = "p"}},
      {"subagent as text does not count",
       RequestWithMeta(R"({"subagent":"true"})"),
       {.Scope = "main", .ScopeID = "s-req"}},
      {"a participant id makes a participant",
       RequestWithMeta(
           R"({"participant_id":"p","participant_session_id":"pp","session_id":"other","participant_kind":"acp"})"),
       {.Scope = "participant",
        .ScopeID = "pp",
        .ParticipantID = "p",
        .ParticipantKind = "acp",
        .ParticipantSessionID = "pp"}},
      {"scope words ignore case",
       RequestWithMeta(R"({"scope":" SubAgent ","task_id":"t9"})"),
       {.Scope = "subagent", .ScopeID = "t9"}},
      {"participant scope word without ids",
       RequestWithMeta(R"({"scope":"Participant"})"),
       {.Scope = "participant"}},
      {"an explicit scope id, source and agent",
       RequestWithMeta(R"({"scope_id":" sc ","source":" tui ","agent":" helper "})"),
       {.Scope = "main", .ScopeID = "sc", .Source = "tui", .Actor = "helper"}},
  };
  // Every row passes the same handle reference and turn id, so only the request decides which
  // fallback is reached.
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalOriginFromApproval(&c.request, handle_ref, "t-handle"), c.want) << c.name;
  }
  // Without any session id the turn id serves, the request's first.
  EXPECT_EQ(canonicalOriginFromApproval(&own_turn, {}, "t-handle"),
            (EventOrigin{.Scope = "main", .ScopeID = "t-req"}));
  // A default request with an empty handle reference falls all the way back to the handle's turn
  // id.
  runtime::ApprovalRequest bare;
  EXPECT_EQ(canonicalOriginFromApproval(&bare, {}, "t-handle"),
            (EventOrigin{.Scope = "main", .ScopeID = "t-handle"}));
  // A null request gives no origin at all.
  EXPECT_EQ(canonicalOriginFromApproval(nullptr, handle_ref, "t"), std::nullopt);
}

TEST(ApprovalPayloadTest, PresenceFollowsToolNameOrContent) {
  runtime::ApprovalRequest empty;
  // A payload exists only when there is a tool name, a reason or a usable input; a request with
  // none of these, or a null one, gives none.
  EXPECT_EQ(canonicalApprovalPayload(&empty), std::nullopt);
  EXPECT_EQ(canonicalApprovalPayload(nullptr), std::nullopt);

  // Metadata alone is enough: the payload is marked pending and the reason is trimmed.
  runtime::ApprovalRequest reason_only = RequestWithMeta(R"({"approval_reason":" needs net "})");
  auto p = canonicalApprovalPayload(&reason_only);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "pending");
  EXPECT_EQ(p->Reason, "needs net");
  EXPECT_EQ(p->ToolName, "");

  // The call input counts only when it parses to a JSON object; the surrounding blanks are
  // allowed, but an array does not count.
  runtime::ApprovalRequest input_only;
  input_only.Call.Input = R"( {"path":"/x"} )";
  ASSERT_TRUE(canonicalApprovalPayload(&input_only));
  input_only.Call.Input = R"(["not","an","object"])";
  EXPECT_EQ(canonicalApprovalPayload(&input_only), std::nullopt);

  // A name alone also creates a payload, and the name is trimmed.
  runtime::ApprovalRequest named;
  named.Call.Name = " bash ";
  p = canonicalApprovalPayload(&named);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToolName, "bash");
}

// Fixes where each payload field comes from. The permission request's call id is trimmed and wins
// over the call's own id. A blank request name falls back to the tool definition's name rather
// than the call's. Text fields prefer metadata but skip blank text. The metadata prefix rule keeps
// only non-blank strings, trimmed, so ["git"," ",3,"push "] becomes ["git","push"] and wins over
// the raw input's ["x"]. An empty additional_permissions object falls back to the raw input's.
TEST(ApprovalPayloadTest, ReadsThePermissionRequestMetadataAndInput) {
  runtime::ApprovalRequest r =
      RequestWithMeta(R"({"justification":"  ","sandbox_permissions":"require_escalated",)"
                      R"("prefix_rule":["git"," ",3,"push "],"additional_permissions":{}})");
  r.Tool.Name = "BASH";
  r.Call = {.ID = "call-def", .Name = "bash", .Input = R"({"ignored":true})"};
  r.Approval = session::ProtocolApproval{
      .ToolCall =
          {.ID = " call-acp ",
           .Name = " ",
           .RawInput = ParseOrDie(
               R"({"command":"git push","justification":"ship it","approval_reason":"net",)"
               R"("prefix_rule":["x"],"additional_permissions":{"network":{"enabled":true}}})")},
      .Options = {{.ID = " allow_once ", .Name = " Allow once ", .Kind = " allow_once "},
                  {},
                  {.ID = "reject_once", .Name = "Reject once", .Kind = "reject_once"}},
  };
  // The call's Input is ignored here because the permission request already carries a raw input.
  auto p = canonicalApprovalPayload(&r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToolCallID, "call-acp");
  EXPECT_EQ(p->ToolName, "BASH") << "a blank permission-request name keeps the definition's";
  EXPECT_EQ(p->Reason, "net");
  EXPECT_EQ(p->Justification, "ship it") << "blank metadata text falls to the raw input";
  EXPECT_EQ(p->SandboxPermissions, "require_escalated");
  EXPECT_EQ(p->PrefixRule, (std::vector<std::string>{"git", "push"}));
  EXPECT_EQ(base::MustMarshal(p->AdditionalPermissions.Get()), R"({"network":{"enabled":true}})");
  EXPECT_EQ(base::MustMarshal(p->RawInput.Get()),
            base::MustMarshal(r.Approval->ToolCall.RawInput.Get()));
  // Options keep their count and order, an empty one included, and each field is trimmed.
  ASSERT_EQ(p->Options.size(), 3u);
  EXPECT_EQ(p->Options[0],
            (ApprovalOption{.ID = "allow_once", .Name = "Allow once", .Kind = "allow_once"}));
  EXPECT_EQ(p->Options[1], ApprovalOption{});

  // The payload is a copy: changing it leaves the request alone, and a clone
  // is independent of its original.
  p->RawInput.Mutable()["command"] = "rm -rf /";
  EXPECT_EQ(r.Approval->ToolCall.RawInput.Get()["command"], "git push");
  // The clone is deep: lists, nested JSON and options can all be changed without touching the
  // payload it came from.
  auto clone = cloneApprovalPayload(&*p);
  ASSERT_TRUE(clone);
  clone->PrefixRule.push_back("more");
  clone->AdditionalPermissions.Mutable()["network"]["enabled"] = false;
  clone->Options[0].ID = "changed";
  EXPECT_EQ(p->PrefixRule.size(), 2u);
  EXPECT_EQ(p->AdditionalPermissions.Get()["network"]["enabled"], true);
  EXPECT_EQ(p->Options[0].ID, "allow_once");
  EXPECT_EQ(cloneApprovalPayload(nullptr), std::nullopt);
}

// An empty raw-input object counts as none, so the call's Input text is parsed and used instead.
// Metadata that is not text, such as a prefix rule given as a string or a numeric reason, is
// skipped in favour of the input's values.
TEST(ApprovalPayloadTest, RawInputFromTheCallWhenThePermissionRequestHasNone) {
  runtime::ApprovalRequest r = RequestWithMeta(R"({"prefix_rule":"git push","approval_reason":7})");
  r.Call = {.ID = " c1 ",
            .Name = "BASH",
            .Input = R"({"command":"ls","prefix_rule":["ls"],"approval_reason":" from input "})"};
  r.Approval = session::ProtocolApproval{.ToolCall = {.RawInput = Json::object()}};
  auto p = canonicalApprovalPayload(&r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToolCallID, "c1");
  EXPECT_EQ(p->Reason, "from input") << "metadata values count only when they are text";
  EXPECT_EQ(p->PrefixRule, (std::vector<std::string>{"ls"}));
  EXPECT_EQ(p->RawInput.Get()["command"], "ls");
}

// Only the cursor matters to replay, so the rest of each envelope is left default.
EventEnvelope Envelope(const char* cursor) {
  return EventEnvelope{.Cursor = cursor};
}

// Reduces the results to their cursors so each case compares a plain list.
std::vector<std::string> Cursors(const std::vector<EventEnvelope>& envelopes) {
  std::vector<std::string> out;
  for (const EventEnvelope& e : envelopes) out.push_back(e.Cursor);
  return out;
}

TEST(ReplayTest, ReadsTheLogAfterACursor) {
  const std::vector<EventEnvelope> log = {Envelope("a"), Envelope("b"), Envelope("c")};
  struct Case {
    const char* name;
    std::vector<EventEnvelope> log;
    const char* cursor;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // Cursors are trimmed, and a blank cursor starts from the beginning. A limit of zero or below
  // means no limit, and a positive limit caps the count. An empty log accepts any cursor and
  // returns nothing.
  const Case cases[] = {
      {"after the second", log, "b", 0, {"c"}},
      {"after the newest", log, "c", 0, {}},
      {"a cursor with blanks around it", log, " a ", 0, {"b", "c"}},
      {"blank cursor with limit 2", log, "  ", 2, {"a", "b"}},
      {"limit beyond the rest", log, "a", 5, {"b", "c"}},
      {"a negative limit is no limit", log, "", -1, {"a", "b", "c"}},
      {"empty log with an unknown cursor", {}, "zzz", 0, {}},
  };
  for (const Case& c : cases) {
    auto got = replayAfterCursor(c.log, c.cursor, c.limit);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Cursors(*got), c.want) << c.name;
  }

  // An unknown cursor in a non-empty log is an error, not an empty result; the error keeps the
  // trimmed cursor as its detail and is marked for users.
  auto missing = replayAfterCursor(log, " nope ", 0);
  ASSERT_FALSE(missing);
  const Error* record = base::As<Error>(missing.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Kind, "not_found");
  EXPECT_EQ(record->Code, "cursor_not_found");
  EXPECT_EQ(record->Detail, "nope");
  EXPECT_TRUE(record->UserVisible);

  // The start index is the position after the match, so cursor "a" at index 0 gives 1. On an empty
  // log it fails, because only replay treats an empty log as a success.
  EXPECT_EQ(startIndexAfterCursor(log, "a").value_or(99), 1u);
  EXPECT_FALSE(startIndexAfterCursor({}, "a")) << "only replay forgives an empty log";
}

// Fixes the wire form of an envelope. Keys come out in a set order, and `_meta` and raw_input are
// written with sorted keys. `<` and `>` are escaped. The protocol gets method "session/update"
// even though it was never set, and a plain error becomes kind internal with code internal_error.
TEST(EventJsonTest, EnvelopeWithEveryPayload) {
  EventEnvelope env;
  env.Cursor = "event-7";
  Event& e = env.Event;
  e.Kind = kEventToolResult;
  e.HandleID = "handle-1";
  e.RunID = "run-2";
  e.TurnID = "turn-3";
  // The fraction of 120000000 ns is written as ".12", without trailing zeros.
  e.OccurredAt = base::Time::Date(2026, 3, 4, 5, 6, 7, 120000000, 0);
  e.SessionRef = {.AppName = "nuvrel", .UserID = "u", .SessionID = "s1"};
  e.Origin = EventOrigin{.Scope = "main", .ScopeID = "s1"};
  e.Meta = ParseOrDie(R"({"z":1,"a":"<b>"})");
  e.Protocol = session::EventProtocol{
      .Update = session::ProtocolUpdate{.SessionUpdate = "tool_call_update", .ToolCallID = "c1"}};
  e.Usage = UsageSnapshot{.PromptTokens = 3, .TotalTokens = 3};
  e.Narrative = NarrativePayload{.Role = "assistant", .Text = "hi", .Final = true};
  e.ToolCall = ToolCallPayload{
      .CallID = "c1", .ToolName = "BASH", .RawInput = ParseOrDie(R"({"b":1,"a":2})")};
  e.ToolResult = ToolResultPayload{
      .CallID = "c1", .RawOutput = ParseOrDie(R"({"ok":true})"), .Status = "failed", .Error = true};
  e.Plan = PlanPayload{.Entries = {{.Content = "step", .Status = "pending"}}};
  e.ApprovalPayload = ApprovalPayload{.ToolName = "BASH",
                                      .PrefixRule = {"git"},
                                      .Status = "pending",
                                      .Options = {{.ID = "allow_once"}}};
  e.Participant = ParticipantPayload{.ParticipantID = "p1", .Action = "attached"};
  e.Lifecycle = LifecyclePayload{.Status = "failed", .Reason = "boom"};
  // base::Error::New carries no kind or code of its own, so the envelope reports it as internal.
  env.Err = EventError(base::Error::New("boom"));

  EXPECT_EQ(
      base::MustMarshal(ToJson(env)),
      R"({"cursor":"event-7","event":{"kind":"tool_result","handle_id":"handle-1","run_id":"run-2",)"
      R"("turn_id":"turn-3","occurred_at":"2026-03-04T05:06:07.12Z",)"
      R"("session_ref":{"app_name":"nuvrel","user_id":"u","session_id":"s1"},)"
      R"("origin":{"scope":"main","scope_id":"s1"},"_meta":{"a":"\u003cb\u003e","z":1},)"
      R"("protocol":{"method":"session/update","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1"}},)"
      R"("usage":{"prompt_tokens":3,"total_tokens":3},)"
      R"("narrative":{"role":"assistant","text":"hi","final":true},)"
      R"("tool_call":{"call_id":"c1","tool_name":"BASH","raw_input":{"a":2,"b":1}},)"
      R"("tool_result":{"call_id":"c1","raw_output":{"ok":true},"status":"failed","error":true},)"
      R"("plan":{"entries":[{"content":"step","status":"pending"}]},)"
      R"("approval":{"tool_name":"BASH","prefix_rule":["git"],"status":"pending","options":[{"id":"allow_once"}]},)"
      R"("participant":{"participant_id":"p1","action":"attached"},)"
      R"("lifecycle":{"status":"failed","reason":"boom"}},)"
      R"("err":{"kind":"internal","code":"internal_error","message":"boom"}})");

  // The bare minimum: the three keys that are always written.
  EXPECT_EQ(base::MustMarshal(ToJson(EventEnvelope{})),
            R"({"event":{"kind":"","occurred_at":"0001-01-01T00:00:00Z","session_ref":{}}})");
}

}  // namespace
}  // namespace nuvrel::gateway::core
