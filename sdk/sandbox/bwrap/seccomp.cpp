#include "sdk/sandbox/bwrap/seccomp.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::sandbox::bwrap {
namespace {

// The family of socket and socketpair and the type of socketpair are ints:
// the kernel reads the low 32 bits of the register and drops the rest, so
// the filter compares exactly those bits. Compared as 64-bit values, a
// family of 0x100000001 would pass the filter and make an AF_UNIX socket.
constexpr scmp_datum_t kIntMask = 0xffffffff;
// The socket type without the SOCK_NONBLOCK and SOCK_CLOEXEC flags.
constexpr scmp_datum_t kSocketTypeMask = 0xf;
// The operations of the 32-bit socketcall that make sockets.
constexpr scmp_datum_t kSocketcallSocket = 1;
constexpr scmp_datum_t kSocketcallSocketpair = 8;

base::Error failed(const char* what, int rc) {
  return base::Errorf("sandbox: seccomp %s: %w", what, base::NewErrnoError(-rc));
}

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// An empty filter for one architecture. A call of any architecture the
// filter was not built for (x32 on x86-64, which the kernel reports as
// x86-64 with the x32 bit in the number, among them) kills the caller: the
// sandbox runs no such program, and its calls would pass the rules below.
base::Result<Filter> newFilter(std::uint32_t arch) {
  Filter ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::unexpected(base::Error::New("sandbox: seccomp init failed"));
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL); rc != 0) {
    return std::unexpected(failed("set the action for other architectures", rc));
  }
  if (arch != SCMP_ARCH_NATIVE && arch != seccomp_arch_native()) {
    if (int rc = seccomp_arch_remove(ctx.get(), SCMP_ARCH_NATIVE); rc != 0) {
      return std::unexpected(failed("remove the native architecture", rc));
    }
    if (int rc = seccomp_arch_add(ctx.get(), arch); rc != 0) {
      return std::unexpected(failed("add an architecture", rc));
    }
  }
  return ctx;
}

base::Status addRules(void* ctx) {
  if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, kIntMask, AF_UNIX));
      rc != 0) {
    return std::unexpected(failed("rule for socket", rc));
  }
  // Only a stream pair is made. The kernel turns a raw pair into a datagram
  // one, so the filter names every other type the mask leaves (datagram,
  // raw, seqpacket and those no kernel knows yet), not the ones it refuses.
  for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
    if (type == SOCK_STREAM) continue;
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 2,
                                  SCMP_A0(SCMP_CMP_MASKED_EQ, kIntMask, AF_UNIX),
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type));
        rc != 0) {
      return std::unexpected(failed("rule for socketpair", rc));
    }
  }
  if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
      rc != 0) {
    return std::unexpected(failed("rule for io_uring_setup", rc));
  }
  return base::Ok();
}

// The 32-bit x86 filter. Its own socket and socketpair calls are filtered
// as the 64-bit ones; socketcall takes its arguments from the caller's
// memory, which a filter cannot read (libseccomp, given the rules above,
// compares the block's address as if it were the type), so the operations
// that make a socket or a pair are refused whatever they ask for. A 32-bit
// program that calls socket through socketcall, as glibc does, makes no
// socket at all; its other socket calls, and every other call, pass.
base::Result<Filter> x86Filter() {
  auto ctx = newFilter(SCMP_ARCH_X86);
  if (!ctx) return ctx;
  // First: libseccomp then drops the socketcall forms it makes of the rules
  // below as covered (added after them, it leaks the nodes it prunes).
  for (const scmp_datum_t op : {kSocketcallSocket, kSocketcallSocketpair}) {
    if (int rc = seccomp_rule_add(ctx->get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketcall), 1,
                                  SCMP_A0(SCMP_CMP_EQ, op));
        rc != 0) {
      return std::unexpected(failed("rule for socketcall", rc));
    }
  }
  if (auto added = addRules(ctx->get()); !added) return std::unexpected(added.error());
  return ctx;
}

base::Result<std::string> build() {
  auto ctx = newFilter(SCMP_ARCH_NATIVE);
  if (!ctx) return std::unexpected(ctx.error());
  if (auto added = addRules(ctx->get()); !added) return std::unexpected(added.error());
  if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
    auto x86 = x86Filter();
    if (!x86) return std::unexpected(x86.error());
    // The merge takes the 32-bit filter over.
    if (int rc = seccomp_merge(ctx->get(), x86->get()); rc != 0) {
      return std::unexpected(failed("merge the x86 filter", rc));
    }
    (void)x86->release();
  }
  FdCloser out{::memfd_create("nuvrel-seccomp", MFD_CLOEXEC)};
  if (out.fd < 0) return std::unexpected(failed("memfd_create", -errno));
  if (int rc = seccomp_export_bpf(ctx->get(), out.fd); rc != 0) {
    return std::unexpected(failed("export", rc));
  }
  std::string program;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(out.fd, buf, sizeof buf, at);
    if (n < 0) return std::unexpected(failed("read the program", -errno));
    if (n == 0) break;
    program.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (program.empty())
    return std::unexpected(base::Error::New("sandbox: seccomp program is empty"));
  return program;
}

}  // namespace

base::Result<std::string> NoUnixSocketFilter() {
  static const base::Result<std::string> filter = build();
  return filter;
}

}  // namespace nuvrel::sdk::sandbox::bwrap
