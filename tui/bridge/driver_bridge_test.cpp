// The bridge between the driver and the update loop: coalescing of streamed
// deltas and of live tool output, the program sender's life, the routing of
// a submitted line and the forwarding of a turn.

#include "tui/bridge/driver_bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tui/program/fake_driver_test.h"
#include "tui/program/recorder_test.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using testing::FakeDriver;
using testing::FakeTurn;
using testing::Recorder;

// Builds an assistant narrative envelope of session s1. By default it is a non-final ui_only delta
// of turn t1, the shape the narrative key lets coalesce, so each case changes only the field it
// tests.
core::EventEnvelope narrative(std::string text, std::string reasoning, std::string cursor,
                              bool final = false, std::string visibility = "ui_only",
                              std::string turn = "t1") {
  core::EventEnvelope env;
  env.Cursor = std::move(cursor);
  env.Event.Kind = core::kEventAssistantMessage;
  env.Event.TurnID = std::move(turn);
  env.Event.SessionRef.SessionID = "s1";
  env.Event.Narrative = core::NarrativePayload{.Role = core::kRoleAssistant,
                                               .Text = std::move(text),
                                               .ReasoningText = std::move(reasoning),
                                               .Final = final,
                                               .Visibility = std::move(visibility)};
  return env;
}

// Builds a tool result envelope for call c1 in turn t1. The raw output JSON drives both the
// terminal batch key and the merge; the empty default cursor suits cases that check only the key.
core::EventEnvelope toolOutput(std::string tool, base::Json raw, std::string cursor = "") {
  core::EventEnvelope env;
  env.Cursor = std::move(cursor);
  env.Event.Kind = core::kEventToolResult;
  env.Event.TurnID = "t1";
  env.Event.SessionRef.SessionID = "s1";
  env.Event.ToolResult =
      core::ToolResultPayload{.CallID = "c1", .ToolName = std::move(tool), .RawOutput = raw};
  return env;
}

// What a line of envelopes comes out as after one batcher: "text|reasoning@cursor".
std::vector<std::string> runNarrative(const std::vector<core::EventEnvelope>& in) {
  Recorder rec;
  const SendFunc send = rec.fn();
  gatewayEnvelopeBatcher b = gatewayNarrativeBatcher();
  for (const core::EventEnvelope& e : in) {
    // Mirrors the forwarding contract: the caller sends an envelope the batcher refuses, and
    // enqueue has already flushed any pending batch, so the recorded order is the delivery order.
    if (!b.enqueue(send, e)) send(e);
  }
  // The final flush sends whatever is still pending; without it the last merged run would be
  // missing from the output.
  b.flush(send);
  std::vector<std::string> out;
  for (const core::EventEnvelope& e : rec.envelopes()) {
    out.push_back(e.Event.Narrative->Text + "|" + e.Event.Narrative->ReasoningText + "@" +
                  e.Cursor);
  }
  return out;
}

// The cases list what breaks a run: a switch between answer and reasoning, a final envelope, a
// visibility other than ui_only, an envelope with both texts or with neither, or another turn. In
// the first case "a", "b" and "c" join to "abc", and the merged envelope carries the last cursor,
// 3.
TEST(NarrativeBatchTest, DeltasOfOneStreamJoinAndOthersKeepTheirOrder) {
  const struct {
    std::string name;
    std::vector<core::EventEnvelope> in;
    std::vector<std::string> want;
  } cases[] = {
      {"three answer deltas in one tick",
       {narrative("a", "", "1"), narrative("b", "", "2"), narrative("c", "", "3")},
       {"abc|@3"}},
      {"answer then reasoning",
       {narrative("a", "", "1"), narrative("", "r", "2")},
       {"a|@1", "|r@2"}},
      {"a final answer flushes first",
       {narrative("a", "", "1"), narrative("all", "", "2", true)},
       {"a|@1", "all|@2"}},
      {"not ui_only",
       {narrative("a", "", "1"), narrative("b", "", "2", false, "")},
       {"a|@1", "b|@2"}},
      {"text and reasoning together",
       {narrative("a", "", "1"), narrative("b", "r", "2"), narrative("c", "", "3")},
       {"a|@1", "b|r@2", "c|@3"}},
      {"neither text nor reasoning",
       {narrative("a", "", "1"), narrative("", "", "2"), narrative("c", "", "3")},
       {"a|@1", "|@2", "c|@3"}},
      {"another turn's stream",
       {narrative("a", "", "1"), narrative("b", "", "2", false, "ui_only", "t2")},
       {"a|@1", "b|@2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runNarrative(c.in), c.want);
  }
}

// The key's second half is true only for a running tool with non-empty text. "running" may be a
// JSON flag or a text like "TRUE " that reads true after trimming and case folding; a null raw
// output gives false.
TEST(TerminalBatchTest, OnlyRunningOutputWithTextCoalesces) {
  const struct {
    std::string name;
    base::Json raw;
    bool ok;
  } cases[] = {
      {"running as text TRUE and a blank", {{"running", "TRUE "}, {"text", "x"}}, true},
      {"running flag", {{"running", true}, {"text", "x"}}, true},
      {"not running", {{"running", false}, {"text", "x"}}, false},
      {"empty text", {{"running", true}, {"text", ""}}, false},
      {"no raw output", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gatewayTerminalBatchKey(toolOutput("BASH", c.raw)).second, c.ok);
  }
  core::EventEnvelope failed = toolOutput("BASH", {{"running", true}, {"text", "x"}});
  // Setting Err at all, even to a default error, is enough to keep the envelope out of any batch.
  failed.Err = core::Error{};
  EXPECT_FALSE(gatewayTerminalBatchKey(failed).second) << "an error envelope never coalesces";
}

// Each case merges an exited chunk into a running pending envelope, so the cursor, state, running
// flag and exit code all come from the incoming one. How text joins depends on the tool. BASH, in
// any letter case, appends the chunk after dropping a leading byte-order mark, even when the chunk
// repeats the text. Another tool takes a chunk that extends the text as a snapshot and keeps the
// longer text when the chunk is a shorter prefix; otherwise it appends.
TEST(TerminalBatchTest, MergeJoinsChunksAndTakesTheNewestState) {
  const struct {
    std::string name;
    std::string tool, have, chunk, want;
  } cases[] = {
      {"BASH chunk after a byte-order mark", "BASH", "ab",
       "\xEF\xBB\xBF"
       "c",
       "abc"},
      {"BASH appends even a repeat", "bash", "ab", "ab", "abab"},
      {"snapshot that extends", "SPAWN", "ab", "abc", "abc"},
      {"snapshot that is shorter", "SPAWN", "abc", "ab", "abc"},
      {"plain delta", "SPAWN", "ab", "cd", "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::EventEnvelope pending = cloneGatewayTerminalEnvelope(
        toolOutput(c.tool, {{"running", true}, {"text", c.have}, {"state", "running"}}, "1"));
    mergeGatewayTerminalEnvelope(
        pending,
        toolOutput(c.tool,
                   {{"running", false}, {"text", c.chunk}, {"exit_code", 0}, {"state", "exited"}},
                   "2"));
    EXPECT_EQ(rawString(pending.Event.ToolResult->RawOutput, "text"), c.want);
    EXPECT_EQ(pending.Cursor, "2");
    EXPECT_EQ(rawString(pending.Event.ToolResult->RawOutput, "state"), "exited");
    EXPECT_FALSE(rawBool(pending.Event.ToolResult->RawOutput, "running"));
    EXPECT_EQ(pending.Event.ToolResult->RawOutput->at("exit_code"), 0);
  }
}

// rawString gives texts unchanged, numbers in decimal (42 becomes "42"), and "" for objects,
// missing keys or an empty map. rawBool accepts a true flag or a text reading true after trimming,
// so " True " passes while "false", the number 42 and a missing key do not.
TEST(RawValueTest, TextsFlagsAndTheRest) {
  const core::JSONMap raw = base::Json{{"s", "text"},  {"n", 42},   {"t", " True "},
                                       {"f", "false"}, {"b", true}, {"o", {{"x", 1}}}};
  EXPECT_EQ(rawString(raw, "s"), "text");
  EXPECT_EQ(rawString(raw, "n"), "42");
  EXPECT_EQ(rawString(raw, "o"), "");
  EXPECT_EQ(rawString(raw, "missing"), "");
  EXPECT_EQ(rawString(core::JSONMap(), "s"), "");
  EXPECT_TRUE(rawBool(raw, "t"));
  EXPECT_TRUE(rawBool(raw, "b"));
  EXPECT_FALSE(rawBool(raw, "f"));
  EXPECT_FALSE(rawBool(raw, "n"));
  EXPECT_FALSE(rawBool(raw, "missing"));
}

// Traces the sender's life. Before Close it delivers, and bindContext returns one bound context
// whatever parent it is given, so cancelling another parent leaves it running. After Close, which
// may be called twice, the bound context is cancelled and each SendMsg is dropped and counted. New
// binds also come back already done, and startForwarder refuses its task without running it.
TEST(ProgramSenderTest, ClosedSenderDropsCountsAndStartsNothing) {
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  sender.SendMsg(LogChunkMsg{"before"});
  const base::Context ctx = sender.bindContext(base::Context::Background());
  EXPECT_FALSE(ctx.Done());
  auto [other, cancel_other] = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(sender.bindContext(other).Done()) << "one bound context, whatever the parent";
  cancel_other();
  EXPECT_FALSE(ctx.Done());

  sender.Close();
  sender.Close();
  EXPECT_TRUE(ctx.Done()) << "closing cancels the bound context";
  sender.SendMsg(LogChunkMsg{"after"});
  sender.SendMsg(LogChunkMsg{"after"});
  // Two sends after Close count two drops, while the recorder still holds only the chunk sent
  // before Close.
  EXPECT_EQ(sender.DroppedAfterClose(), 2u);
  EXPECT_EQ(rec.of<LogChunkMsg>().size(), 1u);
  EXPECT_TRUE(sender.bindContext(base::Context::Background()).Done());
  bool ran = false;
  EXPECT_FALSE(sender.startForwarder([&ran] { ran = true; }));
  // With no forwarder started, the wait returns true straight away because there is nothing left
  // to end.
  EXPECT_TRUE(sender.waitForwarders(std::chrono::milliseconds(1)));
  EXPECT_FALSE(ran);
  // A null sender yields a null send function.
  EXPECT_EQ(sendFunc(nullptr), nullptr);
}

// The forwarder blocks on the bound context, so the 20 ms wait times out with false. Close cancels
// that context and waits for the forwarder, so the flag is already set when Close returns.
TEST(ProgramSenderTest, CloseWaitsBrieflyForForwarders) {
  ProgramSender sender;
  const base::Context ctx = sender.bindContext(base::Context::Background());
  std::atomic<bool> ended{false};
  ASSERT_TRUE(sender.startForwarder([ctx, &ended] {
    ctx.Wait();
    ended = true;
  }));
  EXPECT_FALSE(sender.waitForwarders(std::chrono::milliseconds(20)));
  sender.Close();
  EXPECT_TRUE(ended) << "the forwarder ended with the context before Close returned";
}

// Each line runs against a fresh fake driver. Commands stay local, ignoring leading blanks and
// letter case, and "/exit" and "/QUIT" both ask to exit. /connect reaches the driver once and
// fails with the fake's unscripted error. A lone slash and a line with an @ that is not at its
// start go to the model exactly as typed.
TEST(ExecuteLineTest, RoutesCommandsLocallyAndTheRestToTheModel) {
  const struct {
    std::string name;
    std::string line;
    bool submitted;
    bool exit_now;
    bool suppress;
    std::string err;
    int connects;
  } cases[] = {
      {"help", "/help", false, false, true, "", 0},
      {"exit after blanks", "   /exit", false, true, false, "", 0},
      {"quit", "/QUIT", false, true, false, "", 0},
      {"connect with a key", "/connect openai m http://x 60 sk-secret", false, false, false,
       "connect: fake: not scripted", 1},
      {"status", "/status", false, false, true, "", 0},
      {"agent list", "/agent list", false, false, true, "", 0},
      {"a lone slash", "/", true, false, true, "", 0},
      {"@ in the middle", "look at a@b", true, false, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<FakeDriver>();
    ProgramSender sender;
    Recorder rec;
    sender.Send = rec.fn();
    const TaskResultMsg r =
        executeLineViaDriverWithContext(base::Context::Background(), d, &sender, c.line, {}, "");
    EXPECT_EQ(d->Submitted().size(), c.submitted ? 1u : 0u);
    if (c.submitted) {
      EXPECT_EQ(d->Submitted()[0].Text, c.line) << "sent as typed";
    }
    EXPECT_EQ(d->connects, c.connects);
    EXPECT_EQ(r.ExitNow, c.exit_now);
    EXPECT_EQ(r.SuppressTurnDivider, c.suppress);
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err);
    // Whatever log chunks a command prints, none may echo the key given to /connect.
    for (const LogChunkMsg& chunk : rec.of<LogChunkMsg>()) {
      EXPECT_EQ(chunk.Chunk.find("sk-secret"), std::string::npos);
    }
  }
}

// Without a sender, /help still returns with the divider suppressed. With a sender it posts
// exactly one chunk, and that text lists each registered agent as a command, so Coder shows as
// /coder.
TEST(ExecuteLineTest, HelpWithoutASenderPostsNothing) {
  auto d = std::make_shared<FakeDriver>();
  const TaskResultMsg r =
      executeLineViaDriverWithContext(base::Context::Background(), d, nullptr, "/help", {}, "");
  EXPECT_TRUE(r.SuppressTurnDivider);
  ProgramSender sender;
  Recorder rec;
  sender.Send = rec.fn();
  d->agents = std::vector<driver::AgentCandidate>{{"Coder", "writes code"}};
  executeLineViaDriverWithContext(base::Context::Background(), d, &sender, "/help", {}, "");
  ASSERT_EQ(rec.of<LogChunkMsg>().size(), 1u);
  EXPECT_NE(rec.of<LogChunkMsg>()[0].Chunk.find("/coder"), std::string::npos)
      << rec.of<LogChunkMsg>()[0].Chunk;
}

// Submit errors come back prefixed with "submit: ". An error about a missing API key is replaced
// by guidance naming /connect and env:YOUR_API_KEY, and the provider prefix is dropped.
TEST(ExecuteLineTest, ASubmitErrorBecomesGuidance) {
  auto d = std::make_shared<FakeDriver>();
  d->submit_result =
      std::unexpected(base::Error::New("gateway: session already has an active run"));
  TaskResultMsg r =
      executeLineViaDriverWithContext(base::Context::Background(), d, nullptr, "hi", {}, "");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "submit: gateway: session already has an active run");
  d->submit_result = std::unexpected(base::Error::New("provider: API key is missing"));
  r = executeLineViaDriverWithContext(base::Context::Background(), d, nullptr, "hi", {}, "");
  EXPECT_EQ(r.Err->Message(),
            "submit: API key is missing. Use /connect and paste a key, or enter "
            "env:YOUR_API_KEY");
}

// Scripts a turn with three answer deltas, a running BASH tool event and a final answer, plus a
// two-chunk live output stream that the fake driver offers for the running tool. The line goes
// through ConfigFromDriver's ExecuteLine callback, which must submit the text untrimmed and close
// the turn exactly once.
TEST(ForwardTest, ATurnsEventsArriveMergedInOrderAndTheTurnIsClosed) {
  auto d = std::make_shared<FakeDriver>();
  auto turn = std::make_shared<FakeTurn>();
  d->submit_result = std::shared_ptr<driver::Turn>(turn);
  d->stream = std::make_shared<base::Chan<core::EventEnvelope>>(8);
  d->stream->Push(toolOutput("BASH", {{"running", true}, {"text", "out1 "}}, "s1"));
  d->stream->Push(toolOutput("BASH", {{"running", true}, {"text", "out2"}}, "s2"));
  d->stream->Close();
  turn->events.Push(narrative("a", "", "1"));
  turn->events.Push(narrative("b", "", "2"));
  turn->events.Push(narrative("c", "", "3"));
  turn->events.Push(toolOutput("BASH", {{"running", true}, {"task_id", "k"}}, "4"));
  turn->events.Push(narrative("abc", "", "5", true));
  turn->events.Close();

  auto sender = std::make_shared<ProgramSender>();
  Recorder rec;
  sender->Send = rec.fn();
  Config cfg = ConfigFromDriver(d, sender, Config{});
  const TaskResultMsg r = cfg.ExecuteLine(driver::Submission{.Text = " hi "});
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.SuppressTurnDivider);
  EXPECT_EQ(turn->closed, 1);
  EXPECT_EQ(d->Submitted()[0].Text, " hi ");
  // The live output is sent on a counted forwarder task, so the test waits for that task before
  // reading the recorder.
  ASSERT_TRUE(sender->waitForwarders(std::chrono::seconds(10)));

  // Runs of chunks are merged until a flush on a 16 ms tick, so a busy
  // machine may deliver a run in more than one piece: what counts is the text
  // each run adds up to, its last cursor and the order. The live output runs
  // on its own task: only its place after the tool's event is fixed.
  std::string said, said_at, live, live_at;
  std::vector<std::string> order;
  bool tool_seen = false;
  for (const core::EventEnvelope& e : rec.envelopes()) {
    const std::string text = e.Event.Narrative ? e.Event.Narrative->Text
                                               : rawString(e.Event.ToolResult->RawOutput, "text");
    // A cursor starting with "s" marks live output, and cursors 1 to 3 mark the answer deltas. The
    // run of deltas is counted once in the order however many pieces it arrives in; every other
    // envelope is recorded with its cursor.
    if (e.Cursor.starts_with("s")) {
      EXPECT_TRUE(tool_seen) << "live output before its tool's event";
      live += text;
      live_at = e.Cursor;
    } else if (e.Cursor == "1" || e.Cursor == "2" || e.Cursor == "3") {
      said += text;
      said_at = e.Cursor;
      if (order.empty() || order.back() != "said") order.push_back("said");
    } else {
      tool_seen = tool_seen || e.Cursor == "4";
      order.push_back(text + "@" + e.Cursor);
    }
  }
  // The deltas add up to "abc" at cursor 3 and the live chunks to "out1 out2" at s2. The tool
  // event has no text, so it appears as "@4", between the answer run and the final "abc@5".
  EXPECT_EQ(said + "@" + said_at, "abc@3");
  EXPECT_EQ(live + "@" + live_at, "out1 out2@s2");
  EXPECT_EQ(order, (std::vector<std::string>{"said", "@4", "abc@5"}));
  sender->Close();
}

// The caller set only CancelRunning, so it stays and the driver fills every other callback. The
// status line is trimmed, and 12345 of 200000 tokens shows as "12.3k/200k(6%)" (12345/200000 is
// about 6.2%). ModeLabel reads the mode the last RefreshStatus saw, so it is empty before the
// first refresh and after a failing one.
TEST(ForwardTest, ConfigCallbacksComeFromTheDriverUnlessSet) {
  auto d = std::make_shared<FakeDriver>();
  d->status = driver::StatusSnapshot{.Model = " gpt ",
                                     .ModeLabel = " manual ",
                                     .TotalTokens = 12345,
                                     .ContextWindowTokens = 200000};
  Config given;
  given.CancelRunning = [] { return false; };
  Config cfg = ConfigFromDriver(d, nullptr, given);
  EXPECT_EQ(cfg.StreamTickInterval, kForwardTick);
  EXPECT_EQ(cfg.ModeLabel(), "");
  EXPECT_EQ(cfg.RefreshStatus(), (std::pair<std::string, std::string>{"gpt", "12.3k/200k(6%)"}));
  EXPECT_EQ(cfg.ModeLabel(), "manual");
  EXPECT_FALSE(cfg.CancelRunning()) << "a callback the caller set stays";
  EXPECT_EQ(cfg.RefreshWorkspace(), "/work/space");
  d->status = driver::StatusSnapshot{.SessionMode = "manual"};
  // With the driver reporting the manual session mode, the toggle's message names manual approval
  // mode.
  EXPECT_EQ(*cfg.ToggleMode(), "manual approval mode enabled");
  d->status = std::unexpected(base::Error::New("down"));
  // A failing status shows "not configured" with no usage text, while an empty snapshot adds the
  // /connect hint.
  EXPECT_EQ(cfg.RefreshStatus(), (std::pair<std::string, std::string>{"not configured", ""}));
  EXPECT_EQ(cfg.ModeLabel(), "");
  d->status = driver::StatusSnapshot{};
  EXPECT_EQ(cfg.RefreshStatus().first, "not configured (/connect)");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
