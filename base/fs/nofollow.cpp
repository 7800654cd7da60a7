#include "base/fs/nofollow.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/fs/path_error.h"

namespace nuvrel::base {
namespace {

std::atomic<bool> force_fallback{false};
// Cleared once the kernel says it has no openat2, so later calls go straight
// to the fallback.
std::atomic<bool> have_openat2{true};

int openat2NoSymlinks(const std::string& path, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel may ask to retry when a rename raced the lookup.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

Result<int> openAndConfirm(const std::string& path, int flags, const std::string& name) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A directory asked for without following a final link says ENOTDIR.
    struct stat st {};
    if (err == ENOTDIR && (flags & O_DIRECTORY) != 0 && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    return std::unexpected(NewPathError("open", name, err));
  }
  auto fail = [&](Error err) -> Result<int> {
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  // O_PATH with O_NOFOLLOW opens a final link itself.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(NewPathError("open", name, errno));
  if (S_ISLNK(st.st_mode)) return fail(NewPathError("open", name, ELOOP));
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  char real[PATH_MAX];
  const ssize_t n = ::readlink(proc.c_str(), real, sizeof real);
  if (n < 0 || static_cast<size_t>(n) >= sizeof real) {
    return fail(NewPathError("open", name, "cannot confirm the path holds no symbolic link"));
  }
  // Any difference means a link was followed on the way.
  if (std::string(real, static_cast<size_t>(n)) != path) {
    return fail(NewPathError("open", name, ELOOP));
  }
  return fd;
}

}  // namespace

Result<int> OpenNoFollow(const std::string& path, int flags, const std::string& name) {
  flags |= O_CLOEXEC;
  if (!force_fallback.load() && have_openat2.load()) {
    const int fd = openat2NoSymlinks(path, flags);
    if (fd >= 0) return fd;
    // A kernel without openat2 says ENOSYS; a seccomp filter that does not
    // know it may say EPERM, which the fallback then confirms or repeats.
    if (errno == ENOSYS) {
      have_openat2.store(false);
    } else if (errno != EPERM) {
      return std::unexpected(NewPathError("open", name, errno));
    }
  }
  return openAndConfirm(path, flags, name);
}

namespace nofollow_testing {
void ForceFallback(bool on) {
  force_fallback.store(on);
}
}  // namespace nofollow_testing

}  // namespace nuvrel::base
