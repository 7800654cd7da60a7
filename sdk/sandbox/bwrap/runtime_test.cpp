#include "sdk/sandbox/bwrap/runtime.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/proc/test_helpers.h"
#include "base/testing/loopback_listener.h"
#include "base/testing/unix_socket.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/internal/cmdsession/session_testing.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::sdk::sandbox::bwrap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace policy = internal::policy;
using base::testkit::HostUnixSocket;
using base::testkit::LoopbackListener;
using base::testkit::UnixAddress;
using internal::fsboundary::testing::OutsideScratchDir;

const std::string kDocs = kBubblewrapDocs;

constexpr char kUnixProbeEnv[] = "NUVREL_TEST_UNIX_PROBE";

// Run inside the sandbox as this test binary with kUnixProbeEnv naming a
// socket path: prints whether a unix socket reaches that path and the
// abstract socket of the same name, and whether a stream socketpair and a
// pipe work, then exits before any test runs.
const bool kUnixProbe = [] {
  const char* path = std::getenv(kUnixProbeEnv);
  if (path == nullptr) return false;
  std::string out;
  for (const bool abstract : {false, true}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto [addr, len] = UnixAddress(path, abstract);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    out += abstract ? " abstract:" : "connect:";
    out += connected ? "yes" : "no";
  }
  sockaddr_un addr{};
  int pair[2];
  const bool paired = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 &&
                      ::write(pair[0], "p", 1) == 1 && ::read(pair[1], &addr, 1) == 1;
  out += paired ? " socketpair:yes" : " socketpair:no";
  int dgram[2];
  out += ::socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram) == 0 ? " dgram:yes" : " dgram:no";
  int pipe_fds[2];
  const bool piped = ::pipe(pipe_fds) == 0 && ::write(pipe_fds[1], "p", 1) == 1 &&
                     ::read(pipe_fds[0], &addr, 1) == 1;
  out += piped ? " pipe:yes\n" : " pipe:no\n";
  (void)!::write(1, out.data(), out.size());
  ::_exit(0);
}();

constexpr char kPairProbeEnv[] = "NUVREL_TEST_PAIR_PROBE";

// Run inside the sandbox as this test binary with kPairProbeEnv naming the
// path of a host datagram socket: prints, for each socket type, whether a
// unix socketpair of it is made and carries a byte, and whether any pair
// made sent a datagram to that path or to the abstract name beside it.
const bool kPairProbe = [] {
  const char* path = std::getenv(kPairProbeEnv);
  if (path == nullptr) return false;
  const std::pair<const char*, int> types[] = {{"stream", SOCK_STREAM},
                                               {"stream-cloexec", SOCK_STREAM | SOCK_CLOEXEC},
                                               {"dgram", SOCK_DGRAM},
                                               {"dgram-cloexec", SOCK_DGRAM | SOCK_CLOEXEC},
                                               {"raw", SOCK_RAW},
                                               {"seqpacket", SOCK_SEQPACKET},
                                               {"raw-nonblock", SOCK_RAW | SOCK_NONBLOCK},
                                               {"unknown", 9}};
  std::string out;
  std::string sent;
  for (const auto& [name, type] : types) {
    int pair[2];
    char byte = 0;
    const bool made = ::socketpair(AF_UNIX, type, 0, pair) == 0;
    const bool carried = made && ::write(pair[0], "p", 1) == 1 && ::read(pair[1], &byte, 1) == 1;
    out += std::string(out.empty() ? "" : " ") + name + (carried ? ":yes" : made ? ":made" : ":no");
    if (!made) continue;
    for (const bool abstract : {false, true}) {
      auto [addr, len] = UnixAddress(path, abstract);
      if (::sendto(pair[0], name, std::strlen(name), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&addr), len) >= 0) {
        sent += std::string(" ") + name + (abstract ? "@abstract" : "@path");
      }
    }
  }
  out += " sent:" + (sent.empty() ? std::string("none") : sent) + "\n";
  (void)!::write(1, out.data(), out.size());
  ::_exit(0);
}();

constexpr char kRawSocketProbeEnv[] = "NUVREL_TEST_RAW_SOCKET_PROBE";

// Run inside the sandbox as this test binary with kRawSocketProbeEnv holding
// "<folder> <port>": makes unix sockets and pairs through the raw system
// calls, with a family whose high word is set (the kernel reads an int, so
// they are AF_UNIX), and an inet socket and a stream pair as libc would.
// Prints for each "no" (refused), "made" (made, reaching nothing), "works"
// (a pair that carries a byte and reaches nothing) or "reached": connected
// to the stream listener at <folder>/agent.sock or its abstract twin, sent
// to the datagram socket at <folder>/log.sock or its abstract twin, or
// connected to the TCP listener on 127.0.0.1:<port>.
const bool kRawSocketProbe = [] {
  const char* spec = std::getenv(kRawSocketProbeEnv);
  if (spec == nullptr) return false;
  const std::string text = spec;
  const std::string folder = text.substr(0, text.find(' '));
  const int port = std::atoi(text.substr(text.find(' ') + 1).c_str());
  // Whether fd reaches any of the host's unix sockets.
  auto reaches_unix = [&](int fd) {
    for (const bool abstract : {false, true}) {
      auto [listener, listener_len] = UnixAddress(folder + "/agent.sock", abstract);
      auto [sink, sink_len] = UnixAddress(folder + "/log.sock", abstract);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&listener), listener_len) == 0 ||
          ::sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sink), sink_len) >= 0) {
        return true;
      }
    }
    return false;
  };
  struct Call {
    const char* name;
    long nr;
    unsigned long family, type;
  };
  constexpr unsigned long kHigh = 0x100000000;
  const Call calls[] = {{"unix", SYS_socket, kHigh | AF_UNIX, SOCK_STREAM},
                        {"unix-all-high", SYS_socket, 0xffffffff00000000 | AF_UNIX, SOCK_STREAM},
                        {"unix-dgram", SYS_socket, kHigh | AF_UNIX, SOCK_DGRAM},
                        {"inet", SYS_socket, AF_INET, SOCK_STREAM},
                        {"pair-dgram", SYS_socketpair, kHigh | AF_UNIX, SOCK_DGRAM},
                        {"pair-raw", SYS_socketpair, kHigh | AF_UNIX, SOCK_RAW},
                        {"pair-seqpacket", SYS_socketpair, kHigh | AF_UNIX, SOCK_SEQPACKET},
                        {"pair-stream", SYS_socketpair, AF_UNIX, SOCK_STREAM}};
  std::string out;
  for (const Call& call : calls) {
    int pair[2] = {-1, -1};
    const long made = ::syscall(call.nr, call.family, call.type, 0, pair);
    const int fd = call.nr == SYS_socket ? static_cast<int>(made) : pair[0];
    std::string result = "made";
    if (made < 0) {
      result = "no";
    } else if (call.family == AF_INET) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) result = "reached";
    } else if (reaches_unix(fd)) {
      result = "reached";
    } else if (char byte = 0; call.nr == SYS_socketpair && ::write(pair[0], "p", 1) == 1 &&
                              ::read(pair[1], &byte, 1) == 1) {
      result = "works";
    }
    out += std::string(out.empty() ? "" : " ") + call.name + ":" + result;
  }
  out += "\n";
  (void)!::write(1, out.data(), out.size());
  ::_exit(0);
}();

// The path of this test binary, which runs the probes above in the sandbox.
std::string ThisBinary() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
}

// Reads files from a table; any other path is missing.
ReadFileFunc Files(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> base::Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(base::Error::New("open " + path + ": missing"));
    return it->second;
  };
}

StatFunc StatWithMode(mode_t mode) {
  return [mode](const std::string&) -> base::Result<base::FileInfo> {
    base::FileInfo info;
    info.mode = mode;
    info.type = base::FileType::kRegular;
    return info;
  };
}

// The directories that follow a "--dir".
std::vector<std::string> DirArgs(const std::vector<std::string>& args) {
  std::vector<std::string> dirs;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--dir") dirs.push_back(args[i + 1]);
  }
  return dirs;
}

// The sources of every mount of the given kind ("--bind", "--ro-bind").
std::vector<std::string> Mounts(const std::vector<std::string>& args, const std::string& kind) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == kind) {
      EXPECT_EQ(args[i + 1], args[i + 2]) << "mounted where it is";
      out.push_back(args[i + 1]);
    }
  }
  return out;
}

class BwrapArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* d : {"ws/.git", "ws/sub", "real", "home"}) {
      ASSERT_TRUE(base::MkdirAll(P(d), 0755));
    }
    ASSERT_EQ(::symlink(P("real").c_str(), P("ws/linked").c_str()), 0);
    home_.emplace("HOME", P("home"));
  }
  std::string P(const std::string& rel) const { return dir_.Join(rel); }

  OutsideScratchDir dir_{"bwrap-args-test-"};
  std::optional<base::testing_fs::ScopedEnv> home_;
};

TEST_F(BwrapArgsTest, DefaultRootAndNetwork) {
  const policy::Policy closed{
      .Type = policy::kTypeWorkspaceWrite, .WritableRoots = {"."}, .ReadOnlySubpaths = {".git"}};
  const std::vector<std::string> args = buildBwrapArgs(P("ws"), closed);
  const std::vector<std::string> prefix = {"--new-session",
                                           "--die-with-parent",
                                           "--unshare-user",
                                           "--unshare-pid",
                                           "--cap-drop",
                                           "ALL",
                                           "--unshare-net",
                                           "--ro-bind",
                                           "/",
                                           "/",
                                           "--dev",
                                           "/dev",
                                           "--proc",
                                           "/proc"};
  ASSERT_GE(args.size(), prefix.size());
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + prefix.size()),
              ElementsAreArray(prefix));
  // The workspace, then the scratch directories that exist; ~/.cache is missing.
  std::vector<std::string> writable = {P("ws"), "/tmp"};
  if (base::Exists("/var/tmp")) writable.push_back("/var/tmp");
  EXPECT_EQ(Mounts(args, "--bind"), writable);
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--ro-bind", P("ws/.git"), P("ws/.git")}))
      << "read-only subpaths come last, over the writable roots";

  policy::Policy granted = closed;
  granted.NetworkAccess = true;
  EXPECT_THAT(buildBwrapArgs(P("ws"), granted), Not(::testing::Contains("--unshare-net")));
}

TEST_F(BwrapArgsTest, NestedWritableRootsAreLeftToTheirOuterRoot) {
  // ws/linked leads to real: inside ws by its spelling; other/in is reached
  // through a link in ws.
  ASSERT_TRUE(base::MkdirAll(P("other"), 0755));
  ASSERT_EQ(::symlink(P("ws/sub").c_str(), P("other/in").c_str()), 0);
  EXPECT_EQ(
      internal::runnerruntime::withoutNestedRoots(
          {P("ws"), P("ws/linked"), "/tmp", "/tmp/x", P("real"), P("other/in/deeper"), P("wsx")}),
      (std::vector<std::string>{P("ws"), "/tmp", P("real"), P("wsx")}));
}

TEST_F(BwrapArgsTest, ReadOnlyPolicyBindsNothingWritable) {
  const policy::Policy read_only{
      .Type = policy::kTypeReadOnly, .WritableRoots = {"."}, .ReadOnlySubpaths = {".git"}};
  const std::vector<std::string> args = buildBwrapArgs(P("ws"), read_only);
  EXPECT_THAT(args, Not(::testing::Contains("--bind")));
  EXPECT_EQ(Mounts(args, "--ro-bind"), (std::vector<std::string>{"/", P("ws/.git")}));
  EXPECT_TRUE(bwrapWritableRoots(P("ws"), read_only).empty());
}

TEST_F(BwrapArgsTest, PathsResolveAgainstTheRootDirectoryAndMustExist) {
  ASSERT_TRUE(base::Mkdir(P("home/.cache"), 0755));
  const policy::Policy p{.Type = policy::kTypeWorkspaceWrite,
                         .WritableRoots = {"linked", " ", "missing", P("ws/sub"), "linked"},
                         .ReadOnlySubpaths = {".git", "gone"}};
  std::vector<std::string> want = {P("ws/linked"), P("ws/sub"), "/tmp"};
  if (base::Exists("/var/tmp")) want.push_back("/var/tmp");
  want.push_back(P("home/.cache"));
  EXPECT_EQ(bwrapWritableRoots(P("ws"), p), want) << "links kept, missing and repeated dropped";
  EXPECT_EQ(bwrapReadOnlySubpaths(P("ws"), p), (std::vector<std::string>{P("ws/.git")}));

  struct Case {
    std::string dir, path, want;
  };
  for (const Case& c : std::vector<Case>{{"/w", " sub/../x ", "/w/x"},
                                         {"/w", "/abs//y/", "/abs/y"},
                                         {"", "rel", ""},
                                         {"/w", "  ", ""}}) {
    EXPECT_EQ(resolveBwrapPath(c.dir, c.path), c.want) << c.path;
  }
  EXPECT_EQ(filterExistingPaths({P("ws"), P("nope"), P("ws/linked")}),
            (std::vector<std::string>{P("ws"), P("ws/linked")}));
}

TEST_F(BwrapArgsTest, ScopedRoot) {
  EXPECT_EQ(bwrapMountParentDirs({{"/a/b/c"}, {" /a/x/y/ ", "/z"}, {"/a/b/c/d"}}),
            (std::vector<std::string>{"/a", "/a/b", "/a/x", "/a/b/c"}));

  const policy::Policy p{.Type = policy::kTypeWorkspaceWrite,
                         .ReadableRoots = {P("real")},
                         .WritableRoots = {"."},
                         .ReadOnlySubpaths = {".git"}};
  const std::vector<std::string> args = buildBwrapArgs(P("ws"), p);
  const std::vector<std::string> start = {"--tmpfs", "/"};
  ASSERT_GT(args.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.begin() + 9), start);

  const std::vector<std::string> dirs = DirArgs(args);
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  })) << "shallower first";
  std::vector<std::string> unique = dirs;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "each once";
  EXPECT_THAT(dirs, Not(::testing::Contains("/")));
  // Every ancestor of the readable root is made before it is mounted.
  for (std::string d = base::path::Dir(P("real")); d != "/"; d = base::path::Dir(d)) {
    EXPECT_THAT(dirs, ::testing::Contains(d));
  }

  const std::vector<std::string> read_only = Mounts(args, "--ro-bind");
  EXPECT_THAT(read_only, ::testing::Contains(P("real")));
  EXPECT_THAT(read_only, ::testing::Contains("/usr"));
  for (const std::string& mount : read_only) {
    EXPECT_FALSE(mount == "/dev" || mount == "/proc" || mount.starts_with("/dev/") ||
                 mount.starts_with("/proc/"))
        << mount << " would cover the private one";
  }
  EXPECT_THAT(Mounts(args, "--bind"), ::testing::Contains(P("ws")));
}

TEST(BwrapAdviceTest, InstallCommandByDistribution) {
  struct Case {
    const char* name;
    ReadFileFunc read;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ubuntu", Files({{"/etc/os-release", "NAME=Ubuntu\nID=ubuntu\nID_LIKE=debian\n"}}),
       "sudo apt install bubblewrap"},
      {"rocky quoted, like rhel",
       Files({{"/etc/os-release", "# c\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"}}),
       "sudo dnf install bubblewrap"},
      {"family order first", Files({{"/etc/os-release", "ID=arch\nID_LIKE=debian\n"}}),
       "sudo apt install bubblewrap"},
      {"single quotes, upper case", Files({{"/etc/os-release", " id = 'Alpine' \n"}}),
       "sudo apk add bubblewrap"},
      {"unknown", Files({{"/etc/os-release", "ID=plan9\n"}}), ""},
      {"unreadable", Files({}), ""},
      {"no reader", nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bubblewrapInstallCommand(c.read), c.want) << c.name;
    const std::string hint = bubblewrapInstallHint(c.read);
    if (c.want.empty()) {
      EXPECT_EQ(hint, "install bubblewrap from your distro packages; docs=" + kDocs) << c.name;
    } else {
      EXPECT_EQ(hint, "install bubblewrap (for example: " + c.want + "); docs=" + kDocs) << c.name;
    }
  }
  EXPECT_EQ(linuxDistributionIDs(Files(
                {{"/etc/os-release", "ID=rocky\nID_LIKE=\"rhel  centos\tfedora rhel\"\nX\n"}})),
            (std::vector<std::string>{"rocky", "rhel", "centos", "fedora"}));
}

TEST(BwrapAdviceTest, ProbeFailureDetail) {
  const std::string first =
      "bubblewrap needs a working unprivileged user-namespace setup or a setuid-root bwrap binary "
      "on linux";
  const std::string clone = "/proc/sys/kernel/unprivileged_userns_clone";
  const std::string max = "/proc/sys/user/max_user_namespaces";
  struct Case {
    const char* name;
    std::string text;
    StatFunc stat;
    ReadFileFunc read;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"uid map in any case, setuid", "bwrap: Setting up UID MAP: x", StatWithMode(04755),
       Files({}), first + "; docs=" + kDocs},
      {"no marker", "bwrap: something else", StatWithMode(0755), Files({}), ""},
      {"blank", "  \n", StatWithMode(0755), Files({}), ""},
      {"not setuid, both settings 0", "No permissions to create new namespace", StatWithMode(0755),
       Files({{clone, "0\n"}, {max, " 0 "}}),
       first +
           "; /usr/bin/bwrap is not setuid; kernel.unprivileged_userns_clone=0; "
           "user.max_user_namespaces=0; docs=" +
           kDocs},
      {"settings not zero", "operation not permitted", StatWithMode(04755),
       Files({{clone, "1\n"}, {max, "0\n1\n"}}), first + "; docs=" + kDocs},
      {"stat fails", "permission denied",
       [](const std::string&) -> base::Result<base::FileInfo> {
         return std::unexpected(base::Error::New("gone"));
       },
       nullptr, first + "; docs=" + kDocs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bwrapProbeFailureDetail("/usr/bin/bwrap", c.text, c.stat, c.read), c.want) << c.name;
  }

  struct IntCase {
    std::string content;
    std::pair<long long, bool> want;
  };
  for (const IntCase& c : std::vector<IntCase>{{"0\n", {0, true}},
                                               {" -3 ", {-3, true}},
                                               {"+7", {7, true}},
                                               {"1\n2\n", {0, false}},
                                               {"abc", {0, false}},
                                               {"-", {0, false}},
                                               {"", {0, false}}}) {
    EXPECT_EQ(readFirstLineInt(Files({{"/f", c.content}}), "/f"), c.want) << c.content;
  }
  EXPECT_EQ(readFirstLineInt(Files({}), "/f"), (std::pair<long long, bool>{0, false}));
  EXPECT_EQ(readFirstLineInt(nullptr, "/f"), (std::pair<long long, bool>{0, false}));
}

// A platform whose bwrap is a shell script: `script` receives the probe's
// arguments as $1...
Platform FakePlatform(const std::string& script, std::vector<std::string>* seen = nullptr) {
  Platform platform;
  platform.LookPath = [](const std::string& program) -> base::Result<std::string> {
    return "/usr/bin/" + program;
  };
  platform.ReadFile = Files({{"/etc/os-release", "ID=debian\n"}});
  platform.Stat = StatWithMode(0755);
  platform.ExecCommand = [script, seen](const base::Context&, const std::string& program,
                                        const std::vector<std::string>& args) {
    if (seen != nullptr) {
      seen->assign({program});
      seen->insert(seen->end(), args.begin(), args.end());
    }
    cmdsession::PreparedCommand prepared{.Args = {"/bin/sh", "-c", script, "bwrap"}};
    prepared.Args.insert(prepared.Args.end(), args.begin(), args.end());
    return prepared;
  };
  return platform;
}

TEST(BwrapProbeTest, ErrorForms) {
  const std::string not_found = "exec: \"bwrap\": executable file not found in $PATH";
  Platform darwin = FakePlatform("exit 0");
  darwin.GOOS = "darwin";
  Platform no_bwrap = FakePlatform("exit 0");
  no_bwrap.LookPath = [&](const std::string& program) -> base::Result<std::string> {
    if (program == "bwrap") return std::unexpected(base::Error::New(not_found));
    return "/usr/bin/" + program;
  };
  Platform no_bash = FakePlatform("exit 0");
  no_bash.LookPath = [](const std::string& program) -> base::Result<std::string> {
    if (program == "bash") return std::unexpected(base::Error::New("no bash"));
    return "/usr/bin/" + program;
  };
  struct Case {
    const char* name;
    Platform platform;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not linux", darwin, "bwrap sandbox is only supported on linux (current=darwin)"},
      {"bwrap missing", no_bwrap,
       "bwrap sandbox unavailable: bwrap not found: " + not_found +
           "; install bubblewrap (for example: sudo apt install bubblewrap); docs=" + kDocs},
      {"bash missing", no_bash, "bwrap sandbox unavailable: bash not found: no bash"},
      {"silent failure", FakePlatform("exit 1"), "bwrap sandbox probe failed: exit status 1"},
      {"stderr without marker", FakePlatform("echo ' boom ' >&2; exit 2"),
       "bwrap sandbox probe failed: exit status 2; stderr=boom"},
      {"namespace failure",
       FakePlatform("echo 'bwrap: setting up uid map: Permission denied' >&2; exit 1"),
       "bwrap sandbox probe failed: exit status 1; stderr=bwrap: setting up uid map: Permission "
       "denied; bubblewrap needs a working unprivileged user-namespace setup or a setuid-root "
       "bwrap binary on linux; /usr/bin/bwrap is not setuid; docs=" +
           kDocs},
  };
  for (const Case& c : cases) {
    auto built = NewWithPlatform({}, c.platform);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().Message(), c.want) << c.name;
  }

  // The probe runs bwrap by name, with the network cut off by default.
  std::vector<std::string> seen;
  auto built = NewWithPlatform({}, FakePlatform("exit 0", &seen));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
                                      "/proc", "--new-session", "--die-with-parent",
                                      "--unshare-user", "--unshare-pid", "--cap-drop", "ALL",
                                      "--unshare-net", "--", "bash", "-c", "echo bwrap-probe"}));
  EXPECT_EQ((*built)->SupportedBackends(), (std::vector<sandbox::Backend>{"bwrap"}));
  const Descriptor descriptor = (*built)->Describe();
  EXPECT_EQ(descriptor.Backend, "bwrap");
  EXPECT_EQ(descriptor.Isolation, "container");
  EXPECT_EQ(descriptor.Capabilities, (CapabilitySet{.FileSystem = true,
                                                    .CommandExec = true,
                                                    .AsyncSessions = true,
                                                    .NetworkControl = true,
                                                    .PathPolicy = true,
                                                    .EnvPolicy = true}));
  EXPECT_EQ(descriptor.DefaultConstraints, (Constraints{.Route = "sandbox",
                                                        .Backend = "bwrap",
                                                        .Permission = "workspace_write",
                                                        .Isolation = "container",
                                                        .Network = "inherit"}));
  EXPECT_EQ((*built)->Status(),
            (sandbox::Status{.RequestedBackend = "bwrap", .ResolvedBackend = "bwrap"}));
  EXPECT_TRUE((*built)->Close());
  EXPECT_TRUE((*built)->Close());
}

// A program that ends before its probe does kills the probe rather than
// waiting for it.
TEST(BwrapProbeTest, GivesUpWhenItsContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread ender([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto built = NewContext(ctx, {}, FakePlatform("sleep 30"));
  ender.join();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "bwrap sandbox probe failed: context canceled");
}

// ---------------------------------------------------------------------------
// Against the real bwrap. Skipped, with the probe's error, only where the
// probe fails.

const base::Status& ProbeResult() {
  static const base::Status result = [] {
    auto built = bwrap::New({});
    if (!built) return base::Status(std::unexpected(built.error()));
    (void)(*built)->Close();
    return base::Ok();
  }();
  return result;
}

class BwrapRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const base::Status& probe = ProbeResult(); !probe) {
      GTEST_SKIP() << probe.error().Message();
    }
    ASSERT_FALSE(dir_.path().empty());
    if (dir_.InScratch()) GTEST_SKIP() << dir_.path() << " lies in a scratch directory";
    for (const char* d : {"ws/.git", "ws/sub", "other", "outside"}) {
      ASSERT_TRUE(base::MkdirAll(P(d), 0755));
    }
  }
  void TearDown() override {
    for (auto& runtime : runtimes_) EXPECT_TRUE(runtime->Close());
  }

  std::string P(const std::string& rel) const { return dir_.Join(rel); }

  std::shared_ptr<Runtime> Build(Config config) {
    auto built = bwrap::New(config);
    EXPECT_TRUE(built) << built.error().Message();
    if (!built) return nullptr;
    runtimes_.push_back(*built);
    return *built;
  }

  // Runs and insists on no error.
  static std::string Out(Runtime& runtime, CommandRequest request) {
    const CommandOutcome out = runtime.Run({}, request);
    EXPECT_FALSE(out.Err) << request.Command << ": " << out.Err.Message();
    return out.Result.Stdout;
  }

  OutsideScratchDir dir_{"bwrap-test-"};
  std::vector<std::shared_ptr<Runtime>> runtimes_;
};

// Prints "<name>:yes" or "<name>:no" for whether a file can be created there.
std::string CanWrite(const std::string& name, const std::string& path) {
  return "if (echo x > '" + path + "') 2>/dev/null; then echo " + name + ":yes; else echo " + name +
         ":no; fi; ";
}

TEST_F(BwrapRealTest, WritesStayInTheWritableRoots) {
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  const std::string probe = CanWrite("ws", P("ws/new.txt")) + CanWrite("git", P("ws/.git/x")) +
                            CanWrite("outside", P("outside/x")) + CanWrite("root", "/x") +
                            CanWrite("tmp", "/tmp/nuvrel-bwrap-test-" + std::to_string(getpid()));
  const std::string all_but_ws = "ws:yes\ngit:no\noutside:no\nroot:no\ntmp:yes\n";
  EXPECT_EQ(Out(*runtime, {.Command = probe}), all_but_ws);
  EXPECT_TRUE(base::Exists(P("ws/new.txt")));
  EXPECT_FALSE(base::Exists(P("outside/x")));
  EXPECT_FALSE(base::Exists(P("ws/.git/x")));
  (void)base::Remove("/tmp/nuvrel-bwrap-test-" + std::to_string(getpid()));

  // A working directory of a subdirectory or of "/" changes nothing, and the
  // session's workspace rules over the configured directory.
  auto elsewhere = Build({.CWD = P("other")});
  ASSERT_TRUE(elsewhere);
  for (const std::string& dir : {P("ws/sub"), std::string("/")}) {
    EXPECT_EQ(Out(*runtime, {.Command = probe, .Dir = dir}), all_but_ws) << dir;
    EXPECT_EQ(
        Out(*elsewhere, {.Command = probe, .Dir = dir, .Constraints = {.Workspace = P("ws")}}),
        all_but_ws)
        << dir;
  }
  EXPECT_EQ(Out(*elsewhere, {.Command = "pwd", .Dir = P("ws/sub")}), P("ws/sub") + "\n");
}

TEST_F(BwrapRealTest, MountsStayAsTheyWereMade) {
  // Run as root, bwrap would leave the command every capability in its user
  // namespace: enough to take the read-only binds away.
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  const std::string undo = "umount '" + P("ws/.git") + "' 2>/dev/null; " +
                           "mount -o remount,bind,rw / 2>/dev/null; " +
                           "mount -o remount,bind,rw '" + P("outside") + "' 2>/dev/null; ";
  EXPECT_EQ(Out(*runtime, {.Command = undo + CanWrite("git", P("ws/.git/x")) +
                                      CanWrite("outside", P("outside/x")) +
                                      "grep '^CapEff:' /proc/self/status"}),
            "git:no\noutside:no\nCapEff:\t0000000000000000\n");
  EXPECT_FALSE(base::Exists(P("ws/.git/x")));
  EXPECT_FALSE(base::Exists(P("outside/x")));
}

TEST_F(BwrapRealTest, ARootInsideAWritableRootCannotBeRedirected) {
  // A root granted inside the workspace: a command can put a link where it
  // will be, and the next command must not find the link's target bound.
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  for (const char* granted : {"ws/build", "ws/sub/deep/out"}) {
    const Constraints constraints{.PathRules = {{.Path = P("ws"), .Access = "read_write"},
                                                {.Path = P(granted), .Access = "read_write"}},
                                  .Workspace = P("ws")};
    const std::string link_dir = base::path::Dir(P(granted));
    const std::string target = *base::path::Rel(link_dir, P("outside"));
    EXPECT_EQ(Out(*runtime, {.Command = "mkdir -p '" + link_dir + "' && ln -s '" + target + "' '" +
                                        P(granted) + "' && echo linked",
                             .Constraints = constraints}),
              "linked\n")
        << granted;
    EXPECT_EQ(Out(*runtime,
                  {.Command = CanWrite("through", P(granted) + "/x"), .Constraints = constraints}),
              "through:no\n")
        << granted;
    EXPECT_FALSE(base::Exists(P("outside/x"))) << granted;
  }
}

TEST_F(BwrapRealTest, ARootInsideAWritableRootCannotWidenScopedReads) {
  // With reads scoped, a root named inside the workspace that a command
  // replaced by a link must not make the link's target readable.
  ASSERT_TRUE(base::WriteFile(P("outside/secret"), "s\n", 0644));
  auto runtime = Build({.CWD = P("ws"), .ReadableRoots = {P("other")}});
  ASSERT_TRUE(runtime);
  for (const char* access : {"read_only", "read_write"}) {
    const std::string named = std::string("ws/") + access;
    const Constraints constraints{.PathRules = {{.Path = P("ws"), .Access = "read_write"},
                                                {.Path = P(named), .Access = access}},
                                  .Workspace = P("ws")};
    EXPECT_EQ(Out(*runtime, {.Command = "ln -s ../outside '" + P(named) + "' && echo linked",
                             .Constraints = constraints}),
              "linked\n")
        << access;
    EXPECT_EQ(
        Out(*runtime, {.Command = "cat '" + P("outside/secret") + "' 2>/dev/null || echo hidden",
                       .Constraints = constraints}),
        "hidden\n")
        << access;
  }
}

TEST_F(BwrapRealTest, AReadOnlySubpathMadeALinkNeitherBreaksNorWidens) {
  // The workspace has no .git yet; a command makes one a link.
  ASSERT_TRUE(base::RemoveAll(P("ws/.git")));
  ASSERT_TRUE(base::WriteFile(P("outside/secret"), "s\n", 0644));
  ASSERT_TRUE(base::MkdirAll(P("ws/realgit"), 0755));
  auto runtime = Build({.CWD = P("ws")});
  auto scoped = Build({.CWD = P("ws"), .ReadableRoots = {P("other")}});
  ASSERT_TRUE(runtime && scoped);
  const std::string read_secret = "cat '" + P("outside/secret") + "' 2>/dev/null || echo hidden";
  for (const std::string& target : {P("outside"), std::string("../outside")}) {
    EXPECT_EQ(Out(*runtime, {.Command = "rm -f .git && ln -s '" + target + "' .git && echo linked",
                             .Dir = P("ws")}),
              "linked\n")
        << target;
    EXPECT_EQ(Out(*runtime, {.Command = CanWrite("outside", P("outside/x"))}), "outside:no\n")
        << target;
    EXPECT_EQ(Out(*scoped, {.Command = read_secret}), "hidden\n") << target;
  }
  // A .git that leads into the workspace stays read-only where it leads.
  EXPECT_EQ(Out(*runtime,
                {.Command = "rm -f .git && ln -s '" + P("ws/realgit") + "' .git", .Dir = P("ws")}),
            "");
  EXPECT_EQ(Out(*runtime, {.Command = CanWrite("realgit", P("ws/realgit/x"))}), "realgit:no\n");
}

TEST_F(BwrapRealTest, ProtectedStateIsNeitherReadableNorWritable) {
  // The store in a scratch directory, in the workspace and outside both;
  // each row: where the store lies.
  const std::string tmp_store = "/tmp/nuvrel-protected-" + std::to_string(getpid());
  const std::string rows[] = {tmp_store, P("ws/.nuvrel"), P("outside/.nuvrel")};
  for (const std::string& store : rows) {
    ASSERT_TRUE(base::MkdirAll(store + "/sessions", 0700)) << store;
    ASSERT_TRUE(base::WriteFile(store + "/config.json", "{\"token\":\"secret\"}", 0600));
    ASSERT_TRUE(base::WriteFile(store + "/sessions/s1.json", "{\"cwd\":\"/w\"}", 0600));
    ASSERT_TRUE(base::WriteFile(P("outside/creds.json"), "oauth-secret", 0600));
    // The credential file inside the store too, as CodeFree's lies in the
    // default store.
    const Config config{.CWD = P("ws"),
                        .ProtectedPaths = {store, store + "/config.json", P("outside/creds.json")}};
    auto runtime = Build(config);
    ASSERT_TRUE(runtime);
    const std::string probe = "cat '" + store + "/config.json' '" + store + "/sessions/s1.json' '" +
                              P("outside/creds.json") + "' 2>/dev/null; ls -A '" + store + "'; " +
                              CanWrite("config", store + "/config.json") +
                              CanWrite("session", store + "/sessions/s1.json") +
                              CanWrite("new", store + "/new") +
                              CanWrite("creds", P("outside/creds.json")) + "mv '" + store + "' '" +
                              store + "-moved' 2>/dev/null && echo moved; true";
    EXPECT_EQ(Out(*runtime, {.Command = probe, .Dir = P("ws")}),
              "config:no\nsession:no\nnew:no\ncreds:no\n")
        << store;
    // Nor with the network granted or reads scoped.
    auto scoped = Build({.CWD = P("ws"), .ReadableRoots = {P("ws")}, .ProtectedPaths = {store}});
    ASSERT_TRUE(scoped);
    EXPECT_EQ(Out(*scoped, {.Command = "cat '" + store + "/config.json' 2>/dev/null; " +
                                       CanWrite("config", store + "/config.json"),
                            .Constraints = {.Network = "enabled"}}),
              "config:no\n")
        << store;
    auto still = base::ReadFile(store + "/config.json");
    EXPECT_EQ(still.value_or(""), "{\"token\":\"secret\"}") << store;
    EXPECT_FALSE(base::Exists(store + "/new")) << store;
    EXPECT_EQ(base::ReadFile(P("outside/creds.json")).value_or(""), "oauth-secret");

    // The file tools refuse them too, also through a link the command made.
    ASSERT_EQ(::symlink(store.c_str(), P("ws/store-link").c_str()), 0);
    auto fs = runtime->FileSystemFor({.Workspace = P("ws")});
    for (const std::string& path :
         {store + "/config.json", P("ws/store-link/config.json"), P("outside/creds.json")}) {
      auto read = fs->ReadFile(path);
      ASSERT_FALSE(read) << path;
      EXPECT_TRUE(base::IsPermission(read.error())) << read.error().Message();
      EXPECT_FALSE(fs->WriteFile(path, "x", 0600)) << path;
    }
    EXPECT_FALSE(fs->WriteFile(P("ws/store-link/new"), "x", 0600));
    EXPECT_FALSE(fs->ReadDir(store)) << store;
    ASSERT_TRUE(base::Remove(P("ws/store-link")));
    ASSERT_TRUE(base::RemoveAll(store));
  }
}

TEST_F(BwrapRealTest, AWorktreeKeepsItsMainRepositoryReadOnly) {
  // The main repository under /tmp, where commands may write; the workspace
  // is a linked worktree of it.
  auto main_repo = base::MkdirTemp("/tmp", "nuvrel-main-repo-*");
  ASSERT_TRUE(main_repo);
  const std::string git = *main_repo + "/.git";
  ASSERT_TRUE(base::MkdirAll(git + "/worktrees/ws", 0755));
  ASSERT_TRUE(base::WriteFile(git + "/config", "[core]\n", 0644));
  ASSERT_TRUE(base::WriteFile(git + "/worktrees/ws/commondir", "../..\n", 0644));
  ASSERT_TRUE(base::RemoveAll(P("ws/.git")));
  ASSERT_TRUE(base::WriteFile(P("ws/.git"), "gitdir: " + git + "/worktrees/ws\n", 0644));
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(Out(*runtime, {.Command = CanWrite("config", git + "/config") +
                                      CanWrite("gitdir", git + "/worktrees/ws/HEAD") +
                                      CanWrite("dotgit", P("ws/.git")) +
                                      CanWrite("elsewhere", *main_repo + "/file"),
                           .Dir = P("ws")}),
            "config:no\ngitdir:no\ndotgit:no\nelsewhere:yes\n");
  EXPECT_EQ(base::ReadFile(git + "/config").value_or(""), "[core]\n");
  auto fs = runtime->FileSystemFor({.Workspace = P("ws")});
  EXPECT_FALSE(fs->WriteFile(git + "/config", "[alias]\n", 0644));
  EXPECT_FALSE(fs->WriteFile(git + "/worktrees/ws/HEAD", "x", 0644));
  EXPECT_TRUE(fs->WriteFile(*main_repo + "/other", "x", 0644));
  EXPECT_EQ(base::ReadFile(git + "/config").value_or(""), "[core]\n");
  ASSERT_TRUE(base::RemoveAll(*main_repo));
}

TEST_F(BwrapRealTest, AReadGrantLeavesEverythingElseReadable) {
  ASSERT_TRUE(base::WriteFile(P("outside/tool"), "toolchain\n", 0644));
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  const Constraints granted{.PathRules = {{.Path = P("other"), .Access = "read_only"}},
                            .Workspace = P("ws")};
  EXPECT_EQ(
      Out(*runtime, {.Command = "cat '" + P("outside/tool") + "'; ls -d /usr/bin; ls -d \"$HOME\"",
                     .Env = {{"HOME", P("outside")}},
                     .Constraints = granted}),
      "toolchain\n/usr/bin\n" + P("outside") + "\n");
}

TEST_F(BwrapRealTest, NetworkOnlyWithAGrant) {
  LoopbackListener server;
  ASSERT_GT(server.port(), 0);
  const std::string connect = "if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) +
                              ") 2>/dev/null; then echo reached; else echo cut; fi";

  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(Out(*runtime, {.Command = connect}), "cut\n");
  EXPECT_EQ(Out(*runtime, {.Command = connect, .Constraints = {.Network = "inherit"}}), "cut\n");
  EXPECT_EQ(Out(*runtime, {.Command = connect, .Constraints = {.Network = "enabled"}}),
            "reached\n");
}

TEST_F(BwrapRealTest, HostUnixSocketsStayClosedWithTheNetworkToo) {
  const std::string exe = ThisBinary();
  ASSERT_FALSE(exe.empty());
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  const std::string closed = "connect:no abstract:no socketpair:yes dgram:no pipe:yes\n";
  // Rows: a listener in a scratch directory and one in a read-only folder,
  // each with an abstract one of the same name beside it.
  for (const std::string& path :
       {"/tmp/nuvrel-bwrap-" + std::to_string(getpid()) + ".sock", P("outside/agent.sock")}) {
    HostUnixSocket listener(path, false);
    HostUnixSocket abstract(path, true);
    ASSERT_TRUE(listener.ok() && abstract.ok()) << path;
    const CommandRequest probe{.Command = "'" + exe + "'", .Env = {{kUnixProbeEnv, path}}};
    EXPECT_EQ(Out(*runtime, probe), closed) << path;
    // The network opens TCP and UDP, not the host's local services.
    CommandRequest granted = probe;
    granted.Constraints.Network = "enabled";
    EXPECT_EQ(Out(*runtime, granted), closed) << path;
    // A background command runs under the same filter, granted or not.
    for (const CommandRequest& request : {probe, granted}) {
      auto session = runtime->Start({}, request);
      ASSERT_TRUE(session) << session.error().Message();
      EXPECT_EQ((*session)->Result({}).Result.Stdout, closed) << path;
    }
  }
}

TEST_F(BwrapRealTest, NoUnixSocketByAFamilyWithItsHighWordSet) {
  const std::string exe = ThisBinary();
  ASSERT_FALSE(exe.empty());
  // The host's sockets in a folder the sandbox sees read-only, each with an
  // abstract twin, which a granted command's network namespace shares.
  HostUnixSocket listener(P("outside/agent.sock"), false);
  HostUnixSocket abstract_listener(P("outside/agent.sock"), true);
  HostUnixSocket sink(P("outside/log.sock"), false, HostUnixSocket::Kind::kDatagram);
  HostUnixSocket abstract_sink(P("outside/log.sock"), true, HostUnixSocket::Kind::kDatagram);
  ASSERT_TRUE(listener.ok() && abstract_listener.ok() && sink.ok() && abstract_sink.ok());
  LoopbackListener server;
  ASSERT_GT(server.port(), 0);
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  const CommandRequest probe{
      .Command = "'" + exe + "'",
      .Env = {{kRawSocketProbeEnv, P("outside") + " " + std::to_string(server.port())}}};
  CommandRequest granted = probe;
  granted.Constraints.Network = "enabled";
  // Only the grant lets the inet socket reach the loopback server.
  const auto refused = [](const std::string& inet) {
    return "unix:no unix-all-high:no unix-dgram:no inet:" + inet +
           " pair-dgram:no pair-raw:no pair-seqpacket:no pair-stream:works\n";
  };
  EXPECT_EQ(Out(*runtime, probe), refused("made"));
  EXPECT_EQ(Out(*runtime, granted), refused("reached"));
  for (const HostUnixSocket* socket : {&listener, &abstract_listener, &sink, &abstract_sink}) {
    EXPECT_EQ(socket->Received(), "");
  }
}

TEST_F(BwrapRealTest, OnlyStreamPairsAreMadeWithTheNetworkOrWithout) {
  const std::string exe = ThisBinary();
  ASSERT_FALSE(exe.empty());
  // A host datagram socket in a folder the sandbox sees read-only, and an
  // abstract one of the same name, which a granted command's namespace
  // shares with the host.
  const std::string path = P("outside/log.sock");
  HostUnixSocket sink(path, false, HostUnixSocket::Kind::kDatagram);
  HostUnixSocket abstract(path, true, HostUnixSocket::Kind::kDatagram);
  ASSERT_TRUE(sink.ok() && abstract.ok()) << path;
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  const std::string only_streams =
      "stream:yes stream-cloexec:yes dgram:no dgram-cloexec:no raw:no seqpacket:no "
      "raw-nonblock:no unknown:no sent:none\n";
  const CommandRequest probe{.Command = "'" + exe + "'", .Env = {{kPairProbeEnv, path}}};
  CommandRequest granted = probe;
  granted.Constraints.Network = "enabled";
  for (const CommandRequest& request : {probe, granted}) {
    SCOPED_TRACE(request.Constraints.Network);
    EXPECT_EQ(Out(*runtime, request), only_streams);
    auto session = runtime->Start({}, request);
    ASSERT_TRUE(session) << session.error().Message();
    EXPECT_EQ((*session)->Result({}).Result.Stdout, only_streams);
  }
  EXPECT_EQ(sink.Received(), "");
  EXPECT_EQ(abstract.Received(), "");
}

TEST_F(BwrapRealTest, CredentialsStayOutside) {
  base::testing_fs::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test-secret");
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(Out(*runtime, {.Command = "echo \"[${ANTHROPIC_API_KEY-unset}][$MINE]\"",
                           .Env = {{"MINE", "given"}}}),
            "[unset][given]\n");
}

TEST_F(BwrapRealTest, ScopedRootKeepsPrivateDevAndProc) {
  auto runtime = Build({.CWD = P("ws"), .ReadableRoots = {P("ws")}});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(Out(*runtime, {.Command = "echo x > /dev/null && echo devnull-ok"}), "devnull-ok\n");
  const std::string count = Out(*runtime, {.Command = "ls /proc | grep -c '^[0-9][0-9]*$'"});
  EXPECT_LT(std::atoi(count.c_str()), 10) << "only the namespace's processes: " << count;
  EXPECT_EQ(Out(*runtime, {.Command = "test -e " + P("outside") + " && echo seen || echo hidden"}),
            "hidden\n")
      << "what no readable root names is not there";
  EXPECT_EQ(Out(*runtime, {.Command = "echo y > new.txt && cat new.txt", .Dir = P("ws")}), "y\n");
}

TEST_F(BwrapRealTest, TimeLimitAndBackgroundSessions) {
  auto runtime = Build({.CWD = P("ws")});
  ASSERT_TRUE(runtime);
  // A limit of seconds, so that even a busy machine has printed by then.
  const CommandOutcome timed = runtime->Run({}, {.Command = "echo x; sleep 300", .Timeout = 8s});
  EXPECT_THAT(timed.Err.Message(),
              StartsWith("tool: bwrap sandbox command timed out after 8s; stdout=\"x\""));
  EXPECT_EQ(timed.Result.ExitCode, -1);
  EXPECT_EQ(timed.Result.Route, "sandbox");
  EXPECT_EQ(timed.Result.Backend, "bwrap");

  const CommandOutcome failed = runtime->Run({}, {.Command = "exit 3"});
  EXPECT_EQ(failed.Result.ExitCode, 3);
  EXPECT_THAT(failed.Err.Message(),
              StartsWith("tool: bwrap sandbox command failed: exit status 3"));

  const std::string marker = base::testing_proc::SleepMarker();
  auto session = runtime->Start({}, {.Command = "echo started; sleep " + marker});
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(base::testing_proc::MarkerStarts(marker));
  base::testkit::WaitUntil(
      [&] { return !(*session)->ReadOutput({}, 0, 0).value().Stdout.empty(); });
  EXPECT_EQ((*session)->ReadOutput({}, 0, 0).value().Stdout, "started\n");
  EXPECT_TRUE((*session)->Status({}).value().Running);
  ASSERT_TRUE((*session)->Terminate({}));
  const CommandOutcome result = (*session)->Result({});
  EXPECT_EQ(result.Result.ExitCode, -1);
  EXPECT_EQ(result.Result.Backend, "bwrap");
  EXPECT_TRUE(base::testing_proc::MarkerGone(marker)) << "nothing of the session is left";

  auto tty = runtime->Start({}, {.Command = "true", .TTY = true});
  ASSERT_FALSE(tty);
  EXPECT_EQ(tty.error().Message(), "tool: bwrap async tty is not supported");
}

TEST_F(BwrapRealTest, AutomaticCompositeResolvesBwrap) {
  host::Register();
  Register();
  auto composite = sandbox::New({.CWD = P("ws")});
  ASSERT_TRUE(composite) << composite.error().Message();
  EXPECT_EQ((*composite)->Status().ResolvedBackend, "bwrap");
  EXPECT_FALSE((*composite)->Status().FallbackToHost);
  const CommandOutcome out = (*composite)->Run({}, {.Command = "echo inside"});
  EXPECT_EQ(out.Result.Backend, "bwrap");
  EXPECT_EQ(out.Result.Stdout, "inside\n");
  EXPECT_TRUE((*composite)->Close());
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::bwrap
