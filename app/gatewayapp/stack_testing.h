// Test support: a local stack over a temporary home, workspace and store,
// with its model served by a loopback fake provider and its commands run on
// the host. Shared by the stack's test binaries.

#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/gatewayapp/stack.h"
#include "base/errors/errors.h"
#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/testing/temp_dir.h"
#include "tests/support/fake_model_server.h"

namespace nuvrel::app::gatewayapp::stacktest {

template <typename T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

class StackFixture : public ::testing::Test {
 protected:
  StackFixture() {
    EXPECT_TRUE(base::MkdirAll(workspace_, 0755));
    EXPECT_TRUE(base::MkdirAll(home_, 0755));
  }

  // The stack's settings: the fake's model with `token`, commands on the host.
  LocalStackConfig StackConfig(std::string token) const {
    return {.StoreDir = store_,
            .WorkspaceCWD = workspace_,
            .Model = {.Provider = "openai",
                      .API = "openai",
                      .Model = "m",
                      .BaseURL = server_.OpenAIBaseURL(),
                      .Token = std::move(token)},
            .Sandbox = {.RequestedType = "host"}};
  }

  std::shared_ptr<Stack> MustStack(const LocalStackConfig& config) {
    auto stack = NewLocalStack(config);
    EXPECT_TRUE(stack) << ErrText(stack);
    return stack ? *stack : nullptr;
  }

  base::testkit::TempDir dir_;
  const std::string home_ = dir_.Join("home");
  const std::string workspace_ = dir_.Join("w");
  const std::string store_ = dir_.Join("store");
  base::testing_fs::ScopedEnv home_env_{"HOME", home_};
  base::testing_fs::ScopedEnv self_cmd_{"NUVREL_ACP_SELF_AGENT_CMD", std::nullopt};
  testsupport::FakeModelServer server_;
};

}  // namespace nuvrel::app::gatewayapp::stacktest
