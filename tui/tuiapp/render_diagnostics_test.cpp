/*
 * Exercises the render diagnostics helpers, first on their own and then through the model. Most
 * tests start from a fresh Diagnostics record and an inputLatencyState, feed observations stamped
 * with instants built by at(), and check the counters and durations that result. The debug-file
 * tests give each test its own temporary directory and compare the encoded JSON against a golden
 * text. The model tests build the model through the shared fixture, drive its harness with window
 * sizes, keys and clock advances, and read the record the model keeps.
 */
#include "tui/viewport/render_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "gateway/core/event.h"
#include "tui/program/message_names.h"
#include "tui/program/program_sender.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Every instant is a fixed Unix second plus a nanosecond offset, so instants differ exactly by
// their arguments: at(300) minus at(100) is 200 ns.
base::Time at(std::int64_t ns) {
  return base::Time::FromUnix(1'700'000'000, 0).Add(nanoseconds(ns));
}

// Each integer becomes the count of one Duration; the latency tests compare these counts directly
// as nanoseconds.
std::vector<base::Duration> durations(std::initializer_list<std::int64_t> ns) {
  std::vector<base::Duration> out;
  for (std::int64_t n : ns) out.emplace_back(n);
  return out;
}

// The expected value is the sorted sample at index floor((n-1)*p), with p clamped to [0,1] and an
// empty input giving zero. For {40,10,30,20}, 3*0.95 = 2.85 gives index 2 of 10,20,30,40, which is
// 30. For the 128-sample ramp, 127*0.95 = 120.65 gives index 120, and that sorted slot holds 121
// because the ramp runs from 1.
TEST(PercentileDurationTest, PicksTheTruncatedIndexOfTheSortedCopy) {
  std::vector<base::Duration> ramp;
  // Descending input makes the helper sort before it indexes.
  for (int i = 128; i >= 1; --i) ramp.emplace_back(i);  // descending on purpose
  const struct {
    const char* name;
    std::vector<base::Duration> samples;
    double p;
    std::int64_t want;
  } cases[] = {
      {"no samples", {}, 0.95, 0},
      {"one sample", durations({7}), 0.95, 7},
      {"p below 0 is the minimum", durations({5, 1, 9}), -1, 1},
      {"p above 1 is the maximum", durations({5, 1, 9}), 3, 9},
      {"floor of (n-1)*p", durations({40, 10, 30, 20}), 0.95, 30},
      {"128 samples take index 120", ramp, 0.95, 121},
  };
  for (const auto& c : cases) {
    // The samples are compared after the call, so the helper must sort a copy and leave the
    // caller's vector as it was.
    const std::vector<base::Duration> before = c.samples;
    EXPECT_EQ(percentileDuration(c.samples, c.p).count(), c.want) << c.name;
    EXPECT_EQ(c.samples, before) << c.name << ": the input keeps its order";
  }
}

// Going by these cases, a frame of 40 ms or more is slow, and "full" and "fullscreen" count as
// full repaints. A blank mode is stored as "incremental", and any other mode is stored verbatim
// and counts as incremental. Byte totals skip zero and negative sizes. The running mean truncates:
// frames of 10 and 15 ns average to 12, and their 5 and 3 bytes give 8 in total with a peak of 5.
TEST(ObserveRenderFrameTest, FrameCountersFollowModeDurationAndBytes) {
  struct frame {
    std::int64_t ns;
    std::int64_t bytes;
    const char* mode;
  };
  const struct {
    const char* name;
    std::vector<frame> frames;
    std::uint64_t full, incremental, slow, bytes, peak;
    std::int64_t avg, max;
    const char* mode;
  } cases[] = {
      {"first frame's mean is its duration",
       {{25, 10, "fullscreen"}},
       1,
       0,
       0,
       10,
       10,
       25,
       25,
       "fullscreen"},
      {"40 ms is slow", {{40'000'000, 1, "full"}}, 1, 0, 1, 1, 1, 40'000'000, 40'000'000, "full"},
      {"just under 40 ms is not",
       {{39'999'999, 1, "full"}},
       1,
       0,
       0,
       1,
       1,
       39'999'999,
       39'999'999,
       "full"},
      {"blank mode is incremental", {{1, 1, "  "}}, 0, 1, 0, 1, 1, 1, 1, "incremental"},
      {"padded full is stored as given and is incremental",
       {{1, 1, " full"}},
       0,
       1,
       0,
       1,
       1,
       1,
       1,
       " full"},
      {"mean truncates toward zero", {{10, 5, "x"}, {15, 3, "x"}}, 0, 2, 0, 8, 5, 12, 15, "x"},
      {"zero and negative bytes leave the byte counters",
       {{3, 0, "full"}, {3, -4, "full"}},
       2,
       0,
       0,
       0,
       0,
       3,
       3,
       "full"},
  };
  for (const auto& c : cases) {
    Diagnostics d;
    inputLatencyState s;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const frame& f = c.frames[i];
      // Frame i is stamped at(i), so LastRenderAt must equal the last frame's index.
      observeRenderFrame(d, s, nanoseconds(f.ns), f.bytes, f.mode, at(static_cast<int>(i)));
    }
    EXPECT_EQ(d.Frames, c.frames.size()) << c.name;
    EXPECT_EQ(d.FullRepaints, c.full) << c.name;
    EXPECT_EQ(d.IncrementalFrames, c.incremental) << c.name;
    EXPECT_EQ(d.SlowFrames, c.slow) << c.name;
    EXPECT_EQ(d.RenderBytes, c.bytes) << c.name;
    EXPECT_EQ(d.PeakFrameBytes, c.peak) << c.name;
    EXPECT_EQ(d.AvgFrameDuration.count(), c.avg) << c.name;
    EXPECT_EQ(d.MaxFrameDuration.count(), c.max) << c.name;
    // back() is valid because every case lists at least one frame.
    EXPECT_EQ(d.LastFrameDuration.count(), c.frames.back().ns) << c.name;
    EXPECT_EQ(d.RedrawMode, c.mode) << c.name;
    EXPECT_EQ(d.LastRenderAt, at(static_cast<int>(c.frames.size()) - 1)) << c.name;
  }
}

// A frame's cost is its view plus the updates before it; the view alone
// stays in the frame durations.
TEST(ObserveRenderFrameTest, FrameCostAddsTheUpdatesBeforeTheView) {
  // The costs are 3+1 = 4 ms, 0+2 = 2 ms and 9+1 = 10 ms. Their truncated mean is 16 ms / 3 and
  // their maximum is 10 ms. The frame-duration maximum still counts only the views, so it is 2 ms.
  Diagnostics d;
  inputLatencyState s;
  const struct {
    std::int64_t update, view;
  } frames[] = {{3'000'000, 1'000'000}, {0, 2'000'000}, {9'000'000, 1'000'000}};
  for (int i = 0; i < 3; ++i) {
    // The frame is recorded before its cost, the same order the model uses.
    observeRenderFrame(d, s, nanoseconds(frames[i].view), 1, "", at(i));
    observeFrameCost(d, nanoseconds(frames[i].update), nanoseconds(frames[i].view));
  }
  EXPECT_EQ(d.LastFrameDuration.count(), 1'000'000);
  EXPECT_EQ(d.LastUpdateDuration.count(), 9'000'000);
  EXPECT_EQ(d.LastFrameCost.count(), 10'000'000);
  EXPECT_EQ(d.MaxFrameCost.count(), 10'000'000);
  EXPECT_EQ(d.AvgFrameCost.count(), 16'000'000 / 3);
  EXPECT_EQ(d.MaxFrameDuration.count(), 2'000'000);
}

// Only the latest arrival is pending when the frame comes, so the sample is 1000 - 300 = 700 ns.
// That frame clears the pending arrival, so the frame at 5000 adds no second sample and the count
// stays at 1.
TEST(InputLatencyTest, SeveralInputsBeforeAFrameMeasureOnceFromTheLast) {
  Diagnostics d;
  inputLatencyState s;
  observeRenderFrame(d, s, {}, 0, "", at(0));
  EXPECT_EQ(d.LastInputLatency.count(), 0) << "no input, no measurement";

  stampInputArrival(d, s, at(100));
  stampInputArrival(d, s, at(300));
  EXPECT_EQ(d.LastInputAt, at(300));
  observeRenderFrame(d, s, {}, 0, "", at(1000));
  observeRenderFrame(d, s, {}, 0, "", at(5000));  // nothing pending any more
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.window, durations({700}));
  EXPECT_EQ(d.LastInputLatency.count(), 700);
  EXPECT_EQ(d.AvgInputLatency.count(), 700);
  EXPECT_EQ(d.P95InputLatency.count(), 700);

  stampInputArrival(d, s, at(6000));
  observeRenderFrame(d, s, {}, 0, "", at(6301));
  // The second sample is 6301 - 6000 = 301 ns, and the mean of 700 and 301 truncates to 500.
  EXPECT_EQ(d.AvgInputLatency.count(), (700 + 301) / 2);
}

// Each pass stamps an arrival at t, advances t by i and renders a frame at t, so pass i records a
// latency of i ns (1 through 129). The window of 128 keeps 2..129. For P95, floor(127*0.95) = 120
// selects the value 122.
TEST(InputLatencyTest, TheWindowKeepsTheLatest128) {
  Diagnostics d;
  inputLatencyState s;
  std::int64_t t = 0;
  for (int i = 1; i <= 129; ++i) {
    stampInputArrival(d, s, at(t));
    t += i;
    observeRenderFrame(d, s, {}, 0, "", at(t));
  }
  ASSERT_EQ(s.window.size(), 128u);
  EXPECT_EQ(s.window.front().count(), 2) << "the 129th latency drops the first";
  EXPECT_EQ(s.window.back().count(), 129);
  EXPECT_EQ(s.count, 129u);
  EXPECT_EQ(d.P95InputLatency.count(), 122) << "index 120 of 2..129";
}

// Each routed message bumps one counter under its lane and one under its type name. Each viewport
// push counts once as a call, adds its line count (3+1+0 = 4) and adds its UTF-8 byte size (2+0+3
// for the first push, 2 for "é", 7 in all). The reason is trimmed, and a blank reason is filed as
// "unknown".
TEST(ObserveTest, MessagesAndViewportPushesAreCounted) {
  Diagnostics d;
  observeRenderMessage(d, "stream", "tuiapp.LogChunkMsg");
  observeRenderMessage(d, "stream", "core.EventEnvelope");
  observeRenderMessage(d, "control", "tuiapp.LogChunkMsg");
  EXPECT_EQ(d.UpdateMessagesByLane, (Diagnostics::CounterMap{{"control", 1}, {"stream", 2}}));
  EXPECT_EQ(d.UpdateMessagesByType,
            (Diagnostics::CounterMap{{"core.EventEnvelope", 1}, {"tuiapp.LogChunkMsg", 2}}));

  observeViewportSetContent(d, {"ab", "", "cde"}, " full_sync ");
  observeViewportSetContent(d, {"é"}, "  ");
  observeViewportSetContent(d, {}, "");
  EXPECT_EQ(d.ViewportSetContentLines, 3u);
  EXPECT_EQ(d.ViewportSetContentLineCount, 4u);
  EXPECT_EQ(d.ViewportSetContentBytes, 7u);
  EXPECT_EQ(d.ViewportSetContentReason,
            (Diagnostics::CounterMap{{"full_sync", 1}, {"unknown", 2}}));
}

// Known routed messages are named as package.Type; any other message, such as a blur, is named
// "unknown".
TEST(ObserveTest, RoutedMessagesAreCountedUnderTheirTypeNames) {
  const struct {
    base::term::Msg msg;
    const char* want;
  } cases[] = {
      {LogChunkMsg{"x"}, "tuiapp.LogChunkMsg"},
      {gateway::core::EventEnvelope{}, "core.EventEnvelope"},
      {TranscriptEventsMsg{}, "tuiapp.TranscriptEventsMsg"},
      {SubagentDoneMsg{}, "tuiapp.SubagentDoneMsg"},
      {base::term::BlurMsg{}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderMessageTypeName(c.msg), c.want);
}

// A configured path that is not blank wins after trimming. Otherwise the trimmed environment value
// is used, and an empty result means no file.
TEST(DebugFileTest, PathComesFromConfigElseTheEnvironment) {
  const struct {
    const char* configured;
    const char* env;
    const char* want;
  } cases[] = {
      {" /tmp/a.json ", "/tmp/env.json", "/tmp/a.json"},
      {"   ", " /tmp/env.json ", "/tmp/env.json"},
      {"", "", ""},
      {" ", " ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnosticsDebugFilePath(c.configured, c.env), c.want)
        << "[" << c.configured << "] [" << c.env << "]";
  }
}

// Each test gets a fresh temporary directory that is removed afterward. read() fails the test when
// a file is missing and then returns an empty string.
class DebugFileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp("", "diagfile-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
  }
  // The result of the removal is dropped; a leftover directory does not fail the test.
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string read(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text) << path;
    return text ? *text : "";
  }
  std::string dir_;
};

// The frames last 1.5 ms, 45 ms and 999 ns. Their mean is 46'500'999/3, which truncates to
// 15'500'333, and only the 45 ms frame is slow. Two fullscreen frames are full repaints and the
// blank one is incremental. The bytes add up to 120+80+0 = 200 with a peak of 120. The single
// arrival at(0) is measured against the first frame at(2'000'000), which gives 2 ms. The map keys
// come out sorted.
TEST_F(DebugFileDirTest, GoldenFileAfterThreeFrames) {
  Diagnostics d;
  inputLatencyState s;
  // These fields are set by hand to show that values no observer touches still reach the file.
  d.DriverStatusCalls = 1;
  d.BlockRenderCallsByKind = {{"transcript", 2}, {"divider", 1}};
  stampInputArrival(d, s, at(0));
  observeRenderFrame(d, s, nanoseconds(1'500'000), 120, "fullscreen", at(2'000'000));
  observeRenderFrame(d, s, milliseconds(45), 80, "", at(50'000'000));
  observeRenderFrame(d, s, nanoseconds(999), 0, "fullscreen", at(60'000'123));
  const std::string path = dir_ + "/diag.json";
  writeDiagnosticsDebugFile(d, path);

  EXPECT_EQ(read(path), R"({
  "Frames": 3,
  "IncrementalFrames": 1,
  "FullRepaints": 2,
  "SlowFrames": 1,
  "LastFrameDuration": 999,
  "AvgFrameDuration": 15500333,
  "MaxFrameDuration": 45000000,
  "LastUpdateDuration": 0,
  "LastFrameCost": 0,
  "AvgFrameCost": 0,
  "MaxFrameCost": 0,
  "RenderBytes": 200,
  "PeakFrameBytes": 120,
  "ViewportFullSyncs": 0,
  "ViewportIncrementalSyncs": 0,
  "ViewportQueuedSyncs": 0,
  "ViewportSkippedSyncs": 0,
  "ViewportSetContentLines": 0,
  "ViewportSetContentLineCount": 0,
  "ViewportSetContentBytes": 0,
  "SelectionVisibleRenders": 0,
  "UpdateMessagesByLane": {},
  "UpdateMessagesByType": {},
  "ViewportSetContentReason": {},
  "BlockRenderCallsByKind": {
    "divider": 1,
    "transcript": 2
  },
  "StreamSmoothingFlushReason": {},
  "MarkdownRenderCalls": 0,
  "InlineMarkdownCalls": 0,
  "DriverStatusCalls": 1,
  "RunningTickerAnimatedRenders": 0,
  "RunningTickerStaticRenders": 0,
  "RunningTickerStyleCacheMisses": 0,
  "DiagnosticsDebugWriteErrors": 0,
  "ProgramSendsAfterClose": 0,
  "LastRenderAt": "2023-11-14T22:13:20.060000123Z",
  "LastInputAt": "2023-11-14T22:13:20Z",
  "LastInputLatency": 2000000,
  "AvgInputLatency": 2000000,
  "P95InputLatency": 2000000,
  "LastMentionLatency": 0,
  "RedrawMode": "fullscreen"
}
)");
  // The file must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A record that was never observed still encodes, and its unset instants print as the zero time.
  Diagnostics fresh;
  ASSERT_TRUE(encodeDiagnostics(fresh));
  EXPECT_NE(encodeDiagnostics(fresh)->find(R"("LastRenderAt": "0001-01-01T00:00:00Z")"),
            std::string::npos)
      << "a time never set is the zero instant";
}

// Each write into a directory that does not exist adds one error. An empty path is skipped without
// counting. The next good write carries the count of 2 in its JSON and does not reset it.
// Afterward the directory holds only the written file.
TEST_F(DebugFileDirTest, AFailedWriteCountsOnEveryFrameAndShowsInTheNextGoodOne) {
  Diagnostics d;
  const std::string bad = dir_ + "/missing/diag.json";
  writeDiagnosticsDebugFile(d, bad);
  writeDiagnosticsDebugFile(d, bad);
  EXPECT_EQ(d.DiagnosticsDebugWriteErrors, 2u);
  writeDiagnosticsDebugFile(d, "");
  EXPECT_EQ(d.DiagnosticsDebugWriteErrors, 2u) << "no path, no write";

  const std::string good = dir_ + "/diag.json";
  writeDiagnosticsDebugFile(d, good);
  EXPECT_NE(read(good).find(R"("DiagnosticsDebugWriteErrors": 2,)"), std::string::npos);
  EXPECT_EQ(d.DiagnosticsDebugWriteErrors, 2u);
  const auto entries = base::ReadDir(dir_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";
}

// ---------------------------------------------------------------------------
// Through the model

using modeltest::Fixture;

// The sender is closed before the model exists, so the two sends show up as
// ProgramSendsAfterClose. The key arrives 7 ms before the first view, which gives one 7 ms
// latency. The first frame is a fullscreen repaint, and RenderBytes equals the rendered content's
// size. The callback runs once for that frame and receives a record that already includes the
// frame.
TEST(ModelDiagnosticsTest, AKeyAndAFrameGiveOneLatencyAndTheCallbackSeesTheRecord) {
  auto sender = std::make_shared<ProgramSender>();
  sender->Close();
  sender->SendMsg(TickStatusMsg{});
  sender->SendMsg(TickStatusMsg{});
  std::vector<Diagnostics> seen;
  Config cfg = modeltest::baseConfig();
  cfg.ProgramSender = sender;
  cfg.OnDiagnostics = [&](const Diagnostics& d) { seen.push_back(d); };
  Fixture f(cfg);
  f.harness.Send(base::term::WindowSizeMsg{80, 24});
  f.harness.Send(modeltest::typed('a'));
  f.harness.clock().Advance(milliseconds(7));
  const std::string frame = f.harness.view().content;

  const Diagnostics& d = f.model->diag();
  EXPECT_EQ(d.Frames, 1u);
  EXPECT_EQ(d.FullRepaints, 1u);
  EXPECT_EQ(d.RedrawMode, "fullscreen");
  EXPECT_EQ(d.RenderBytes, frame.size());
  EXPECT_EQ(d.LastInputLatency, milliseconds(7));
  EXPECT_EQ(d.LastRenderAt, f.harness.clock().Now());
  EXPECT_EQ(d.ProgramSendsAfterClose, 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Frames, 1u);
  EXPECT_EQ(seen[0].ProgramSendsAfterClose, 2u);
}

// Because the configured path is only spaces, the padded environment value names the file. The
// file is rewritten on each view, so after two views it reports two frames.
TEST(ModelDiagnosticsTest, TheEnvironmentNamesTheDebugFileWhenTheConfigLeavesItBlank) {
  auto dir = base::MkdirTemp("", "diagmodel-*");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/render.json";
  Config cfg = modeltest::baseConfig();
  cfg.DiagnosticsDebugFile = "   ";
  Fixture f(cfg, {{"NUVREL_THEME", "dark"}, {kRenderDebugFileEnv, " " + path + " "}});
  f.harness.Send(base::term::WindowSizeMsg{80, 24});
  (void)f.harness.view();
  (void)f.harness.view();
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("Frames": 2,)"), std::string::npos) << *text;
  (void)base::RemoveAll(*dir);
}

// A requested width of 0 becomes 1, while 57 is kept as given. Observer calls on a const context
// still increment the model's own diagnostics counters.
TEST(ModelDiagnosticsTest, BlockRenderContextFillsTheKeyAndCountsMarkdownWork) {
  Fixture f;
  const BlockRenderContext narrow = f.model->blockRenderContext(0);
  EXPECT_EQ(narrow.Width, 1);
  EXPECT_FALSE(narrow.ThemeKey.empty());
  EXPECT_EQ(narrow.renderThemeKey(), narrow.ThemeKey);
  EXPECT_EQ(narrow.SpinnerView, f.model->spinner().View());
  EXPECT_EQ(f.model->blockRenderContext(57).Width, 57);

  narrow.observeMarkdownRender();
  narrow.observeMarkdownRender();
  narrow.observeInlineMarkdownRender();
  EXPECT_EQ(f.model->diag().MarkdownRenderCalls, 2u);
  EXPECT_EQ(f.model->diag().InlineMarkdownCalls, 1u);
}

// The label is trimmed when the model is built. A refresh returns true only when the callback's
// trimmed value differs from the stored one. Without a callback, the label stays empty and a
// refresh reports no change.
TEST(ModelDiagnosticsTest, ModeLabelRefreshReportsOnlyAChange) {
  std::string label = " plan ";
  Config cfg = modeltest::baseConfig();
  cfg.ModeLabel = [&] { return label; };
  Fixture f(cfg);
  EXPECT_EQ(f.model->statusModeLabel(), "plan") << "the model reads it once when built";
  EXPECT_FALSE(ModelTestAccess::refreshModeLabel(*f.model)) << "unchanged";
  label = "auto";
  EXPECT_TRUE(ModelTestAccess::refreshModeLabel(*f.model));
  EXPECT_EQ(f.model->statusModeLabel(), "auto");

  Fixture bare;
  EXPECT_FALSE(ModelTestAccess::refreshModeLabel(*bare.model));
  EXPECT_EQ(bare.model->statusModeLabel(), "");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
