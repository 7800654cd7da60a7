#pragma once
// BASH: the model runs one shell command and gets back its output, exit code
// and where it ran. Every command goes through the sandbox runtime's Run with
// the constraints the policy gate attached to the call; the tool itself never
// changes the route.

#include <chrono>
#include <memory>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "sdk/sandbox/runtime_provider.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::shell {

inline constexpr char kBashName[] = "BASH";

// The time limit of a command that names none, when the configuration gives none.
inline constexpr base::Duration kDefaultBashTimeout = std::chrono::minutes(30);

struct BashConfig {
  base::Duration Timeout{};      // zero or less: kDefaultBashTimeout
  base::Duration IdleTimeout{};  // zero or less: zero; kept here only, no request carries it
  std::shared_ptr<sandbox::Runtime> Runtime{};  // required
};

// Keeps no state beyond its configuration: one instance serves any number of
// concurrent calls.
class BashTool final : public tool::Tool, public sandbox::SandboxRuntimeProvider {
 public:
  tool::Definition Definition() const override;
  // Argument errors come back as the error; a command that fails to run or
  // ends abnormally comes back as a result marked as an error.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;
  std::shared_ptr<sandbox::Runtime> SandboxRuntime() const override { return runtime_; }

 private:
  friend base::Result<std::shared_ptr<BashTool>> NewBash(BashConfig config);
  explicit BashTool(BashConfig cfg) : cfg_(std::move(cfg)), runtime_(cfg_.Runtime) {}

  const BashConfig cfg_;
  const std::shared_ptr<sandbox::Runtime> runtime_;
};

// Fails with "tool: sandbox runtime is required" without a runtime.
base::Result<std::shared_ptr<BashTool>> NewBash(BashConfig config);

}  // namespace nuvrel::sdk::tool::builtin::shell
