/*
 * Wraps file descriptors as the connection's byte streams. FdReader::New creates an eventfd that
 * Read polls alongside the input descriptor, and Close writes to it so that a read blocked in
 * another thread returns ErrReaderClosed; the destructor closes both descriptors. FdWriter loops
 * until every byte is written, retrying interrupted calls and polling for room when the descriptor
 * is non-blocking.
 */
#include "acp/jsonrpc/stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fs/path_error.h"
#include "base/proc/process.h"

namespace nuvrel::acp::jsonrpc {

const base::Error ErrReaderClosed = base::Error::New("acp/jsonrpc: reader closed");

base::Result<std::unique_ptr<FdReader>> FdReader::New(int fd, bool owned, std::string_view name) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    // Ownership passes even on failure: an owned descriptor is closed here, so the caller must not
    // close it again.
    if (owned) ::close(fd);
    return std::unexpected(base::NewSyscallError("eventfd", err));
  }
  return std::unique_ptr<FdReader>(new FdReader(fd, owned, wake, name));
}

FdReader::FdReader(int fd, bool owned, int wake_fd, std::string_view name)
    : fd_(fd), owned_(owned), wake_fd_(wake_fd), name_(name) {}

FdReader::~FdReader() {
  ::close(wake_fd_);
  if (owned_) ::close(fd_);
}

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return std::unexpected(ErrReaderClosed);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::NewSyscallError("poll", errno));
    }
    // The wake descriptor is checked first, so a closed reader fails even when input is also
    // ready; the eventfd is never read, so it stays readable after Close.
    if (fds[1].revents != 0) return std::unexpected(ErrReaderClosed);
    if (fds[0].revents == 0) continue;
    // Readable (or hung up, or in error): the read itself tells which.
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // EAGAIN on a non-blocking descriptor goes back to poll instead of failing.
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(base::NewPathError("read", name_, errno));
  }
}

void FdReader::Close() {
  // exchange makes only the first Close write the wake event.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // An eventfd counter cannot overflow from one write; nothing to report.
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

FdWriter::FdWriter(int fd, bool owned, std::string_view name)
    : fd_(fd), owned_(owned), name_(name) {
  base::IgnoreSigpipe();
}

FdWriter::~FdWriter() {
  if (owned_) ::close(fd_);
}

base::Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd pfd = {fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        return std::unexpected(base::NewSyscallError("poll", errno));
      }
      continue;
    }
    return std::unexpected(base::NewPathError("write", name_, errno));
  }
  return base::Ok();
}

}  // namespace nuvrel::acp::jsonrpc
