#pragma once
// A tool for tests whose Call runs a function and which records every call.

#include <functional>
#include <mutex>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/tool/tool.h"

namespace nuvrel::testsupport {

class FuncTool final : public sdk::tool::Tool {
 public:
  using Func =
      std::function<base::Result<sdk::tool::Result>(const base::Context&, const sdk::tool::Call&)>;

  // Without a function every call succeeds with an empty result.
  explicit FuncTool(sdk::tool::Definition definition, Func func = nullptr);

  base::Result<sdk::tool::Result> Call(const base::Context& ctx,
                                       const sdk::tool::Call& call) override;
  sdk::tool::Definition Definition() const override { return definition_; }

  // The calls received so far, in order, without their observers (a record
  // keeps nothing of a finished call alive).
  std::vector<sdk::tool::Call> Calls() const;

 private:
  const sdk::tool::Definition definition_;
  const Func func_;
  mutable std::mutex mu_;
  std::vector<sdk::tool::Call> calls_;
};

}  // namespace nuvrel::testsupport
