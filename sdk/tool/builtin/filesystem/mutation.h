#pragma once
// WRITE replaces the whole content of one file; PATCH replaces exact text in
// one. Both plan first (check the arguments, read the current content, compute
// the new one) and then write through the call's file system, which replaces
// the file whole. Besides the answer the model reads, the result's Meta
// carries the diff hunks the terminal UI shows.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

inline constexpr char kWriteName[] = "WRITE";
inline constexpr char kPatchName[] = "PATCH";

// The planned change of one call.
struct mutationPlan {
  std::string path{};  // normalised, absolute
  bool created = false;
  std::string oldContent{};
  std::string newContent{};
  std::string hunk{};  // PATCH's own header of the change; empty for WRITE and replace_all
  mode_t mode = 0644;  // the existing file's, or 0644 for a new one
  std::int64_t replaced = 0;
};

// Plans of the two tools over the call's file system and argument map.
// Nothing is written; every argument and file error comes back here.
base::Result<mutationPlan> planWriteMutation(sandbox::FileSystem* fs, const base::Json& args);
base::Result<mutationPlan> planPatchMutation(sandbox::FileSystem* fs, const base::Json& args);

// Adds to `meta` the diff between the contents: "diff_hunks", "diff_truncated"
// when a cap cut them, and "hunk" (the first hunk's header) when `hunk` is
// empty. Nothing when `meta` is absent or the contents do not differ in their
// lines.
void attachMutationDiffMeta(base::JSONMap& meta, std::string_view old_content,
                            std::string_view new_content, std::string_view hunk);

// 0 for the empty text, else its newlines plus one.
std::int64_t lineCount(std::string_view text);

class WriteTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

 private:
  friend base::Result<std::shared_ptr<WriteTool>> NewWrite(std::shared_ptr<sandbox::Runtime>);
  explicit WriteTool(std::shared_ptr<sandbox::Runtime> runtime) : runtime_(std::move(runtime)) {}
  const std::shared_ptr<sandbox::Runtime> runtime_;
};

class PatchTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

 private:
  friend base::Result<std::shared_ptr<PatchTool>> NewPatch(std::shared_ptr<sandbox::Runtime>);
  explicit PatchTool(std::shared_ptr<sandbox::Runtime> runtime) : runtime_(std::move(runtime)) {}
  const std::shared_ptr<sandbox::Runtime> runtime_;
};

// Fail with "tool: sandbox runtime is required" without a runtime.
base::Result<std::shared_ptr<WriteTool>> NewWrite(std::shared_ptr<sandbox::Runtime> runtime);
base::Result<std::shared_ptr<PatchTool>> NewPatch(std::shared_ptr<sandbox::Runtime> runtime);

}  // namespace nuvrel::sdk::tool::builtin::filesystem
