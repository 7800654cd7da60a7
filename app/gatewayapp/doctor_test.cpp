/*
 * Checks the diagnostic report from its pure steps up to the whole build. It covers the text and
 * JSON forms of fixed reports, path permission checks against real files in a temporary directory,
 * and token-source and missing-key judgements under scoped environment variables. It also checks
 * each fill step on its own, and buildDoctorReport against a file-backed session store and a
 * two-record model registry. Several tests also assert that a token value put into a model record
 * never shows up in either output form.
 */
#include "app/gatewayapp/doctor.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/text/text.h"
#include "sdk/session/file/store.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::testing_fs::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One background context shared by every test; none of the calls here cancel it.
const base::Context kCtx = base::Context::Background();

// ---------------------------------------------------------------------------
// Text and JSON forms

TEST(DoctorFormat, EmptyReportShowsEveryDefault) {
  // A blank report prints all 25 keyed lines: "unknown" for the build fields, "-" for blank text,
  // false and 0 for the rest. The session mode shows "auto-review" even though the field is empty.
  EXPECT_EQ(FormatDoctorText(DoctorReport{}),
            "go_version: unknown\n"
            "platform: unknown/unknown\n"
            "store_dir: -\n"
            "config_path: -\n"
            "config_permissions_secure: false\n"
            "config_dir_mode: -\n"
            "config_file_mode: -\n"
            "session_id: -\n"
            "session_mode: auto-review\n"
            "active_model_alias: -\n"
            "active_provider: -\n"
            "active_model: -\n"
            "missing_api_key: false\n"
            "token_source: -\n"
            "persisted_plaintext_token: false\n"
            "sandbox_requested_backend: -\n"
            "sandbox_resolved_backend: -\n"
            "sandbox_route: -\n"
            "sandbox_fallback_reason: -\n"
            "sandbox_security_summary: -\n"
            "host_execution: false\n"
            "full_access_mode: false\n"
            "has_active_turn: false\n"
            "active_turn_count: 0\n"
            "active_turn_sessions: -");
}

// Each value probes a formatting rule. The store path holds "&", "<" and ">" for JSON escaping.
// The session id is padded so text trims it while JSON keeps it. One warning is blank. The
// directory check is false beside a true file check, to show which secure flags reach each form.
DoctorReport filledReport() {
  return DoctorReport{
      .GoVersion = "gcc 12.2.0",
      .GOOS = "linux",
      .GOARCH = "amd64",
      .StoreDir = "/h/a&b<c>",
      .ConfigPath = "/h/a&b<c>/config.json",
      .ConfigDirMode = "0755",
      .ConfigFileMode = "0644",
      .ConfigDirSecure = false,
      .ConfigFileSecure = true,
      .ConfigPermissionsSecure = false,
      .SessionID = " s1 ",
      .SessionMode = "manual",
      .ActiveModelAlias = "openai/gpt",
      .ActiveProvider = "openai",
      .ActiveModel = "gpt",
      .MissingAPIKey = true,
      .TokenSource = "env:OPENAI_API_KEY",
      .SandboxRequestedBackend = "auto",
      .SandboxResolvedBackend = "host",
      .SandboxRoute = "host",
      .SandboxFallbackReason = "no bwrap",
      .SandboxSecuritySummary = "host fallback",
      .HostExecution = true,
      .HasActiveTurn = true,
      .ActiveTurnCount = 3,
      .ActiveTurnSessions = {"a", "b"},
      .Warnings = {"sandbox execution is using host route", "  ",
                   " config file permissions are not secure "},
  };
}

TEST(DoctorFormat, FilledReportWithWarnings) {
  const std::string text = FormatDoctorText(filledReport());
  const std::vector<std::string> lines = base::Split(text, "\n");
  // 27 = the 25 keyed lines plus two warnings, because the blank warning is dropped.
  ASSERT_EQ(lines.size(), 27u) << text;
  EXPECT_EQ(lines[1], "platform: linux/amd64");
  EXPECT_EQ(lines[4], "config_permissions_secure: false");
  EXPECT_EQ(lines[7], "session_id: s1") << "values are trimmed";
  EXPECT_EQ(lines[13], "token_source: env:OPENAI_API_KEY");
  EXPECT_EQ(lines[23], "active_turn_count: 3");
  EXPECT_EQ(lines[24], "active_turn_sessions: a, b");
  EXPECT_EQ(lines[25], "warning: sandbox execution is using host route");
  EXPECT_EQ(lines[26], "warning: config file permissions are not secure")
      << "blank warnings skipped";
  // The per-path secure flags never appear in the text; the text shows only the combined
  // config_permissions_secure line.
  EXPECT_THAT(text, Not(HasSubstr("config_dir_secure"))) << "only in JSON";
  EXPECT_NE(text.back(), '\n');
}

TEST(DoctorFormat, JsonIsCompactInFieldOrderWithEmptyKeysLeftOut) {
  // Every field of a blank report is empty, false or 0, so nothing is written.
  EXPECT_EQ(MarshalJSON(DoctorReport{}), "{}");
  // False booleans are left out, so config_dir_secure, config_permissions_secure,
  // persisted_plaintext_token and full_access_mode are missing. The padded session id and the
  // blank warning are kept verbatim, unlike in the text.
  EXPECT_EQ(
      MarshalJSON(filledReport()),
      R"({"go_version":"gcc 12.2.0","goos":"linux","goarch":"amd64",)"
      R"("store_dir":"/h/a\u0026b\u003cc\u003e","config_path":"/h/a\u0026b\u003cc\u003e/config.json",)"
      R"("config_dir_mode":"0755","config_file_mode":"0644","config_file_secure":true,)"
      R"("session_id":" s1 ","session_mode":"manual","active_model_alias":"openai/gpt",)"
      R"("active_provider":"openai","active_model":"gpt","missing_api_key":true,)"
      R"("token_source":"env:OPENAI_API_KEY","sandbox_requested_backend":"auto",)"
      R"("sandbox_resolved_backend":"host","sandbox_route":"host",)"
      R"("sandbox_fallback_reason":"no bwrap","sandbox_security_summary":"host fallback",)"
      R"("host_execution":true,"has_active_turn":true,"active_turn_count":3,)"
      R"("active_turn_sessions":["a","b"],"warnings":["sandbox execution is using host route",)"
      R"("  "," config file permissions are not secure "]})");
}

TEST(DoctorFormat, BuildFieldsNameTheCompileTarget) {
  const doctorBuildInfo info = currentBuildInfo();
  // Only the name prefix is pinned, since the version number depends on the toolchain building the
  // test.
  EXPECT_THAT(info.Version,
              ::testing::AnyOf(::testing::StartsWith("gcc "), ::testing::StartsWith("clang ")));
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Arch, "amd64");
#endif
}

// ---------------------------------------------------------------------------
// Permissions

class DoctorPermissionsTest : public base::testing_fs::TempDirTest {
 protected:
  // chmod afterwards sets exactly the bits a case needs, whatever the creation step left.
  void MakeDir(const std::string& path, mode_t mode) {
    ASSERT_TRUE(base::MkdirAll(path, 0700));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void MakeFile(const std::string& path, mode_t mode) {
    // The file is written at 0600 first so it can be filled, then chmod gives it the case's bits,
    // even 0.
    ASSERT_TRUE(base::WriteFile(path, "{}", 0600));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

TEST_F(DoctorPermissionsTest, ConfigPermissionCases) {
  MakeDir(P("open"), 0755);
  MakeFile(P("open/config.json"), 0644);
  MakeDir(P("private"), 0700);
  MakeFile(P("private/config.json"), 0600);
  MakeDir(P("empty"), 0700);
  MakeFile(P("plainfile"), 0640);
  MakeDir(P("nobits"), 0700);
  MakeFile(P("nobits/config.json"), 0);

  struct Case {
    std::string name, path;
    // Case fields follow configPermissions: directory text, file text, directory secure, file
    // secure.
    configPermissions want;
  } cases[] = {
      {"blank path", "  ", {"", "", true, true}},
      {"0755 and 0644", P("open/config.json"), {"0755", "0644", false, false}},
      {"private", P("private/config.json"), {"0700", "0600", true, true}},
      {"no config.json yet", P("empty/config.json"), {"0700", "", true, true}},
      {"no store directory yet", P("missing/config.json"), {"", "", true, true}},
      {"store directory is a file", P("plainfile/config.json"), {"-rw-r-----", "", false, false}},
      {"no bits at all", P("nobits/config.json"), {"0700", "0", true, true}},
  };
  // In the "store directory is a file" case the directory check finds a non-directory, so it shows
  // symbolic bits and fails. The file check then fails with an error other than not-found, which
  // leaves no text and not secure. Mode 0 prints as "0" and passes, since no bit lies outside
  // 0600.
  for (const Case& c : cases) {
    const configPermissions got = checkConfigPermissions(c.path);
    EXPECT_EQ(got.DirMode, c.want.DirMode) << c.name;
    EXPECT_EQ(got.FileMode, c.want.FileMode) << c.name;
    EXPECT_EQ(got.DirSecure, c.want.DirSecure) << c.name;
    EXPECT_EQ(got.FileSecure, c.want.FileSecure) << c.name;
  }
}

TEST_F(DoctorPermissionsTest, LinksAreFollowed) {
  MakeDir(P("real"), 0700);
  ASSERT_EQ(::symlink(P("real").c_str(), P("link").c_str()), 0);
  // Through the link the target's directory type and 0700 bits are seen; the link's own entry
  // would not be a directory.
  const pathModeCheck got = securePathMode(P("link"), 0700, true);
  EXPECT_EQ(got.Mode, "0700");
  EXPECT_TRUE(got.Secure);
}

// ---------------------------------------------------------------------------
// Model token

TEST(DoctorModel, MissingKeyAndTokenSource) {
  // Three variables cover the cases: one absent, one holding only spaces, and one with a value.
  ScopedEnv unset("NUVREL_DOCTOR_UNSET_KEY", std::nullopt);
  ScopedEnv blank("NUVREL_DOCTOR_BLANK_KEY", "  ");
  ScopedEnv set("NUVREL_DOCTOR_SET_KEY", "sk-env");
  // Each case pairs the missing-key judgement with the token source of the same record.
  struct Case {
    std::string name;
    ModelConfig config;
    bool missing;
    std::string source;
  } cases[] = {
      {"unset variable, bearer token",
       {.Provider = "openai",
        .Model = "gpt",
        .TokenEnv = " NUVREL_DOCTOR_UNSET_KEY ",
        .AuthType = "bearer_token"},
       true,
       "env:NUVREL_DOCTOR_UNSET_KEY"},
      {"auth none",
       {.Provider = "openai",
        .Model = "gpt",
        .TokenEnv = "NUVREL_DOCTOR_UNSET_KEY",
        .AuthType = "none"},
       false,
       "env:NUVREL_DOCTOR_UNSET_KEY"},
      {"blank variable",
       {.Provider = "openai", .Model = "gpt", .TokenEnv = "NUVREL_DOCTOR_BLANK_KEY"},
       true,
       "env:NUVREL_DOCTOR_BLANK_KEY"},
      {"set variable",
       {.Provider = "openai", .Model = "gpt", .TokenEnv = "NUVREL_DOCTOR_SET_KEY"},
       false,
       "env:NUVREL_DOCTOR_SET_KEY"},
      {"stored in clear",
       {.Provider = "openai", .Model = "gpt", .Token = "sk-1", .PersistToken = true},
       false,
       "plaintext_config"},
      {"given for the run",
       {.Provider = "openai", .Model = "gpt", .Token = " sk-1 "},
       false,
       "memory"},
      // The token given is the one used: the variable is read only without one.
      {"given beside a variable",
       {.Provider = "openai", .Model = "gpt", .Token = "sk-1", .TokenEnv = "NUVREL_DOCTOR_SET_KEY"},
       false,
       "memory"},
      {"filled from the variable",
       {.Provider = "openai",
        .Model = "gpt",
        .Token = "sk-env",
        .TokenEnv = "NUVREL_DOCTOR_SET_KEY",
        .TokenFromEnv = true},
       false,
       "env:NUVREL_DOCTOR_SET_KEY"},
      {"no token anywhere", {.Provider = "openai", .Model = "gpt"}, true, ""},
      {"no model name", {.Provider = "openai"}, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modelConfigMissingAPIKey(c.config), c.missing) << c.name;
    EXPECT_EQ(modelConfigTokenSource(c.config), c.source) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Filling the report

TEST(DoctorFill, WarningsInOrderAndNoTokenValue) {
  ScopedEnv unset("NUVREL_DOCTOR_UNSET_KEY", std::nullopt);
  DoctorReport report{.ConfigPath = "/x/config.json", .ConfigPermissionsSecure = false};
  // A persisted token in the record sets PersistedPlaintextToken and raises the first warning; the
  // token text itself is not copied into the report.
  applyDoctorModel(report, ModelConfig{.Provider = "openai",
                                       .Model = "gpt",
                                       .Token = "sk-secret-1",
                                       .PersistToken = true,
                                       .AuthType = "bearer_token"});
  // The route is matched without regard to case ("HOST"), and the requested backend is trimmed.
  applyDoctorSandbox(report, {.RequestedBackend = " auto ",
                              .ResolvedBackend = "bwrap",
                              .Route = "HOST",
                              .SecuritySummary = "host fallback"});
  // The record above carries a token, so applyDoctorModel leaves MissingAPIKey false. The
  // missing-key warning is raised later from this field by applyDoctorPermissionWarnings, so
  // setting it here is enough.
  report.MissingAPIKey = true;  // as a token variable without a value would set it
  applyDoctorPermissionWarnings(report);
  applyDoctorSkippedSkills(
      report, {{.Path = "/w/skills/x", .Error = "empty SKILL.md: /w/skills/x/SKILL.md"}});

  EXPECT_TRUE(report.PersistedPlaintextToken);
  EXPECT_EQ(report.TokenSource, "plaintext_config");
  EXPECT_TRUE(report.HostExecution) << "route in capitals";
  EXPECT_FALSE(report.FullAccessMode);
  EXPECT_EQ(report.SandboxRequestedBackend, "auto");
  // The order follows the calls: model, sandbox, then missing key before permissions, then skipped
  // skills prefixed with "skill skipped: ".
  EXPECT_THAT(report.Warnings,
              ElementsAre("plaintext token persistence is enabled; prefer token_env",
                          "sandbox execution is using host route",
                          "active model configuration is missing an API key",
                          "config file permissions are not secure",
                          "skill skipped: empty SKILL.md: /w/skills/x/SKILL.md"));
  // Both output forms are searched for the secret to show only its source reached the report.
  EXPECT_THAT(FormatDoctorText(report), Not(HasSubstr("sk-secret-1")));
  EXPECT_THAT(MarshalJSON(report), Not(HasSubstr("sk-secret-1")));
}

TEST(DoctorFill, SandboxAndPermissionCasesWithoutWarnings) {
  // With no config path, an insecure flag raises no permission warning.
  DoctorReport report{.ConfigPath = "", .ConfigPermissionsSecure = false};
  // No model record leaves the model fields empty and adds the "no model configured" finding
  // instead.
  applyDoctorModel(report, std::nullopt);
  applyDoctorSandbox(report, {.RequestedBackend = "auto",
                              .ResolvedBackend = "bwrap",
                              .Route = "sandbox",
                              .SecuritySummary = "bwrap"});
  applyDoctorPermissionWarnings(report);
  EXPECT_FALSE(report.HostExecution);
  EXPECT_EQ(report.ActiveProvider, "");
  EXPECT_THAT(report.Warnings, ElementsAre("no model configured: pass -provider and -model, or "
                                           "use /connect in the terminal UI"))
      << "no config path, no permission warning; no model is a finding";

  DoctorReport resolved_host;
  // A resolved backend of host, in any case, marks host execution even when the route says
  // sandbox.
  applyDoctorSandbox(resolved_host, {.ResolvedBackend = "Host", .Route = "sandbox"});
  EXPECT_TRUE(resolved_host.HostExecution) << "a resolved backend of host";
}

TEST(DoctorFill, ActiveTurnsSortedAndDeduplicated) {
  auto turn = [](std::string id) {
    gateway::core::ActiveTurnState t;
    t.SessionRef.SessionID = std::move(id);
    return t;
  };
  DoctorReport report;
  // The count covers all four turns, the duplicate and the blank id included. The id list trims,
  // drops the blank one and keeps "b" once.
  applyDoctorActiveTurns(report, {turn("b"), turn(" a "), turn("b"), turn(" ")});
  EXPECT_EQ(report.ActiveTurnCount, 4);
  EXPECT_TRUE(report.HasActiveTurn);
  EXPECT_THAT(report.ActiveTurnSessions, ElementsAre("a", "b"));

  DoctorReport three;
  // Ids sort by byte, so "B" (0x42) comes before "a" (0x61). "b" is then dropped as a case-folded
  // duplicate of "B", while the count stays 3.
  applyDoctorActiveTurns(three, {turn("b"), turn("a"), turn("B")});
  EXPECT_EQ(three.ActiveTurnCount, 3);
  EXPECT_THAT(three.ActiveTurnSessions, ElementsAre("B", "a"))
      << "byte order, then case-folded duplicates";

  DoctorReport none;
  applyDoctorActiveTurns(none, {});
  EXPECT_FALSE(none.HasActiveTurn);
  EXPECT_THAT(none.ActiveTurnSessions, IsEmpty());
}

TEST(DoctorFill, SessionReferenceAndModel) {
  const sdk::session::SessionRef identity{.AppName = "nuvrel", .UserID = "u", .WorkspaceKey = "w"};
  // A reference that names a session wins over the request's session id and is returned as given,
  // with no identity fields filled in.
  EXPECT_EQ(resolveDoctorSessionRef({.SessionRef = {.SessionID = "r1"}, .SessionID = "s2"},
                                    identity, nullptr),
            (sdk::session::SessionRef{.SessionID = "r1"}));
  EXPECT_EQ(resolveDoctorSessionRef({.SessionID = " s2 "}, identity, nullptr),
            (sdk::session::SessionRef{
                .AppName = "nuvrel", .UserID = "u", .SessionID = "s2", .WorkspaceKey = "w"}));
  // A binding key with no gateway to resolve it gives the empty reference.
  EXPECT_EQ(resolveDoctorSessionRef({.BindingKey = "cli-headless"}, identity, nullptr),
            sdk::session::SessionRef{});

  // The record upserted with true is the one these cases expect as the registry default.
  auto registry = std::make_shared<modelLookup>(0);
  ASSERT_TRUE(registry->upsert(false, {.Provider = "openai", .Model = "gpt"}));
  ASSERT_TRUE(registry->upsert(true, {.Provider = "deepseek", .Model = "chat"}));

  struct Case {
    std::string name;
    std::string session_id;
    std::optional<SessionRuntimeState> state;
    std::string default_mode;
    std::string mode, alias, key;
  } cases[] = {
      {"no session", "", std::nullopt, "", "auto-review", "deepseek/chat",
       "deepseek@default/deepseek/chat"},
      {"no session, manual by default", "", std::nullopt, "manual", "manual", "deepseek/chat",
       "deepseek@default/deepseek/chat"},
      {"session model", "s",
       SessionRuntimeState{.ModelID = "openai@default/openai/gpt",
                           .ModelAlias = "openai/gpt",
                           .SessionMode = "manual"},
       "", "manual", "openai/gpt", "openai@default/openai/gpt"},
      {"id without alias takes the defaults", "s",
       SessionRuntimeState{.ModelID = "openai@default/openai/gpt"}, "", "auto-review",
       "deepseek/chat", "deepseek@default/deepseek/chat"},
  };
  for (const Case& c : cases) {
    DoctorReport report;
    // A null state pointer stands for a session with no runtime state.
    const std::string key = applyDoctorSession(report, c.session_id, c.state ? &*c.state : nullptr,
                                               c.default_mode, registry.get());
    EXPECT_EQ(report.SessionMode, c.mode) << c.name;
    EXPECT_EQ(report.ActiveModelAlias, c.alias) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The whole report

class DoctorReportTest : public base::testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The store directory's name holds "&", "<" and ">" so the whole report's JSON escaping can be
    // checked.
    store_dir_ = P("store&<x>");
    ASSERT_TRUE(base::MkdirAll(store_dir_, 0700));
    sessions_ = sdk::session::file::NewService(sdk::session::file::NewStore(P("sessions")));
    registry_ = std::make_shared<modelLookup>(0);
    // The default record names an unset variable with bearer auth, so reports that use it lack a
    // key.
    ASSERT_TRUE(registry_->upsert(true, {.Provider = "openai",
                                         .Model = "gpt",
                                         .TokenEnv = "NUVREL_DOCTOR_UNSET_KEY",
                                         .AuthType = "bearer_token"}));
    // The second record carries a token literal that the tests search for in both outputs.
    ASSERT_TRUE(registry_->upsert(
        false, {.Provider = "deepseek", .Model = "chat", .Token = "sk-doctor-secret"}));
  }

  doctorInputs Inputs() {
    // The padded store directory shows the report trims it.
    return {.StoreDir = " " + store_dir_ + " ",
            .ConfigPath = store_dir_ + "/config.json",
            .Identity = {.AppName = "nuvrel", .UserID = "u", .WorkspaceKey = "w"},
            .RuntimeState =
                [this](const base::Context& ctx, const sdk::session::SessionRef& ref) {
                  // Runtime state is read from the test's file store and registry, falling back to
                  // "manual" for the mode.
                  return sessionRuntimeState(ctx, sessions_.get(), ref, registry_.get(), "manual");
                },
            .Registry = registry_,
            .DefaultMode = "manual",
            .Sandbox = {.RequestedBackend = "auto",
                        .ResolvedBackend = "bwrap",
                        .Route = "sandbox",
                        .SecuritySummary = "bwrap"}};
  }

  std::string store_dir_;
  std::shared_ptr<sdk::session::Service> sessions_;
  std::shared_ptr<modelLookup> registry_;
};

TEST_F(DoctorReportTest, WithoutASessionTheRegistryDefaultApplies) {
  ScopedEnv unset("NUVREL_DOCTOR_UNSET_KEY", std::nullopt);
  // 0755 on the directory and 0644 on the file both fail the private-mode test.
  ASSERT_EQ(::chmod(store_dir_.c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFile(store_dir_ + "/config.json", "{}", 0600));
  ASSERT_EQ(::chmod((store_dir_ + "/config.json").c_str(), 0644), 0);

  // An empty request names no session, so the registry default and the stack's default mode apply.
  auto report = buildDoctorReport(kCtx, {}, Inputs());
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->StoreDir, store_dir_);
  EXPECT_EQ(report->SessionID, "");
  EXPECT_EQ(report->SessionMode, "manual") << "the stack's default approval mode";
  EXPECT_EQ(report->ActiveModelAlias, "openai/gpt");
  EXPECT_EQ(report->ActiveProvider, "openai");
  EXPECT_EQ(report->TokenSource, "env:NUVREL_DOCTOR_UNSET_KEY");
  EXPECT_TRUE(report->MissingAPIKey);
  EXPECT_EQ(report->ConfigDirMode, "0755");
  EXPECT_EQ(report->ConfigFileMode, "0644");
  EXPECT_FALSE(report->ConfigPermissionsSecure);
  // Only these two warnings appear, because the sandbox route is not host and the token is not
  // persisted.
  EXPECT_THAT(report->Warnings, ElementsAre("active model configuration is missing an API key",
                                            "config file permissions are not secure"));
  EXPECT_THAT(MarshalJSON(*report),
              HasSubstr(R"("store_dir":")" + P("store") + R"(\u0026\u003cx\u003e")"));
  // full_access_mode is always false, and false keys are left out of JSON.
  EXPECT_THAT(MarshalJSON(*report), Not(HasSubstr("full_access_mode")));
}

TEST_F(DoctorReportTest, TheSessionsModelAndModeAndNoTokenValue) {
  auto started = sessions_->StartSession(
      kCtx,
      {.AppName = "nuvrel", .UserID = "u", .Workspace = {.Key = "w"}, .PreferredSessionID = "s1"});
  ASSERT_TRUE(started) << started.error().Message();
  // The session's state stores the alias of the token-bearing record and a mode that overrides the
  // stack's "manual".
  ASSERT_TRUE(sessions_->UpdateState(
      kCtx, started->Ref(), [](const base::Json&) -> base::Result<base::Json> {
        return base::Json{{"gateway.current_model_alias", "deepseek/chat"},
                          {"gateway.current_session_mode", "auto-review"}};
      }));

  auto report = buildDoctorReport(kCtx, {.SessionID = " s1 "}, Inputs());
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->SessionID, "s1");
  EXPECT_EQ(report->SessionMode, "auto-review");
  EXPECT_EQ(report->ActiveModelAlias, "deepseek/chat");
  // The token of that record is given without PersistToken, so its source is memory.
  EXPECT_EQ(report->TokenSource, "memory");
  EXPECT_FALSE(report->MissingAPIKey);
  // SetUp made the directory at 0700 and no config.json exists, so both checks pass and no warning
  // is raised.
  EXPECT_TRUE(report->ConfigPermissionsSecure) << "no config.json in a 0700 directory";
  EXPECT_THAT(report->Warnings, IsEmpty());
  EXPECT_THAT(FormatDoctorText(*report), Not(HasSubstr("sk-doctor-secret")));
  EXPECT_THAT(MarshalJSON(*report), Not(HasSubstr("sk-doctor-secret")));

  // A session that cannot be read is reported; the rest of the report stays.
  auto unknown = buildDoctorReport(kCtx, {.SessionID = "nope"}, Inputs());
  // A session id the store does not hold still yields a report, with the read failure as its first
  // warning.
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(unknown->SessionID, "nope");
  ASSERT_FALSE(unknown->Warnings.empty());
  EXPECT_THAT(unknown->Warnings.front(), HasSubstr("session \"nope\" cannot be read: "));
  // The sandbox fields are filled just as for the readable session.
  EXPECT_EQ(unknown->SandboxRequestedBackend, report->SandboxRequestedBackend);
}

TEST_F(DoctorReportTest, ASessionHeldElsewhereCountsAsARunningTurn) {
  std::vector<std::string> asked;
  doctorInputs in = Inputs();
  // The probe reports every session it is asked about as held, and records each id it was asked
  // for.
  in.HeldElsewhere = [&asked](const base::Context&, const sdk::session::SessionRef& ref) {
    asked.push_back(ref.SessionID);
    return true;
  };
  // Inputs gives no gateway, so no turn runs in this process. The held lock alone makes one
  // running turn, under the trimmed id.
  auto named = buildDoctorReport(kCtx, {.SessionID = " s1 "}, in);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_TRUE(named->HasActiveTurn);
  EXPECT_EQ(named->ActiveTurnCount, 1);
  EXPECT_THAT(named->ActiveTurnSessions, ElementsAre("s1"));

  auto unnamed = buildDoctorReport(kCtx, {}, in);
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_FALSE(unnamed->HasActiveTurn);
  // Across both builds only the named session was probed, which shows an unnamed request never
  // tries a lock.
  EXPECT_THAT(asked, ElementsAre("s1")) << "only a named session's lock is tried";

  // One more turn joins the sorted ids once.
  DoctorReport report;
  applyDoctorActiveTurns(report, {});
  // Each call adds one to the count, trims the id and inserts it in sorted place, so "a" lands
  // before "b".
  applyDoctorTurnElsewhere(report, " b ");
  applyDoctorTurnElsewhere(report, "a");
  EXPECT_EQ(report.ActiveTurnCount, 2);
  EXPECT_THAT(report.ActiveTurnSessions, ElementsAre("a", "b"));
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
