/*
 * Builds the plan for PATCH and runs it through the write stage it shares with WRITE.
 * planPatchMutation reads path, old, new and replace_all, then stats the target. An old that trims
 * to nothing creates a missing file or fills an empty one; otherwise new is spliced in wherever
 * old occurs, trying the exact text first and then the trimmed text. The plan holds the old and
 * new content, the number of replacements and, for a single replacement, a hunk header of the
 * edited lines. PatchTool::Call passes planPatchMutation and a mapping to result JSON into
 * writeStage.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/tool/builtin/filesystem/mutation.h"
#include "sdk/tool/builtin/filesystem/mutation_diff.h"
#include "sdk/tool/builtin/filesystem/mutation_internal.h"
#include "sdk/tool/builtin/filesystem/runtime.h"
#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
namespace argparse = tool::internal::argparse;
using mutation_internal::requiredText;
using mutation_internal::statTarget;

// The start offsets of the non-overlapping occurrences, left to right.
std::vector<std::size_t> occurrences(std::string_view content, std::string_view needle) {
  std::vector<std::size_t> out;
  // The search resumes after the end of each match, so "aa" in "aaa" is found only at 0. needle
  // must not be empty, or the search would never advance; it is only called when old trims to
  // something.
  for (std::size_t at = content.find(needle); at != std::string_view::npos;
       at = content.find(needle, at + needle.size())) {
    out.push_back(at);
  }
  return out;
}

// at must be ascending and free of overlaps, as occurrences returns it. Example: "a-b-a\n" with at
// {0,4} and "a" replaced by "c" gives "c" + "-b-" + "c" + "\n".
std::string replaceAt(std::string_view content, const std::vector<std::size_t>& at,
                      std::string_view old_text, std::string_view new_text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t pos : at) {
    out.append(content.substr(from, pos - from));
    out.append(new_text);
    from = pos + old_text.size();
  }
  out.append(content.substr(from));
  return out;
}

}  // namespace

base::Result<mutationPlan> planPatchMutation(sandbox::FileSystem* fs, const Json& args) {
  // path is required; old is read by hand below so that missing or null can mean empty.
  auto path_arg = argparse::String(args, "path", true);
  if (!path_arg) return std::unexpected(path_arg.error());
  // `old` is kept as given: the exact text is tried first, so indentation
  // inside it is never lost. Missing or null is the empty text.
  std::string old_text;
  if (args.is_object()) {
    if (auto it = args.find("old"); it != args.end() && !it->is_null()) {
      if (!it->is_string())
        return std::unexpected(base::Errorf("tool: arg %q must be string", "old"));
      old_text = it->get<std::string>();
    }
  }
  // The trimmed copy decides both the create-or-fill case and the fallback match.
  const std::string old_trimmed = base::TrimSpace(old_text);
  auto new_text = requiredText(args, "new");
  if (!new_text) return std::unexpected(new_text.error());
  // A replace_all that is not a boolean, such as the text "true", counts as false.
  const bool replace_all = argparse::Bool(args, "replace_all", false).value_or(false);
  auto path = normalizePathWithFS(fs, *path_arg);
  if (!path) return std::unexpected(path.error());
  // Directories and other non-regular files fail here; a missing target is not an error.
  auto target = statTarget(*fs, *path);
  if (!target) return std::unexpected(target.error());

  // The mode comes from the existing file, or 0644 from Target when there is none.
  mutationPlan plan{.path = *path, .created = !target->exists, .mode = target->mode};
  if (old_trimmed.empty()) {
    if (!target->exists) {
      // Nothing there yet: `new` becomes the file.
    } else if (!target->content.empty()) {
      // A non-empty file cannot be "filled"; old must name text in it.
      return std::unexpected(
          base::Errorf("tool: PATCH arg %q can be empty only when target file is empty", "old"));
    }
    plan.oldContent = std::move(target->content);
    plan.newContent = std::move(*new_text);
    plan.replaced = 1;
    // For example, new "a\nb\nc" gives "@@ -1,0 +1,3 @@".
    plan.hunk = buildDiffHunkHeader(1, 0, 1, lineCount(plan.newContent));
    return plan;
  }
  if (!target->exists) {
    return std::unexpected(
        base::Errorf("tool: PATCH target %q does not exist; set %q to empty string to create file",
                     *path, "old"));
  }

  // The exact text first; only when it is nowhere, the text without the
  // white space around it, replaced by `new` trimmed the same way.
  std::string_view from = old_text;
  std::string to = std::move(*new_text);
  std::vector<std::size_t> at = occurrences(target->content, from);
  if (at.empty()) {
    from = old_trimmed;
    // new is trimmed only when old had to be, so an exact match keeps new exactly as given.
    to = base::TrimSpace(to);
    at = occurrences(target->content, from);
  }
  if (at.empty()) {
    return std::unexpected(
        base::Errorf("tool: PATCH target %q did not contain an exact match for \"old\"", *path));
  }
  if (at.size() > 1 && !replace_all) {
    // This counts the matches of whichever form matched, exact or trimmed.
    return std::unexpected(base::Errorf(
        "tool: PATCH requires exact single match, found %d; set replace_all=true to replace all",
        at.size()));
  }
  plan.newContent = replaceAt(target->content, at, from, to);
  plan.replaced = static_cast<std::int64_t>(at.size());
  if (!replace_all) {
    const std::string_view before = std::string_view(target->content).substr(0, at.front());
    const auto line = static_cast<std::int64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    plan.hunk = buildDiffHunkHeader(line, lineCount(from), line, lineCount(to));
  }
  // The content is moved only now, because replaceAt and the line count above still read it.
  plan.oldContent = std::move(target->content);
  return plan;
}

base::Result<std::shared_ptr<PatchTool>> NewPatch(std::shared_ptr<sandbox::Runtime> runtime) {
  // A tool without a runtime cannot get a file system, so construction fails early.
  if (!runtime) return std::unexpected(base::Error::New("tool: sandbox runtime is required"));
  return std::shared_ptr<PatchTool>(new PatchTool(std::move(runtime)));
}

tool::Definition PatchTool::Definition() const {
  auto property = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  Json properties = Json::object();
  properties["path"] = property("string", "Target file path.");
  properties["old"] = property("string", "Exact original text to replace.");
  properties["new"] = property("string", "Replacement text.");
  properties["replace_all"] = property("boolean", "Replace all occurrences instead of one.");
  return tool::Definition{
      .Name = kPatchName,
      .Description = "Patch one file by exact old-to-new replacement.",
      .InputSchema = Json{{"type", "object"},
                          {"properties", std::move(properties)},
                          {"required", Json::array({"path", "old", "new"})}},
  };
}

base::Result<tool::Result> PatchTool::Call(const base::Context& ctx, const tool::Call& call) {
  // The result lists the path, the number of replacements, whether the file was created or
  // previously empty, the added and removed lines and the plan's hunk, which is empty under
  // replace_all.
  return mutation_internal::writeStage(ctx, call, runtime_, kPatchName, planPatchMutation,
                                       [](const mutationPlan& plan, const LineDiffCount& diff) {
                                         Json out = Json::object();
                                         out["path"] = plan.path;
                                         out["replaced"] = plan.replaced;
                                         out["created"] = plan.created;
                                         out["previous_empty"] = plan.oldContent.empty();
                                         out["added_lines"] = diff.Added;
                                         out["removed_lines"] = diff.Removed;
                                         out["hunk"] = plan.hunk;
                                         return out;
                                       });
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
