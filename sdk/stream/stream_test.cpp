/*
 * Tests the clone, encode and decode functions of the stream records. The clone tests check which
 * fields are normalised and which pass through verbatim. The encoding test compares exact JSON
 * text, covering omitted keys, sorted and escaped result maps and a kept zero exit code. The
 * decode test round-trips a snapshot, then feeds in wrongly typed input and checks that each
 * decode fails and leaves its target as it was.
 */
#include "sdk/stream/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::stream {
namespace {

using base::Json;

// Encodings are compared as text, so the expectations also pin down key order and escaping.
std::string Encode(const Json& json) {
  return base::MustMarshal(json);
}

// The time has a fractional second, which the expected strings show encoded with trailing zeros
// dropped, as .7Z.
const base::Time kAt = base::Time::Date(2026, 2, 3, 4, 5, 6, 700000000, 0);

// The actor id has spaces around it so the tests can tell where trimming happens: the clone trims
// it, encoding writes it as is.
session::Event SampleEvent() {
  session::Event e;
  e.ID = "event-1";
  e.Type = session::kEventTypeAssistant;
  e.Time = kAt;
  e.Actor = {.Kind = "participant", .ID = " child-1 ", .Role = "", .Name = ""};
  return e;
}

TEST(StreamCloneTest, CloneFrameNormalisesRefCursorAndEvent) {
  Frame in;
  // The tab and trailing spaces show that trimming removes any white space, not only spaces.
  in.Ref = {.SessionID = " s ", .TaskID = "\ttask-1", .TerminalID = "term "};
  in.Stream = " stdout ";
  in.Text = "  line\n";
  in.State = " running ";
  in.Result = Json::parse(R"({"k":"v"})");
  // Only the negative stdout count should change; 12 and 0 pass through.
  in.Cursor = {.Stdout = -5, .Stderr = 12, .Events = 0};
  in.Running = true;
  in.ExitCode = 3;
  in.Event = SampleEvent();
  in.UpdatedAt = kAt;

  const Frame out = CloneFrame(in);
  EXPECT_EQ(out.Ref, (Ref{.SessionID = "s", .TaskID = "task-1", .TerminalID = "term"}));
  EXPECT_EQ(out.Cursor, (Cursor{.Stdout = 0, .Stderr = 12, .Events = 0}));
  // Output text and the names of stream and state are passed on as they came.
  EXPECT_EQ(out.Stream, " stdout ");
  EXPECT_EQ(out.Text, "  line\n");
  EXPECT_EQ(out.State, " running ");
  EXPECT_EQ(out.Result, in.Result);
  EXPECT_TRUE(out.Running);
  EXPECT_EQ(out.UpdatedAt, kAt);
  ASSERT_TRUE(out.Event.has_value());
  EXPECT_EQ(out.Event->Actor.ID, "child-1") << "the event goes through the session clone";
  EXPECT_EQ(out.Event->ID, "event-1");

  // The copy's exit code is its own.
  in.ExitCode = 9;
  EXPECT_EQ(out.ExitCode, std::optional<std::int64_t>(3));

  // A default frame checks that absent optionals stay absent and that each negative cursor count
  // is clamped on its own.
  Frame bare;
  bare.Cursor = {.Stdout = 1, .Stderr = -1, .Events = -7};
  const Frame bare_out = CloneFrame(bare);
  EXPECT_EQ(bare_out.Cursor, (Cursor{.Stdout = 1, .Stderr = 0, .Events = 0}));
  EXPECT_FALSE(bare_out.ExitCode.has_value());
  EXPECT_FALSE(bare_out.Event.has_value());
}

TEST(StreamCloneTest, CloneSnapshotClonesEveryFrame) {
  Snapshot in;
  in.Ref = {.SessionID = "", .TaskID = " task-2 ", .TerminalID = ""};
  in.Cursor = {.Stdout = 4, .Stderr = -2, .Events = 1};
  Frame f1;
  f1.Ref.TaskID = " task-2";
  f1.Cursor.Stdout = -1;
  Frame f2;
  f2.Text = "b";
  f2.Event = SampleEvent();
  in.Frames = {f1, f2};
  // A present zero, not an absent value, so the test checks that a zero exit code survives the
  // copy.
  in.ExitCode = 0;
  in.Running = true;
  in.SupportsInput = true;
  in.StartedAt = kAt;

  const Snapshot out = CloneSnapshot(in);
  EXPECT_EQ(out.Ref.TaskID, "task-2");
  EXPECT_EQ(out.Cursor, (Cursor{.Stdout = 4, .Stderr = 0, .Events = 1}));
  ASSERT_EQ(out.Frames.size(), 2u);
  EXPECT_EQ(out.Frames[0].Ref.TaskID, "task-2");
  EXPECT_EQ(out.Frames[0].Cursor.Stdout, 0);
  EXPECT_EQ(out.Frames[1].Text, "b");
  EXPECT_EQ(out.Frames[1].Event->Actor.ID, "child-1");
  EXPECT_EQ(out.ExitCode, std::optional<std::int64_t>(0));
  EXPECT_TRUE(out.Running && out.SupportsInput);
  EXPECT_EQ(out.StartedAt, kAt);

  // An empty snapshot must clone to an empty frame list.
  EXPECT_TRUE(CloneSnapshot(Snapshot{}).Frames.empty());
}

TEST(StreamJsonTest, Encoding) {
  Frame closing;
  closing.Ref.TaskID = "task-1";
  closing.Stream = "stdout";
  closing.State = "completed";
  closing.Result = Json::parse(R"({"z":1,"a":"<b>"})");
  closing.Cursor = {.Stdout = 10, .Stderr = 0, .Events = 0};
  closing.Closed = true;
  // A zero exit code must still be written on the closing frame.
  closing.ExitCode = 0;
  closing.UpdatedAt = kAt;

  Frame with_event;
  with_event.Event = SampleEvent();

  struct Case {
    const char* name;
    Json json;
    const char* want;
  };
  // Zero times encode as the zero-time string, and the subscribe case shows the interval encoded
  // as 250000000 for 250 ms.
  const Case cases[] = {
      {"empty frame", ToJson(Frame{}),
       R"({"ref":{},"cursor":{},"updated_at":"0001-01-01T00:00:00Z"})"},
      {"closing frame writes a zero exit code", ToJson(closing),
       R"({"ref":{"task_id":"task-1"},"stream":"stdout","state":"completed",)"
       R"("result":{"a":"\u003cb\u003e","z":1},"cursor":{"stdout":10},"closed":true,"exit_code":0,)"
       R"("updated_at":"2026-02-03T04:05:06.7Z"})"},
      {"event in its stored form", ToJson(with_event),
       R"({"ref":{},"cursor":{},"event":{"id":"event-1","type":"assistant","time":"2026-02-03T04:05:06.7Z",)"
       R"("actor":{"kind":"participant","id":" child-1 "}},"updated_at":"0001-01-01T00:00:00Z"})"},
      {"empty snapshot", ToJson(Snapshot{}),
       R"({"ref":{},"cursor":{},"started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"snapshot",
       ToJson(Snapshot{.Ref = {.SessionID = "s", .TaskID = "", .TerminalID = "t"},
                       .Cursor = {.Stdout = 1, .Stderr = 2, .Events = 3},
                       .Frames = {Frame{.Text = "x"}},
                       .Result = Json::parse(R"({"ok":true})"),
                       .Running = true,
                       .SupportsInput = true,
                       .ExitCode = 2,
                       .StartedAt = kAt,
                       .UpdatedAt = kAt}),
       R"({"ref":{"session_id":"s","terminal_id":"t"},"cursor":{"stdout":1,"stderr":2,"events":3},)"
       R"("frames":[{"ref":{},"text":"x","cursor":{},"updated_at":"0001-01-01T00:00:00Z"}],)"
       R"("result":{"ok":true},"running":true,"supports_input":true,"exit_code":2,)"
       R"("started_at":"2026-02-03T04:05:06.7Z","updated_at":"2026-02-03T04:05:06.7Z"})"},
      {"subscribe request",
       ToJson(SubscribeRequest{.Ref = {.SessionID = "", .TaskID = "t", .TerminalID = ""},
                               .Cursor = {.Stdout = 0, .Stderr = 0, .Events = 4},
                               .PollInterval = std::chrono::milliseconds(250)}),
       R"({"ref":{"task_id":"t"},"cursor":{"events":4},"poll_interval":250000000})"},
      {"read request", ToJson(ReadRequest{}), R"({"ref":{},"cursor":{}})"},
  };
  // The case name is printed on failure so a mismatch points at its case.
  for (const Case& c : cases) EXPECT_EQ(Encode(c.json), c.want) << c.name;
}

TEST(StreamJsonTest, DecodeRoundTripsAndRejectsMismatches) {
  Snapshot in;
  in.Ref.TaskID = "t";
  Frame f;
  f.Text = "hi";
  f.ExitCode = 0;
  f.Event = SampleEvent();
  f.UpdatedAt = kAt;
  // The second, empty frame checks that an absent exit code stays absent through the round trip
  // while the first frame's zero is kept.
  in.Frames = {f, Frame{}};
  in.ExitCode = 1;
  in.UpdatedAt = kAt;

  Snapshot back;
  ASSERT_TRUE(FromJson(ToJson(in), back));
  // Comparing encodings rather than records checks that the wire form survives a decode and
  // re-encode.
  EXPECT_EQ(Encode(ToJson(back)), Encode(ToJson(in)));
  ASSERT_EQ(back.Frames.size(), 2u);
  EXPECT_EQ(back.Frames[0].ExitCode, std::optional<std::int64_t>(0)) << "a zero exit code is kept";
  EXPECT_FALSE(back.Frames[1].ExitCode.has_value());
  ASSERT_TRUE(back.Frames[0].Event.has_value());
  EXPECT_EQ(back.Frames[0].Event->ID, "event-1");

  Frame null_fields;
  // Explicit nulls decode as absent values, and a null ref is accepted as well.
  ASSERT_TRUE(FromJson(Json::parse(R"({"exit_code":null,"event":null,"ref":null})"), null_fields));
  EXPECT_FALSE(null_fields.ExitCode.has_value());
  EXPECT_FALSE(null_fields.Event.has_value());

  struct Bad {
    const char* json;
    const char* error;
  };
  // Each input puts a wrongly typed value at a different depth; for the last one only the failure
  // is checked, not its message.
  const Bad bad[] = {
      {R"({"exit_code":"1"})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"cursor":{"stdout":"a"}})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"ref":[]})", "json: cannot unmarshal array into Go value of type stream.Ref"},
      {R"({"frames":[{"closed":1}]})", "json: cannot unmarshal number into Go value of type bool"},
      {R"({"frames":{}})", ""},
  };
  for (const Bad& b : bad) {
    Snapshot kept;
    kept.Ref.TaskID = "kept";
    auto st = FromJson(Json::parse(b.json), kept);
    ASSERT_FALSE(st) << b.json;
    // An empty expected message means that only the failure is checked.
    if (*b.error != '\0') {
      EXPECT_EQ(st.error().Message(), b.error) << b.json;
    }
    // The preset task id shows that a failed decode leaves the target as it was, even when the bad
    // field is elsewhere.
    EXPECT_EQ(kept.Ref.TaskID, "kept") << b.json;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::stream
