#include "sdk/sandbox/bwrap/seccomp.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nuvrel::sdk::sandbox::bwrap {
namespace {

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_THREAD;
constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EACCES;
constexpr std::uint32_t kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
// What a program the interpreter below cannot read returns.
constexpr std::uint32_t kUnreadable = 0xdeadbeef;

// A family or type with high bits set, which the kernel, reading an int,
// drops.
constexpr std::uint64_t kHigh = 0x100000000;
constexpr std::uint64_t kAllHigh = 0xffffffff00000000;

// Runs a classic BPF program on one system call as the kernel runs a
// seccomp filter, and returns the action. Only what libseccomp emits is
// understood; anything else fails the test.
std::uint32_t RunFilter(const std::string& program, const seccomp_data& call) {
  std::vector<sock_filter> code(program.size() / sizeof(sock_filter));
  std::memcpy(code.data(), program.data(), code.size() * sizeof(sock_filter));
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  std::array<std::uint32_t, BPF_MEMWORDS> mem{};
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const sock_filter& in = code[pc];
    const std::uint32_t operand = BPF_SRC(in.code) == BPF_X ? x : in.k;
    switch (BPF_CLASS(in.code)) {
      case BPF_LD:
        if (in.code == (BPF_LD | BPF_W | BPF_ABS) && in.k + 4 <= sizeof call) {
          std::memcpy(&a, reinterpret_cast<const char*>(&call) + in.k, 4);
        } else if (BPF_MODE(in.code) == BPF_IMM) {
          a = in.k;
        } else if (BPF_MODE(in.code) == BPF_MEM && in.k < mem.size()) {
          a = mem[in.k];
        } else {
          ADD_FAILURE() << "load " << in.code;
          return kUnreadable;
        }
        break;
      case BPF_LDX:
        if (BPF_MODE(in.code) == BPF_IMM) {
          x = in.k;
        } else if (BPF_MODE(in.code) == BPF_MEM && in.k < mem.size()) {
          x = mem[in.k];
        } else {
          ADD_FAILURE() << "load x " << in.code;
          return kUnreadable;
        }
        break;
      case BPF_ST:
      case BPF_STX:
        if (in.k >= mem.size()) return kUnreadable;
        mem[in.k] = BPF_CLASS(in.code) == BPF_ST ? a : x;
        break;
      case BPF_ALU:
        if (BPF_OP(in.code) == BPF_AND) {
          a &= operand;
        } else if (BPF_OP(in.code) == BPF_OR) {
          a |= operand;
        } else {
          ADD_FAILURE() << "alu " << in.code;
          return kUnreadable;
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(in.code) == BPF_JA) {
          pc += in.k;
          break;
        }
        bool taken = false;
        switch (BPF_OP(in.code)) {
          case BPF_JEQ:
            taken = a == operand;
            break;
          case BPF_JGT:
            taken = a > operand;
            break;
          case BPF_JGE:
            taken = a >= operand;
            break;
          case BPF_JSET:
            taken = (a & operand) != 0;
            break;
          default:
            ADD_FAILURE() << "jump " << in.code;
            return kUnreadable;
        }
        pc += taken ? in.jt : in.jf;
        break;
      }
      case BPF_RET:
        return BPF_RVAL(in.code) == BPF_A ? a : in.k;
      case BPF_MISC:
        if (BPF_MISCOP(in.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      default:
        ADD_FAILURE() << "instruction " << in.code;
        return kUnreadable;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return kUnreadable;
}

struct Call {
  const char* name;
  std::uint32_t arch;
  int nr;
  std::array<std::uint64_t, 6> args;
  std::uint32_t want;
};

void ExpectActions(const std::vector<Call>& calls) {
  auto filter = NoUnixSocketFilter();
  ASSERT_TRUE(filter) << filter.error().Message();
  for (const Call& c : calls) {
    seccomp_data data{};
    data.nr = c.nr;
    data.arch = c.arch;
    std::memcpy(data.args, c.args.data(), sizeof data.args);
    EXPECT_EQ(RunFilter(*filter, data), c.want) << c.name;
  }
}

#if defined(__x86_64__)

// The kernel reads the family of socket and socketpair, and the type of
// socketpair, as an int: each rule looks at those 32 bits, neither fewer
// (a high word set must not slip past) nor more (a family the kernel reads
// as AF_INET is not refused for its high word).
TEST(SeccompFilterTest, EachRuleReadsTheArgumentAsTheKernelDoes) {
  const std::uint32_t arch = AUDIT_ARCH_X86_64;
  ExpectActions({
      {"unix socket", arch, SYS_socket, {AF_UNIX, SOCK_STREAM}, kRefused},
      {"unix socket, high word set", arch, SYS_socket, {kHigh | AF_UNIX, SOCK_STREAM}, kRefused},
      {"unix socket, high word all ones",
       arch,
       SYS_socket,
       {kAllHigh | AF_UNIX, SOCK_STREAM},
       kRefused},
      {"inet socket", arch, SYS_socket, {AF_INET, SOCK_STREAM}, kAllow},
      {"inet socket, high word set", arch, SYS_socket, {kAllHigh | AF_INET, SOCK_STREAM}, kAllow},
      {"stream pair", arch, SYS_socketpair, {AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC}, kAllow},
      {"stream pair, high words set",
       arch,
       SYS_socketpair,
       {kHigh | AF_UNIX, kAllHigh | SOCK_STREAM},
       kAllow},
      {"datagram pair, family's high word set",
       arch,
       SYS_socketpair,
       {kHigh | AF_UNIX, SOCK_DGRAM},
       kRefused},
      {"raw pair, family's high word set",
       arch,
       SYS_socketpair,
       {kHigh | AF_UNIX, SOCK_RAW},
       kRefused},
      {"seqpacket pair, family's high word set",
       arch,
       SYS_socketpair,
       {kHigh | AF_UNIX, SOCK_SEQPACKET},
       kRefused},
      {"datagram pair, type's high word set",
       arch,
       SYS_socketpair,
       {AF_UNIX, kAllHigh | SOCK_DGRAM},
       kRefused},
      {"inet pair, high word set", arch, SYS_socketpair, {kHigh | AF_INET, SOCK_DGRAM}, kAllow},
      {"io_uring_setup", arch, SYS_io_uring_setup, {}, kNoSys},
      {"an ordinary call", arch, SYS_getpid, {}, kAllow},
  });
}

// The 32-bit x86 ABI: its direct calls are filtered as the 64-bit ones, and
// socketcall, whose arguments lie in the caller's memory behind a pointer
// the filter cannot follow, makes neither a socket nor a pair (whatever the
// pointer's bits); its other operations, on sockets already made, pass.
// The x32 ABI reports the 64-bit architecture with the x32 bit in the
// number; those calls, and those of any other architecture, kill the
// caller.
TEST(SeccompFilterTest, TheOtherABIsOfX86MakeNoUnixSocket) {
  constexpr std::uint32_t i386 = AUDIT_ARCH_I386;
  constexpr int kSocket32 = 359;
  constexpr int kSocketpair32 = 360;
  constexpr int kSocketcall32 = 102;
  constexpr int kGetpid32 = 20;
  constexpr int kIoUringSetup32 = 425;
  // The operations of socketcall.
  constexpr std::uint64_t kOpSocket = 1;
  constexpr std::uint64_t kOpConnect = 3;
  constexpr std::uint64_t kOpSocketpair = 8;
  constexpr int kX32Bit = 0x40000000;
  ExpectActions({
      {"32-bit unix socket", i386, kSocket32, {AF_UNIX, SOCK_STREAM}, kRefused},
      {"32-bit inet socket", i386, kSocket32, {AF_INET, SOCK_STREAM}, kAllow},
      {"32-bit stream pair", i386, kSocketpair32, {AF_UNIX, SOCK_STREAM}, kAllow},
      {"32-bit datagram pair", i386, kSocketpair32, {AF_UNIX, SOCK_DGRAM}, kRefused},
      {"32-bit seqpacket pair", i386, kSocketpair32, {AF_UNIX, SOCK_SEQPACKET}, kRefused},
      {"socketcall socket", i386, kSocketcall32, {kOpSocket, 0x1000}, kRefused},
      {"socketcall pair, aligned block", i386, kSocketcall32, {kOpSocketpair, 0x1000}, kRefused},
      {"socketcall pair, block at ...1", i386, kSocketcall32, {kOpSocketpair, 0x1001}, kRefused},
      {"socketcall pair, block at ...2", i386, kSocketcall32, {kOpSocketpair, 0x1002}, kRefused},
      {"socketcall connect", i386, kSocketcall32, {kOpConnect, 0x1000}, kAllow},
      {"32-bit io_uring_setup", i386, kIoUringSetup32, {}, kNoSys},
      {"32-bit ordinary call", i386, kGetpid32, {}, kAllow},
      {"x32 unix socket", AUDIT_ARCH_X86_64, kX32Bit | SYS_socket, {AF_UNIX, SOCK_STREAM}, kKill},
      {"x32 datagram pair",
       AUDIT_ARCH_X86_64,
       kX32Bit | SYS_socketpair,
       {AF_UNIX, SOCK_DGRAM},
       kKill},
      {"another architecture", AUDIT_ARCH_AARCH64, 198, {AF_UNIX, SOCK_STREAM}, kKill},
  });
}

#endif  // __x86_64__

// The filter as the kernel runs it, in a child of this test: the raw system
// calls, with high words that libc's wrappers would drop. Each row's result
// is the errno, 0 for a call that made its socket.
TEST(SeccompFilterTest, TheKernelRefusesUnixSocketsByAnyFamilyWord) {
  auto filter = NoUnixSocketFilter();
  ASSERT_TRUE(filter) << filter.error().Message();
  struct Row {
    const char* name;
    long nr;
    std::uint64_t family, type;
    int want;
  };
  const std::vector<Row> rows = {
      {"socket, high word set", SYS_socket, kHigh | AF_UNIX, SOCK_STREAM, EACCES},
      {"socket, high word all ones", SYS_socket, kAllHigh | AF_UNIX, SOCK_STREAM, EACCES},
      {"datagram pair", SYS_socketpair, kHigh | AF_UNIX, SOCK_DGRAM, EACCES},
      {"raw pair", SYS_socketpair, kHigh | AF_UNIX, SOCK_RAW, EACCES},
      {"seqpacket pair", SYS_socketpair, kHigh | AF_UNIX, SOCK_SEQPACKET, EACCES},
      {"inet socket, high word set", SYS_socket, kAllHigh | AF_INET, SOCK_STREAM, 0},
      {"stream pair, high words set", SYS_socketpair, kHigh | AF_UNIX, kAllHigh | SOCK_STREAM, 0},
  };
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    sock_fprog prog{static_cast<unsigned short>(filter->size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(filter->data())};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      ::_exit(2);
    }
    for (const Row& row : rows) {
      int pair[2];
      const long made = ::syscall(row.nr, row.family, row.type, 0, pair);
      const int result = made < 0 ? errno : 0;
      if (::write(out[1], &result, sizeof result) != sizeof result) ::_exit(3);
    }
#if defined(__x86_64__)
    // An x32 call, which this kernel may not even serve: the filter ends
    // the caller before the kernel looks.
    ::syscall(0x40000000 | SYS_socket, AF_UNIX, SOCK_STREAM, 0);
#endif
    ::_exit(0);
  }
  ::close(out[1]);
  for (const Row& row : rows) {
    int result = -1;
    ASSERT_EQ(::read(out[0], &result, sizeof result), static_cast<ssize_t>(sizeof result))
        << row.name;
    EXPECT_EQ(result, row.want) << row.name << ": " << std::strerror(result);
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
#if defined(__x86_64__)
  ASSERT_TRUE(WIFSIGNALED(status)) << "x32 socket call returned; status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
#else
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::bwrap
