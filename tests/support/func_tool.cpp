/*
 * Records each call under the mutex before running the function, so a call is logged even when the
 * function fails, and Calls() returns a copy taken under the same lock; the function still
 * receives the original call, observer included.
 */
#include "tests/support/func_tool.h"

#include <utility>

namespace nuvrel::testsupport {

FuncTool::FuncTool(sdk::tool::Definition definition, Func func)
    : definition_(std::move(definition)), func_(std::move(func)) {}

base::Result<sdk::tool::Result> FuncTool::Call(const base::Context& ctx,
                                               const sdk::tool::Call& call) {
  {
    std::lock_guard lk(mu_);
    sdk::tool::Call record = call;
    record.Observer = nullptr;
    calls_.push_back(std::move(record));
  }
  if (!func_) return sdk::tool::Result{};
  return func_(ctx, call);
}

std::vector<sdk::tool::Call> FuncTool::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace nuvrel::testsupport
