/*
 * Runs Spawn and Process against real shells and system tools, checking the error text of failed
 * starts, exit statuses, separate and merged output, stdin writes that block and are cut short,
 * shared waits, context-bounded waits, group-wide kills, Terminate's bound and the destructor's
 * cleanup. Most children are built with the Sh helper, and their output is read with ReadLine.
 * StopsRunning and Running check processes that the Process object does not own. Several tests
 * compare CountOpenFds before and after, so any pipe or eventfd left open shows up as a
 * difference.
 */
#include "base/proc/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/test_fixture.h"
#include "base/proc/look_path.h"
#include "base/proc/test_helpers.h"

namespace nuvrel::base {
namespace {

using namespace std::chrono_literals;
using testing_proc::ReadLine;
using testing_proc::Sh;
using testing_proc::StopsRunning;

// Turns a failed start into a test failure that carries the error's message, and returns null in
// that case, so callers still assert on the pointer before using it.
std::unique_ptr<Process> MustSpawn(const SpawnOptions& o) {
  auto p = Spawn(o);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

class SpawnErrorTest : public testing_fs::TempDirTest {};

// Each case must fail with exactly its Go-style message. An embedded NUL in an argument is
// reported as invalid argument. An '=' in an environment name is rejected, and the message shows
// the name and value joined as A=B=c.
TEST_F(SpawnErrorTest, FailuresReadLikeGo) {
  ASSERT_TRUE(WriteFile(P("file"), "x", 0644));
  ASSERT_TRUE(WriteFile(P("script"), "#!/bin/sh\necho hi\n", 0644));  // not executable

  auto opts = [](std::vector<std::string> args, std::string dir = "") {
    SpawnOptions o;
    o.args = std::move(args);
    o.dir = std::move(dir);
    return o;
  };
  struct Case {
    SpawnOptions options;
    std::string want;
  };
  SpawnOptions bad_env = opts({"/bin/true"});
  bad_env.env = {{"A=B", "c"}};
  const Case cases[] = {
      {opts({}), "exec: no command"},
      {opts({"/bin/nope"}), "fork/exec /bin/nope: no such file or directory"},
      {opts({"nuvrel-no-such-program"}),
       "exec: \"nuvrel-no-such-program\": executable file not found in $PATH"},
      {opts({P("script")}), "fork/exec " + P("script") + ": permission denied"},
      {opts({"/bin/true"}, P("missing")), "chdir " + P("missing") + ": no such file or directory"},
      {opts({"/bin/true"}, P("file")), "chdir " + P("file") + ": not a directory"},
      {opts({"/bin/echo", std::string("a\0b", 3)}), "fork/exec /bin/echo: invalid argument"},
      {bad_env, "exec: invalid environment variable \"A=B=c\""},
  };
  // Taken before any start, so that a pipe opened by a failed Spawn and never closed changes the
  // count.
  int fds_before = testing_proc::CountOpenFds();
  for (const Case& c : cases) {
    auto p = Spawn(c.options);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // Failed starts leave no pipes behind.
  EXPECT_EQ(testing_proc::CountOpenFds(), fds_before);

  // The errors also keep their kind: a missing absolute path tests as not-exist, and a bare name
  // absent from $PATH tests as ErrExecNotFound.
  auto missing = Spawn(opts({"/bin/nope"}));
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto not_found = Spawn(opts({"nuvrel-no-such-program"}));
  EXPECT_TRUE(Is(not_found.error(), ErrExecNotFound));
}

// Each script ends the shell either with exit or by signalling its own pid ($$), covering both
// kinds of ExitStatus.
TEST(ProcessTest, ExitCodeAndSignal) {
  struct Case {
    const char* script;
    ExitStatus want;
    const char* text;
  };
  const Case cases[] = {
      {"true", ExitStatus::Exited(0), "exit status 0"},
      {"exit 3", ExitStatus::Exited(3), "exit status 3"},
      {"kill -TERM $$", ExitStatus::Signaled(SIGTERM), "signal: terminated"},
      {"kill -KILL $$", ExitStatus::Signaled(SIGKILL), "signal: killed"},
      {"kill -INT $$", ExitStatus::Signaled(SIGINT), "signal: interrupt"},
      // We ignore SIGPIPE; the child must not inherit that.
      {"kill -PIPE $$", ExitStatus::Signaled(SIGPIPE), "signal: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = MustSpawn(Sh(c.script));
    ASSERT_TRUE(p);
    auto st = p->Wait();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*st, c.want);
    EXPECT_EQ(st->String(), c.text);
    // code() gives the exit code only for normal exits and is -1 after a signal.
    EXPECT_EQ(st->code(), c.want.exited() ? c.want.code() : -1);
  }
}

// stdout is drained to its end while stderr is still unread. The stderr loop stops only on a 0
// return, the end-of-stream result.
TEST(ProcessTest, ReadsStdoutAndStderrSeparately) {
  auto p = MustSpawn(Sh("printf out; printf err >&2; printf more"));
  ASSERT_TRUE(p);
  auto out = p->ReadAllStdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "outmore");
  std::string err;
  char buf[8];
  for (;;) {
    auto n = p->ReadStderr(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    err.append(buf, *n);
  }
  EXPECT_EQ(err, "err");
  // End of stream stays the end.
  EXPECT_EQ(p->ReadStdout(buf, sizeof buf).value_or(99), 0u);
  EXPECT_TRUE(p->Wait()->success());
}

// merge_stderr sends the shell's stderr into the stdout pipe, so "b" arrives in order between "a"
// and "c", and stderr itself has no pipe to read.
TEST(ProcessTest, StreamsThatAreNotPipes) {
  SpawnOptions o = Sh("echo a; echo b >&2; echo c");
  o.merge_stderr = true;
  auto p = MustSpawn(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ReadAllStdout().value_or("?"), "a\nb\nc\n");
  char c;
  auto err = p->ReadStderr(&c, 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "proc: stderr is not a pipe");
  auto in = p->WriteStdin("x");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "proc: stdin is not a pipe");

  // A null stdin reads as empty; a null stdout is not readable.
  SpawnOptions null_out;
  // Default options leave all three streams at kNull, so cat reads end of file at once and exits
  // 0, and ReadStdout fails because stdout is not a pipe.
  null_out.args = {"/bin/cat"};
  auto q = MustSpawn(null_out);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->ReadStdout(&c, 1));
  EXPECT_EQ(q->WaitFor(10s), ExitStatus::Exited(0));
}

TEST(ProcessTest, StdinRoundTripWithPartialWrites) {
  SpawnOptions o = Sh("exec cat");
  o.stdin_mode = Stdio::kPipe;
  auto p = MustSpawn(o);
  ASSERT_TRUE(p);
  // Far more than a pipe holds, so writes block and complete in pieces while
  // the reader drains the other end.
  std::string data;
  // Decimal counters separated by commas make the content distinct, so a lost or reordered piece
  // fails the comparison. The loop stops once the data passes 3 MiB (3 << 20).
  for (int i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i) + ",";
  Status wrote;
  // The write runs on its own thread because cat blocks on a full stdout pipe until the main
  // thread reads it; writing and reading on one thread would deadlock.
  std::thread writer([&] {
    wrote = p->WriteStdin(data);
    // Closing stdin after the write lets cat see end of file, which is what lets ReadAllStdout
    // finish.
    p->CloseStdin();
  });
  auto out = p->ReadAllStdout();
  writer.join();
  ASSERT_TRUE(wrote) << wrote.error().Message();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), data.size());
  EXPECT_TRUE(*out == data);
  EXPECT_TRUE(p->Wait()->success());
}

TEST(ProcessTest, WritingToAnExitedChildFails) {
  SpawnOptions o = Sh("exit 0");
  o.stdin_mode = Stdio::kPipe;
  auto p = MustSpawn(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait());
  // The child is already reaped, so the pipe has no reader left. With SIGPIPE ignored, the write
  // returns EPIPE instead of ending the test process.
  auto st = p->WriteStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write stdin: broken pipe");
  EXPECT_EQ(ErrnoOf(st.error()), EPIPE);
}

TEST(ProcessTest, CloseStdinIsIdempotentAndEndsWrites) {
  SpawnOptions o = Sh("sleep 100");
  o.stdin_mode = Stdio::kPipe;
  auto p = MustSpawn(o);
  ASSERT_TRUE(p);

  // A write blocked on a full pipe (the child never reads) ends when
  // another thread closes stdin.
  Status blocked;
  std::thread writer([&] { blocked = p->WriteStdin(std::string(4 << 20, 'x')); });
  // The pause gives the writer time to fill the pipe and block, since sleep never reads stdin.
  std::this_thread::sleep_for(50ms);
  p->CloseStdin();
  writer.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrStdinClosed));

  // A second close does nothing. Later writes fail with the same error, wrapped as "write stdin:
  // ...".
  p->CloseStdin();
  auto after = p->WriteStdin("x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrStdinClosed));
  EXPECT_EQ(after.error().Message(), "write stdin: file already closed");
  ASSERT_TRUE(p->Kill());
}

// Two threads call Wait and two call WaitFor with the largest duration, all racing for one reap.
// Each must see exit 7.
TEST(ProcessTest, WaitIsSharedAndCached) {
  auto p = MustSpawn(Sh("sleep 0.2; exit 7"));
  ASSERT_TRUE(p);
  std::vector<std::thread> waiters;
  std::vector<Result<ExitStatus>> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        got[i] = p->Wait();
      } else {
        auto st = p->WaitFor(std::chrono::nanoseconds::max());  // no overflow
        got[i] = st ? Result<ExitStatus>(*st) : std::unexpected(Error::New("timed out"));
      }
    });
  }
  for (auto& t : waiters) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, ExitStatus::Exited(7));
  }
  // After the reap, Wait returns the cached result instead of failing for lack of a child.
  EXPECT_EQ(p->Wait().value_or(ExitStatus()), ExitStatus::Exited(7));
  // The child is reaped: nothing is left to signal.
  EXPECT_TRUE(Is(p->Signal(SIGTERM).error(), ErrProcessDone));
  // Kill after the reap succeeds without sending anything, unlike Signal, which reports
  // ErrProcessDone.
  EXPECT_TRUE(p->Kill());
}

TEST(ProcessTest, WaitForTimesOutWhileRunning) {
  auto p = MustSpawn(Sh("sleep 100"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WaitFor(50ms), std::nullopt);
  // A zero timeout checks once and reports the child as still running.
  EXPECT_EQ(p->WaitFor(0ns), std::nullopt);
  // SIGTERM goes to the whole group, so the leader itself ends by that signal.
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->WaitFor(10s), ExitStatus::Signaled(SIGTERM));
}

TEST(ProcessTest, WaitWithContextLeavesChildRunning) {
  auto p = MustSpawn(Sh("sleep 100"));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel runs on another thread after 50 ms, so Wait(ctx) is already blocked when ctx ends.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto st = p->Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Canceled));
  EXPECT_EQ(p->WaitFor(0ns), std::nullopt);  // still running

  // This context stays live until after the wait, so Wait(live) can return only because Kill ended
  // the child.
  auto [live, stop] = WithCancel(Context::Background());
  ASSERT_TRUE(p->Kill());
  auto killed = p->Wait(live);
  stop();
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, ExitStatus::Signaled(SIGKILL));
}

TEST(ProcessTest, AwaitExitKeepsTheGroupSignallable) {
  // The shell exits at once; its background sleep stays in the group.
  auto p = MustSpawn(Sh("sleep 100 & echo $!"));
  ASSERT_TRUE(p);
  // The background sleep's pid, printed by the shell before it exits.
  pid_t straggler = std::stoi(ReadLine(*p));
  // AwaitExit returns once the shell has exited but leaves it a zombie, so its group id still
  // names a group that holds the straggler.
  ASSERT_TRUE(p->AwaitExit(Context::Background()));
  EXPECT_TRUE(testing_proc::Running(straggler));
  ASSERT_TRUE(p->Kill()) << "the leader is not reaped yet, so its group can be signalled";
  EXPECT_TRUE(StopsRunning(straggler));
  // Reaping afterwards still yields the shell's own status: 0, from its last command, echo.
  EXPECT_EQ(p->Wait().value_or(ExitStatus::Exited(99)), ExitStatus::Exited(0));

  auto sleeper = MustSpawn(Sh("sleep 100"));
  ASSERT_TRUE(sleeper);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto ended = sleeper->AwaitExit(ctx);
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), DeadlineExceeded));
  EXPECT_EQ(sleeper->WaitFor(0ns), std::nullopt) << "still running";
}

TEST(ProcessTest, KillEndsTheWholeGroup) {
  // The shell waits on its background sleep, so both must be ended by the kill. The leader reports
  // SIGKILL, and the grandchild stops.
  auto p = MustSpawn(Sh("sleep 100 & echo $!; wait"));
  ASSERT_TRUE(p);
  pid_t grandchild = std::stoi(ReadLine(*p));
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(testing_proc::Running(grandchild));
  ASSERT_TRUE(p->Kill());
  EXPECT_EQ(p->Wait().value_or(ExitStatus()), ExitStatus::Signaled(SIGKILL));
  EXPECT_TRUE(StopsRunning(grandchild));
  EXPECT_TRUE(p->Kill());  // already gone is fine
}

TEST(ProcessTest, TerminateKillsAChildThatIgnoresClosedStdin) {
  // The shell ignores SIGTERM and never reads stdin, so closing stdin has no effect and only the
  // kill at the 200 ms bound ends it.
  SpawnOptions o = Sh("trap '' TERM; echo ignoring; sleep 300");
  o.stdin_mode = Stdio::kPipe;
  auto p = MustSpawn(o);
  ASSERT_TRUE(p);
  // Reading the line first ensures the trap is in place before Terminate starts counting its
  // bound.
  ASSERT_EQ(ReadLine(*p), "ignoring\n");
  auto start = std::chrono::steady_clock::now();
  ExitStatus st = p->Terminate(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st, ExitStatus::Signaled(SIGKILL));
  EXPECT_GE(took, 150ms);  // it was given its bound
  EXPECT_LT(took, 120s) << "killed at the bound, not at the child's end";
}

TEST(ProcessTest, TerminateLetsAChildFinishAndClearsStragglers) {
  // The shell ends once stdin closes; its background sleep would linger.
  SpawnOptions o = Sh("sleep 100 & echo $!; cat >/dev/null; exit 4");
  o.stdin_mode = Stdio::kPipe;
  auto p = MustSpawn(o);
  ASSERT_TRUE(p);
  pid_t straggler = std::stoi(ReadLine(*p));
  auto start = std::chrono::steady_clock::now();
  // The 300 s bound is not reached: cat ends on the closed stdin and the shell exits 4. Terminate
  // still kills the background sleep left in the group.
  ExitStatus st = p->Terminate(300s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s) << "it ended before its bound";
  EXPECT_EQ(st, ExitStatus::Exited(4));
  EXPECT_TRUE(StopsRunning(straggler));
}

TEST(ProcessTest, BlockedReaderWakesOnKill) {
  auto p = MustSpawn(Sh("sleep 100"));
  ASSERT_TRUE(p);
  // Set to 99 beforehand, so a read that never ran cannot pass as end of stream.
  Result<size_t> got = 99;
  std::thread reader([&] {
    char buf[16];
    // The child writes nothing and stays alive, so this blocks until Kill wakes it. The 0 it
    // returns is end of stream, not an error.
    got = p->ReadStdout(buf, sizeof buf);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p->Kill());
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST(ProcessTest, CloseEndsReadersButHandsOutBufferedOutput) {
  // The child keeps the pipe open and running; only Close can end the read.
  auto p = MustSpawn(Sh("printf hello; exec sleep 100"));
  ASSERT_TRUE(p);
  char buf[16];
  auto first = p->ReadStdout(buf, 5);
  ASSERT_TRUE(first);
  ASSERT_EQ(std::string(buf, *first), "hello");

  std::atomic<bool> done = false;
  Result<size_t> got = 99;
  std::thread reader([&] {
    // stderr carries nothing and stays open in sleep, so this read blocks until Close.
    got = p->ReadStderr(buf, sizeof buf);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  // Checked before Close, to show the read was really blocked.
  EXPECT_FALSE(done);
  p->Close();
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(p->WaitFor(0ns), std::nullopt);  // Close does not signal the child
}

TEST(ProcessTest, BufferedOutputComesBeforeTheWakeUp) {
  auto p = MustSpawn(Sh("printf 'line one\\nline two\\n'; exec sleep 100"));
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadLine(*p), "line one\n");
  // Close wakes readers, yet the second line already in the pipe is still handed out before end of
  // stream.
  p->Close();
  EXPECT_EQ(ReadLine(*p), "line two\n");
  char c;
  EXPECT_EQ(p->ReadStdout(&c, 1).value_or(99), 0u);
}

TEST(ProcessTest, DestructorKillsGroupAndReaps) {
  SpawnOptions o = Sh("sleep 100 & echo $!; wait");
  o.stdin_mode = Stdio::kPipe;
  // Counted before Spawn, so every pipe and eventfd the Process held must be gone after reset.
  int fds_before = testing_proc::CountOpenFds();
  auto p = MustSpawn(o);
  ASSERT_TRUE(p);
  pid_t child = p->pid();
  pid_t grandchild = std::stoi(ReadLine(*p));
  // The Process is destroyed without a wait, so its destructor must kill the group and reap the
  // child.
  p.reset();
  // Reaped: no zombie of ours is left to wait for.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  // ECHILD means waitpid finds no such child, because the destructor already reaped it.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(StopsRunning(grandchild));
  EXPECT_EQ(testing_proc::CountOpenFds(), fds_before);
}

// Fields 5 and 6 of /proc/<pid>/stat (process group and session) as the
// child saw them.
std::pair<long, long> GroupAndSession(const std::string& stat) {
  // rfind on ')' skips the command name, which may itself hold spaces or parentheses. The +2 skips
  // ") " to reach the state field.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  in >> state >> ppid >> pgrp >> session;
  return {pgrp, session};
}

TEST(ProcessTest, GroupAndSession) {
  long our_session = ::getsid(0);
  for (ProcessGroup group : {ProcessGroup::kNewGroup, ProcessGroup::kNewSession}) {
    SpawnOptions o;
    o.args = {"/bin/cat", "/proc/self/stat"};
    o.stdout_mode = Stdio::kPipe;
    o.group = group;
    auto p = MustSpawn(o);
    ASSERT_TRUE(p);
    // The fallback parses to group and session 0, which fails the checks instead of crashing the
    // parse.
    auto [pgrp, session] = GroupAndSession(p->ReadAllStdout().value_or(")  x 0 0 0"));
    EXPECT_EQ(pgrp, p->pid());
    // Only kNewSession makes the child a session leader; kNewGroup keeps it in our session.
    EXPECT_EQ(session, group == ProcessGroup::kNewSession ? p->pid() : our_session);
    EXPECT_TRUE(p->Wait()->success());
  }
}

TEST(ProcessTest, ChildStartsWithDefaultSignalsAndOnlyItsOwnFds) {
  // Block a signal in this thread and leave a descriptor open without
  // close-on-exec: neither may reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // F_DUPFD gives the lowest free number at or above 60, without close-on-exec, so the copy cannot
  // coincide with one of the child's low descriptors.
  int high = ::fcntl(leaked, F_DUPFD, 60);
  ::close(leaked);
  ASSERT_GE(high, 60);

  // Started while the signal is blocked and the descriptor is open. Both are undone right after,
  // so later tests are unaffected.
  auto p = MustSpawn(Sh("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd"));
  ::close(high);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  std::string out = p->ReadAllStdout().value_or("");
  // All-zero masks mean nothing is blocked or ignored in the child, SIGPIPE included.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n" + std::to_string(high) + "\n"), std::string::npos) << out;
  EXPECT_TRUE(p->Wait()->success());
}

TEST(ProcessTest, ExtraInputsOnNumberedDescriptors) {
  // A descriptor left open without close-on-exec stays with us: only the
  // inputs arrive in the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int high = ::fcntl(leaked, F_DUPFD, 60);
  ::close(leaked);
  SpawnOptions o = Sh("cat <&3; echo; wc -c <&4; ls /proc/self/fd | sort -n | tr '\\n' ' '");
  // A 5-byte input and a 10000-byte input, both under the pipe buffer, arriving on descriptors 3
  // and 4 in that order.
  o.extra_inputs = {"first", std::string(10000, 'x')};
  auto p = MustSpawn(o);
  ::close(high);
  ASSERT_TRUE(p);
  const std::string out = p->ReadAllStdout().value_or("");
  // ls sees the shell's 0-4 and the directory it reads.
  EXPECT_EQ(out, "first\n10000\n0 1 2 3 4 5 ");
  EXPECT_TRUE(p->Wait()->success());

  SpawnOptions big = Sh("true");
  // 1 MiB exceeds what a pipe holds before the child starts, so Spawn refuses with a "write extra
  // input" error.
  big.extra_inputs = {std::string(1 << 20, 'x')};
  auto refused = Spawn(big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("write extra input"), std::string::npos)
      << refused.error().Message();
}

TEST(ProcessTest, ManyConcurrentSpawnsLeakNoFds) {
  int before = testing_proc::CountOpenFds();
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        SpawnOptions o = Sh("cat; echo " + std::to_string(t) + " >&2");
        o.stdin_mode = Stdio::kPipe;
        auto p = Spawn(o);
        if (!p) {
          ++failures;
          continue;
        }
        // Half are waited for, half are left to the destructor.
        if (!(*p)->WriteStdin("x")) ++failures;
        (*p)->CloseStdin();
        // Odd iterations skip reading and waiting, so their Process is destroyed with the child's
        // output still unread.
        if (i % 2 == 0 && (*p)->ReadAllStdout().value_or("") != "x") ++failures;
        if (i % 2 == 0 && !(*p)->Wait()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Compared after every thread has joined and every Process is destroyed, including those cleaned
  // up only by their destructors.
  EXPECT_EQ(testing_proc::CountOpenFds(), before);
}

}  // namespace
}  // namespace nuvrel::base
