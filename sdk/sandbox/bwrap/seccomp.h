#pragma once
// The system-call filter of a command without the network. A new network
// namespace stops TCP and abstract unix sockets, but not a unix socket bound
// to a path on the host (a container engine's, an ssh or gpg agent's): any
// command that can see the path could connect to it. Seccomp cannot look at
// the path a connect names, so the filter refuses to make a unix socket at
// all: socket(AF_UNIX, ...) fails with EACCES. Pairs of connected stream
// sockets (socketpair) and pipes keep working; a datagram pair is refused
// too, since a datagram socket may send to any path it names.

#include <string>

#include "base/errors/errors.h"

namespace nuvrel::sdk::sandbox::bwrap {

// The filter compiled for this machine's architecture (and the 32-bit one
// beside x86-64), as the program bwrap reads with --seccomp. Also refused:
// io_uring_setup (ENOSYS), whose rings make sockets and connect without a
// system call the filter could see; on the 32-bit x86 ABI, every socket made
// through socketcall, whose arguments the filter cannot read.
base::Result<std::string> NoUnixSocketFilter();

}  // namespace nuvrel::sdk::sandbox::bwrap
