// The ACP mode through the command line's entry, on caller-given streams.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/test_fixture.h"
#include "base/testing/temp_dir.h"
#include "base/text/text.h"
#include "internal/cli/cli.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"

namespace nuvrel::internal::cli {
namespace {

using base::testing_fs::ScopedEnv;

class ACPModeTest : public ::testing::Test {
 protected:
  base::testkit::TempDir dir_;
  // A store outside the temporary directory, which the program refuses.
  sdk::sandbox::internal::fsboundary::testing::OutsideScratchDir private_{"cli-acp-"};
  ScopedEnv home_{"HOME", dir_.Join("home")};
  ScopedEnv store_{"NUVREL_STORE_DIR", private_.Join("store")};
  ScopedEnv api_token_{"NUVREL_API_TOKEN", std::nullopt};
};

TEST_F(ACPModeTest, ServesTheInputUntilItEnds) {
  std::istringstream in(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
      "\nnot json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{}})"
      "\n");
  std::ostringstream out, err;
  auto status =
      run(base::Context::Background(), {"acp", "-workspace-cwd", dir_.path()}, in, out, err);
  ASSERT_TRUE(status) << status.error().Message();

  std::vector<nlohmann::json> replies;
  for (const std::string& line : base::Split(base::TrimSuffix(out.str(), "\n"), "\n")) {
    replies.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(replies.size(), 3u) << out.str();
  bool initialized = false, listed = false, parse_error = false;
  for (const auto& r : replies) {
    if (r.value("id", 0) == 1) initialized = r["result"]["protocolVersion"] == 1;
    if (r.value("id", 0) == 2) listed = r["result"]["sessions"].is_array();
    if (r.contains("error")) parse_error = r["error"]["code"] == -32700;
  }
  EXPECT_TRUE(initialized) << out.str();
  EXPECT_TRUE(listed) << out.str();
  EXPECT_TRUE(parse_error) << out.str();
}

}  // namespace
}  // namespace nuvrel::internal::cli
