#pragma once
// Test helper: a pipe whose two descriptors close with it unless handed on.

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace nuvrel::acp::jsonrpc::testing {

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    read_fd = fds[0];
    write_fd = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }

  // Hands a descriptor to an owner that closes it.
  int TakeRead() { return std::exchange(read_fd, -1); }
  int TakeWrite() { return std::exchange(write_fd, -1); }
  void CloseRead() {
    if (read_fd >= 0) ::close(std::exchange(read_fd, -1));
  }
  void CloseWrite() {
    if (write_fd >= 0) ::close(std::exchange(write_fd, -1));
  }
};

}  // namespace nuvrel::acp::jsonrpc::testing
