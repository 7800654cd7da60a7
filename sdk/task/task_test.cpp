/*
 * Tests for the task records. One group checks that the clone copies trim text fields and copy the
 * maps deeply. Another checks that ToJson writes exact text and that FromJson reads it back, and
 * that a failed decode leaves the target as it was. The last group checks that CanonicalEntryHead
 * accepts only the exact encoding ToJson writes. Results are compared as encoded text, so key
 * order and spelling count, not just the values.
 */
#include "sdk/task/task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::task {
namespace {

using base::Json;

// Encoded text keeps key order and spelling, so comparing these strings checks more than comparing
// Json values would.
std::string Encode(const Json& json) {
  return base::MustMarshal(json);
}

// kCreated has a fractional second and a non-zero offset, while kUpdated has neither. In the
// encoding test 120000000 ns is written as ".12" with the offset, and kUpdated ends in "Z".
const base::Time kCreated = base::Time::Date(2026, 3, 4, 5, 6, 7, 120000000, 3600);
const base::Time kUpdated = base::Time::Date(2026, 3, 4, 5, 7, 0, 0, 0);

// Every text field is padded with spaces, a tab or a newline, so trimming is visible. The map
// values are padded too; they must come through untouched. The negative StderrCursor checks that
// cursors are copied without any check on their range.
Entry SampleEntry() {
  return Entry{
      .TaskID = " task-1 ",
      .Kind = " bash ",
      .Session = {.AppName = " nuvrel ",
                  .UserID = "u\n",
                  .SessionID = " s-abc",
                  .WorkspaceKey = "w "},
      .Title = "  ls -la ",
      .State = "\tcompleted ",
      .Running = false,
      .SupportsInput = true,
      .SupportsCancel = true,
      .CreatedAt = kCreated,
      .UpdatedAt = kUpdated,
      .HeartbeatAt = kUpdated,
      .StdoutCursor = 42,
      .StderrCursor = -3,
      .EventCursor = 7,
      .Spec = Json::parse(R"({"command":" ls -la ","env":{"A":"1"}})"),
      .Result = Json::parse(R"({"stdout":" out\n","exit_code":0})"),
      .Metadata = Json::parse(R"({"k":"v"})"),
      .Terminal = {.Backend = " host ", .SessionID = " sb ", .TerminalID = " t1 "},
  };
}

TEST(TaskCloneTest, CloneEntryTrimsTextAndCopiesTheRest) {
  // An absent optional clones to an absent optional, not to an empty Entry.
  EXPECT_FALSE(CloneEntry(std::optional<Entry>()).has_value());

  const Entry in = SampleEntry();
  const std::optional<Entry> cloned = CloneEntry(std::optional<Entry>(in));
  ASSERT_TRUE(cloned.has_value());
  const Entry& out = *cloned;
  EXPECT_EQ(out.TaskID, "task-1");
  // CloneEntry trims Kind and State, so " bash " and "\tcompleted " match the named constants.
  // CloneSnapshot does not trim these two fields.
  EXPECT_EQ(out.Kind, kKindBash);
  EXPECT_EQ(out.State, kStateCompleted);
  EXPECT_EQ(out.Title, "ls -la");
  EXPECT_EQ(out.Session,
            (session::SessionRef{
                .AppName = "nuvrel", .UserID = "u", .SessionID = "s-abc", .WorkspaceKey = "w"}));
  EXPECT_EQ(out.Terminal,
            (sandbox::TerminalRef{.Backend = "host", .SessionID = "sb", .TerminalID = "t1"}));
  // Flags, times and cursors pass through; a negative cursor is not a task's business.
  EXPECT_TRUE(out.SupportsInput && out.SupportsCancel && !out.Running);
  EXPECT_EQ(out.CreatedAt, kCreated);
  EXPECT_EQ(out.UpdatedAt, kUpdated);
  EXPECT_EQ(out.HeartbeatAt, kUpdated);
  EXPECT_EQ(out.StdoutCursor, 42);
  EXPECT_EQ(out.StderrCursor, -3);
  EXPECT_EQ(out.EventCursor, 7);
  // Map values are copied as they are (not trimmed).
  EXPECT_EQ(out.Spec, in.Spec);
  EXPECT_EQ(out.Result, in.Result);
  EXPECT_EQ(out.Metadata, in.Metadata);
}

// Each map must be deeply copied. A write through Mutable() on the clone, including one to a
// nested key, must not reach the source entry.
TEST(TaskCloneTest, ClonedMapsAreIndependentOfTheOriginal) {
  Entry in = SampleEntry();
  Entry out = CloneEntry(in);
  out.Result.Mutable()["stdout"] = "changed";
  out.Spec.Mutable()["env"]["A"] = "2";
  out.Metadata.Mutable().erase("k");
  EXPECT_EQ(in.Result.Get()["stdout"], " out\n");
  EXPECT_EQ(in.Spec.Get()["env"]["A"], "1");
  EXPECT_EQ(in.Metadata.Get()["k"], "v");
}

// CloneRef trims all three ids. CloneSnapshot trims the Ref ids, Title and Terminal, but leaves
// Kind and State exactly as given.
TEST(TaskCloneTest, CloneSnapshotAndRef) {
  EXPECT_EQ(CloneRef({.TaskID = " t ", .SessionID = "\ns", .TerminalID = "x "}),
            (Ref{.TaskID = "t", .SessionID = "s", .TerminalID = "x"}));

  Snapshot in;
  in.Ref = {.TaskID = " task-2 ", .SessionID = " s ", .TerminalID = ""};
  in.Kind = " subagent ";
  in.State = " running ";
  in.Title = "  review  ";
  in.Running = true;
  in.StdoutCursor = 5;
  in.UpdatedAt = kUpdated;
  in.Result = Json::parse(R"({"a":1})");
  in.Terminal = {.Backend = " bwrap", .SessionID = "", .TerminalID = ""};
  const Snapshot out = CloneSnapshot(in);
  // Kind and state are named kinds of the snapshot: kept as they are.
  EXPECT_EQ(out.Kind, " subagent ");
  EXPECT_EQ(out.State, " running ");
  EXPECT_EQ(out.Title, "review");
  EXPECT_EQ(out.Ref, (Ref{.TaskID = "task-2", .SessionID = "s", .TerminalID = ""}));
  // Only the non-empty Terminal member is checked here. Its leading space is gone, which shows the
  // Terminal was trimmed.
  EXPECT_EQ(out.Terminal.Backend, "bwrap");
  EXPECT_TRUE(out.Running);
  EXPECT_EQ(out.StdoutCursor, 5);
  EXPECT_EQ(out.UpdatedAt, kUpdated);
  EXPECT_EQ(out.Result, in.Result);
}

TEST(TaskJsonTest, EntryEncoding) {
  // Nested records and times are always written, so an empty entry is not `{}`.
  EXPECT_EQ(
      Encode(ToJson(Entry{})),
      R"({"session":{},"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
      R"("heartbeat_at":"0001-01-01T00:00:00Z","terminal":{}})");

  // The entry is cloned first, so the expected text holds trimmed values. Running false and an
  // empty Owner are left out. Map keys come out sorted, so "exit_code" appears before "stdout".
  const Entry e = CloneEntry(SampleEntry());
  EXPECT_EQ(
      Encode(ToJson(e)),
      R"({"task_id":"task-1","kind":"bash",)"
      R"("session":{"app_name":"nuvrel","user_id":"u","session_id":"s-abc","workspace_key":"w"},)"
      R"("title":"ls -la","state":"completed","supports_input":true,"supports_cancel":true,)"
      R"("created_at":"2026-03-04T05:06:07.12+01:00","updated_at":"2026-03-04T05:07:00Z",)"
      R"("heartbeat_at":"2026-03-04T05:07:00Z","stdout_cursor":42,"stderr_cursor":-3,"event_cursor":7,)"
      R"("spec":{"command":" ls -la ","env":{"A":"1"}},"result":{"exit_code":0,"stdout":" out\n"},)"
      R"("metadata":{"k":"v"},"terminal":{"backend":"host","session_id":"sb","terminal_id":"t1"}})");

  Entry back;
  // The round trip is exact: decoding and encoding again gives the same text. CreatedAt comes back
  // equal, with its offset and fraction kept.
  ASSERT_TRUE(FromJson(ToJson(e), back));
  EXPECT_EQ(Encode(ToJson(back)), Encode(ToJson(e)));
  EXPECT_EQ(back.CreatedAt, kCreated);
}

TEST(TaskJsonTest, SnapshotAndRequestEncoding) {
  struct Case {
    const char* name;
    Json json;
    const char* want;
  };
  Snapshot snap;
  snap.Ref.TaskID = "t";
  snap.Kind = kKindSubagent;
  snap.Running = true;
  snap.EventCursor = 3;
  snap.Metadata = Json::parse(R"({"z":1,"a":2})");
  // The Snapshot nests its Ref under "ref", where an Entry has "session". A Yield of 1500 ms is
  // written as 1500000000 nanoseconds. A zero Yield is left out, as are Constraints and Observer,
  // which have no JSON form.
  const Case cases[] = {
      {"empty snapshot", ToJson(Snapshot{}),
       R"({"ref":{},"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","terminal":{}})"},
      {"snapshot", ToJson(snap),
       R"({"ref":{"task_id":"t"},"kind":"subagent","running":true,"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z","event_cursor":3,"metadata":{"a":2,"z":1},"terminal":{}})"},
      {"control",
       ToJson(
           ControlRequest{.TaskID = "t", .Yield = std::chrono::milliseconds(1500), .Input = "y\n"}),
       R"({"task_id":"t","yield":1500000000,"input":"y\n"})"},
      {"bash leaves out what has no stored form",
       ToJson(BashStartRequest{.Command = "make",
                               .Workdir = "/w",
                               .Yield = base::Duration(0),
                               .Timeout = std::chrono::seconds(2),
                               .ParentCall = "c1",
                               .ParentTool = "BASH",
                               .Constraints = std::string("anything"),
                               .Observer = nullptr}),
       R"({"command":"make","workdir":"/w","timeout":2000000000,"parent_call":"c1","parent_tool":"BASH"})"},
      {"subagent", ToJson(SubagentStartRequest{.Agent = "a", .Prompt = "p", .Mode = "auto"}),
       R"({"agent":"a","prompt":"p","mode":"auto"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.json), c.want) << c.name;

  ControlRequest control;
  // Decoding does not check the range of a duration: a yield of -5 comes back as -5 nanoseconds.
  ASSERT_TRUE(
      FromJson(Json::parse(R"({"task_id":"t","yield":-5,"context_prelude":"c"})"), control));
  EXPECT_EQ(control.Yield, base::Duration(-5));
  EXPECT_EQ(control.ContextPrelude, "c");
}

TEST(TaskJsonTest, DecodingErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // There is one type mismatch per kind of field: map, time, integer cursor, nested session,
  // nested terminal, and a whole entry that is not an object. A fractional cursor is refused, not
  // truncated.
  const Case cases[] = {
      {R"({"spec":[1]})",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {R"({"result":"done"})",
       "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {R"({"created_at":1})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"stdout_cursor":1.5})", "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {R"({"session":{"session_id":3}})",
       "json: cannot unmarshal number into Go value of type string"},
      {R"({"terminal":"host"})",
       "json: cannot unmarshal string into Go value of type sandbox.TerminalRef"},
      {R"([])", "json: cannot unmarshal array into Go value of type task.Entry"},
  };
  for (const Case& c : cases) {
    Entry kept;
    kept.TaskID = "kept";
    auto st = FromJson(Json::parse(c.json), kept);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Message(), c.error) << c.json;
    // Each failure leaves the earlier value of the target untouched, whichever field failed.
    EXPECT_EQ(kept.TaskID, "kept") << c.json;
  }

  // Null values and unknown keys decode to the zero values.
  Entry e;
  // Keys are matched without regard to case, so "TASK_ID" fills TaskID. The unknown key "x" is
  // ignored, and null leaves the map absent and the time zero.
  ASSERT_TRUE(FromJson(Json::parse(R"({"TASK_ID":"t","spec":null,"created_at":null,"x":{}})"), e));
  EXPECT_EQ(e.TaskID, "t");
  EXPECT_TRUE(e.Spec.IsAbsent());
  EXPECT_TRUE(e.CreatedAt.IsZero());
}


// A store keeps an entry's encoding as read only when CanonicalEntryHead
// vouches that encoding it again gives the same: each case below reads the
// same as the canonical form but encodes otherwise, and must be refused.
TEST(TaskJsonTest, CanonicalEntryHeadOnlyOfWhatToJsonWrites) {
  // Running, State, Owner and a "turn_seq" in the Spec are set, so every head field has a
  // non-default value to check. Spec's "turn_seq" of 4 reaches Turn through TurnSeqOf.
  Entry e = CloneEntry(SampleEntry());
  e.Running = true;
  e.State = kStateRunning;
  e.Owner = "1:2:boot";
  e.Spec.Mutable()["turn_seq"] = 4;
  const Json canonical = ToJson(e);
  auto head = CanonicalEntryHead(canonical);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->TaskID, "task-1");
  EXPECT_EQ(head->State, kStateRunning);
  EXPECT_TRUE(head->Running);
  EXPECT_EQ(head->UpdatedAt, kUpdated);
  EXPECT_EQ(head->Turn, 4);
  EXPECT_EQ(head->Owner, "1:2:boot");
  // Read back as a store reads it, the same.
  auto reread = base::Parse(Encode(canonical));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(CanonicalEntryHead(*reread).has_value());

  // An empty entry's encoding is canonical as well, and its head has zero values.
  auto empty = CanonicalEntryHead(ToJson(Entry{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->TaskID, "");
  EXPECT_FALSE(empty->Running);
  EXPECT_EQ(empty->Turn, 0);

  using Edit = void (*)(Json&);
  struct Case {
    const char* name;
    Edit edit;
  };
  // Each edit keeps the value the same once decoded but changes the spelling. For example, an
  // empty "owner" key is one that ToJson would leave out, and a false flag or a zero cursor is one
  // that ToJson omits.
  const Case cases[] = {
      {"keys in another order", [](Json& j) {
         Json kind = j["kind"];
         j.erase("kind");
         j["kind"] = kind;
       }},
      {"an unknown key", [](Json& j) { j["extra"] = 1; }},
      {"a key in another case", [](Json& j) {
         Json title = j["title"];
         j.erase("title");
         j["Title"] = title;
       }},
      {"an empty string", [](Json& j) { j["owner"] = ""; }},
      {"a null string", [](Json& j) { j["title"] = nullptr; }},
      {"a false flag", [](Json& j) { j["supports_input"] = false; }},
      {"a zero cursor", [](Json& j) { j["event_cursor"] = 0; }},
      {"a time spelled otherwise", [](Json& j) { j["updated_at"] = "2026-03-04T05:07:00.000Z"; }},
      {"a missing time", [](Json& j) { j.erase("created_at"); }},
      {"a map out of order", [](Json& j) { j["result"] = Json::parse(R"({"z":1,"a":2})"); }},
      {"a nested map out of order",
       [](Json& j) { j["spec"]["env"] = Json::parse(R"({"B":"1","A":"2"})"); }},
      {"an empty map", [](Json& j) { j["metadata"] = Json::object(); }},
      {"a null map", [](Json& j) { j["metadata"] = nullptr; }},
      {"a session member out of order", [](Json& j) {
         Json user = j["session"]["user_id"];
         j["session"].erase("user_id");
         j["session"]["user_id"] = user;
       }},
      {"an empty session member", [](Json& j) { j["session"]["app_name"] = ""; }},
      {"a missing terminal", [](Json& j) { j.erase("terminal"); }},
      {"an unknown terminal member", [](Json& j) { j["terminal"]["x"] = "y"; }},
      {"a null session", [](Json& j) { j["session"] = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = canonical;
    c.edit(j);
    Entry decoded;
    ASSERT_TRUE(FromJson(j, decoded));
    // This checks the case list itself: an edit that encoded back to the same text would not test
    // a refusal.
    ASSERT_NE(Encode(ToJson(decoded)), Encode(j));
    EXPECT_FALSE(CanonicalEntryHead(j).has_value());
  }
  // JSON that is not an object is refused.
  EXPECT_FALSE(CanonicalEntryHead(Json::array()).has_value());
}

}  // namespace
}  // namespace nuvrel::sdk::task
