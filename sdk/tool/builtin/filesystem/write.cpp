/*
 * Implements the write tool, which replaces a file's whole contents with the given text.
 * planWriteMutation reads the "path" and "content" arguments, resolves the path through the
 * sandbox filesystem and stats the target. The result is a mutationPlan holding the old content,
 * the new content, the mode and whether the file is new. Call hands that planner and a summary
 * builder to the shared writeStage, which supplies the line diff that the summary reports.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "sdk/tool/builtin/filesystem/mutation.h"
#include "sdk/tool/builtin/filesystem/mutation_internal.h"
#include "sdk/tool/builtin/filesystem/runtime.h"
#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

using base::Json;
namespace argparse = tool::internal::argparse;
using mutation_internal::requiredText;
using mutation_internal::statTarget;

// The first failure is returned unchanged, checked in this order: path argument, content argument,
// path normalisation, stat. Nothing is written at this stage.
base::Result<mutationPlan> planWriteMutation(sandbox::FileSystem* fs, const Json& args) {
  auto path_arg = argparse::String(args, "path", true);
  if (!path_arg) return std::unexpected(path_arg.error());
  auto content = requiredText(args, "content");
  if (!content) return std::unexpected(content.error());
  auto path = normalizePathWithFS(fs, *path_arg);
  if (!path) return std::unexpected(path.error());
  auto target = statTarget(*fs, *path);
  if (!target) return std::unexpected(target.error());
  // A target that does not exist gives created=true; oldContent and mode are taken from statTarget
  // as they are.
  return mutationPlan{.path = std::move(*path),
                      .created = !target->exists,
                      .oldContent = std::move(target->content),
                      .newContent = std::move(*content),
                      .mode = target->mode};
}

base::Result<std::shared_ptr<WriteTool>> NewWrite(std::shared_ptr<sandbox::Runtime> runtime) {
  // A null runtime is refused at construction, so Call can pass runtime_ on without checking it.
  if (!runtime) return std::unexpected(base::Error::New("tool: sandbox runtime is required"));
  return std::shared_ptr<WriteTool>(new WriteTool(std::move(runtime)));
}

tool::Definition WriteTool::Definition() const {
  Json properties = Json::object();
  properties["path"] = Json{{"type", "string"}, {"description", "Target file path."}};
  properties["content"] = Json{{"type", "string"}, {"description", "Full file contents to write."}};
  return tool::Definition{
      .Name = kWriteName,
      .Description = "Write complete file contents to one path.",
      .InputSchema = Json{{"type", "object"},
                          {"properties", std::move(properties)},
                          {"required", Json::array({"path", "content"})}},
  };
}

base::Result<tool::Result> WriteTool::Call(const base::Context& ctx, const tool::Call& call) {
  return mutation_internal::writeStage(ctx, call, runtime_, kWriteName, planWriteMutation,
                                       [](const mutationPlan& plan, const LineDiffCount& diff) {
                                         Json out = Json::object();
                                         out["path"] = plan.path;
                                         out["created"] = plan.created;
                                         // created and previous_empty are separate fields: an
                                         // existing empty file gives created false and
                                         // previous_empty true.
                                         out["previous_empty"] = plan.oldContent.empty();
                                         out["bytes_written"] = plan.newContent.size();
                                         out["line_count"] = lineCount(plan.newContent);
                                         out["added_lines"] = diff.Added;
                                         out["removed_lines"] = diff.Removed;
                                         return out;
                                       });
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
