#pragma once
// Test-only: login shells that tests may kill at any moment. A login shell
// runs the user's profile before the command, and one killed there can leave
// the profile's lock files behind (a version manager's rehash lock then makes
// every later login shell of that user wait for a minute). So the test
// binary gives its commands an empty home of their own, and a test that
// kills a shell on purpose first waits for the line it prints once running.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/deadline.h"
#include "sdk/sandbox/internal/cmdsession/async_session.h"

namespace nuvrel::sdk::sandbox::cmdsession::testing {

// HOME points at a fresh empty directory for the whole test binary.
class EmptyHome : public ::testing::Environment {
 public:
  void SetUp() override {
    auto dir = base::MkdirTemp("", "nuvrel-test-home-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
    if (const char* home = ::getenv("HOME")) old_ = home;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", old_.c_str(), 1);
    }
    (void)base::RemoveAll(dir_);
  }

 private:
  std::string dir_;
  std::string old_;
};

inline ::testing::Environment* const kEmptyHome =
    ::testing::AddGlobalTestEnvironment(new EmptyHome);

inline constexpr char kReadyLine[] = "ready\n";

// `command`, after the ready line.
inline std::string AfterReady(const std::string& command) {
  return "echo ready; " + command;
}

// True once the session has printed the ready line, for a few seconds.
inline bool BecomesReady(const AsyncSession& session) {
  const auto until = base::testkit::DeadlineFromNow(std::chrono::seconds(20));
  while (session.ReadOutput(0, 0).Stdout.rfind(kReadyLine, 0) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace nuvrel::sdk::sandbox::cmdsession::testing
