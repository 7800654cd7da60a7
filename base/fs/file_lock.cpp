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

// Opens `path` and takes the exclusive flock with `flags` added; -1 with
// errno EWOULDBLOCK when LOCK_NB found it held.
Result<int> OpenLocked(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK && (flags & LOCK_NB) != 0) return -1;
    return std::unexpected(NewPathError("flock", path, e));
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path) {
  auto fd = OpenLocked(path, 0);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd, path);
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  auto fd = OpenLocked(path, LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(*fd, path));
}

Result<FileLock> FileLock::CreateHeld(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // A sweep that found the file before it was held holds it now, or has
  // removed it already.
  struct stat st {};
  if ((rc != 0 && errno == EWOULDBLOCK) || (::fstat(fd, &st) == 0 && st.st_nlink == 0)) {
    ::close(fd);
    return std::unexpected(NewPathError("open", path, EEXIST));
  }
  return FileLock(fd, path);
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
