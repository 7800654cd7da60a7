/*
 * Shared helpers behind WRITE and PATCH. A planner checks its string arguments with requiredText
 * and reads the current file with statTarget; nothing is written during planning. writeStage then
 * runs the tool's planner on the call's file system and writes the planned content. It counts
 * changed lines, lets the tool shape its answer through result_map, and finally adds display hunks
 * to the result's Meta.
 */
#include "sdk/tool/builtin/filesystem/mutation.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "sdk/tool/builtin/filesystem/mutation_diff.h"
#include "sdk/tool/builtin/filesystem/mutation_internal.h"
#include "sdk/tool/builtin/filesystem/runtime.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

using base::Json;
namespace toolutil = internal::toolutil;

// Counts line breaks, not lines as splitDiffLines sees them: "a\nb" and "a\n" both give 2.
std::int64_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

void attachMutationDiffMeta(base::JSONMap& meta, std::string_view old_content,
                            std::string_view new_content, std::string_view hunk) {
  // An absent meta means the result carries none, so no diff is computed at all.
  if (meta.IsAbsent()) return;
  // Context 2, at most 64 hunks and 800 lines. Identical line lists give no hunks, so meta stays
  // untouched.
  MutationDiff diff = BuildMutationDiffHunks(old_content, new_content, 2, 64, 800);
  if (diff.Hunks.empty()) return;
  Json& out = meta.Mutable();
  Json hunks = Json::array();
  for (const MutationDiffHunk& h : diff.Hunks) hunks.push_back(ToJson(h));
  out["diff_hunks"] = std::move(hunks);
  if (diff.Truncated) out["diff_truncated"] = true;
  // A hunk set by PATCH wins; an empty one falls back to the first diff hunk's header.
  if (hunk.empty()) out["hunk"] = diff.Hunks.front().Header;
}

namespace mutation_internal {

base::Result<std::string> requiredText(const Json& args, std::string_view key) {
  // A non-object argument value reports the key as missing, the same as an absent key.
  if (!args.is_object()) return std::unexpected(base::Errorf("tool: missing required arg %q", key));
  auto it = args.find(key);
  if (it == args.end()) {
    return std::unexpected(base::Errorf("tool: missing required arg %q", key));
  }
  if (!it->is_string()) return std::unexpected(base::Errorf("tool: arg %q must be string", key));
  return it->get<std::string>();
}

base::Result<Target> statTarget(sandbox::FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (!info) {
    // A missing file is not an error: the default Target is returned so the planner can treat the
    // file as new.
    if (base::IsNotExist(info.error())) return Target{};
    return std::unexpected(info.error());
  }
  if (info->IsDir()) return std::unexpected(base::Errorf("tool: target %q is directory", path));
  // Replacing a FIFO or a device would swap it for a plain file.
  if (!info->IsRegular()) {
    return std::unexpected(base::Errorf("tool: target %q is not a regular file", path));
  }
  auto content = fs.ReadFile(path);
  if (!content) return std::unexpected(content.error());
  return Target{.exists = true, .mode = info->mode, .content = std::move(*content)};
}

base::Result<tool::Result> writeStage(const base::Context& ctx, const tool::Call& call,
                                      const std::shared_ptr<sandbox::Runtime>& runtime,
                                      std::string_view name, const Planner& plan,
                                      const ResultMap& result_map) {
  // Cancellation is checked here, before arguments are decoded or the file is touched.
  if (auto ok = toolutil::WithContextCancel(ctx); !ok) return std::unexpected(ok.error());
  auto args = toolutil::DecodeArgs(call);
  if (!args) return std::unexpected(args.error());
  auto fs = fileSystemFromRuntime(runtime, call.Metadata);
  auto planned = plan(fs.get(), *args);
  if (!planned) return std::unexpected(planned.error());
  // The write comes before the result is built, so an error from JSONResult below arrives with the
  // file already changed.
  if (auto st = fs->WriteFile(planned->path, planned->newContent, planned->mode); !st) {
    return std::unexpected(st.error());
  }
  // Counts come from the planned contents, not from rereading the written file.
  const LineDiffCount diff = CountLineDiff(planned->oldContent, planned->newContent);
  auto out = toolutil::JSONResult(name, result_map(*planned, diff));
  if (!out) return std::unexpected(out.error());
  attachMutationDiffMeta(out->Meta, planned->oldContent, planned->newContent, planned->hunk);
  return out;
}

}  // namespace mutation_internal
}  // namespace nuvrel::sdk::tool::builtin::filesystem
