#pragma once
// The records and interfaces every sandbox backend shares: how the runtime is
// configured, how one call must be confined, one shell command and its result,
// what a backend is, background sessions, and the file system the tools use;
// plus the clone and normalise functions through which these records cross
// package boundaries.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/fs/edit.h"
#include "base/fs/fs.h"
#include "base/fs/walk.h"
#include "base/json/json.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "sdk/sandbox/terminal_ref.h"

namespace nuvrel::sdk::sandbox {

// ---------------------------------------------------------------------------
// Value sets. Compared exactly once the record holding them is normalised.

// A backend's name. Empty names none; in Config::RequestedBackend, empty,
// "auto" and "default" (any letter case) ask for the platform's sandbox.
using Backend = std::string;
inline constexpr char kBackendHost[] = "host";
inline constexpr char kBackendSeatbelt[] = "seatbelt";
inline constexpr char kBackendBwrap[] = "bwrap";
inline constexpr char kBackendLandlock[] = "landlock";

// Where a call runs: unconfined on the host, or inside the sandbox backend
// (the host when none was built).
using Route = std::string;
inline constexpr char kRouteHost[] = "host";
inline constexpr char kRouteSandbox[] = "sandbox";

// Degree of confinement. Only "danger_full_access" routes (to the host).
using Permission = std::string;
inline constexpr char kPermissionWorkspaceWrite[] = "workspace_write";
inline constexpr char kPermissionReadOnly[] = "read_only";
inline constexpr char kPermissionDangerFullAccess[] = "danger_full_access";
inline constexpr char kPermissionExternalSandbox[] = "external_sandbox";

// What a backend isolates; informational.
using Isolation = std::string;
inline constexpr char kIsolationHost[] = "host";
inline constexpr char kIsolationContainer[] = "container";

// Network access of a confined command; only "disabled" cuts it off.
using Network = std::string;
inline constexpr char kNetworkInherit[] = "inherit";
inline constexpr char kNetworkEnabled[] = "enabled";
inline constexpr char kNetworkDisabled[] = "disabled";
// What a network grant opens, as an approval names it: the network, not the
// host's local services behind unix sockets, which only a command outside
// the sandbox reaches.
inline constexpr char kNetworkGrantText[] =
    "TCP/UDP and name lookups; the host's unix sockets (docker, ssh agent, tmux, D-Bus) stay "
    "closed";

// What a PathRule grants; other values are ignored.
using PathAccess = std::string;
inline constexpr char kPathAccessReadOnly[] = "read_only";
inline constexpr char kPathAccessReadWrite[] = "read_write";

// ---------------------------------------------------------------------------
// Records. In JSON a key is left out when empty, except nested records and
// times; durations are nanosecond counts and bytes base64 text.

// The argument of New and of every backend factory.
struct Config {
  std::string CWD{};  // working directory of the backends; made absolute by NormalizeConfig
  sandbox::Backend RequestedBackend{};
  std::string HelperPath{};  // handed to every backend; none acts on it
  std::vector<std::string> ReadableRoots{};
  std::vector<std::string> WritableRoots{};     // relative entries are taken against CWD
  std::vector<std::string> ReadOnlySubpaths{};  // inside writable roots; empty means ".git"
  // Names of variables never passed to a command, on top of
  // DefaultCredentialEnv(): the provider tokens of the application's models.
  std::vector<std::string> CredentialEnv{};
  // The program's own state (its store directory, config.json, provider
  // credential files), absolute: hidden from confined commands, and refused
  // to the file tools whatever a call's permission.
  std::vector<std::string> ProtectedPaths{};
  // Where the host file system keeps what puts right a write in place that
  // is cut off (in the store); this process's own, so not in the JSON form.
  base::EditJournal EditJournal{};

  friend bool operator==(const Config&, const Config&) = default;
};

struct PathRule {
  std::string Path{};
  PathAccess Access{};

  friend bool operator==(const PathRule&, const PathRule&) = default;
};

// How one call must run; carried by policy decisions and by tool-call metadata
// under "sandbox_constraints".
struct Constraints {
  sandbox::Route Route{};
  sandbox::Backend Backend{};  // "host" selects the host backend
  sandbox::Permission Permission{};
  sandbox::Isolation Isolation{};
  sandbox::Network Network{};
  std::vector<PathRule> PathRules{};  // extra paths granted for this call
  // The session's workspace directory, absolute: the one base of relative
  // roots, working directories and tool paths. Routing ignores it.
  std::string Workspace{};

  friend bool operator==(const Constraints&, const Constraints&) = default;
};

struct OutputChunk {
  std::string Stream{};  // "stdout" or "stderr"
  std::string Text{};

  friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

// Receives a command's output; when and in which pieces is the backend's. May
// be called from two threads at once (one per stream).
using OutputCallback = std::function<void(const OutputChunk&)>;

// One shell command.
struct CommandRequest {
  std::string Command{};
  std::string Dir{};                         // empty: the backend's working directory
  base::Duration Timeout{};                  // zero or less: none
  base::Duration IdleTimeout{};              // zero or less: none; the host backend ignores it
  bool TTY = false;                          // asks for a pseudo-terminal
  std::map<std::string, std::string> Env{};  // laid over the backend's environment
  std::string Stdin{};                       // bytes given as standard input
  sandbox::Permission Permission{};          // used when the constraints' permission is empty
  sandbox::Route RouteHint{};                // used when the constraints' route is empty
  sandbox::Backend Backend{};                // used when the constraints' backend is empty
  sandbox::Constraints Constraints{};
  OutputCallback OnOutput{};  // never serialised
};

struct CommandResult {
  std::string Stdout{};
  std::string Stderr{};
  std::int64_t ExitCode = 0;
  sandbox::Route Route{};  // as the running backend reports it
  sandbox::Backend Backend{};

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// What Run and Session::Result answer: the result holds whatever output and
// exit code were obtained also when `Err` reports a failure or an abnormal end.
struct CommandOutcome {
  CommandResult Result{};
  base::Error Err{};
};

// Informational: nothing in the sandbox layer branches on these.
struct CapabilitySet {
  bool FileSystem = false;
  bool CommandExec = false;
  bool AsyncSessions = false;
  bool TTY = false;
  bool NetworkControl = false;
  bool PathPolicy = false;
  bool EnvPolicy = false;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// What a backend is; given to the policy modes.
struct Descriptor {
  sandbox::Backend Backend{};
  sandbox::Isolation Isolation{};
  CapabilitySet Capabilities{};
  sandbox::Constraints DefaultConstraints{};
  // Set by the composite runtime when an automatic request fell back to the
  // host: why no sandbox is in use. The policy asks before running commands
  // unconfined then, while a host backend the user chose is taken as meant.
  std::string FallbackReason{};

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// How the composite runtime was resolved.
struct Status {
  sandbox::Backend RequestedBackend{};
  sandbox::Backend ResolvedBackend{};
  bool FallbackToHost = false;
  std::string FallbackReason{};

  friend bool operator==(const Status&, const Status&) = default;
};

// The key of a background session.
struct SessionRef {
  sandbox::Backend Backend{};
  std::string SessionID{};

  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// A background session's state. The reference's fields come first and stand
// at the top level of the JSON object.
struct SessionStatus : SessionRef {
  TerminalRef Terminal{};
  bool Running = false;
  bool SupportsInput = false;
  std::int64_t ExitCode = 0;
  base::Time StartedAt{};
  base::Time UpdatedAt{};

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// What Session::ReadOutput gives: each stream's bytes from the asked offset on,
// and the offsets to ask for next. Offsets count from the first byte written.
struct OutputRead {
  std::string Stdout{};
  std::string Stderr{};
  std::int64_t NextStdoutOffset = 0;
  std::int64_t NextStderrOffset = 0;

  friend bool operator==(const OutputRead&, const OutputRead&) = default;
};

// One entry of FileSystem::ReadDir: its name and type as the directory lists
// them, and its own file information (a symbolic link describes itself).
struct DirEntry {
  std::string Name{};
  base::FileType Type = base::FileType::kOther;
  base::FileInfo Info{};

  bool IsDir() const { return Type == base::FileType::kDir; }
};

// ---------------------------------------------------------------------------
// Interfaces

// A file opened for reading.
class File {
 public:
  virtual ~File() = default;
  // Up to `n` bytes; 0 at the end of the file.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Information about the open file itself (never blocks, whatever its type).
  virtual base::Result<base::FileInfo> Stat() = 0;
  virtual base::Status Close() = 0;
};

// File access as the tools see it.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The directory against which callers resolve relative paths.
  virtual base::Result<std::string> Getwd() = 0;
  // Existing paths matching a shell pattern (`*`, `?`, `[...]`; none matches
  // "/"); fails only on a malformed pattern.
  virtual base::Result<std::vector<std::string>> Glob(const std::string& pattern) = 0;
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // Entries sorted by name.
  virtual base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // Follows symbolic links.
  virtual base::Result<base::FileInfo> Stat(const std::string& path) = 0;
  virtual base::Result<std::string> UserHomeDir() = 0;
  // Depth first in lexical order without following symbolic links; the
  // visitor may answer base::SkipDir() or base::SkipAll().
  virtual base::Status WalkDir(const std::string& root, const base::WalkFunc& fn) = 0;
  // Creates or truncates; `perm` applies to a file it creates.
  virtual base::Status WriteFile(const std::string& path, const std::string& data, mode_t perm) = 0;
};

// A background command.
class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<OutputRead> ReadOutput(const base::Context& ctx, std::int64_t stdout_offset,
                                              std::int64_t stderr_offset) = 0;
  virtual SessionRef Ref() = 0;
  // The output (each stream by its ends once it outgrew what is kept), exit
  // code, route and backend.
  virtual CommandOutcome Result(const base::Context& ctx) = 0;
  virtual base::Result<SessionStatus> Status(const base::Context& ctx) = 0;
  virtual TerminalRef Terminal() = 0;
  // Kills the command and the processes it started.
  virtual base::Status Terminate(const base::Context& ctx) = 0;
  // Waits at most `timeout` for the end and gives the status then; zero or
  // less gives the current status at once; the context's end its error.
  virtual base::Result<SessionStatus> Wait(const base::Context& ctx, base::Duration timeout) = 0;
  virtual base::Status WriteInput(const base::Context& ctx, std::string_view data) = 0;
};

// One backend, or the composite of several.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Releases the backend and ends its background sessions.
  virtual base::Status Close() = 0;
  virtual sandbox::Descriptor Describe() = 0;
  // File access under the backend's default constraints.
  virtual std::shared_ptr<sandbox::FileSystem> FileSystem() = 0;
  virtual std::shared_ptr<sandbox::FileSystem> FileSystemFor(
      const sandbox::Constraints& constraints) = 0;
  virtual base::Result<std::shared_ptr<Session>> OpenSession(const std::string& id) = 0;
  virtual base::Result<std::shared_ptr<Session>> OpenSessionRef(const SessionRef& ref) = 0;
  // Runs a command to its end.
  virtual CommandOutcome Run(const base::Context& ctx, const CommandRequest& request) = 0;
  // Starts a command in the background and returns at once.
  virtual base::Result<std::shared_ptr<Session>> Start(const base::Context& ctx,
                                                       const CommandRequest& request) = 0;
  virtual sandbox::Status Status() = 0;
  // The backend names whose sessions this runtime can reopen.
  virtual std::vector<sandbox::Backend> SupportedBackends() = 0;
};

class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  // The name under which the factory registers.
  virtual sandbox::Backend Backend() = 0;
  // Builds the backend, or fails when it is unavailable on this machine.
  virtual base::Result<std::shared_ptr<Runtime>> Build(const Config& config) = 0;
};

// ---------------------------------------------------------------------------
// Clone and normalise functions; each returns a new value.

// CWD trimmed, the working directory when empty, made absolute; an automatic
// RequestedBackend made empty, any other trimmed; HelperPath trimmed; each
// list trimmed with empty entries and repeats dropped.
Config NormalizeConfig(const Config& config);
// The five texts and Workspace trimmed, PathRules through ClonePathRules.
Constraints NormalizeConstraints(const Constraints& constraints);
// Every Path and Access trimmed (entries with an empty path stay); empty stays empty.
std::vector<PathRule> ClonePathRules(const std::vector<PathRule>& rules);
// Command, Dir and Backend trimmed, Env and Stdin copied, Constraints normalised.
CommandRequest CloneRequest(const CommandRequest& request);
SessionRef CloneSessionRef(const SessionRef& ref);
SessionStatus CloneSessionStatus(const SessionStatus& status);
Descriptor CloneDescriptor(const Descriptor& descriptor);
// The request's normalised constraints, with an empty Route, Backend or
// Permission taken from the request's RouteHint, Backend or Permission.
Constraints EffectiveConstraints(const CommandRequest& request);

// ---------------------------------------------------------------------------
// JSON. A failed decode leaves `out` as it was.

base::Json ToJson(const Config& v);
base::Json ToJson(const PathRule& v);
base::Json ToJson(const Constraints& v);
base::Json ToJson(const CommandRequest& v);  // OnOutput is never written
base::Json ToJson(const OutputChunk& v);
base::Json ToJson(const CommandResult& v);
base::Json ToJson(const CapabilitySet& v);
base::Json ToJson(const Descriptor& v);
base::Json ToJson(const Status& v);
base::Json ToJson(const SessionRef& v);
base::Json ToJson(const SessionStatus& v);

base::Status FromJson(const base::Json& json, Config& out);
base::Status FromJson(const base::Json& json, PathRule& out);
base::Status FromJson(const base::Json& json, Constraints& out);
base::Status FromJson(const base::Json& json, CommandRequest& out);
base::Status FromJson(const base::Json& json, OutputChunk& out);
base::Status FromJson(const base::Json& json, CommandResult& out);
base::Status FromJson(const base::Json& json, CapabilitySet& out);
base::Status FromJson(const base::Json& json, Descriptor& out);
base::Status FromJson(const base::Json& json, Status& out);
base::Status FromJson(const base::Json& json, SessionRef& out);
base::Status FromJson(const base::Json& json, SessionStatus& out);

}  // namespace nuvrel::sdk::sandbox
