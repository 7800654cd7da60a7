/*
 * Pins the texts String prints for exits and signals, the decoding of raw wait statuses built with
 * W_EXITCODE and WCOREFLAG, and that ToError is nil only for a clean exit and otherwise carries
 * the status as an ExitError payload.
 */
#include "base/proc/exit_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

namespace nuvrel::base {
namespace {

TEST(ExitStatusTest, TextsMatchGo) {
  struct Case {
    ExitStatus status;
    const char* text;
  };
  // Each status here is built directly rather than from a wait status, so only String's formatting
  // is under test; 40 lies past the named range and falls back to its number.
  const Case cases[] = {
      {ExitStatus::Exited(0), "exit status 0"},
      {ExitStatus::Exited(2), "exit status 2"},
      {ExitStatus::Exited(255), "exit status 255"},
      {ExitStatus::Signaled(SIGKILL), "signal: killed"},
      {ExitStatus::Signaled(SIGTERM), "signal: terminated"},
      {ExitStatus::Signaled(SIGINT), "signal: interrupt"},
      {ExitStatus::Signaled(SIGHUP), "signal: hangup"},
      {ExitStatus::Signaled(SIGPIPE), "signal: broken pipe"},
      {ExitStatus::Signaled(SIGSEGV), "signal: segmentation fault"},
      {ExitStatus::Signaled(SIGABRT), "signal: aborted"},
      {ExitStatus::Signaled(SIGUSR1), "signal: user defined signal 1"},
      {ExitStatus::Signaled(SIGXCPU), "signal: CPU time limit exceeded"},
      {ExitStatus::Signaled(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      // Real-time signals have no name.
      {ExitStatus::Signaled(40), "signal: signal 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.String(), c.text);
}

TEST(ExitStatusTest, FromWaitStatus) {
  ExitStatus exited = ExitStatus::FromWaitStatus(W_EXITCODE(3, 0));
  EXPECT_TRUE(exited.exited());
  EXPECT_EQ(exited.code(), 3);
  EXPECT_EQ(exited.signal(), 0);
  EXPECT_FALSE(exited.success());

  // W_EXITCODE(0, SIGKILL) puts the signal in the low bits, so FromWaitStatus takes the signaled
  // branch and code() reports -1.
  ExitStatus killed = ExitStatus::FromWaitStatus(W_EXITCODE(0, SIGKILL));
  EXPECT_TRUE(killed.signaled());
  EXPECT_EQ(killed.code(), -1);
  EXPECT_EQ(killed.signal(), SIGKILL);
  EXPECT_FALSE(killed.core_dumped());

  ExitStatus dumped = ExitStatus::FromWaitStatus(W_EXITCODE(0, SIGABRT) | WCOREFLAG);
  EXPECT_EQ(dumped, ExitStatus::Signaled(SIGABRT, true));

  // A raw status of 0 is a normal exit with code 0.
  EXPECT_TRUE(ExitStatus::FromWaitStatus(0).success());
}

TEST(ExitStatusTest, ToError) {
  EXPECT_TRUE(ExitStatus::Exited(0).ToError().IsNil());

  // A nonzero exit and a signal both count as failure, and each error's message is the status's
  // own text.
  for (ExitStatus status : {ExitStatus::Exited(1), ExitStatus::Signaled(SIGTERM)}) {
    Error err = status.ToError();
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(err.Message(), status.String());
    const ExitError* payload = As<ExitError>(err);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->status, status);
  }
}

}  // namespace
}  // namespace nuvrel::base
