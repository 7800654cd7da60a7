/*
 * Implements the LIST tool and the mode text its entries carry. Call reads one directory through
 * the sandbox file system and sorts its entries by name in byte order. When asked, it drops
 * entries the directory's own .gitignore excludes, and builds one JSON item per entry up to
 * kMaxListEntries. fileModeText renders a FileInfo's type and special bits as letters followed by
 * nine permission characters.
 */
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/time/time.h"
#include "sdk/tool/builtin/filesystem/discovery.h"
#include "sdk/tool/builtin/filesystem/runtime.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"
#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

using base::Json;
namespace argparse = tool::internal::argparse;
namespace toolutil = internal::toolutil;

// Letters are appended in a fixed order: the type letter, then u for setuid, g for setgid, c for a
// character device, t for sticky and ? for an unknown type, so a character device reads "Dc". Only
// when none applies is "-" used. Character i is set by bit 0400 >> i, so 0644 gives "rw-r--r--".
std::string fileModeText(const base::FileInfo& info) {
  std::string out;
  const base::FileType type = info.type;
  // Append-only, exclusive use and temporary do not exist on these systems.
  if (type == base::FileType::kDir) out += 'd';
  if (type == base::FileType::kSymlink) out += 'L';
  if (type == base::FileType::kBlockDevice || type == base::FileType::kCharDevice) out += 'D';
  if (type == base::FileType::kNamedPipe) out += 'p';
  if (type == base::FileType::kSocket) out += 'S';
  if (info.IsSetuid()) out += 'u';
  if (info.IsSetgid()) out += 'g';
  if (type == base::FileType::kCharDevice) out += 'c';
  if (info.IsSticky()) out += 't';
  if (type == base::FileType::kOther) out += '?';
  if (out.empty()) out = "-";
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (info.mode & (0400 >> i)) != 0 ? kRWX[i] : '-';
  return out;
}

base::Result<std::shared_ptr<ListTool>> NewList(std::shared_ptr<sandbox::Runtime> runtime) {
  if (!runtime) return std::unexpected(base::Error::New("tool: sandbox runtime is required"));
  return std::shared_ptr<ListTool>(new ListTool(std::move(runtime)));
}

tool::Definition ListTool::Definition() const {
  Json properties = Json::object();
  properties["path"] = Json{{"type", "string"}, {"description", "directory path"}};
  properties["respect_gitignore"] =
      Json{{"type", "boolean"},
           {"description",
            "When true, filter direct entries ignored by .gitignore in the listed directory."}};
  return tool::Definition{
      .Name = kListName,
      .Description = "List files and directories in one path.",
      .InputSchema = Json{{"type", "object"}, {"properties", std::move(properties)}},
  };
}

base::Result<tool::Result> ListTool::Call(const base::Context& ctx, const tool::Call& call) {
  if (auto ok = toolutil::WithContextCancel(ctx); !ok) return std::unexpected(ok.error());
  auto args = toolutil::DecodeArgs(call);
  if (!args) return std::unexpected(args.error());
  auto path_arg = argparse::String(*args, "path", false);
  if (!path_arg) return std::unexpected(path_arg.error());
  auto respect_gitignore = argparse::Bool(*args, "respect_gitignore", false);
  if (!respect_gitignore) return std::unexpected(respect_gitignore.error());

  auto fs = fileSystemFromRuntime(runtime_, call.Metadata);
  // An empty or omitted path lists the working directory.
  auto dir = normalizePathWithFS(fs.get(), path_arg->empty() ? "." : *path_arg);
  if (!dir) return std::unexpected(dir.error());
  // A path that is not a directory fails here, and the error is returned unchanged.
  auto entries = fs->ReadDir(*dir);
  if (!entries) return std::unexpected(entries.error());
  // Only the listed directory's own .gitignore is read, and only when respect_gitignore is true.
  const std::vector<pathExcludeRule> rules = *respect_gitignore
                                                 ? gitignoreExcludePatterns(fs.get(), *dir)
                                                 : std::vector<pathExcludeRule>{};

  // Sorting before filtering and counting makes the cut keep the first names in byte order, not
  // the first ones read.
  std::sort(entries->begin(), entries->end(),
            [](const sandbox::DirEntry& a, const sandbox::DirEntry& b) { return a.Name < b.Name; });
  Json list = Json::array();
  std::size_t found = 0;
  for (const sandbox::DirEntry& entry : *entries) {
    const std::string path = base::path::Join(*dir, entry.Name);
    if (shouldExcludePath(*dir, path, entry.IsDir(), rules)) continue;
    // found counts each entry not excluded, those past the limit too. They are skipped without
    // ending the loop so the note can give the total, such as 1002.
    if (++found > kMaxListEntries) continue;
    const base::FileInfo& info = entry.Info;
    Json item = Json::object();
    item["name"] = entry.Name;
    item["path"] = path;
    item["is_dir"] = entry.IsDir();
    item["size"] = info.size;
    item["mode"] = fileModeText(info);
    // Only whole seconds of the modification time are formatted; any nanoseconds are dropped.
    item["mod_time"] = base::Time::FromUnix(info.mtime.sec, 0).FormatRFC3339();
    list.push_back(std::move(item));
  }
  Json result = Json::object();
  result["path"] = *dir;
  result["count"] = list.size();
  result["entries"] = std::move(list);
  // Exactly kMaxListEntries entries is a whole result, without truncated or note.
  if (found > kMaxListEntries) {
    result["truncated"] = true;
    result["note"] = base::Sprintf(
        "listing cut: the first %d of %d entries by name are shown; list a subdirectory or use "
        "GLOB with a narrower pattern for the rest",
        kMaxListEntries, found);
  }
  return toolutil::JSONResult(kListName, result);
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
