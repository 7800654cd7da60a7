// The model, session-mode and sandbox controls over the real local stack,
// whose rules (the next mode, the mode names, the backend names, what a
// model switch stores) the driver relays.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/gatewayapp/stack_testing.h"
#include "tui/gatewaydriver/local.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

const base::Context kControlsCtx;

// A failed result yields its message and a success yields "<no error>", so tests compare expected
// error texts directly and an unexpected success still prints readably.
template <typename T>
std::string errText(const base::Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

// Each test gets a fresh stack built from StackConfig("t") and a local driver over it; SetUp stops
// the test if either cannot be made.
class LocalControlsTest : public app::gatewayapp::stacktest::StackFixture {
 protected:
  void SetUp() override {
    stack_ = MustStack(StackConfig("t"));
    ASSERT_TRUE(stack_);
    auto driver = NewLocalDriver(kControlsCtx, stack_, "", "", "");
    ASSERT_TRUE(driver) << errText(driver);
    driver_ = *driver;
  }

  // Reads the current session's state from the stack itself, so tests check what was stored and
  // not only what the driver shows. It dereferences currentSession(), so it needs a session to
  // exist; a failed read records a failure and returns an empty state.
  SessionRuntimeState state() {
    auto s =
        driverStack(stack_)->SessionRuntimeState(kControlsCtx, driver_->currentSession()->Ref());
    EXPECT_TRUE(s) << errText(s);
    return s.value_or(SessionRuntimeState{});
  }

  std::shared_ptr<app::gatewayapp::Stack> stack_;
  std::shared_ptr<GatewayDriver> driver_;
};

TEST_F(LocalControlsTest, SessionModeCyclesAndIsSetByName) {
  // Three cycles from the fresh session give manual, auto-review, manual, and the driver's reply,
  // its display and the stored mode agree after each one.
  for (const std::string want : {"manual", "auto-review", "manual"}) {
    auto snap = driver_->CycleSessionMode(kControlsCtx);
    ASSERT_TRUE(snap) << errText(snap);
    EXPECT_EQ(snap->SessionMode, want);
    EXPECT_EQ(driver_->currentDisplays().SessionMode, want);
    EXPECT_EQ(state().SessionMode, want);
  }

  struct Case {
    std::string typed, want;
  };
  // Typed names are trimmed and case-folded (" MANUAL " gives "manual"); any other name, known
  // like "full_access" or not like "whatever", gives "auto-review" rather than an error.
  const std::vector<Case> cases = {
      {" MANUAL ", "manual"},
      {"full_access", "auto-review"},
      {"Manual", "manual"},
      {"whatever", "auto-review"},
  };
  for (const Case& c : cases) {
    auto snap = driver_->SetSandboxMode(kControlsCtx, c.typed);
    ASSERT_TRUE(snap) << c.typed << ": " << errText(snap);
    EXPECT_EQ(snap->ModeLabel, c.want) << c.typed;
    EXPECT_EQ(snap->SessionMode, c.want) << c.typed;
    EXPECT_EQ(driver_->currentDisplays().SessionMode, c.want) << c.typed;
    EXPECT_EQ(state().SessionMode, c.want) << c.typed;
  }
}

TEST_F(LocalControlsTest, SandboxBackendNeedsNoSession) {
  struct Case {
    std::string typed;
    std::string want_requested;  // empty: refused
    std::string want_error;
  };
  // Names are lowercased before the stack sees them ("BWRAP" asks for "bwrap") and an empty name
  // asks for "auto"; a refusal passes the stack's error text through unchanged.
  const std::vector<Case> cases = {
      {"BWRAP", "bwrap", ""},
      // Named, but not a backend of this system: the stack's refusal stands.
      {"SEATBELT", "", "sdk/sandbox: backend \"seatbelt\" is unsupported on linux"},
      {"host", "", "gatewayapp: unknown sandbox backend \"host\""},
      {"", "auto", ""},
  };
  for (const Case& c : cases) {
    const std::string before = driver_->currentDisplays().Sandbox;
    auto snap = driver_->SetSandboxBackend(kControlsCtx, c.typed);
    if (c.want_requested.empty()) {
      EXPECT_EQ(errText(snap), c.want_error) << c.typed;
      EXPECT_EQ(driver_->currentDisplays().Sandbox, before) << c.typed;
      continue;
    }
    ASSERT_TRUE(snap) << c.typed << ": " << errText(snap);
    const app::gatewayapp::SandboxStatus sandbox = stack_->SandboxStatus();
    EXPECT_EQ(sandbox.RequestedBackend, c.want_requested) << c.typed;
    // The display shows the resolved backend, or the requested one when none was resolved.
    EXPECT_EQ(driver_->currentDisplays().Sandbox,
              firstNonBlank({sandbox.ResolvedBackend, sandbox.RequestedBackend}))
        << c.typed;
    EXPECT_EQ(snap->SandboxType, driver_->currentDisplays().Sandbox) << c.typed;
  }
  // The backend is a stack setting, so none of these calls may start a session.
  EXPECT_FALSE(driver_->currentSession()) << "a session was started";
}

TEST_F(LocalControlsTest, ModelSwitchStoresTheLevelAndDeleteFallsBack) {
  auto id = driverStack(stack_)->Connect({.Provider = "deepseek",
                                          .Model = "chat-model",
                                          .TokenEnv = "NUVREL_DRIVER_TEST_TOKEN",
                                          .ReasoningLevels = {"low", "high"}});
  ASSERT_TRUE(id) << errText(id);

  // "DeepSeek/Chat" resolves to the connected model, and " HIGH " matches the level "high" but is
  // stored trimmed with its case kept, as "HIGH".
  auto high = driver_->UseModel(kControlsCtx, "DeepSeek/Chat", {" HIGH "});
  ASSERT_TRUE(high) << errText(high);
  EXPECT_EQ(driver_->currentDisplays().Model, *id);
  EXPECT_EQ(state().ReasoningEffort, "HIGH");

  // A level outside the model's list is refused by the driver, and the stored level stays as it
  // was.
  auto refused = driver_->UseModel(kControlsCtx, *id, {"max"});
  EXPECT_EQ(errText(refused),
            "tui/gatewaydriver: model \"" + *id + "\" does not support reasoning level \"max\"");
  EXPECT_EQ(state().ReasoningEffort, "HIGH");

  ASSERT_TRUE(driver_->UseModel(kControlsCtx, *id, {}));
  EXPECT_EQ(state().ReasoningEffort, "") << "no level clears the session's level";

  // Deleting the model in use moves the default display to the stack's default alias; the current
  // display shows the session's alias if one remains, else that fallback.
  ASSERT_TRUE(driver_->DeleteModel(kControlsCtx, *id));
  const std::string fallback = stack_->DefaultModelAlias();
  EXPECT_NE(fallback, *id);
  EXPECT_EQ(driver_->defaultDisplays().Model, fallback);
  EXPECT_EQ(driver_->currentDisplays().Model, firstNonBlank({state().ModelAlias, fallback}));
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
