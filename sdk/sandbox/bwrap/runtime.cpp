/*
 * Builds the bwrap sandbox backend. New and its variants create a BwrapRunner and hand it to the
 * shared sandbox runtime, which wraps each command in a bwrap invocation built from that call's
 * policy. buildBwrapArgs assembles the arguments in a fixed order: namespace flags, the root view
 * (either the whole host bound read-only, or an empty tmpfs root with only the readable roots
 * bound), writable binds, read-only subpaths over those binds, and finally the protected paths.
 * Each later mount covers earlier ones. The filter from NoUnixSocketFilter is built once in
 * NewContext and passed along with every command. The probe and the diagnostic helpers turn a
 * failed bwrap start into an error that names the likely host cause and a matching install
 * command.
 */
#include "sdk/sandbox/bwrap/runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/bwrap/seccomp.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::sdk::sandbox::bwrap {
namespace {

namespace fsboundary = internal::fsboundary;
namespace policy = internal::policy;
namespace runnerruntime = internal::runnerruntime;

// Backend name shared by the runner and the factory registration.
constexpr char kBackend[] = "bwrap";

// The paths the private --dev and --proc provide; a read-only bind over them
// would make /dev/null unwritable and show the host's processes.
bool UnderPrivateMount(const std::string& path) {
  // Matches each mount root itself and anything below it; the slash suffix keeps paths such as
  // /device or /procfs from matching.
  for (const char* root : {"/dev", "/proc"}) {
    if (path == root || path.starts_with(std::string(root) + "/")) return true;
  }
  return false;
}

std::vector<std::string> WithoutPrivateMounts(std::vector<std::string> paths) {
  std::erase_if(paths, UnderPrivateMount);
  return paths;
}

// The slash count serves as path depth when ordering mount parents.
std::size_t SlashCount(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool ContainsAny(const std::string& text, std::initializer_list<const char*> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](const char* marker) { return text.find(marker) != std::string::npos; });
}

// The bwrap runner: the shared sandbox runner wrapping each command in bwrap,
// plus the probe that New runs once.
class BwrapRunner final : public runnerruntime::SandboxRunner {
 public:
  // The base is initialised before platform_, so platform.ExecCommand is read before platform is
  // moved into the member.
  BwrapRunner(Config config, Platform platform, std::string unix_socket_filter)
      : SandboxRunner({.Backend = kBackend,
                       .Config = std::move(config),
                       .ExecCommand = platform.ExecCommand,
                       .Wrap = WrapWith(std::move(unix_socket_filter))}),
        platform_(std::move(platform)) {}

  // Every command runs under the filter that keeps it off the host's unix
  // sockets, with the network or without: a network grant opens TCP and UDP,
  // not the host's local services. bwrap reads it from descriptor 3.
  static runnerruntime::WrapFunc WrapWith(std::string unix_socket_filter) {
    return [filter = std::move(unix_socket_filter)](const std::string& root_dir,
                                                    const policy::Policy& call_policy,
                                                    const std::string& command) {
      runnerruntime::WrappedCommand wrapped{.Program = "bwrap",
                                            .Args = buildBwrapArgs(root_dir, call_policy)};
      // bwrap's own options end at "--". The command then runs in a login shell through bash -lc,
      // unlike the probe.
      wrapped.Args.insert(wrapped.Args.end(), {"--seccomp", "3", "--", "bash", "-lc", command});
      // The filter is passed as an extra input rather than an argument, as a single entry matching
      // the one descriptor number given to --seccomp.
      wrapped.ExtraInputs = {filter};
      return wrapped;
    };
  }

  // Checks run in order: the OS, bwrap on PATH, bash on PATH, then a real bwrap run. The first
  // failure returns, so an error names only the earliest missing piece.
  base::Status probe(const base::Context& ctx) override {
    if (platform_.GOOS != "linux") {
      return std::unexpected(
          base::Errorf("bwrap sandbox is only supported on linux (current=%s)", platform_.GOOS));
    }
    auto bwrap_path = platform_.LookPath("bwrap");
    if (!bwrap_path) {
      return std::unexpected(base::Errorf("bwrap sandbox unavailable: bwrap not found: %w; %s",
                                          bwrap_path.error(),
                                          bubblewrapInstallHint(platform_.ReadFile)));
    }
    if (auto bash = platform_.LookPath("bash"); !bash) {
      return std::unexpected(
          base::Errorf("bwrap sandbox unavailable: bash not found: %w", bash.error()));
    }
    // The probe uses this config's default policy, so it unshares the network only when that
    // policy would, matching what commands will get.
    const policy::Policy probe_policy = policy::Default(config(), {});
    // A reduced form of the unscoped argument list: the whole host read-only with private /dev and
    // /proc, and no writable binds or seccomp filter.
    std::vector<std::string> args = {"--ro-bind",
                                     "/",
                                     "/",
                                     "--dev",
                                     "/dev",
                                     "--proc",
                                     "/proc",
                                     "--new-session",
                                     "--die-with-parent",
                                     "--unshare-user",
                                     "--unshare-pid",
                                     "--cap-drop",
                                     "ALL"};
    if (!probe_policy.NetworkAccess) args.push_back("--unshare-net");
    // Not a login shell: what is probed is whether bwrap can build its
    // namespaces and start bash, not the profile every command reads.
    args.insert(args.end(), {"--", "bash", "-c", "echo bwrap-probe"});
    // RunProbe yields the run result along with the captured stderr, which is what the diagnostics
    // below examine.
    auto [ran, stderr_text] = RunProbe(ctx, "bwrap", args);
    if (ran) return base::Ok();
    // With no stderr there is nothing to diagnose, so only the run error is wrapped.
    if (stderr_text.empty()) {
      return std::unexpected(base::Errorf("bwrap sandbox probe failed: %w", ran.error()));
    }
    // The detail is empty unless stderr looks like a namespace or permission failure. In that case
    // the error gains the hints; otherwise it carries only the raw stderr.
    const std::string detail =
        bwrapProbeFailureDetail(*bwrap_path, stderr_text, platform_.Stat, platform_.ReadFile);
    if (!detail.empty()) {
      return std::unexpected(base::Errorf("bwrap sandbox probe failed: %w; stderr=%s; %s",
                                          ran.error(), stderr_text, detail));
    }
    return std::unexpected(
        base::Errorf("bwrap sandbox probe failed: %w; stderr=%s", ran.error(), stderr_text));
  }

 private:
  // Completed by WithDefaults in NewContext; the probe uses its GOOS, LookPath, Stat and ReadFile
  // hooks.
  const Platform platform_;
};

}  // namespace

// New and NewWithPlatform both end in NewContext with a background context; an empty Platform is
// filled in there by WithDefaults.
base::Result<std::shared_ptr<Runtime>> New(const Config& config) {
  return NewWithPlatform(config, {});
}

base::Result<std::shared_ptr<Runtime>> NewWithPlatform(const Config& config, Platform platform) {
  return NewContext(base::Context::Background(), config, std::move(platform));
}

base::Result<std::shared_ptr<Runtime>> NewContext(const base::Context& ctx, const Config& config,
                                                  Platform platform) {
  // A host where the filter cannot be built fails here, before the runner is constructed.
  auto filter = NoUnixSocketFilter();
  if (!filter) {
    return std::unexpected(base::Errorf("bwrap sandbox unavailable: %w", filter.error()));
  }
  // The config is normalised once here, so the runner and its policies only ever see the
  // normalised form.
  return runnerruntime::NewSandboxRuntime(
      std::make_shared<BwrapRunner>(NormalizeConfig(config),
                                    runnerruntime::WithDefaults(std::move(platform)), *filter),
      ctx);
}

// The factory never passes a platform, so backends it creates always use the default platform
// hooks.
std::shared_ptr<BackendFactory> NewFactory() {
  return runnerruntime::NewBackendFactory(kBackend,
                                          [](const base::Context& ctx, const Config& config) {
                                            return bwrap::NewContext(ctx, config);
                                          });
}

// The once flag makes repeated Register calls register the factory a single time.
void Register() {
  static std::once_flag once;
  RegisterBackendFactoryOnce(once, NewFactory);
}

// Order matters: namespace flags, then the root view, then writable binds, then read-only
// subpaths, then protected paths. bwrap applies mounts in argument order, so each later mount
// covers any earlier one at the same or an enclosing path.
std::vector<std::string> buildBwrapArgs(const std::string& root_dir,
                                        const policy::Policy& call_policy) {
  // A caller that is root keeps every capability in the new user namespace
  // unless they are dropped, and could then unmount the read-only binds or
  // remount "/" writable.
  std::vector<std::string> args = {"--new-session", "--die-with-parent", "--unshare-user",
                                   "--unshare-pid", "--cap-drop",        "ALL"};
  // Without a network grant, the command gets its own empty network namespace.
  if (!call_policy.NetworkAccess) args.push_back("--unshare-net");
  // Any non-blank readable root switches to the scoped view, where the root is an empty tmpfs and
  // only the listed roots appear. Otherwise the whole host is visible read-only.
  if (!base::NormalizeNames(call_policy.ReadableRoots).empty()) {
    std::vector<std::string> root = buildScopedBwrapRootArgs(root_dir, call_policy);
    args.insert(args.end(), root.begin(), root.end());
  } else {
    args.insert(args.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  }
  // A read-only policy gets no writable binds; this is checked here and again inside
  // bwrapWritableRoots.
  if (call_policy.Type != policy::kTypeReadOnly) {
    for (const std::string& path : bwrapWritableRoots(root_dir, call_policy)) {
      args.insert(args.end(), {"--bind", path, path});
    }
  }
  // Read-only subpaths come after the writable binds, so a subpath inside a writable root, such as
  // a .git directory, becomes read-only again.
  for (const std::string& path : bwrapReadOnlySubpaths(root_dir, call_policy)) {
    args.insert(args.end(), {"--ro-bind", path, path});
  }
  // Last, so that no bind above uncovers them: to the command, the program's
  // own state is an empty read-only directory or an empty file.
  for (const std::string& path : bwrapProtectedPaths(call_policy)) {
    // The file type decides the mount. A directory is covered by a new tmpfs that --remount-ro
    // then makes read-only; anything else can only be covered by binding another file over it,
    // here /dev/null.
    if (auto info = base::Stat(path); info && info->type == base::FileType::kDir) {
      args.insert(args.end(), {"--tmpfs", path, "--remount-ro", path});
    } else {
      args.insert(args.end(), {"--ro-bind", "/dev/null", path});
    }
  }
  return args;
}

// Links are resolved first so each mount lands on the real location. Relative results, "/" itself,
// paths under /dev or /proc, and paths that do not exist are all skipped.
std::vector<std::string> bwrapProtectedPaths(const policy::Policy& call_policy) {
  std::vector<std::string> paths;
  for (const std::string& path : call_policy.ProtectedPaths) {
    const std::string resolved = fsboundary::ResolvePathWithSymlinks(path);
    if (!resolved.starts_with('/') || resolved == "/" || UnderPrivateMount(resolved)) continue;
    paths.push_back(resolved);
  }
  paths = filterExistingPaths(runnerruntime::normalizeStringList(paths));
  // One inside another is hidden with it already, and its mount point could
  // not be made in the read-only empty directory that hides the outer one.
  std::vector<std::string> outermost;
  // Keeps a path only if no other listed path encloses it; for example, from /a, /a/b and /c, only
  // /a and /c remain.
  for (const std::string& path : paths) {
    if (std::none_of(paths.begin(), paths.end(), [&](const std::string& other) {
          return other != path && fsboundary::PathIsUnder(path, other);
        })) {
      outermost.push_back(path);
    }
  }
  return outermost;
}

// Builds a root that starts as an empty tmpfs. Parent directories for every later mount point are
// created first, then the private /dev and /proc, then each readable root is bound read-only.
// buildBwrapArgs adds the writable and read-only subpath binds afterwards, which is why their
// parents are created here too.
std::vector<std::string> buildScopedBwrapRootArgs(const std::string& root_dir,
                                                  const policy::Policy& call_policy) {
  const std::vector<std::string> writable = bwrapWritableRoots(root_dir, call_policy);
  // The readable roots come from the scoped read policy given the writable roots. /dev and /proc
  // are dropped because their own mounts provide them.
  const std::vector<std::string> readable = WithoutPrivateMounts(policy::ShellReadableRoots(
      root_dir, runnerruntime::scopedReadPolicy(root_dir, call_policy, writable)));
  const std::vector<std::string> read_only = bwrapReadOnlySubpaths(root_dir, call_policy);
  std::vector<std::string> args = {"--tmpfs", "/"};
  for (const std::string& dir : bwrapMountParentDirs({readable, writable, read_only})) {
    args.insert(args.end(), {"--dir", dir});
  }
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});
  for (const std::string& root : readable) args.insert(args.end(), {"--ro-bind", root, root});
  return args;
}

// Collects every ancestor of every path, except "/" and ".", once each, and sorts them by depth
// and then by name so each --dir is created after its parent. For /a/b/c and /a/d the result is
// /a, then /a/b.
std::vector<std::string> bwrapMountParentDirs(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const std::string& path : list) {
      std::string dir = base::path::Dir(base::path::Clean(base::TrimSpace(path)));
      while (!dir.empty() && dir != "." && dir != "/") {
        if (seen.insert(dir).second) dirs.push_back(dir);
        const std::string parent = base::path::Dir(dir);
        // Stops if Dir returns its input unchanged, which would otherwise loop forever.
        if (parent == dir) break;
        dir = parent;
      }
    }
  }
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    const std::size_t sa = SlashCount(a);
    const std::size_t sb = SlashCount(b);
    return sa != sb ? sa < sb : a < b;
  });
  return dirs;
}

// Resolves each policy root against root_dir, dropping blank entries, and relative ones when
// root_dir is blank. It then adds /tmp, /var/tmp and the home directory's .cache, keeps only paths
// that exist, and passes the list through withoutNestedRoots.
std::vector<std::string> bwrapWritableRoots(const std::string& root_dir,
                                            const policy::Policy& call_policy) {
  if (call_policy.Type == policy::kTypeReadOnly) return {};
  std::vector<std::string> roots;
  for (const std::string& root : call_policy.WritableRoots) {
    if (std::string resolved = resolveBwrapPath(root_dir, root); !resolved.empty()) {
      roots.push_back(std::move(resolved));
    }
  }
  roots.push_back("/tmp");
  roots.push_back("/var/tmp");
  // A missing or blank home directory adds no cache root, rather than a relative .cache path.
  if (auto home = base::HomeDir(); home && !base::TrimSpace(*home).empty()) {
    roots.push_back(base::path::Join(*home, ".cache"));
  }
  return runnerruntime::withoutNestedRoots(
      filterExistingPaths(runnerruntime::normalizeStringList(roots)));
}

// Returns the paths to bind read-only again over the writable binds. Writable roots are resolved
// through links first, so the containment checks compare real locations.
std::vector<std::string> bwrapReadOnlySubpaths(const std::string& root_dir,
                                               const policy::Policy& call_policy) {
  std::vector<std::string> writable;
  for (const std::string& root : bwrapWritableRoots(root_dir, call_policy)) {
    writable.push_back(fsboundary::ResolvePathWithSymlinks(root));
  }
  auto inWritable = [&](const std::string& path) {
    return std::any_of(writable.begin(), writable.end(), [&](const std::string& root) {
      return fsboundary::PathIsUnder(path, root);
    });
  };
  std::vector<std::string> paths;
  for (const std::string& subpath : call_policy.ReadOnlySubpaths) {
    std::string resolved = resolveBwrapPath(root_dir, subpath);
    if (resolved.empty()) continue;
    // A worktree's .git file leads to its real git directory and the main
    // repository's: writable there, a command could change the repository's
    // configuration (hooks, aliases) through it. Outside the writable roots
    // they are read-only already, and binding them would widen scoped reads.
    for (std::string& target : policy::GitDirTargets(resolved)) {
      if (inWritable(target)) paths.push_back(std::move(target));
    }
    // A subpath that is itself a link (a command may have made .git one) is
    // bound where it leads, and only when that lies in a writable root: bound
    // as the link, its target would be mounted wherever the link points, or the
    // mount would fail and stop every later command.
    if (auto info = base::Lstat(resolved); info && info->type == base::FileType::kSymlink) {
      resolved = fsboundary::ResolvePathWithSymlinks(resolved);
      if (!inWritable(resolved)) continue;
    }
    paths.push_back(std::move(resolved));
  }
  // The list is normalised by normalizeStringList and limited to paths that exist, because bwrap
  // cannot bind a missing source.
  return filterExistingPaths(runnerruntime::normalizeStringList(paths));
}

// Trims the path, then cleans it if absolute or joins it onto root_dir if relative; for example,
// root_dir /w and "src" give a path under /w. Blank input, or a relative path with a blank
// root_dir, yields "", which callers treat as skip.
std::string resolveBwrapPath(const std::string& root_dir, const std::string& path_in) {
  const std::string path = base::TrimSpace(path_in);
  if (path.empty()) return "";
  if (path.front() == '/') return base::path::Clean(path);
  if (base::TrimSpace(root_dir).empty()) return "";
  return base::path::Join(root_dir, path);
}

// Keeps the paths whose Stat succeeds, in their original order.
std::vector<std::string> filterExistingPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (base::Stat(path)) out.push_back(path);
  }
  return out;
}

// Only stderr that mentions a namespace or permission failure gets hints. The message then lists
// the general requirement, a non-setuid bwrap, any kernel switch read as 0, and the docs link,
// joined by "; ".
std::string bwrapProbeFailureDetail(const std::string& bwrap_path, const std::string& stderr_text,
                                    const StatFunc& stat, const ReadFileFunc& read_file) {
  // Lowercased so that marker matching ignores case.
  const std::string text = base::ToLower(base::TrimSpace(stderr_text));
  if (text.empty()) return "";
  if (!ContainsAny(text, {"uid map", "new namespace", "namespace failed", "operation not permitted",
                          "permission denied"})) {
    return "";
  }
  std::vector<std::string> parts = {
      "bubblewrap needs a working unprivileged user-namespace setup or a setuid-root bwrap "
      "binary on linux"};
  // Each check runs only when its hook is present, so a Platform without Stat or ReadFile still
  // gets the general hint.
  if (stat && !base::TrimSpace(bwrap_path).empty()) {
    if (auto info = stat(bwrap_path); info && !info->IsSetuid()) {
      parts.push_back(base::Sprintf("%s is not setuid", bwrap_path));
    }
  }
  if (read_file) {
    if (auto [value, found] =
            readFirstLineInt(read_file, "/proc/sys/kernel/unprivileged_userns_clone");
        found && value == 0) {
      parts.push_back("kernel.unprivileged_userns_clone=0");
    }
    if (auto [value, found] = readFirstLineInt(read_file, "/proc/sys/user/max_user_namespaces");
        found && value == 0) {
      parts.push_back("user.max_user_namespaces=0");
    }
  }
  parts.push_back(std::string("docs=") + kBubblewrapDocs);
  return base::Join(parts, "; ");
}

std::string bubblewrapInstallHint(const ReadFileFunc& read_file) {
  const std::string command = bubblewrapInstallCommand(read_file);
  if (!command.empty()) {
    return base::Sprintf("install bubblewrap (for example: %s); docs=%s", command, kBubblewrapDocs);
  }
  return base::Sprintf("install bubblewrap from your distro packages; docs=%s", kBubblewrapDocs);
}

// Returns the command of the first family in table order that any ID or ID_LIKE entry matches, so
// table order decides ties. For example, ID=linuxmint with ID_LIKE="ubuntu debian" gives the apt
// command.
std::string bubblewrapInstallCommand(const ReadFileFunc& read_file) {
  struct Family {
    std::vector<std::string> ids;
    const char* command;
  };
  static const std::vector<Family> kFamilies = {
      {{"debian", "ubuntu", "linuxmint", "pop", "elementary", "neon", "raspbian", "kali"},
       "sudo apt install bubblewrap"},
      {{"fedora", "rhel", "centos", "rocky", "almalinux", "ol"}, "sudo dnf install bubblewrap"},
      {{"arch", "manjaro", "endeavouros", "artix"}, "sudo pacman -S bubblewrap"},
      {{"opensuse", "opensuse-leap", "opensuse-tumbleweed", "suse", "sles"},
       "sudo zypper install bubblewrap"},
      {{"alpine"}, "sudo apk add bubblewrap"},
      {{"void"}, "sudo xbps-install -S bubblewrap"},
      {{"gentoo"}, "sudo emerge bubblewrap"},
  };
  const std::vector<std::string> ids = linuxDistributionIDs(read_file);
  for (const Family& family : kFamilies) {
    for (const std::string& id : ids) {
      if (std::find(family.ids.begin(), family.ids.end(), id) != family.ids.end()) {
        return family.command;
      }
    }
  }
  // With no match the result is "", and the install hint falls back to distro packages.
  return "";
}

// Reads ID and ID_LIKE from /etc/os-release. Keys match in any case, surrounding quotes are
// stripped, and each whitespace-separated value becomes a lowercase id; for example, ID_LIKE="rhel
// fedora" yields rhel and fedora.
std::vector<std::string> linuxDistributionIDs(const ReadFileFunc& read_file) {
  if (!read_file) return {};
  auto content = read_file("/etc/os-release");
  if (!content) return {};
  std::vector<std::string> ids;
  for (const std::string& raw : base::Split(*content, "\n")) {
    const std::string line = base::TrimSpace(raw);
    // Blank lines and comment lines are skipped.
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = base::TrimSpace(base::ToUpper(line.substr(0, eq)));
    if (key != "ID" && key != "ID_LIKE") continue;
    std::string value = base::TrimSpace(line.substr(eq + 1));
    value = base::Trim(value, "\"'");
    for (const std::string& id : base::Fields(base::ToLower(value))) ids.push_back(id);
  }
  return runnerruntime::normalizeStringList(ids);
}

// Parses the whole trimmed file as an optional sign followed by decimal digits. Anything else
// returns found=false, including an unreadable file, a bare sign, or text spanning more than one
// line.
std::pair<long long, bool> readFirstLineInt(const ReadFileFunc& read_file,
                                            const std::string& path) {
  if (!read_file) return {0, false};
  auto content = read_file(path);
  if (!content) return {0, false};
  const std::string text = base::TrimSpace(*content);
  if (text.empty()) return {0, false};
  std::size_t digits = (text.front() == '+' || text.front() == '-') ? 1 : 0;
  // A lone "+" or "-" has no digits.
  if (digits == text.size()) return {0, false};
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return {0, false};
  }
  // errno is cleared first so a stale value is not mistaken for overflow; after the call, a
  // nonzero errno marks a value out of range for long long.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0) return {0, false};
  return {value, true};
}

}  // namespace nuvrel::sdk::sandbox::bwrap
