#include "base/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs/path_error.h"

namespace nuvrel::base {

namespace {

// Opens `path` with `open_flags` added and takes the exclusive flock with
// `lock_flags` added; -1 with errno EWOULDBLOCK when LOCK_NB found it held.
// With `lock_optional`, a file system without locks leaves the file open
// and unheld.
Result<int> OpenLocked(const std::string& path, int open_flags, int lock_flags,
                       bool lock_optional = false) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | open_flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | lock_flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    const bool held_elsewhere = e == EWOULDBLOCK && (lock_flags & LOCK_NB) != 0;
    if (lock_optional && !held_elsewhere) return fd;
    ::close(fd);
    if (held_elsewhere) return -1;
    return std::unexpected(NewPathError("flock", path, e));
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path) {
  auto fd = OpenLocked(path, 0, 0);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd, path);
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  auto fd = OpenLocked(path, 0, LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(*fd, path));
}

Result<FileLock> FileLock::CreateHeld(const std::string& path) {
  auto fd = OpenLocked(path, O_EXCL, LOCK_NB, /*lock_optional=*/true);
  if (!fd) return std::unexpected(fd.error());
  // A sweep that found the file before it was held holds it now, or has
  // removed it already.
  struct stat st {};
  if (*fd < 0 || (::fstat(*fd, &st) == 0 && st.st_nlink == 0)) {
    if (*fd >= 0) ::close(*fd);
    return std::unexpected(NewPathError("open", path, EEXIST));
  }
  return FileLock(*fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  Release();
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // Unlock explicitly: a forked child may still share this open file, and
  // closing our copy alone would leave the lock held.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace nuvrel::base
