#include "sdk/sandbox/bwrap/seccomp.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::sandbox::bwrap {
namespace {

// The socket type without the SOCK_NONBLOCK and SOCK_CLOEXEC flags.
constexpr scmp_datum_t kSocketTypeMask = 0xf;

base::Error failed(const char* what, int rc) {
  return base::Errorf("sandbox: seccomp %s: %w", what, base::NewErrnoError(-rc));
}

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<std::string> build() {
  std::unique_ptr<void, FilterDeleter> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::unexpected(base::Error::New("sandbox: seccomp init failed"));
  if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
    if (int rc = seccomp_arch_add(ctx.get(), SCMP_ARCH_X86); rc != 0 && rc != -EEXIST) {
      return std::unexpected(failed("add the x86 architecture", rc));
    }
  }
  if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
      rc != 0) {
    return std::unexpected(failed("rule for socket", rc));
  }
  // Only a stream pair is made. The kernel turns a raw pair into a datagram
  // one, so the filter names every other type the mask leaves (datagram,
  // raw, seqpacket and those no kernel knows yet), not the ones it refuses.
  for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
    if (type == SOCK_STREAM) continue;
    if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 2,
                                  SCMP_A0(SCMP_CMP_EQ, AF_UNIX),
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type));
        rc != 0) {
      return std::unexpected(failed("rule for socketpair", rc));
    }
  }
  if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
      rc != 0) {
    return std::unexpected(failed("rule for io_uring_setup", rc));
  }
  FdCloser out{::memfd_create("nuvrel-seccomp", MFD_CLOEXEC)};
  if (out.fd < 0) return std::unexpected(failed("memfd_create", -errno));
  if (int rc = seccomp_export_bpf(ctx.get(), out.fd); rc != 0) {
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
