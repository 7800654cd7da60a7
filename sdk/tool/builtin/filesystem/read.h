#pragma once
// READ: a window of one text file as numbered lines, bounded by a number of
// lines from a zero-based offset and then by a token budget estimated from the
// characters of each line. The result says where the next window starts, so
// the model can page through a large file; the file is streamed, never held.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

inline constexpr char kReadName[] = "READ";

struct ReadConfig {
  std::int64_t DefaultLimit = 0;      // lines when the call names no usable limit
  std::int64_t MaxLimit = 0;          // the most lines one call returns
  std::int64_t DefaultMaxTokens = 0;  // budget when the call names no usable one
  std::int64_t MaxTokens = 0;         // the largest budget a call may ask for

  friend bool operator==(const ReadConfig&, const ReadConfig&) = default;
};

// Keeps nothing between calls: one instance serves any number at once.
class ReadTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;
  // The limits after NewRead's corrections.
  const ReadConfig& Config() const { return cfg_; }

 private:
  friend base::Result<std::shared_ptr<ReadTool>> NewRead(ReadConfig cfg,
                                                         std::shared_ptr<sandbox::Runtime> runtime);
  ReadTool(ReadConfig cfg, std::shared_ptr<sandbox::Runtime> runtime)
      : cfg_(cfg), runtime_(std::move(runtime)) {}

  const ReadConfig cfg_;
  const std::shared_ptr<sandbox::Runtime> runtime_;
};

// Any value zero or negative selects the defaults 200, 400, 2000, 4000 for all
// four; each default is then held to its maximum. Fails with "tool: sandbox
// runtime is required" without a runtime.
base::Result<std::shared_ptr<ReadTool>> NewRead(ReadConfig cfg,
                                                std::shared_ptr<sandbox::Runtime> runtime);

// The tokens a line costs: 0 when empty, else a quarter of its characters
// (code points; an invalid byte counts as one) rounded up.
std::int64_t estimateLineTokens(std::string_view line);

// The text cut to 4*tokens characters followed by " ...[truncated]" when it is
// longer; the kept characters are written back as UTF-8, an invalid byte as
// U+FFFD. Empty for a budget below 1.
std::string truncateByTokenBudget(std::string_view text, std::int64_t tokens);

}  // namespace nuvrel::sdk::tool::builtin::filesystem
