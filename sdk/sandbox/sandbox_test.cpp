/*
 * Tests the sandbox records' JSON form and the clone and normalise functions. RoundTrip sends a
 * record through ToJson, the text encoding, a parse and FromJson, so equality afterwards shows
 * nothing is lost when a record is stored or sent. FullConstraints and FullSessionStatus build
 * records with every field set; the clone tests start from whitespace-padded copies and expect
 * trimming to bring them back to these values. NormalizeConfig's test reads the process working
 * directory, so its expectations follow wherever the test runs.
 */
#include "sdk/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/path.h"

namespace nuvrel::sdk::sandbox {
namespace {

using base::Json;

// Gives the compact text that the expectations compare byte for byte, so key order and left-out
// keys are both checked exactly.
std::string Encode(const Json& json) {
  return base::MustMarshal(json);
}

// Encodes, parses the bytes back and decodes: what a stored or sent record
// goes through.
template <typename T>
T RoundTrip(const T& in) {
  // EXPECT rather than ASSERT, so a failed parse or decode still returns the default `out` and the
  // caller's equality check reports the difference as well.
  auto parsed = base::Parse(Encode(ToJson(in)));
  EXPECT_TRUE(parsed) << parsed.error().Message();
  T out{};
  auto ok = FromJson(*parsed, out);
  EXPECT_TRUE(ok) << ok.error().Message();
  return out;
}

// A zone offset of 3600 seconds and 120000000 ns of fraction; the expected text later shows them
// written as "+01:00" and ".12". The second time, in UTC, is written with "Z" and no fraction.
const base::Time kStarted = base::Time::Date(2026, 3, 4, 5, 6, 7, 120000000, 3600);
const base::Time kUpdated = base::Time::Date(2026, 3, 4, 5, 7, 0, 0, 0);

// The second path rule has an empty path. It is encoded with no "path" key, yet it survives the
// round trip and is not dropped by normalisation.
Constraints FullConstraints() {
  return Constraints{
      .Route = kRouteSandbox,
      .Backend = kBackendBwrap,
      .Permission = kPermissionWorkspaceWrite,
      .Isolation = kIsolationContainer,
      .Network = kNetworkDisabled,
      .PathRules = {{.Path = "/data", .Access = kPathAccessReadOnly},
                    {.Path = "", .Access = kPathAccessReadWrite}},
      .Workspace = "/home/u/project",
  };
}

// Terminal repeats the session's backend and ID so the nested record is written in full. ExitCode
// -1 checks that a negative code is kept.
SessionStatus FullSessionStatus() {
  SessionStatus s;
  s.Backend = "host";
  s.SessionID = "exec-0123456789abcdef";
  s.Terminal = {.Backend = "host", .SessionID = "exec-0123456789abcdef", .TerminalID = "term-1"};
  s.Running = true;
  s.SupportsInput = true;
  s.ExitCode = -1;
  s.StartedAt = kStarted;
  s.UpdatedAt = kUpdated;
  return s;
}

// Zero-valued scalars and lists are left out. Nested records (constraints, capabilities,
// default_constraints, terminal) always appear, even when empty, and zero times are written as the
// zero-time text rather than dropped.
TEST(SandboxJsonTest, EmptyRecordsWriteOnlyNestedRecordsAndTimes) {
  EXPECT_EQ(Encode(ToJson(Config{})), "{}");
  EXPECT_EQ(Encode(ToJson(Constraints{})), "{}");
  EXPECT_EQ(Encode(ToJson(PathRule{})), "{}");
  EXPECT_EQ(Encode(ToJson(CommandRequest{})), R"({"constraints":{}})");
  EXPECT_EQ(Encode(ToJson(OutputChunk{})), "{}");
  EXPECT_EQ(Encode(ToJson(CommandResult{})), "{}");
  EXPECT_EQ(Encode(ToJson(CapabilitySet{})), "{}");
  EXPECT_EQ(Encode(ToJson(Descriptor{})), R"({"capabilities":{},"default_constraints":{}})");
  EXPECT_EQ(Encode(ToJson(Status{})), "{}");
  EXPECT_EQ(Encode(ToJson(SessionRef{})), "{}");
  EXPECT_EQ(Encode(ToJson(SessionStatus{})),
            R"({"terminal":{},"started_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(SandboxJsonTest, FullRecordsHaveTheirKeysAndRoundTrip) {
  const Config config{
      .CWD = "/w",
      .RequestedBackend = "bwrap",
      .HelperPath = "/bin/h",
      .ReadableRoots = {"/r"},
      .WritableRoots = {"/w", "tmp"},
      .ReadOnlySubpaths = {".git"},
      .CredentialEnv = {"MY_TOKEN"},
      .ProtectedPaths = {"/home/u/.nuvrel"},
  };
  // Keys appear in the order the fields are declared. EditJournal has no key, and the round trip
  // still compares equal because it stays default on both sides.
  EXPECT_EQ(Encode(ToJson(config)),
            R"({"cwd":"/w","requested_backend":"bwrap","helper_path":"/bin/h",)"
            R"("readable_roots":["/r"],"writable_roots":["/w","tmp"],)"
            R"("read_only_subpaths":[".git"],"credential_env":["MY_TOKEN"],)"
            R"("protected_paths":["/home/u/.nuvrel"]})");
  EXPECT_EQ(RoundTrip(config), config);

  const Constraints constraints = FullConstraints();
  // The rule with the empty path is written as just {"access":"read_write"}.
  EXPECT_EQ(Encode(ToJson(constraints)),
            R"({"route":"sandbox","backend":"bwrap","permission":"workspace_write",)"
            R"("isolation":"container","network":"disabled","path_rules":)"
            R"([{"path":"/data","access":"read_only"},{"access":"read_write"}],)"
            R"("workspace":"/home/u/project"})");
  EXPECT_EQ(RoundTrip(constraints), constraints);

  const CommandResult result{
      .Stdout = "out", .Stderr = "err", .ExitCode = 3, .Route = "host", .Backend = "host"};
  EXPECT_EQ(RoundTrip(result), result);
  const OutputChunk chunk{.Stream = "stderr", .Text = "x\n"};
  EXPECT_EQ(RoundTrip(chunk), chunk);

  const Descriptor descriptor{
      .Backend = "host",
      .Isolation = "host",
      .Capabilities = {.FileSystem = true,
                       .CommandExec = true,
                       .AsyncSessions = true,
                       .TTY = true,
                       .NetworkControl = true,
                       .PathPolicy = true,
                       .EnvPolicy = true},
      .DefaultConstraints = constraints,
      .FallbackReason = "bwrap: probe failed; commands run on the host",
  };
  EXPECT_EQ(Encode(ToJson(descriptor.Capabilities)),
            R"({"file_system":true,"command_exec":true,"async_sessions":true,"tty":true,)"
            R"("network_control":true,"path_policy":true,"env_policy":true})");
  EXPECT_EQ(RoundTrip(descriptor), descriptor);

  const Status status{.RequestedBackend = "",
                      .ResolvedBackend = "host",
                      .FallbackToHost = true,
                      .FallbackReason = "bwrap: missing"};
  // The empty RequestedBackend is left out, while FallbackToHost true is written.
  EXPECT_EQ(
      Encode(ToJson(status)),
      R"({"resolved_backend":"host","fallback_to_host":true,"fallback_reason":"bwrap: missing"})");
  EXPECT_EQ(RoundTrip(status), status);

  // A session ID containing a colon is kept unchanged through the round trip.
  const SessionRef ref{.Backend = "bwrap", .SessionID = "a:b"};
  EXPECT_EQ(RoundTrip(ref), ref);

  // The reference's keys stand at the top level.
  const SessionStatus session = FullSessionStatus();
  // SessionRef's backend and session_id stand at the top level, ahead of the derived fields.
  EXPECT_EQ(Encode(ToJson(session)),
            R"({"backend":"host","session_id":"exec-0123456789abcdef","terminal":)"
            R"({"backend":"host","session_id":"exec-0123456789abcdef","terminal_id":"term-1"},)"
            R"("running":true,"supports_input":true,"exit_code":-1,)"
            R"("started_at":"2026-03-04T05:06:07.12+01:00","updated_at":"2026-03-04T05:07:00Z"})");
  EXPECT_EQ(RoundTrip(session), session);
}

// The 2 s timeout becomes 2000000000 and the 5 ms idle timeout becomes 5000000. Env is written A
// before B although it was filled B first, since std::map keeps keys sorted. Stdin holds a NUL and
// a 0xff byte, which is why it is written as base64 text.
TEST(SandboxJsonTest, CommandRequestWritesDurationsAsNanosecondsAndStdinAsBase64) {
  CommandRequest request;
  request.Command = "ls";
  request.Dir = "/w";
  request.Timeout = std::chrono::seconds(2);
  request.IdleTimeout = std::chrono::milliseconds(5);
  request.TTY = true;
  request.Env = {{"B", "2"}, {"A", "1"}};
  request.Stdin = std::string("hi\0\xff", 4);
  request.Permission = kPermissionReadOnly;
  request.RouteHint = kRouteHost;
  request.Backend = kBackendHost;
  request.Constraints = {.Workspace = "/w"};
  request.OnOutput = [](const OutputChunk&) {};
  EXPECT_EQ(Encode(ToJson(request)),
            R"({"command":"ls","dir":"/w","timeout":2000000000,"idle_timeout":5000000,)"
            R"("tty":true,"env":{"A":"1","B":"2"},"stdin":"aGkA/w==","permission":"read_only",)"
            R"("route_hint":"host","backend":"host","constraints":{"workspace":"/w"}})");

  // Fields are compared one by one because CommandRequest has no operator==; its std::function
  // member cannot be compared.
  const CommandRequest back = RoundTrip(request);
  EXPECT_EQ(back.Command, request.Command);
  EXPECT_EQ(back.Dir, request.Dir);
  EXPECT_EQ(back.Timeout, request.Timeout);
  EXPECT_EQ(back.IdleTimeout, request.IdleTimeout);
  EXPECT_TRUE(back.TTY);
  EXPECT_EQ(back.Env, request.Env);
  EXPECT_EQ(back.Stdin, request.Stdin);
  EXPECT_EQ(back.Permission, request.Permission);
  EXPECT_EQ(back.RouteHint, request.RouteHint);
  EXPECT_EQ(back.Backend, request.Backend);
  EXPECT_EQ(back.Constraints, request.Constraints);
  EXPECT_FALSE(back.OnOutput) << "the callback is never serialised";
}

// Each input fails at a different level: the base64 of stdin, a duration given as a string, a map
// value of the wrong type, a list given as an object, and a top level that is not an object. Each
// exact message is checked, and the pre-set Command shows that a partial decode leaves nothing
// behind.
TEST(SandboxJsonTest, DecodingFailuresLeaveTheTargetAlone) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"stdin":"%%%"})", "illegal base64 data at input byte 0"},
      {R"({"timeout":"1s"})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"env":{"A":1}})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"constraints":{"path_rules":{}}})",
       "json: cannot unmarshal object into Go value of type []"},
      {"[1]", "json: cannot unmarshal array into Go value of type sandbox.CommandRequest"},
  };
  for (const Case& c : cases) {
    CommandRequest kept;
    kept.Command = "kept";
    auto ok = FromJson(Json::parse(c.json), kept);
    ASSERT_FALSE(ok) << c.json;
    EXPECT_EQ(ok.error().Message(), c.error) << c.json;
    EXPECT_EQ(kept.Command, "kept");
  }

  // Null is the zero value, keys match case-insensitively and unknown keys are ignored.
  Constraints constraints{.Route = "x"};
  ASSERT_TRUE(
      FromJson(Json::parse(R"({"ROUTE":"host","Workspace":"/w","other":1,"path_rules":null})"),
               constraints));
  EXPECT_EQ(constraints, (Constraints{.Route = "host", .Workspace = "/w"}));
}

// `wd` is the process's current directory, which is the expected base for every relative or empty
// CWD below.
TEST(SandboxCloneTest, NormalizeConfig) {
  auto wd = base::Getwd();
  ASSERT_TRUE(wd);

  struct Case {
    std::string requested;
    std::string want;
  };
  // The automatic names are recognised after trimming and regardless of case, including a trailing
  // newline. Any other name is only trimmed, so "Host" keeps its capital.
  const Case backends[] = {
      {"", ""},
      {"auto", ""},
      {" Default ", ""},
      {"AUTO\n", ""},
      {" bwrap ", "bwrap"},
      {"Host", "Host"},
      {"seatbelt", "seatbelt"},
  };
  for (const Case& c : backends) {
    EXPECT_EQ(NormalizeConfig({.RequestedBackend = c.requested}).RequestedBackend, c.want)
        << c.requested;
  }

  // Each list is trimmed, then blanks and repeats are dropped in first-seen order. " /r " and "/r"
  // become one "/r", "b","a","b" becomes "b","a" without sorting, and the all-blank WritableRoots
  // becomes empty.
  const Config in{
      .CWD = " . ",
      .HelperPath = " /bin/h ",
      .ReadableRoots = {" ", " /r ", "/r", "/s"},
      .WritableRoots = {"", "  "},
      .ReadOnlySubpaths = {"b", "a", "b"},
      .CredentialEnv = {" MY_TOKEN", "MY_TOKEN ", "other"},
  };
  const Config out = NormalizeConfig(in);
  EXPECT_EQ(out.CWD, *wd);
  EXPECT_EQ(out.HelperPath, "/bin/h");
  EXPECT_EQ(out.ReadableRoots, (std::vector<std::string>{"/r", "/s"}));
  EXPECT_TRUE(out.WritableRoots.empty());
  EXPECT_EQ(out.ReadOnlySubpaths, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(out.CredentialEnv, (std::vector<std::string>{"MY_TOKEN", "other"}));

  // An empty CWD, like the trimmed " . ", resolves to the working directory.
  EXPECT_EQ(NormalizeConfig({}).CWD, *wd) << "empty means the working directory";
  // The path is cleaned as well as made absolute: "sub/../x" collapses to x under the working
  // directory, and doubled or trailing slashes are removed.
  EXPECT_EQ(NormalizeConfig({.CWD = "sub/../x"}).CWD, base::path::Join(*wd, "x"));
  EXPECT_EQ(NormalizeConfig({.CWD = "/abs//dir/"}).CWD, "/abs/dir");
}

// Every text in the constraints is trimmed. The rule whose path is blank stays, with an empty
// path, and its unrecognised access "x" is kept as is.
TEST(SandboxCloneTest, ConstraintsRequestsAndSessionRecordsAreTrimmedCopies) {
  const Constraints messy{
      .Route = " sandbox ",
      .Backend = "\tbwrap",
      .Permission = "read_only ",
      .Isolation = " container",
      .Network = " disabled ",
      .PathRules = {{.Path = " /data ", .Access = " read_only "}, {.Path = " ", .Access = "x"}},
      .Workspace = " /home/u/project ",
  };
  Constraints want = FullConstraints();
  want.Permission = kPermissionReadOnly;
  want.PathRules = {{.Path = "/data", .Access = kPathAccessReadOnly}, {.Path = "", .Access = "x"}};
  EXPECT_EQ(NormalizeConstraints(messy), want);
  EXPECT_TRUE(ClonePathRules({}).empty());

  // Counts calls made through the clone, to show that the original callback object comes across.
  int calls = 0;
  CommandRequest request;
  request.Command = "  echo hi \n";
  request.Dir = " /tmp ";
  request.Backend = " host ";
  request.Permission = " read_only ";  // kept as given: only the constraints' texts are trimmed
  request.RouteHint = " host ";
  request.Timeout = std::chrono::seconds(1);
  request.Env = {{"A", " 1 "}};
  request.Stdin = "in";
  request.Constraints = messy;
  request.OnOutput = [&calls](const OutputChunk&) { ++calls; };
  CommandRequest clone = CloneRequest(request);
  EXPECT_EQ(clone.Command, "echo hi");
  EXPECT_EQ(clone.Dir, "/tmp");
  EXPECT_EQ(clone.Backend, "host");
  EXPECT_EQ(clone.Permission, " read_only ");
  EXPECT_EQ(clone.RouteHint, " host ");
  EXPECT_EQ(clone.Timeout, std::chrono::seconds(1));
  EXPECT_EQ(clone.Env, request.Env);
  EXPECT_EQ(clone.Stdin, "in");
  EXPECT_EQ(clone.Constraints, want);
  clone.OnOutput(OutputChunk{});
  EXPECT_EQ(calls, 1) << "the callback is shared as it is";
  // Nothing else is shared.
  clone.Env["B"] = "2";
  clone.Constraints.PathRules.clear();
  // The original still has one env entry and two rules after the clone was changed.
  EXPECT_EQ(request.Env.size(), 1u);
  EXPECT_EQ(request.Constraints.PathRules.size(), 2u);

  // Trimming reaches into the nested Terminal as well; its TerminalID is padded here.
  SessionStatus status = FullSessionStatus();
  status.Backend = " host ";
  status.SessionID = " exec-0123456789abcdef\n";
  status.Terminal.TerminalID = " term-1 ";
  EXPECT_EQ(CloneSessionStatus(status), FullSessionStatus());
  EXPECT_EQ(CloneSessionRef({.Backend = " bwrap ", .SessionID = " a:b "}),
            (SessionRef{.Backend = "bwrap", .SessionID = "a:b"}));

  // Capabilities are copied unchanged, DefaultConstraints is normalised to the same `want`, and
  // the reason loses its space and newline.
  const Descriptor descriptor{.Backend = " host ",
                              .Isolation = " host ",
                              .Capabilities = {.TTY = true},
                              .DefaultConstraints = messy,
                              .FallbackReason = " bwrap: missing\n"};
  EXPECT_EQ(CloneDescriptor(descriptor), (Descriptor{.Backend = "host",
                                                     .Isolation = "host",
                                                     .Capabilities = {.TTY = true},
                                                     .DefaultConstraints = want,
                                                     .FallbackReason = "bwrap: missing"}));
}

// The request's hints carry padding, so each expected value shows that the filled-in fields come
// out trimmed, even though CloneRequest leaves Permission and RouteHint as given.
TEST(SandboxCloneTest, EffectiveConstraintsFillEmptyFieldsFromTheRequest) {
  struct Case {
    const char* name;
    Constraints constraints;
    Constraints want;
  };
  // In the third case the blank Route counts as empty and takes the route hint. Isolation and
  // Network have no request counterpart and are only trimmed.
  const Case cases[] = {
      {"empty constraints take all three",
       {.Workspace = " /w "},
       {.Route = "host", .Backend = "bwrap", .Permission = "read_only", .Workspace = "/w"}},
      {"the constraints win",
       {.Route = "sandbox", .Backend = "seatbelt", .Permission = "workspace_write"},
       {.Route = "sandbox", .Backend = "seatbelt", .Permission = "workspace_write"}},
      {"blank counts as empty",
       {.Route = "  ", .Isolation = " host ", .Network = "disabled"},
       {.Route = "host",
        .Backend = "bwrap",
        .Permission = "read_only",
        .Isolation = "host",
        .Network = "disabled"}},
  };
  for (const Case& c : cases) {
    CommandRequest request;
    request.RouteHint = " host ";
    request.Backend = " bwrap ";
    request.Permission = " read_only ";
    request.Constraints = c.constraints;
    EXPECT_EQ(EffectiveConstraints(request), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox
