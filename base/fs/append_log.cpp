#include "base/fs/append_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/path_error.h"

namespace nuvrel::base {

namespace {

template <typename F>
auto Retrying(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Closes the descriptor when it goes.
class LogDescriptor {
 public:
  explicit LogDescriptor(int fd) : fd_(fd) {}
  LogDescriptor(const LogDescriptor&) = delete;
  LogDescriptor& operator=(const LogDescriptor&) = delete;
  ~LogDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::optional<LogLines>> ReadLogLines(const std::string& path, std::int64_t from) {
  // Non-blocking, so that a FIFO put in its place cannot hold a reader.
  const LogDescriptor fd(
      Retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<LogLines>();
    return std::unexpected(NewPathError("open", path, errno));
  }
  LogLines out;
  auto info = Fstat(fd.get(), path);
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular()) return std::unexpected(NewPathError("read", path, "not a regular file"));
  out.File = *info;
  out.End = from;
  if (info->size <= from) return std::optional<LogLines>(std::move(out));
  std::string bytes(static_cast<std::size_t>(info->size - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = Retrying([&] {
      return ::pread(fd.get(), bytes.data() + got, bytes.size() - got,
                     static_cast<off_t>(from + static_cast<std::int64_t>(got)));
    });
    if (n < 0) return std::unexpected(NewPathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const std::size_t last = bytes.rfind('\n');
  bytes.resize(last == std::string::npos ? 0 : last + 1);
  out.End = from + static_cast<std::int64_t>(bytes.size());
  out.Lines = std::move(bytes);
  return std::optional<LogLines>(std::move(out));
}

Status AppendLogLines(const std::string& path, std::int64_t end, std::string_view lines,
                      FileInfo& written, std::optional<mode_t> create_mode) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create_mode ? O_CREAT : 0);
  const LogDescriptor fd(
      Retrying([&] { return ::open(path.c_str(), flags, create_mode.value_or(0)); }));
  if (fd.get() < 0) return std::unexpected(NewPathError("open", path, errno));
  auto info = Fstat(fd.get(), path);
  if (!info) return std::unexpected(info.error());
  if (info->size > end && Retrying([&] { return ::ftruncate(fd.get(), end); }) != 0) {
    return std::unexpected(NewPathError("truncate", path, errno));
  }
  for (std::size_t done = 0; done < lines.size();) {
    const ssize_t n =
        Retrying([&] { return ::write(fd.get(), lines.data() + done, lines.size() - done); });
    if (n < 0) return std::unexpected(NewPathError("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  if (Retrying([&] { return ::fdatasync(fd.get()); }) != 0) {
    return std::unexpected(NewPathError("sync", path, errno));
  }
  auto after = Fstat(fd.get(), path);
  if (!after) return std::unexpected(after.error());
  written = *after;
  return Ok();
}

}  // namespace nuvrel::base
