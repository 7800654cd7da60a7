#pragma once
// A fixture for tests that restart the runtime over one task-store folder:
// each runtime gets a store of its own over that folder, as a new process
// would, and shell tasks run on a real host sandbox.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/runtime/local/subagent_fakes_test.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/sandbox/host/runtime.h"

namespace nuvrel::sdk::runtime::local::testing {

class TasksFixture : public StoreFixture {
 protected:
  TasksFixture() {
    auto host = sandbox::host::New(work_.path());
    EXPECT_TRUE(host) << host.error().Message();
    host_ = host.value_or(nullptr);
  }
  ~TasksFixture() override {
    if (host_) (void)host_->Close();
  }

  // A runtime over a fresh store of the shared folder (or over none), with
  // or without a sub-agent runner.
  std::shared_ptr<Runtime> Restart(bool with_store = true, bool with_runner = false) {
    RuntimeConfig config = Config();
    if (with_store) {
      store_ = std::make_shared<FlakyStore>(task_dir_.Join("tasks"));
      config.TaskStore = store_;
    }
    if (with_runner) config.Subagents = runner_;
    return NewRuntime(std::move(config));
  }

  base::Result<task::Snapshot> StartBash(Runtime& rt, std::string command,
                                         base::Duration yield = base::Duration::zero()) {
    return rt.backgroundTasks()->StartBash(ctx_, {}, ref_, host_,
                                           {.Command = std::move(command), .Yield = yield});
  }

  base::testkit::TempDir work_;
  base::testkit::TempDir task_dir_;
  std::shared_ptr<FlakyStore> store_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<sandbox::Runtime> host_;
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
};

}  // namespace nuvrel::sdk::runtime::local::testing
