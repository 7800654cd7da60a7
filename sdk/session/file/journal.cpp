/*
 * Keeps a journal of newline-ended lines beside a document. ReadJournal returns the complete lines
 * from a byte offset, the offset just past them as End, and the file's info. AppendJournal first
 * cuts the file back to a given end, then appends a line, syncs it and reports the file's info
 * afterwards. System calls interrupted by a signal are repeated, and every descriptor is closed on
 * each return path.
 */
#include "sdk/session/file/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/path_error.h"

namespace nuvrel::sdk::session::file {

namespace {

// Repeats f only while it fails with EINTR; success and any other error are returned as they are.
template <typename F>
auto Retrying(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Closes the descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string JournalPath(std::string_view document) {
  return std::string(document) + ".journal";
}

base::Result<std::optional<JournalBytes>> ReadJournal(const std::string& path, std::int64_t from) {
  // Non-blocking, so that a FIFO put in its place cannot hold a reader.
  const Descriptor fd(
      Retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (fd.get() < 0) {
    // A missing journal is not an error: the caller gets an empty optional.
    if (errno == ENOENT) return std::optional<JournalBytes>();
    return std::unexpected(base::NewPathError("open", path, errno));
  }
  JournalBytes out;
  auto info = base::Fstat(fd.get(), path);
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular())
    return std::unexpected(base::NewPathError("read", path, "not a regular file"));
  out.File = *info;
  out.End = from;
  // Nothing past from: Lines stays empty and End equals from.
  if (info->size <= from) return std::optional<JournalBytes>(std::move(out));
  std::string bytes(static_cast<std::size_t>(info->size - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = Retrying([&] {
      return ::pread(fd.get(), bytes.data() + got, bytes.size() - got,
                     static_cast<off_t>(from + static_cast<std::int64_t>(got)));
    });
    if (n < 0) return std::unexpected(base::NewPathError("read", path, errno));
    // The file shrank while it was being read, so stop with what was read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // Only complete lines count. For example, from=100 and bytes "a\nb" give Lines "a\n" and End
  // 102, and "b" is read again once its newline arrives.
  const std::size_t last = bytes.rfind('\n');
  bytes.resize(last == std::string::npos ? 0 : last + 1);
  out.End = from + static_cast<std::int64_t>(bytes.size());
  out.Lines = std::move(bytes);
  return std::optional<JournalBytes>(std::move(out));
}

base::Status AppendJournal(const std::string& path, std::int64_t end, std::string_view line,
                           base::FileInfo& written) {
  const Descriptor fd(
      Retrying([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW); }));
  if (fd.get() < 0) return std::unexpected(base::NewPathError("open", path, errno));
  auto info = base::Fstat(fd.get(), path);
  if (!info) return std::unexpected(info.error());
  // Bytes past end, such as a partial line no reader accepted, are cut off. O_APPEND then writes
  // the new line right after the last accepted one.
  if (info->size > end && Retrying([&] { return ::ftruncate(fd.get(), end); }) != 0) {
    return std::unexpected(base::NewPathError("truncate", path, errno));
  }
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n =
        Retrying([&] { return ::write(fd.get(), line.data() + done, line.size() - done); });
    if (n < 0) return std::unexpected(base::NewPathError("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  // The line must be on disk before the caller relies on it.
  if (Retrying([&] { return ::fdatasync(fd.get()); }) != 0) {
    return std::unexpected(base::NewPathError("sync", path, errno));
  }
  auto after = base::Fstat(fd.get(), path);
  if (!after) return std::unexpected(after.error());
  written = *after;
  return base::Ok();
}

}  // namespace nuvrel::sdk::session::file
