// A long turn of commands in the built program: each command's descriptors,
// threads and mappings go once it has ended, so a thousand of them run under
// a low descriptor limit.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/proc/process.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

class CommandFloodTest : public HeadlessTest {};

// Descriptors the process `pid` has open now; -1 once it is gone.
int OpenFds(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// A thousand commands in one turn, twenty to a reply, under a limit of 256
// descriptors: every one runs, and the program's descriptors stay level.
TEST_F(CommandFloodTest, AThousandCommandsKeepTheDescriptorsLevel) {
  constexpr std::size_t kCalls = 1000;
  constexpr std::size_t kPerReply = 20;
  std::atomic<pid_t> pid{0};
  std::mutex mu;
  std::vector<int> fds;  // the program's count at each request
  server_.Respond([&](const FakeRequest& request) {
    if (IsReview(request)) {
      return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"ok"})"};
    }
    {
      std::lock_guard lk(mu);
      fds.push_back(OpenFds(pid.load()));
    }
    const std::size_t done = request.ToolResults.size();
    if (done >= kCalls) return FakeReply{.Text = "done"};
    FakeReply reply;
    for (std::size_t i = 0; i < kPerReply; ++i) {
      reply.ToolCalls.push_back({.ID = "c" + std::to_string(done + i),
                                 .Name = "BASH",
                                 .Arguments = R"({"command":"echo ran"})"});
    }
    return reply;
  });

  const std::string out_file = dir_.Join("output");
  std::vector<std::string> args = {
      "/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\" >" + out_file + " 2>&1", NUVREL_BINARY};
  for (const std::string& arg : OpenAI({"-p", "flood"})) args.push_back(arg);
  auto program = base::Spawn(
      {.args = std::move(args), .dir = workspace_, .inherit_env = false, .env = Environment()});
  ASSERT_TRUE(program) << program.error().Message();
  pid.store((*program)->pid());
  auto status = (*program)->WaitFor(base::testkit::Deadline(1500s));
  ASSERT_TRUE(status) << "the program hung";
  EXPECT_EQ(status->code(), 0) << base::ReadFile(out_file).value_or("");

  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_FALSE(requests.empty());
  const std::vector<std::string>& results = requests.back().ToolResults;
  ASSERT_EQ(results.size(), kCalls);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_THAT(results[i], HasSubstr("ran")) << "call " << i;
  }
  std::lock_guard lk(mu);
  ASSERT_GT(fds.size(), 20u);
  // Past the start (first commands, first threads), the count stays level.
  const int early = *std::max_element(fds.begin() + 5, fds.begin() + 10);
  const int late = *std::max_element(fds.end() - 5, fds.end());
  EXPECT_LE(late, early + 8) << "descriptors kept per command";
}

}  // namespace
}  // namespace nuvrel::e2e
