#pragma once
// The byte streams a connection runs over: a reader of its input, a writer of
// its output, and their implementation over file descriptors (pipes, the
// process's own stdin and stdout).

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::acp::jsonrpc {

// Error of a read from a reader that was closed.
extern const base::Error ErrReaderClosed;  // "acp/jsonrpc: reader closed"

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until input is available, then reads up to `n` bytes; 0 means the
  // input has ended. One reader thread at a time.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A reader that can also be closed. Closing is safe from any thread while
// another thread is blocked in Read: that read, and every later one, fails
// with ErrReaderClosed.
class ClosableReader : public Reader {
 public:
  virtual void Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails. Callers serialise their writes.
  virtual base::Status Write(std::string_view data) = 0;
};

// Reads a file descriptor. A blocked read waits in poll() on the descriptor
// and on a wake descriptor, so Close ends it without closing the descriptor
// under it; the descriptor itself is closed only by the destructor, and only
// when the reader owns it.
class FdReader final : public ClosableReader {
 public:
  // `name` is used in error texts ("read stdin: ...").
  static base::Result<std::unique_ptr<FdReader>> New(int fd, bool owned, std::string_view name);
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  ~FdReader() override;

  base::Result<size_t> Read(char* buf, size_t n) override;
  void Close() override;

 private:
  FdReader(int fd, bool owned, int wake_fd, std::string_view name);

  const int fd_;
  const bool owned_;
  const int wake_fd_;  // eventfd, readable once the reader is closed
  const std::string name_;
  std::atomic<bool> closed_{false};
};

// Writes a file descriptor. A pipe whose reader is gone fails the write with
// "broken pipe" instead of raising SIGPIPE; a non-blocking descriptor is
// waited on until it takes the rest.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned, std::string_view name);
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() override;

  base::Status Write(std::string_view data) override;

 private:
  const int fd_;
  const bool owned_;
  const std::string name_;
};

}  // namespace nuvrel::acp::jsonrpc
