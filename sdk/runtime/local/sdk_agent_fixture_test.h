#pragma once
// A runtime whose one external agent, "sdk", is the SDK's test agent
// (tests/acp_sdk) playing one scenario, with a file task store; for the
// tests that run a sub-agent through the runtime's own runner.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/subagent_fakes_test.h"
#include "sdk/runtime/local/testing_test.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::sdk::runtime::local::testing {

class SdkAgentFixture : public StoreFixture {
 protected:
  // Skips the test where node is missing, fails it where the SDK is not
  // installed; otherwise session "s1" in a temporary workspace and `rt_`.
  void StartRuntime(std::string scenario) {
    sdk_ = testsupport::FindAcpSdk();
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
    session_ = StartSession("s1", work_.path());
    RuntimeConfig config = Config();
    config.TaskStore = std::make_shared<FlakyStore>(task_dir_.Join("tasks"));
    config.Assembly.Agents = {{.Name = "sdk",
                               .Command = sdk_.node,
                               .Args = {sdk_.dir + "/sdk_agent.mjs", std::move(scenario), "{}"},
                               .WorkDir = sdk_.dir,
                               .StartupTimeoutMS = testsupport::AcpSdkStartupTimeoutMS()}};
    rt_ = NewRuntime(std::move(config));
    ASSERT_TRUE(rt_);
  }

  testsupport::AcpSdk sdk_;
  base::testkit::TempDir work_;
  base::testkit::TempDir task_dir_;
  std::shared_ptr<Runtime> rt_;
  session::Session session_;
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
};

}  // namespace nuvrel::sdk::runtime::local::testing
