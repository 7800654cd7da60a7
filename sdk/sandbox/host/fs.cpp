#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/fs/edit.h"
#include "base/fs/fs.h"
#include "base/fs/glob.h"
#include "base/fs/nofollow.h"
#include "base/fs/scoped_fd.h"
#include "base/fs/walk.h"
#include "base/text/path.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/nofollow_fs.h"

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

base::Result<std::unique_ptr<File>> hostFile(base::Result<std::unique_ptr<base::File>> file) {
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<File>(std::make_unique<HostFile>(std::move(*file)));
}

// The entries of the directory open at `dirfd`, each with its own information
// (a symbolic link describes itself); `dir` names the directory.
base::Result<std::vector<DirEntry>> listDir(int dirfd, const std::string& dir) {
  auto entries = base::ReadDirAt(dirfd, dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<DirEntry> out;
  out.reserve(entries->size());
  for (base::DirEntry& entry : *entries) {
    auto info = base::Fstatat(dirfd, entry.name, base::path::Join(dir, entry.name));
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
base::Result<std::string> readRegular(base::Result<std::unique_ptr<base::File>> file,
                                      const std::string& name) {
  if (!file) return std::unexpected(file.error());
  auto info = (*file)->Stat();
  if (!info) return std::unexpected(info.error());
  if (IsSpecial(info->type)) {
    return std::unexpected(base::NewPathError("read", name, "not a regular file"));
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

// Whether the caller could open the regular file `entry` of the directory open
// at `dirfd` for writing. Root passes every permission check, so for root a
// file whose owner write bit is clear counts as read-only: its owner (or an
// editor's "make read-only") meant it to stay as it is.
bool writableFile(int dirfd, const std::string& entry, const base::FileInfo& info) {
  if (::geteuid() == 0) return (info.mode & S_IWUSR) != 0;
  return ::faccessat(dirfd, entry.c_str(), W_OK, AT_EACCESS) == 0;
}

// Writes the entry `entry` of the directory open at `dirfd` (named `dir`)
// whole, keeping what an existing regular file carries (base::EditFileAt); a
// new file gets `perm` (0644 when zero) less the umask, and anything else that
// is there is refused, never replaced. `name` is the path the caller gave.
base::Status replaceIn(int dirfd, const std::string& dir, const std::string& entry,
                       const std::string& name, const std::string& data, mode_t perm,
                       const base::EditJournal& journal) {
  if (auto info = base::Fstatat(dirfd, entry, name)) {
    if (info->IsDir()) return std::unexpected(base::NewPathError("open", name, EISDIR));
    // A replacement needs only the directory's write bit; a file the caller
    // could not open for writing is refused as that open would be.
    if (info->IsRegular() && !writableFile(dirfd, entry, *info)) {
      return std::unexpected(base::NewPathError("open", name, EACCES));
    }
  } else if (!base::IsNotExist(info.error())) {
    return std::unexpected(base::NewPathError("open", name, base::ErrnoOf(info.error())));
  }
  return base::EditFileAt(dirfd, dir, entry, name, data, perm == 0 ? 0644 : (perm & 0777), journal);
}

class HostFS final : public FileSystem, public NoFollowFileSystem {
 public:
  HostFS(std::string cwd, base::EditJournal journal)
      : cwd_(std::move(cwd)), journal_(std::move(journal)) {}

  base::Result<std::string> Getwd() override { return cwd_; }

  base::Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    return base::Glob(pattern);
  }

  base::Result<std::unique_ptr<File>> Open(const std::string& path) override {
    return hostFile(base::File::OpenNonblocking(path));
  }

  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    base::ScopedFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(base::NewPathError("open", path, errno));
    return listDir(dir.get(), path);
  }

  base::Result<std::string> ReadFile(const std::string& path) override {
    return readRegular(base::File::OpenNonblocking(path), path);
  }

  base::Result<base::FileInfo> Stat(const std::string& path) override { return base::Stat(path); }

  base::Result<std::string> UserHomeDir() override { return base::HomeDir(); }

  base::Status WalkDir(const std::string& root, const base::WalkFunc& fn) override {
    return base::Walk(root, fn);
  }

  // Replaces the file whole, so a failed write leaves the old content, except
  // where only a write in place keeps what the file carries (see
  // base::EditFileAt); a symbolic link is written at its target and stays a
  // link.
  base::Status WriteFile(const std::string& path, const std::string& data, mode_t perm) override {
    auto target = WriteTarget(path);
    if (!target) return std::unexpected(target.error());
    const std::string dir = base::path::Dir(*target);
    base::ScopedFd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0) return std::unexpected(base::NewPathError("open", path, errno));
    return replaceIn(dirfd.get(), dir, base::path::Base(*target), path, data, perm, journal_);
  }

  // The same operations on a checked, link-free path, never following a link.

  base::Result<std::unique_ptr<File>> OpenResolved(const std::string& resolved,
                                                   const std::string& name) override {
    return hostFile(base::File::OpenNonblockingNoFollow(resolved, name));
  }

  base::Result<std::vector<DirEntry>> ReadDirResolved(const std::string& resolved,
                                                      const std::string& name) override {
    auto dir = base::OpenNoFollow(resolved, O_PATH | O_DIRECTORY, name);
    if (!dir) return std::unexpected(dir.error());
    base::ScopedFd fd(*dir);
    return listDir(fd.get(), name);
  }

  base::Result<std::string> ReadFileResolved(const std::string& resolved,
                                             const std::string& name) override {
    return readRegular(base::File::OpenNonblockingNoFollow(resolved, name), name);
  }

  base::Result<base::FileInfo> StatResolved(const std::string& resolved,
                                            const std::string& name) override {
    auto opened = base::OpenNoFollow(resolved, O_PATH, name);
    if (!opened) return std::unexpected(opened.error());
    base::ScopedFd fd(*opened);
    return base::Fstat(fd.get(), name);
  }

  base::Status WriteFileResolved(const std::string& resolved, const std::string& name,
                                 const std::string& data, mode_t perm) override {
    const std::string dir = base::path::Dir(resolved);
    auto opened = base::OpenNoFollow(dir, O_PATH | O_DIRECTORY, name);
    if (!opened) return std::unexpected(opened.error());
    base::ScopedFd dirfd(*opened);
    return replaceIn(dirfd.get(), dir, base::path::Base(resolved), name, data, perm, journal_);
  }

 private:
  const std::string cwd_;
  const base::EditJournal journal_;
};

}  // namespace

std::shared_ptr<FileSystem> NewFileSystem(std::string cwd, base::EditJournal journal) {
  return std::make_shared<HostFS>(std::move(cwd), std::move(journal));
}

}  // namespace nuvrel::sdk::sandbox::host
