/*
 * Exercises ActivityWriter on its own, and WaitWithIdleTimeout with real bash processes whose two
 * pipes feed writers sharing one cell. Background sleeps carry a marker from SleepMarker, so
 * MarkerGone can confirm that the group was killed. The 120 s bounds show that the wait ended at
 * the shell's exit, the deadline or the idle limit, not when the sleeper would have ended.
 */
#include "sdk/sandbox/internal/procutil/process_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/proc/test_helpers.h"

namespace nuvrel::sdk::sandbox::procutil {
namespace {

using namespace std::chrono_literals;
using base::testing_proc::MarkerGone;
using base::testing_proc::SleepMarker;

// Returns null when spawning fails, after recording the failure; the wait then ends with "nil
// command".
std::unique_ptr<base::Process> Bash(const std::string& script) {
  base::SpawnOptions options;
  options.args = {"bash", "-c", script};
  options.stdout_mode = base::Stdio::kPipe;
  options.stderr_mode = base::Stdio::kPipe;
  auto process = base::Spawn(options);
  EXPECT_TRUE(process) << process.error().Message();
  return process ? std::move(*process) : nullptr;
}

// A watched run with both streams captured.
struct WatchedRun {
  CappedOutput out_buffer;
  CappedOutput err_buffer;
  std::string out;
  std::string err;
  std::shared_ptr<LastOutputCell> cell = std::make_shared<LastOutputCell>(NowUnixNano());
  ActivityWriter out_writer{"stdout", &out_buffer, cell, nullptr};
  ActivityWriter err_writer{"stderr", &err_buffer, cell, nullptr};

  base::Status Wait(const base::Context& ctx, const std::string& script, base::Duration idle,
                    bool with_cell = true) {
    // Restamped just before the spawn, so the silence is counted from the start of this run, not
    // from when the struct was built.
    cell->store(NowUnixNano());
    auto process = Bash(script);
    base::Status st = WaitWithIdleTimeout(ctx, process.get(), idle, with_cell ? cell : nullptr,
                                          &out_writer, &err_writer);
    out = out_buffer.Text();
    err = err_buffer.Text();
    return st;
  }
};

TEST(ActivityWriterTest, StampsTheCellCallsBackAndBuffers) {
  auto cell = std::make_shared<LastOutputCell>(0);
  CappedOutput buffer;
  std::vector<std::string> seen;
  ActivityWriter writer("stderr", &buffer, cell,
                        [&](std::string_view stream, std::string_view text) {
                          seen.push_back(std::string(stream) + ":" + std::string(text));
                        });
  // The fallback 99 keeps a failed write from looking like a zero-byte success.
  EXPECT_EQ(writer.Write("").value_or(99), 0u);
  EXPECT_GT(cell->load(), 0) << "an empty write counts as activity";
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(writer.Write("abc").value_or(0), 3u);
  EXPECT_EQ(buffer.Text(), "abc");
  EXPECT_EQ(seen, std::vector<std::string>{"stderr:abc"});

  ActivityWriter bare("stdout", nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.Write("xyz").value_or(0), 3u);
}

TEST(WaitWithIdleTimeoutTest, EndsLikeTheProcess) {
  // A null process is refused before any other argument is looked at, here all of them null too.
  EXPECT_EQ(WaitWithIdleTimeout({}, nullptr, 0s, nullptr, nullptr, nullptr).error().Message(),
            "nil command");
  WatchedRun ok;
  ASSERT_TRUE(ok.Wait({}, "echo out; echo err >&2", 0s));
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");
  WatchedRun failed;
  auto st = failed.Wait({}, "echo partial; exit 3", 0s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_EQ(failed.out, "partial\n");
}

TEST(WaitWithIdleTimeoutTest, ReturnsOnceTheShellExitsAndEndsItsGroup) {
  const std::string marker = SleepMarker();
  WatchedRun run;
  const auto start = std::chrono::steady_clock::now();
  // The shell exits right after the echo while the background sleep still holds the pipes. The
  // wait must return at the shell's exit and take the sleep down with the group.
  ASSERT_TRUE(run.Wait({}, "sleep " + marker + " & echo x", 0s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s) << "not when its child did";
  EXPECT_EQ(run.out, "x\n");
  EXPECT_TRUE(MarkerGone(marker));

  const std::string both = SleepMarker();
  // The foreground sleep keeps the shell alive, so the 1 s deadline ends the wait with
  // DeadlineExceeded and kills both sleeps.
  auto [ctx, cancel] = base::WithTimeout({}, 1s);
  WatchedRun cut;
  auto st = cut.Wait(ctx, "sleep " + both + " & sleep " + both, 0s);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded));
  EXPECT_TRUE(MarkerGone(both));
}

TEST(WaitWithIdleTimeoutTest, IdleLimit) {
  // Silent too long: killed, group and all. The limits are seconds, so that
  // even a busy machine prints within them.
  const std::string marker = SleepMarker();
  WatchedRun silent;
  const auto start = std::chrono::steady_clock::now();
  // "hi" is the only output, so once 3 s pass without more, the wait ends with the idle error and
  // the output so far is kept.
  auto st = silent.Wait({}, "echo hi; sleep " + marker, 3s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrProcessIdleTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s) << "not at the command's end";
  EXPECT_EQ(silent.out, "hi\n");
  EXPECT_TRUE(MarkerGone(marker));

  // Output on either stream keeps it alive.
  WatchedRun chatty;
  EXPECT_TRUE(
      chatty.Wait({}, "for i in $(seq 1 14); do echo $i >&$((i % 2 + 1)); sleep 0.5; done", 3s));

  // Without a cell the idle limit never fires.
  WatchedRun uncelled;
  // With no cell passed, the 100 ms limit is ignored and the one-second sleep ends normally.
  EXPECT_TRUE(uncelled.Wait({}, "sleep 1", 100ms, /*with_cell=*/false));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::procutil
