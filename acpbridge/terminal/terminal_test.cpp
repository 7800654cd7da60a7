/*
 * Tests the terminal adapter and the event-to-stream lookup against two fake stream services.
 * readOnlyStreams implements only stream::Service, and controlledStreams adds stream::Controller,
 * which the adapter's wait, kill and release paths require. Both fakes return a preset snapshot,
 * record what they are asked for, and fail every call once their fail flag is set. Each test
 * therefore checks success and the forwarded references first, then flips the flag to check that
 * errors pass through unchanged.
 */
#include "acpbridge/terminal/terminal.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::acpbridge::terminal {
namespace {

namespace schema = acp::schema;
using sdk::stream::Frame;
using sdk::stream::Ref;
using sdk::stream::Snapshot;

// Shared background context; none of the fakes look at it.
const base::Context ctx = base::Context::Background();

// A stream service that only reads: it answers one snapshot and records the
// references it was asked for.
class readOnlyStreams : public sdk::stream::Service {
 public:
  // The request is recorded before fail is checked, so failed reads are counted too.
  base::Result<Snapshot> Read(const base::Context&,
                              const sdk::stream::ReadRequest& request) override {
    reads.push_back(request);
    if (fail) return std::unexpected(base::Error::New("stream: no such terminal"));
    return snapshot;
  }
  // Yields nothing, since the adapter's shown operations never subscribe.
  base::Seq2<Frame, base::Error> Subscribe(const base::Context&,
                                           const sdk::stream::SubscribeRequest&) override {
    return [](const base::Yield2<Frame, base::Error>&) {};
  }

  // Every successful Read returns this snapshot, and so does Wait in the subclass. Tests edit it
  // between calls.
  Snapshot snapshot;
  // Once set, every later call on the fake returns an error.
  bool fail = false;
  std::vector<sdk::stream::ReadRequest> reads;
};

// Because it is both a Service and a Controller, a shared pointer to it passes the adapter's
// dynamic_pointer_cast, which readOnlyStreams does not.
class controlledStreams final : public readOnlyStreams, public sdk::stream::Controller {
 public:
  using readOnlyStreams::Read;
  using readOnlyStreams::Subscribe;
  base::Result<Snapshot> Read(const base::Context& c, const sdk::stream::ReadRequest& r) override {
    return readOnlyStreams::Read(c, r);
  }
  base::Seq2<Frame, base::Error> Subscribe(const base::Context& c,
                                           const sdk::stream::SubscribeRequest& r) override {
    return readOnlyStreams::Subscribe(c, r);
  }
  // Kill and Release only record the call, while Wait also returns the shared snapshot.
  base::Status Kill(const base::Context&, const Ref& ref) override { return record("kill", ref); }
  base::Status Release(const base::Context&, const Ref& ref) override {
    return record("release", ref);
  }
  base::Result<Snapshot> Wait(const base::Context&, const Ref& ref) override {
    // Wait goes through record before returning the snapshot, so a failing wait still appears in
    // calls and refs.
    if (auto st = record("wait", ref); !st) return std::unexpected(st.error());
    return snapshot;
  }

  // Operation names and their refs in call order, paired index for index.
  std::vector<std::string> calls;
  std::vector<Ref> refs;

 private:
  // Appends first, then fails when the flag is set, with a message naming the call, such as
  // "stream: kill failed".
  base::Status record(const char* call, const Ref& ref) {
    calls.push_back(call);
    refs.push_back(ref);
    if (fail) return std::unexpected(base::Error::New(std::string("stream: ") + call + " failed"));
    return base::Ok();
  }
};

// Builds a frame with only its stream tag and text set.
Frame frame(const char* stream, const char* text) {
  Frame out;
  out.Stream = stream;
  out.Text = text;
  return out;
}

// Checks three things: frames from both streams are joined in snapshot order, padded ids are
// trimmed into the read's Ref, and exitStatus appears only once the snapshot has an exit code.
TEST(LocalTerminalAdapterTest, OutputJoinsBothStreamsInFrameOrder) {
  auto streams = std::make_shared<readOnlyStreams>();
  streams->snapshot.Frames = {frame("stdout", "one\n"), frame("stderr", "oops\n"),
                              frame("stdout", "two\n")};
  LocalTerminalAdapter adapter(streams);

  auto out = adapter.Output(ctx, {.SessionID = " s-1 ", .TerminalID = " term-1 "});
  ASSERT_TRUE(out) << out.error().Message();
  // exitStatus is absent from the JSON while the snapshot has no exit code.
  EXPECT_EQ(base::Marshal(schema::ToJson(*out)).value(),
            R"({"output":"one\noops\ntwo\n","truncated":false})");
  // Exactly one read is made per Output call, and it carries the default cursor.
  ASSERT_EQ(streams->reads.size(), 1u);
  EXPECT_EQ(streams->reads[0].Ref, (Ref{.SessionID = "s-1", .TaskID = "", .TerminalID = "term-1"}));
  EXPECT_EQ(streams->reads[0].Cursor, sdk::stream::Cursor{});

  // An exit code of 0 is still a present code and must produce exitStatus.
  streams->snapshot.ExitCode = 0;
  out = adapter.Output(ctx, {.SessionID = "s-1", .TerminalID = "term-1"});
  ASSERT_TRUE(out);
  EXPECT_EQ(base::Marshal(schema::ToJson(*out)).value(),
            R"({"output":"one\noops\ntwo\n","truncated":false,"exitStatus":{"exitCode":0}})");

  // The read error is returned verbatim, not wrapped.
  streams->fail = true;
  out = adapter.Output(ctx, {.SessionID = "s-1", .TerminalID = "term-1"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "stream: no such terminal");
}

// Without a service, Output reports that the service is required. Wait, kill and release report
// themselves unsupported both with no service and with a service that is not a Controller.
TEST(LocalTerminalAdapterTest, WithoutServiceOrController) {
  LocalTerminalAdapter none;
  auto out = none.Output(ctx, {.SessionID = "s", .TerminalID = "t"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "acpbridge/terminal: stream service is required");

  LocalTerminalAdapter read_only(std::make_shared<readOnlyStreams>());
  // Both adapters must give the same three messages, because the controller cast treats a null
  // pointer and a non-controller alike.
  for (LocalTerminalAdapter* adapter : {&none, &read_only}) {
    auto wait = adapter->WaitForExit(ctx, {.SessionID = "s", .TerminalID = "t"});
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error().Message(), "acpbridge/terminal: terminal wait is unsupported");
    auto kill = adapter->Kill(ctx, {.SessionID = "s", .TerminalID = "t"});
    ASSERT_FALSE(kill);
    EXPECT_EQ(kill.error().Message(), "acpbridge/terminal: terminal kill is unsupported");
    auto release = adapter->Release(ctx, {.SessionID = "s", .TerminalID = "t"});
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().Message(), "acpbridge/terminal: terminal release is unsupported");
  }
}

TEST(LocalTerminalAdapterTest, WaitKillAndReleaseGoThroughTheController) {
  auto streams = std::make_shared<controlledStreams>();
  // Exit code 3 must reach the wait response as {"exitCode":3}.
  streams->snapshot.ExitCode = 3;
  LocalTerminalAdapter adapter(streams);

  auto wait = adapter.WaitForExit(ctx, {.SessionID = " s-1 ", .TerminalID = " t-1 "});
  ASSERT_TRUE(wait) << wait.error().Message();
  EXPECT_EQ(base::Marshal(schema::ToJson(*wait)).value(), R"({"exitCode":3})");
  ASSERT_TRUE(adapter.Kill(ctx, {.SessionID = "s-1", .TerminalID = "t-1"}));
  ASSERT_TRUE(adapter.Release(ctx, {.SessionID = "s-1", .TerminalID = "t-1"}));
  // Calls reach the controller in the order they are made. Each carries the trimmed Ref with an
  // empty task id, including the padded ids given to the first wait.
  EXPECT_EQ(streams->calls, (std::vector<std::string>{"wait", "kill", "release"}));
  for (const Ref& ref : streams->refs)
    EXPECT_EQ(ref, (Ref{.SessionID = "s-1", .TaskID = "", .TerminalID = "t-1"}));

  // With no exit code in the snapshot, wait still succeeds and reports none.
  streams->snapshot.ExitCode.reset();
  wait = adapter.WaitForExit(ctx, {.SessionID = "s-1", .TerminalID = "t-1"});
  ASSERT_TRUE(wait);
  EXPECT_FALSE(wait->ExitCode);

  // Controller errors pass through unchanged, just as read errors do.
  streams->fail = true;
  wait = adapter.WaitForExit(ctx, {.SessionID = "s-1", .TerminalID = "t-1"});
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().Message(), "stream: wait failed");
  auto kill = adapter.Kill(ctx, {.SessionID = "s-1", .TerminalID = "t-1"});
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().Message(), "stream: kill failed");
}

// Table-driven over event shapes: each case gives the _meta JSON, the tool call's raw output or
// none, and the expected Ref. The same event is also run through ContentFromEvent, which must give
// one terminal item naming the found terminal id, or nothing.
TEST(RefFromEventTest, FindsTheStreamAnEventRefersTo) {
  struct Case {
    const char* name;
    const char* meta;
    const char* raw_output;  // of the payload's tool call; null for none
    std::optional<Ref> want;
  };
  const std::vector<Case> cases = {
      {"terminal id without task id", R"({"terminal_id":" term-1 "})", nullptr,
       Ref{.SessionID = "s-1", .TaskID = "", .TerminalID = "term-1"}},
      {"task and terminal id", R"({"task_id":"task-1","terminal_id":"term-1"})", nullptr,
       Ref{.SessionID = "s-1", .TaskID = "task-1", .TerminalID = "term-1"}},
      {"terminal id of the tool call's raw output", R"({"task_id":"  "})",
       R"({"terminal_id":"term-2"})",
       Ref{.SessionID = "s-1", .TaskID = "", .TerminalID = "term-2"}},
      {"_meta wins over the raw output", R"({"terminal_id":"term-1"})",
       R"({"terminal_id":"term-2"})",
       Ref{.SessionID = "s-1", .TaskID = "", .TerminalID = "term-1"}},
      {"neither", R"({"task_id":"task-1"})", R"({"exit_code":0})", std::nullopt},
      {"blank or not text", R"({"terminal_id":"  "})", R"({"terminal_id":7})", std::nullopt},
      {"no _meta at all", "null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    sdk::session::Event event;
    event.SessionID = " s-1 ";
    // The "null" case parses to a JSON null, which textField treats as a non-object with no
    // fields.
    event.Meta = base::Parse(c.meta).value();
    // Only cases with raw output get a Protocol, so the other cases also cover an event without a
    // tool call.
    if (c.raw_output != nullptr) {
      event.Protocol = sdk::session::EventProtocol{
          .ToolCall = sdk::session::ProtocolToolCall{
              .ID = "call-1", .RawOutput = base::Parse(c.raw_output).value()}};
    }
    // The padded session id " s-1 " must come back trimmed in every found Ref.
    EXPECT_EQ(RefFromEvent(&event), c.want) << c.name;
    // No display id is given here, so the item must name the stream's own terminal id.
    auto content = ContentFromEvent(&event);
    if (c.want) {
      EXPECT_EQ(content,
                (std::vector<schema::ToolCallContent>{
                    {.Type = "terminal", .Content = {}, .TerminalID = c.want->TerminalID}}))
          << c.name;
    } else {
      EXPECT_TRUE(content.empty()) << c.name;
    }
  }
  // A null event pointer gives no ref and no content.
  EXPECT_FALSE(RefFromEvent(nullptr));
  EXPECT_TRUE(ContentFromEvent(nullptr).empty());
}

}  // namespace
}  // namespace nuvrel::acpbridge::terminal
