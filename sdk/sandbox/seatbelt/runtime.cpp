/*
 * Builds the macOS seatbelt backend: a runner that turns each command into a sandbox-exec call
 * whose profile text is generated from that call's policy, plus the New, factory and registration
 * entry points. buildSeatbeltProfile writes the profile in a fixed order: header, readable roots,
 * fixed blocks A to C, the network grant with block D when allowed, writable roots, read-only
 * denials, then protected-path denials. seatbeltWritableRoots and seatbeltReadOnlySubpaths resolve
 * policy paths against the root directory, expand each into its SandboxPathVariants and normalize
 * the list. Before a runtime is returned, the runner's probe checks the platform, finds
 * sandbox-exec and runs it once with an allow-all profile.
 */
#include "sdk/sandbox/seatbelt/runtime.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/fs/fs.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::sdk::sandbox::seatbelt {
namespace {

namespace policy = internal::policy;
namespace runnerruntime = internal::runnerruntime;

// The one backend name handed both to the runner options and to the factory, so the runtime and
// the registry report the same string.
constexpr char kBackend[] = "seatbelt";

// One group of a fixed block: what it is for, and its rules line by line.
struct RuleGroup {
  // Written by AppendBlock as a "; " comment line just above the group's rules.
  const char* purpose;
  // Written verbatim, one per line; a rule may span several entries, so each group must close its
  // own parentheses, which the BalancedParentheses test checks.
  std::vector<std::string> lines;
};

// Terminals, semaphores and system calls.
const std::vector<RuleGroup>& BlockA() {
  // A function-local static, built on the first call and shared by every later profile; C++
  // guarantees its initialization happens once even with concurrent callers.
  static const std::vector<RuleGroup> kBlock = {
      {"pseudo-terminals for interactive programs",
       {"(allow pseudo-tty)", "(allow file-read* file-write* file-ioctl (literal \"/dev/ptmx\"))",
        "(allow file-read* file-write*", "  (require-all", "    (regex #\"^/dev/ttys[0-9]+\")",
        "    (extension \"com.apple.sandbox.pty\")))",
        "(allow file-ioctl (regex #\"^/dev/ttys[0-9]+\"))"}},
      {"POSIX semaphores for programs that use process pools", {"(allow ipc-posix-sem)"}},
      {"hardware queries",
       {"(allow iokit-open (iokit-registry-entry-class \"RootDomainUserClient\"))"}},
      {"processor type detection by language run-times (a read the sandbox counts as a write)",
       {"(allow sysctl-write (sysctl-name \"kern.grade_cputype\"))"}},
      {"guarded vnodes", {"(allow system-mac-syscall (mac-policy-name \"vnguard\"))"}},
      {"sandbox container determination",
       {"(allow system-mac-syscall", "  (require-all", "    (mac-policy-name \"Sandbox\")",
        "    (mac-syscall-number 67)))"}},
      {"alternate file-flag changes", {"(allow system-fsctl (fsctl-command FSIOC_CAS_BSDFLAGS))"}},
  };
  return kBlock;
}

// System services.
const std::vector<RuleGroup>& BlockB() {
  // An immediately invoked lambda, so the long mach-lookup rule can be assembled from a list of
  // service names.
  static const std::vector<RuleGroup> kBlock = [] {
    // The rule is left open here; each global name goes on its own indented line, and the
    // local-name line below carries the extra parenthesis that closes it.
    std::vector<std::string> lookup = {"(allow mach-lookup"};
    for (const char* name : {"com.apple.system.opendirectoryd.libinfo",
                             "com.apple.system.opendirectoryd.membership",
                             "com.apple.system.DirectoryService.libinfo_v1",
                             "com.apple.system.notification_center",
                             "com.apple.system.logger",
                             "com.apple.PowerManagement.control",
                             "com.apple.analyticsd",
                             "com.apple.analyticsd.messagetracer",
                             "com.apple.appsleep",
                             "com.apple.bsd.dirhelper",
                             "com.apple.cfprefsd.agent",
                             "com.apple.cfprefsd.daemon",
                             "com.apple.diagnosticd",
                             "com.apple.dt.automationmode.reader",
                             "com.apple.espd",
                             "com.apple.logd",
                             "com.apple.logd.events",
                             "com.apple.runningboard",
                             "com.apple.secinitd",
                             "com.apple.trustd",
                             "com.apple.trustd.agent",
                             "com.apple.xpc.activity.unmanaged",
                             "com.apple.audio.audiohald",
                             "com.apple.audio.AudioComponentRegistrar"}) {
      lookup.push_back(std::string("  (global-name \"") + name + "\")");
    }
    lookup.push_back("  (local-name \"com.apple.cfprefsd.agent\"))");
    return std::vector<RuleGroup>{
        {"system services needed by development tools and system libraries", std::move(lookup)},
        {"shared memory of the notification center",
         {"(allow ipc-posix-shm-read*", "  (ipc-posix-name \"apple.shm.notification_center\"))"}},
        {"the system log socket, needed even without network access",
         {"(allow network-outbound (literal \"/private/var/run/syslog\"))"}},
    };
  }();
  return kBlock;
}

// Devices and system paths.
const std::vector<RuleGroup>& BlockC() {
  static const std::vector<RuleGroup> kBlock = [] {
    // Opened here and closed on the last subpath line below, giving one multi-line rule with one
    // subpath per directory.
    std::vector<std::string> frameworks = {"(allow file-map-executable"};
    const std::vector<std::string> dirs = {"/Library/Apple/System/Library/Frameworks",
                                           "/Library/Apple/System/Library/PrivateFrameworks",
                                           "/Library/Apple/usr/lib",
                                           "/System/Library/Extensions",
                                           "/System/Library/Frameworks",
                                           "/System/Library/PrivateFrameworks",
                                           "/System/Library/SubFrameworks",
                                           "/System/iOSSupport/System/Library/Frameworks",
                                           "/System/iOSSupport/System/Library/PrivateFrameworks",
                                           "/System/iOSSupport/System/Library/SubFrameworks",
                                           "/usr/lib"};
    for (const std::string& dir : dirs) frameworks.push_back("  (subpath \"" + dir + "\")");
    // Closes the form opened above; dirs is a non-empty literal list, so back() always names a
    // pushed line.
    frameworks.back() += ")";
    return std::vector<RuleGroup>{
        {"writing device files",
         {"(allow file-write-data",
          "  (require-all (path \"/dev/null\") (vnode-type CHARACTER-DEVICE)))",
          "(allow file-read* file-write* (literal \"/dev/null\"))",
          "(allow file-read* file-write* (literal \"/dev/zero\"))",
          "(allow file-read* file-write* (literal \"/dev/tty\"))",
          "(allow file-read-data file-test-existence file-write-data (subpath \"/dev/fd\"))"}},
        {"the tracing device",
         {"(allow file-read* file-test-existence file-write-data file-ioctl",
          "  (literal \"/dev/dtracehelper\"))"}},
        {"terminal device metadata",
         {"(allow file-read-metadata (literal \"/dev\"))",
          "(allow file-read-metadata (regex \"^/dev/.*$\"))",
          "(allow file-read-metadata (literal \"/dev/stdin\"))",
          "(allow file-read-metadata (literal \"/dev/stdout\"))",
          "(allow file-read-metadata (literal \"/dev/stderr\"))",
          "(allow file-read-metadata (regex \"^/dev/tty[^/]*$\"))",
          "(allow file-read-metadata (regex \"^/dev/pty[^/]*$\"))",
          "(allow file-read* file-write* (regex \"^/dev/ttys[0-9]+$\"))",
          "(allow file-read* file-write* (literal \"/dev/ptmx\"))",
          "(allow file-ioctl (regex \"^/dev/ttys[0-9]+$\"))"}},
        {"mapping system frameworks and libraries as executable", std::move(frameworks)},
        {"application sandbox extensions",
         {"(allow file-read* (extension \"com.apple.app-sandbox.read\"))",
          "(allow file-read* file-write* (extension \"com.apple.app-sandbox.read-write\"))"}},
        {"reading common system paths",
         {"(allow file-read* (subpath \"/Library/Preferences\"))",
          "(allow file-read* (subpath \"/opt/homebrew/lib\"))",
          "(allow file-read* (subpath \"/usr/local/lib\"))",
          "(allow file-read* (subpath \"/Applications\"))"}},
        {"letting processes find their working directory",
         {"(allow file-read* file-test-existence (literal \"/\"))"}},
        {"traversing firmlink metadata",
         {"(allow file-read-metadata (literal \"/System/Volumes\") (vnode-type DIRECTORY))",
          "(allow file-read-metadata (literal \"/System/Volumes/Data\") (vnode-type DIRECTORY))",
          "(allow file-read-metadata (literal \"/System/Volumes/Data/Users\") (vnode-type "
          "DIRECTORY))"}},
    };
  }();
  return kBlock;
}

// Network services, only with network access.
const std::vector<RuleGroup>& BlockD() {
  static const std::vector<RuleGroup> kBlock = {
      {"the system socket for local platform services",
       {"(allow system-socket", "  (require-all", "    (socket-domain AF_SYSTEM)",
        "    (socket-protocol 2)))"}},
      {"network services for TLS, name resolution and system configuration",
       {"(allow mach-lookup", "  (global-name \"com.apple.SecurityServer\")",
        "  (global-name \"com.apple.networkd\")", "  (global-name \"com.apple.ocspd\")",
        "  (global-name \"com.apple.SystemConfiguration.DNSConfiguration\")",
        "  (global-name \"com.apple.SystemConfiguration.configd\"))"}},
      // "network*" would also reach every unix socket on the host (a
      // container engine's, an ssh agent's, a tmux server's): the grant is
      // the network, and the host's sockets stay closed but for the system
      // log and the resolver, through which name lookups go.
      {"the host's unix sockets stay closed, but for the system log and name lookups",
       {"(deny network-outbound (subpath \"/\"))",
        "(allow network-outbound (literal \"/private/var/run/syslog\"))",
        "(allow network-outbound (literal \"/private/var/run/mDNSResponder\"))"}},
  };
  return kBlock;
}

// An empty line, then the groups, one empty line between them.
void AppendBlock(std::string& out, const std::vector<RuleGroup>& block) {
  // For two groups "a" and "b" with one rule each, this appends "\n; a\nrule-a\n\n; b\nrule-b\n":
  // a blank line before the block and one between groups, none after.
  out += "\n";
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i > 0) out += "\n";
    out += std::string("; ") + block[i].purpose + "\n";
    for (const std::string& line : block[i].lines) out += line + "\n";
  }
}

// Appends the variants in the order SandboxPathVariants returns them without removing duplicates;
// every caller normalizes the collected list afterwards.
void AppendVariants(std::vector<std::string>& out, const std::string& path) {
  for (std::string& variant : policy::SandboxPathVariants(path)) out.push_back(std::move(variant));
}

// Returns $TMPDIR with surrounding spaces trimmed, or "/tmp" when it is unset or blank. A trailing
// slash is kept; darwinUserCacheDir strips it itself.
std::string TempDirSetting() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string tmp = base::TrimSpace(tmpdir == nullptr ? "" : tmpdir);
  return tmp.empty() ? "/tmp" : tmp;
}

// Provides the two backend-specific pieces, Wrap and probe, to the shared SandboxRunner; platform_
// holds the operations probe needs.
class SeatbeltRunner final : public runnerruntime::SandboxRunner {
 public:
  // The base class is built before platform_ whatever the initializer order, so
  // platform.ExecCommand is copied before platform is moved into the member.
  SeatbeltRunner(Config config, Platform platform)
      : SandboxRunner({.Backend = kBackend,
                       .Config = std::move(config),
                       .ExecCommand = platform.ExecCommand,
                       .Wrap = Wrap}),
        platform_(std::move(platform)) {}

  // Static and stateless: the profile is generated on every call from that call's policy. Callers
  // receive five arguments, -p, the profile, bash, -lc and the command, which the test script
  // checks.
  static runnerruntime::WrappedCommand Wrap(const std::string& root_dir,
                                            const policy::Policy& call_policy,
                                            const std::string& command) {
    return {.Program = "sandbox-exec",
            .Args = {"-p", buildSeatbeltProfile(root_dir, call_policy), "bash", "-lc", command}};
  }

  // Checks run from cheapest to costliest: the OS name, then a PATH lookup, then a real
  // sandbox-exec run. The run uses the name "sandbox-exec" rather than the path found, as
  // ProbeForms asserts.
  base::Status probe(const base::Context& ctx) override {
    if (platform_.GOOS != "darwin") {
      return std::unexpected(base::Errorf(
          "seatbelt sandbox is only supported on darwin (current=%s)", platform_.GOOS));
    }
    if (auto found = platform_.LookPath("sandbox-exec"); !found) {
      return std::unexpected(
          base::Errorf("seatbelt sandbox unavailable: sandbox-exec not found: %w", found.error()));
    }
    auto [ran, stderr_text] =
        RunProbe(ctx, "sandbox-exec",
                 {"-p", "(version 1) (allow default)", "/bin/sh", "-lc", "echo seatbelt-probe"});
    if (ran) return base::Ok();
    // Stderr is appended only when RunProbe returned some, so a silent failure reads as just the
    // exit error.
    if (!stderr_text.empty()) {
      return std::unexpected(
          base::Errorf("seatbelt sandbox probe failed: %w; stderr=%s", ran.error(), stderr_text));
    }
    return std::unexpected(base::Errorf("seatbelt sandbox probe failed: %w", ran.error()));
  }

 private:
  const Platform platform_;
};

}  // namespace

// The default-constructed Platform leaves every operation to WithDefaults, that is, to this
// machine.
base::Result<std::shared_ptr<Runtime>> New(const Config& config) {
  return NewWithPlatform(config, {});
}

// The configuration is normalized before the runner sees it; a failed probe makes this return that
// probe's error instead of a runtime, as the ProbeForms test shows.
base::Result<std::shared_ptr<Runtime>> NewWithPlatform(const Config& config, Platform platform) {
  return runnerruntime::NewSandboxRuntime(std::make_shared<SeatbeltRunner>(
      NormalizeConfig(config), runnerruntime::WithDefaults(std::move(platform))));
}

// Builds through New, so a factory-built runtime always uses this machine's platform operations.
std::shared_ptr<BackendFactory> NewFactory() {
  return runnerruntime::NewBackendFactory(
      kBackend, [](const Config& config) { return seatbelt::New(config); });
}

// The static once_flag makes every call after the first do nothing.
void Register() {
  static std::once_flag once;
  RegisterBackendFactoryOnce(once, NewFactory);
}

// Starts from deny default, so everything later is a grant or a narrowing denial. The denials come
// after the grants they narrow.
std::string buildSeatbeltProfile(const std::string& root_dir, const policy::Policy& call_policy) {
  std::string out =
      "(version 1)\n"
      "(deny default)\n"
      "(import \"system.sb\")\n"
      "(allow process*)\n"
      "(allow signal (target same-sandbox))\n"
      "(allow sysctl-read)\n";
  // The writable roots go into scopedReadPolicy, so the readable set is derived with knowledge of
  // what may be written.
  const std::vector<std::string> readable = policy::ShellReadableRoots(
      root_dir, runnerruntime::scopedReadPolicy(root_dir, call_policy,
                                                seatbeltWritableRoots(root_dir, call_policy)));
  // An empty readable list means reads are open, written as one unscoped rule; otherwise each root
  // gets one rule for full reads and one for metadata and existence tests.
  if (readable.empty()) out += "(allow file-read*)\n";
  for (const std::string& root : readable) {
    const std::string quoted = sbplString(root);
    out += "(allow file-read* (subpath " + quoted + "))\n";
    out += "(allow file-read-metadata file-test-existence (subpath " + quoted + "))\n";
  }
  AppendBlock(out, BlockA());
  AppendBlock(out, BlockB());
  AppendBlock(out, BlockC());
  // The broad network grant comes before block D, whose deny of outbound unix sockets then narrows
  // it back to the system log and the resolver.
  if (call_policy.NetworkAccess) {
    out += "(allow network*)\n";
    AppendBlock(out, BlockD());
  }
  for (const std::string& root : seatbeltWritableRoots(root_dir, call_policy)) {
    out += "(allow file-write* (subpath " + sbplString(root) + "))\n";
  }
  // Last, so that no writable root above can lift them.
  for (const std::string& subpath : seatbeltReadOnlySubpaths(root_dir, call_policy)) {
    out += "(deny file-write* (subpath " + sbplString(subpath) + "))\n";
  }
  // The program's own state, whatever was allowed above.
  std::vector<std::string> protected_paths;
  // Every variant of each protected path is denied for both reads and writes, placed after all
  // grants.
  for (const std::string& path : call_policy.ProtectedPaths) AppendVariants(protected_paths, path);
  for (const std::string& path : runnerruntime::normalizeStringList(protected_paths)) {
    out += "(deny file-read* file-write* (subpath " + sbplString(path) + "))\n";
  }
  return out;
}

// A read-only policy returns nothing, not even the scratch directories, so its profile has no
// write grant at all.
std::vector<std::string> seatbeltWritableRoots(const std::string& root_dir,
                                               const policy::Policy& call_policy) {
  if (call_policy.Type == policy::kTypeReadOnly) return {};
  std::vector<std::string> bases;
  // Trims each candidate, skips it when blank, for example a HomeDir-based path never reached or
  // an empty resolution, and stores it cleaned.
  auto add = [&bases](const std::string& path) {
    if (const std::string p = base::TrimSpace(path); !p.empty()) {
      bases.push_back(base::path::Clean(p));
    }
  };
  for (const std::string& root : call_policy.WritableRoots) {
    add(policy::ResolveSandboxPath(root_dir, root));
  }
  add(TempDirSetting());
  add("/tmp");
  add("/var/tmp");
  // A failed or blank home directory just skips both cache roots.
  if (auto home = base::HomeDir(); home && !base::TrimSpace(*home).empty()) {
    add(base::path::Join(*home, "Library", "Caches"));
    add(base::path::Join(*home, ".cache"));
  }
  // The per-user cache holds what TLS and name resolution keep: only a call
  // that may use the network writes there.
  if (call_policy.NetworkAccess) add(darwinUserCacheDir());
  // A root inside another is writable through it; listed with its resolved
  // form, a link a command put there would make the link's target writable.
  std::vector<std::string> roots;
  // Nested roots are dropped before variants are taken; with "." and "linked" both listed,
  // ws/linked goes as nested under ws, so its outside target never appears. The final normalize
  // keeps first-seen order and drops repeats, as the quoting test expects.
  for (const std::string& root :
       runnerruntime::withoutNestedRoots(runnerruntime::normalizeStringList(bases))) {
    AppendVariants(roots, root);
  }
  return runnerruntime::normalizeStringList(roots);
}

// Unlike writable roots, every read-only subpath keeps all its variants, so a denial follows a
// link to its target; "linked" yields both ws/linked and real in the tests.
std::vector<std::string> seatbeltReadOnlySubpaths(const std::string& root_dir,
                                                  const policy::Policy& call_policy) {
  std::vector<std::string> paths;
  for (const std::string& subpath : call_policy.ReadOnlySubpaths) {
    const std::string resolved = policy::ResolveSandboxPath(root_dir, subpath);
    // A subpath that resolves to nothing is dropped instead of producing an empty subpath denial.
    if (resolved.empty()) continue;
    AppendVariants(paths, resolved);
    // A worktree's .git file leads to the git directories that hold its
    // repository's configuration.
    for (const std::string& target : policy::GitDirTargets(resolved)) {
      AppendVariants(paths, target);
    }
  }
  return runnerruntime::normalizeStringList(paths);
}

// Example: TMPDIR "/var/folders/xx/T/" is stripped to "/var/folders/xx/T", its parent is
// "/var/folders/xx", and "/var/folders/xx/C" is returned only if it stats as a directory.
std::string darwinUserCacheDir() {
  std::string tmp = TempDirSetting();
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  // Trailing slashes were removed first so the last component dropped here is T itself; the size
  // check keeps a bare "/" intact.
  const std::string parent = base::path::Dir(tmp);
  // A substring test, so any parent containing "/var/folders" passes, including the test tree
  // under a scratch directory.
  if (parent.find("/var/folders") == std::string::npos) return "";
  const std::string candidate = base::path::Join(parent, "C");
  if (auto info = base::Stat(candidate); info && info->IsDir()) return candidate;
  return "";
}

// Double-quotes and escapes the text as %q does; the tests expect a"b\c, a newline and byte 1 to
// come out as "a\"b\\c\n\x01".
std::string sbplString(const std::string& text) {
  return base::Sprintf("%q", text);
}

}  // namespace nuvrel::sdk::sandbox::seatbelt
