#pragma once
// The system-call filter of every sandboxed command. A unix socket bound to
// a path on the host (a container engine's, an ssh or gpg agent's, a tmux
// server's) is reached by any command that can see the path, and one in the
// abstract namespace (X11, D-Bus) by any command in the host's network
// namespace, which a network grant keeps. Seccomp cannot look at the address
// a connect names, so the filter refuses to make a unix socket at all:
// socket(AF_UNIX, ...) fails with EACCES, with the network or without. Pairs
// of connected stream sockets (socketpair) and pipes keep working; a pair of
// any other type is refused too, since a datagram socket (which a raw pair
// becomes) may send to any path it names.
// Name lookups that would ask nscd or systemd-resolved over a unix socket
// fall back to the files and to DNS over UDP.

#include <string>

#include "base/errors/errors.h"

namespace nuvrel::sdk::sandbox::bwrap {

// The filter compiled for this machine's architecture (and the 32-bit one
// beside x86-64), as the program bwrap reads with --seccomp. Each rule reads
// an argument as wide as the kernel does (an int is its low 32 bits). Also
// refused: io_uring_setup (ENOSYS), whose rings make sockets and connect
// without a system call the filter could see; on the 32-bit x86 ABI, every
// socket and pair made through socketcall, whose arguments the filter cannot
// read. A call of any other ABI (x32 among them) kills the caller.
base::Result<std::string> NoUnixSocketFilter();

}  // namespace nuvrel::sdk::sandbox::bwrap
