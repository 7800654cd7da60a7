#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/fs/fs.h"
#include "base/fs/glob.h"
#include "base/fs/walk.h"
#include "base/text/path.h"
#include "sdk/sandbox/host/runtime.h"

namespace nuvrel::sdk::sandbox::host {
namespace {

bool IsSpecial(base::FileType type) {
  return type != base::FileType::kRegular && type != base::FileType::kDir;
}

class HostFile final : public File {
 public:
  explicit HostFile(std::unique_ptr<base::File> file) : file_(std::move(file)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return file_->Read(buf, n); }
  base::Result<base::FileInfo> Stat() override { return file_->Stat(); }
  base::Status Close() override { return file_->Close(); }

 private:
  std::unique_ptr<base::File> file_;
};

// Where a write to `path` lands: the final target of a symbolic link (which
// need not exist yet), or `path` itself.
base::Result<std::string> WriteTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    auto info = base::Lstat(current);
    if (!info) {
      if (base::IsNotExist(info.error())) return current;
      return std::unexpected(base::NewPathError("open", path, base::ErrnoOf(info.error())));
    }
    if (info->type != base::FileType::kSymlink) return current;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
    if (n < 0) return std::unexpected(base::NewPathError("readlink", current, errno));
    std::string target(buf, static_cast<std::size_t>(n));
    current =
        base::path::IsAbs(target) ? target : base::path::Join(base::path::Dir(current), target);
  }
  return std::unexpected(base::NewPathError("open", path, ELOOP));
}

class HostFS final : public FileSystem {
 public:
  explicit HostFS(std::string cwd) : cwd_(std::move(cwd)) {}

  base::Result<std::string> Getwd() override { return cwd_; }

  base::Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    return base::Glob(pattern);
  }

  base::Result<std::unique_ptr<File>> Open(const std::string& path) override {
    auto file = base::File::OpenNonblocking(path);
    if (!file) return std::unexpected(file.error());
    return std::unique_ptr<File>(std::make_unique<HostFile>(std::move(*file)));
  }

  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    auto entries = base::ReadDir(path);
    if (!entries) return std::unexpected(entries.error());
    std::vector<DirEntry> out;
    out.reserve(entries->size());
    for (base::DirEntry& entry : *entries) {
      auto info = base::Lstat(base::path::Join(path, entry.name));
      // Removed since it was listed: no longer an entry.
      if (!info && base::IsNotExist(info.error())) continue;
      DirEntry e{.Name = std::move(entry.name), .Type = entry.type};
      if (info) {
        e.Info = std::move(*info);
      } else {
        e.Info.name = e.Name;
        e.Info.type = e.Type;
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  // Only regular files: a FIFO, socket or device could block or never end.
  base::Result<std::string> ReadFile(const std::string& path) override {
    auto file = base::File::OpenNonblocking(path);
    if (!file) return std::unexpected(file.error());
    auto info = (*file)->Stat();
    if (!info) return std::unexpected(info.error());
    if (IsSpecial(info->type)) {
      return std::unexpected(base::NewPathError("read", path, "not a regular file"));
    }
    std::string data;
    if (info->size > 0) data.reserve(static_cast<std::size_t>(info->size));
    char buf[64 * 1024];
    for (;;) {
      auto n = (*file)->Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return data;
      data.append(buf, *n);
    }
  }

  base::Result<base::FileInfo> Stat(const std::string& path) override { return base::Stat(path); }

  base::Result<std::string> UserHomeDir() override { return base::HomeDir(); }

  base::Status WalkDir(const std::string& root, const base::WalkFunc& fn) override {
    return base::Walk(root, fn);
  }

  // Replaces the file whole, so a failed write leaves the old content; a
  // symbolic link is written at its target and stays a link; an existing
  // file keeps its permission bits.
  base::Status WriteFile(const std::string& path, const std::string& data, mode_t perm) override {
    auto target = WriteTarget(path);
    if (!target) return std::unexpected(target.error());
    mode_t mode = perm == 0 ? 0644 : (perm & 0777);
    if (auto info = base::Lstat(*target)) {
      if (info->IsDir()) return std::unexpected(base::NewPathError("open", path, EISDIR));
      if (!info->IsRegular()) {
        return std::unexpected(base::NewPathError("open", path, "not a regular file"));
      }
      // Set-id bits are not carried over, as the kernel clears them on a write.
      mode = info->mode & 0777;
    } else if (!base::IsNotExist(info.error())) {
      return std::unexpected(base::NewPathError("open", path, base::ErrnoOf(info.error())));
    } else {
      auto dir = base::Stat(base::path::Dir(*target));
      if (!dir)
        return std::unexpected(base::NewPathError("open", path, base::ErrnoOf(dir.error())));
      if (!dir->IsDir()) return std::unexpected(base::NewPathError("open", path, ENOTDIR));
    }
    return base::WriteFileAtomic(*target, data, mode);
  }

 private:
  const std::string cwd_;
};

}  // namespace

std::shared_ptr<FileSystem> NewFileSystem(std::string cwd) {
  return std::make_shared<HostFS>(std::move(cwd));
}

}  // namespace nuvrel::sdk::sandbox::host
