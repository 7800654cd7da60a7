#pragma once
// Unix sockets on the host, for tests of what a sandboxed command can reach:
// a listener on a path (a container engine's, an agent's, a tmux server's)
// or in the abstract namespace under that name (a leading NUL, as X11 and
// D-Bus keep theirs), or a bound datagram socket, as /dev/log and journald
// listen.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace nuvrel::base::testkit {

// The address of a unix socket: `name` as a path, or in the abstract
// namespace.
inline std::pair<sockaddr_un, socklen_t> UnixAddress(const std::string& name, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  const std::size_t len = std::min(name.size(), sizeof addr.sun_path - 1 - at);
  std::memcpy(addr.sun_path + at, name.data(), len);
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + len + (at ^ 1))};
}

// A listening stream socket, or a bound datagram socket, at `name`; closed
// (and its path removed) with the object.
class HostUnixSocket {
 public:
  enum class Kind { kListener, kDatagram };

  HostUnixSocket(std::string name, bool abstract, Kind kind = Kind::kListener)
      : name_(std::move(name)), abstract_(abstract), kind_(kind) {
    fd_ = ::socket(
        AF_UNIX,
        (kind == Kind::kListener ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto [addr, len] = UnixAddress(name_, abstract_);
    if (!abstract_) (void)::unlink(name_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          (kind == Kind::kDatagram || ::listen(fd_, 8) == 0);
  }
  ~HostUnixSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (!abstract_) (void)::unlink(name_.c_str());
  }
  HostUnixSocket(const HostUnixSocket&) = delete;
  HostUnixSocket& operator=(const HostUnixSocket&) = delete;

  bool ok() const { return ok_; }

  // What reached the socket so far: the datagrams, one a line, or for a
  // listener a line "connection" for each connection made to it.
  std::string Received() const {
    std::string got;
    if (kind_ == Kind::kListener) {
      for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(conn);
        got += "connection\n";
      }
      return got;
    }
    char buf[256];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      got.append(buf, static_cast<std::size_t>(n)).push_back('\n');
    }
    return got;
  }

 private:
  std::string name_;
  bool abstract_;
  Kind kind_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace nuvrel::base::testkit
