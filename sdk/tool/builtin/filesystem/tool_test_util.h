/*
 * A GoogleTest fixture for the filesystem tools. SetUp opens a host sandbox runtime rooted at the
 * fixture's temporary directory, and TearDown closes it before the base fixture removes the
 * directory. Static helpers call a tool and unpack either its single JSON content part or its
 * error text.
 */
#pragma once
// A file tool called as the chat agent calls it, over the host backend in a
// fresh directory.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs/test_fixture.h"
#include "base/json/json.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::filesystem::testing {

class ToolTest : public base::testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto runtime = sandbox::host::New(dir_);
    // A failed open stops the test here, so runtime_ stays null and TearDown skips Close.
    ASSERT_TRUE(runtime) << runtime.error().Message();
    runtime_ = *runtime;
  }
  void TearDown() override {
    if (runtime_) {
      EXPECT_TRUE(runtime_->Close());
    }
    TempDirTest::TearDown();
  }

  // Every call uses the ID "c1" and the tool's own definition name, with the input serialised to
  // text as a model would send it.
  static base::Result<tool::Result> Run(tool::Tool& t, const base::Json& input) {
    return t.Call(base::Context(),
                  tool::Call{.ID = "c1", .Name = t.Definition().Name, .Input = input.dump()});
  }
  // The JSON part the model reads.
  static base::Json Content(const tool::Result& r) { return base::Json::parse(Text(r)); }
  static std::string Text(const tool::Result& r) {
    EXPECT_EQ(r.Content.size(), 1u);
    // Returns "null" when there is no JSON part, so Content parses to JSON null instead of
    // throwing.
    if (r.Content.empty() || !r.Content[0].JSON) return "null";
    return r.Content[0].JSON->Value;
  }
  static std::string ErrorOf(const base::Result<tool::Result>& r) {
    EXPECT_FALSE(r);
    // Returns an empty string when the call succeeded, after the expectation has already recorded
    // the failure.
    return r ? std::string() : r.error().Message();
  }

  std::shared_ptr<sandbox::Runtime> runtime_;
};

}  // namespace nuvrel::sdk::tool::builtin::filesystem::testing
