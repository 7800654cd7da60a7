#include "internal/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/stream.h"
#include "acp/server.h"
#include "acpbridge/gatewayagent/gatewayagent.h"
#include "app/gatewayapp/agent_assembly.h"
#include "app/gatewayapp/model_lookup.h"
#include "app/gatewayapp/store_guard.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/time/duration.h"
#include "gateway/core/contracts.h"
#include "headless/headless.h"
#include "internal/cli/flags.h"
#include "sdk/model/providers/codefree_settings.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/token_env.h"
#include "sdk/model/retry.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/skill/skill.h"

namespace nuvrel::internal::cli {
namespace {

namespace gatewayapp = app::gatewayapp;
namespace core = gateway::core;

constexpr char kHeadlessBindingKey[] = "cli-headless";
constexpr char kHeadlessSurface[] = "headless";

// Begins headless turns through the stack, so a turn never begins on a
// generation a rebuild is retiring.
class stackStarter : public headless::Starter {
 public:
  explicit stackStarter(gatewayapp::Stack& stack) : stack_(stack) {}
  base::Result<core::BeginTurnResult> BeginTurn(const base::Context& ctx,
                                                const core::BeginTurnRequest& request) override {
    return stack_.BeginTurn(ctx, request);
  }

 private:
  gatewayapp::Stack& stack_;
};

// The values of the flags, with their environment fall-backs applied.
struct Options {
  std::string prompt;
  std::string format;
  std::string app;
  std::string user;
  std::string session;
  std::string store_dir;
  std::string workspace_key;
  std::string workspace_cwd;
  std::string system_prompt;
  std::string permission_mode;
  std::string model_alias;
  std::string provider;
  std::string api;
  std::string model;
  std::string base_url;
  std::string token;
  std::string token_env;
  std::string auth_type;
  std::string header_key;
  std::int64_t context_window = 0;
  std::int64_t max_output_tokens = 0;
  bool interactive = false;
  bool doctor = false;
};

void defineFlags(FlagSet& flags, Options& o, std::string_view wd) {
  flags.String(&o.prompt, "p", "", "Single-shot prompt text");
  flags.String(&o.format, "format", "text", "Output format: text|json");
  flags.String(&o.app, "app", envOr("NUVREL_APP_NAME", "nuvrel"), "App name");
  flags.String(&o.user, "user", envOr("NUVREL_USER_ID", "local-user"), "User id");
  flags.String(&o.session, "session", envOr("NUVREL_SESSION_ID", ""), "Session id");
  flags.String(&o.store_dir, "store-dir", envOr("NUVREL_STORE_DIR", gatewayapp::defaultStoreDir()),
               "Store directory");
  flags.String(&o.workspace_key, "workspace-key",
               envOr("NUVREL_WORKSPACE_KEY", defaultWorkspaceKey(wd)), "Workspace key");
  flags.String(&o.workspace_cwd, "workspace-cwd", envOr("NUVREL_WORKSPACE_CWD", wd),
               "Workspace cwd");
  flags.String(&o.system_prompt, "system-prompt", envOr("NUVREL_SYSTEM_PROMPT", ""),
               "Session override text to append into the assembled system prompt");
  flags.String(&o.permission_mode, "permission-mode", envOr("NUVREL_PERMISSION_MODE", "default"),
               "Permission mode: default|manual|auto-review|full_control");
  flags.String(&o.model_alias, "model-alias", envOr("NUVREL_MODEL_ALIAS", ""), "Model alias");
  flags.String(&o.provider, "provider", envOr("NUVREL_MODEL_PROVIDER", ""), "Model provider name");
  flags.String(&o.api, "api", envOr("NUVREL_MODEL_API", ""), "Model API type");
  flags.String(&o.model, "model", envOr("NUVREL_MODEL_NAME", ""), "Model name");
  flags.String(&o.base_url, "base-url", envOr("NUVREL_BASE_URL", ""), "Provider base URL");
  flags.String(&o.token, "token", envOr("NUVREL_API_TOKEN", ""), "Provider token",
               /*secret=*/true);
  flags.String(&o.token_env, "token-env", envOr("NUVREL_TOKEN_ENV", ""),
               "Environment variable for provider token");
  flags.String(&o.auth_type, "auth-type", envOr("NUVREL_AUTH_TYPE", ""), "Auth type");
  flags.String(&o.header_key, "header-key", envOr("NUVREL_HEADER_KEY", ""),
               "Optional auth header key");
  flags.Int(&o.context_window, "context-window", envInt("NUVREL_CONTEXT_WINDOW", 0),
            "Context window override");
  flags.Int(&o.max_output_tokens, "max-output-tokens", envInt("NUVREL_MAX_OUTPUT_TOKENS", 4096),
            "Max output tokens");
  flags.Bool(&o.interactive, "interactive", false, "Force interactive local main path");
  flags.Bool(&o.doctor, "doctor", false, "Print runtime/session/sandbox diagnostics and exit");
}

gatewayapp::LocalStackConfig stackConfig(const Options& o) {
  return {.AppName = o.app,
          .UserID = o.user,
          .StoreDir = o.store_dir,
          .WorkspaceKey = o.workspace_key,
          .WorkspaceCWD = o.workspace_cwd,
          .PermissionMode = o.permission_mode,
          .ContextWindow = o.context_window,
          .SystemPrompt = o.system_prompt,
          .Model = {.Alias = o.model_alias,
                    .Provider = o.provider,
                    .API = base::TrimSpace(o.api),
                    .Model = o.model,
                    .BaseURL = o.base_url,
                    .Token = o.token,
                    .TokenEnv = o.token_env,
                    .AuthType = base::TrimSpace(o.auth_type),
                    .HeaderKey = o.header_key,
                    .MaxOutputTok = o.max_output_tokens},
          .CredentialEnv = {o.token_env}};
}

// A token from NUVREL_API_TOKEN rather than from -token is the variable's:
// the run reads it from there, so the diagnostic report names it as its
// source. It comes before the provider's variable, but after a variable the
// user named (-token-env, NUVREL_TOKEN_ENV) that holds a token.
void tokenFromVariable(const FlagSet& flags, gatewayapp::ModelConfig& model) {
  if (flags.WasSet("token") || base::IsBlank(model.Token)) return;
  model.Token.clear();
  const std::string named = base::TrimSpace(model.TokenEnv);
  if (!named.empty() && !envOr(named.c_str(), "").empty()) return;
  model.TokenEnv = gatewayapp::kSelfAgentTokenEnv;
}

// The credentials this run holds: the model's token, the value of every
// variable that holds one, and the proxies'.
std::vector<std::string> credentialValues(const gatewayapp::ModelConfig& model) {
  std::vector<std::string> values = {base::TrimSpace(model.Token)};
  for (const std::string& name : gatewayapp::CredentialVariables({}, model)) {
    values.push_back(envOr(name.c_str(), ""));
  }
  const std::vector<std::string> proxies = base::ProxyCredentials();
  values.insert(values.end(), proxies.begin(), proxies.end());
  return values;
}

bool firstArgIs(const std::vector<std::string>& args, std::string_view word) {
  return !args.empty() && base::EqualFold(base::TrimSpace(args.front()), word);
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment and defaults

std::string envOr(const char* name, std::string_view def) {
  const char* value = std::getenv(name);
  std::string trimmed = base::TrimSpace(value == nullptr ? "" : value);
  return trimmed.empty() ? std::string(def) : trimmed;
}

std::optional<std::int64_t> leadingInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  std::size_t digits = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    const auto d = static_cast<std::uint64_t>(s[digits] - '0');
    if (n > kLimit / 10 || n * 10 + d > kLimit) return std::nullopt;
    n = n * 10 + d;
  }
  if (digits == 0 || (!negative && n == kLimit)) return std::nullopt;
  if (negative)
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::int64_t envInt(const char* name, std::int64_t def) {
  const char* value = std::getenv(name);
  return leadingInt(base::TrimSpace(value == nullptr ? "" : value)).value_or(def);
}

std::string defaultWorkspaceKey(std::string_view cwd) {
  const std::string last = cwd.empty() ? "" : base::path::Base(cwd);
  if (last.empty() || last == "." || last == "/") return "workspace";
  return last;
}

// ---------------------------------------------------------------------------
// Configuration

std::string apiTypeList() {
  std::vector<std::string> names;
  for (std::string_view api : sdk::model::providers::APITypes()) names.emplace_back(api);
  return base::Join(names, ", ");
}

base::Result<gatewayapp::LocalStackConfig> normalizeConfig(gatewayapp::LocalStackConfig config) {
  // A provider's own API is named like the provider; its key variable comes
  // from the one table of provider variables.
  struct ProviderDefaults {
    const char* name;
    const char* auth_type;  // filled in when empty, or always with `auth_always`
    bool auth_always;
  };
  static constexpr ProviderDefaults kDefaults[] = {
      {"minimax", "bearer_token", false},
      {"openai", "", false},
      {"ollama", "none", true},
      {"codefree", "none", true},
      {"deepseek", "", false},
      {"anthropic", "", false},
      {"gemini", "", false},
      {"openrouter", "", false},
  };
  gatewayapp::ModelConfig& m = config.Model;
  std::string provider = base::ToLower(base::TrimSpace(m.Provider));
  if (provider.empty()) provider = "minimax";  // a model without a provider is MiniMax's
  const ProviderDefaults* defaults = nullptr;
  for (const ProviderDefaults& d : kDefaults) {
    if (provider == d.name) defaults = &d;
  }
  if (m.TokenEnv.empty()) m.TokenEnv = sdk::model::providers::ProviderTokenEnv(provider);
  if (defaults == nullptr) {
    if (m.API.empty()) {
      return std::unexpected(
          base::Errorf("provider %q requires --api (one of: %s)", m.Provider, apiTypeList()));
    }
  } else {
    m.Provider = defaults->name;
    if (m.API.empty()) m.API = defaults->name;
    if (defaults->auth_always || m.AuthType.empty()) m.AuthType = defaults->auth_type;
    if (provider == "codefree" && base::IsBlank(m.BaseURL)) {
      m.BaseURL = sdk::model::providers::CodeFreeSettings().DefaultBaseURL;
    }
  }
  if (base::IsBlank(m.Model)) {
    m = gatewayapp::ModelConfig{.Alias = m.Alias, .MaxOutputTok = m.MaxOutputTok};
  } else if (!sdk::model::providers::IsKnownAPIType(m.API)) {
    // Said now, in every mode, rather than at the first turn.
    return std::unexpected(base::Errorf("unsupported -api %q (one of: %s)", m.API, apiTypeList()));
  }
  return config;
}

base::Status validatePermissionMode(std::string_view mode) {
  const std::string normalized = sdk::runtime::local::normalizePolicyMode(mode);
  if (normalized == sdk::runtime::local::kPolicyModeAutoReview ||
      normalized == sdk::runtime::local::kPolicyModeManual) {
    return base::Ok();
  }
  return std::unexpected(base::Errorf(
      "invalid permission mode %q, expected default|manual|auto-review|full_control", mode));
}

base::Status validateWorkspaceDir(std::string_view dir) {
  const std::string path = base::TrimSpace(dir);
  // Blank: the working directory, which the stack takes.
  if (path.empty()) return base::Ok();
  auto info = base::Stat(path);
  if (!info) return std::unexpected(base::Errorf("invalid -workspace-cwd: %v", info.error()));
  if (!info->IsDir()) {
    return std::unexpected(base::Errorf("invalid -workspace-cwd: %s is not a directory", path));
  }
  return base::Ok();
}

sdk::plugin::ResolvedAssembly assemblyFromEnv() {
  const std::string command = envOr(gatewayapp::kSelfAgentCmdEnv, "");
  if (command.empty()) return {};
  return {.Agents = {{.Name = envOr(gatewayapp::kSelfAgentNameEnv, gatewayapp::kSelfAgentName),
                      .Description = envOr(gatewayapp::kSelfAgentDescEnv, ""),
                      .Command = "bash",
                      .Args = {"-lc", command},
                      .WorkDir = envOr(gatewayapp::kSelfAgentWorkDirEnv, "")}}};
}

// ---------------------------------------------------------------------------
// Input and output

bool isTTY(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

base::Result<std::string> readStandardInput(int fd) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Errorf("read standard input: %s", base::ErrnoText(errno)));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

base::Result<std::optional<std::string>> resolveInput(std::string_view prompt, std::istream& in,
                                                      bool char_device) {
  if (std::string text = base::TrimSpace(prompt); !text.empty()) return text;
  if (char_device) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(base::Error::New("read standard input: I/O error"));
  std::string text = base::TrimSpace(data);
  if (text.empty()) return std::unexpected(base::Error::New("stdin prompt is empty"));
  return text;
}

base::Result<std::optional<std::string>> resolveTurnInput(std::string_view prompt, std::istream& in,
                                                          bool char_device, bool interactive) {
  if (interactive) return std::nullopt;
  return resolveInput(prompt, in, char_device);
}

base::Result<std::string> parseOutputFormat(std::string_view format) {
  const std::string f = base::ToLower(base::TrimSpace(format));
  if (f.empty() || f == "text") return std::string("text");
  if (f == "json") return f;
  return std::unexpected(base::Errorf("invalid format %q, expected text|json", format));
}

base::Status writeResult(std::ostream& out, std::string_view format, std::string_view session_id,
                         std::string_view output, std::int64_t prompt_tokens, bool terminal) {
  if (format == "json") {
    base::Json result = base::Json::object();
    result["session_id"] = session_id;
    result["output"] = output;
    if (prompt_tokens != 0) result["prompt_tokens"] = prompt_tokens;
    auto text = base::Marshal(result, {.EscapeHTML = false});
    if (!text) return std::unexpected(text.error());
    // JSON escapes the C0 controls; the C1 ones it keeps as they are.
    out << headless::ForOutput(*text, terminal) << "\n";
  } else if (!base::IsBlank(output)) {
    out << headless::ForOutput(output, terminal) << "\n";
  }
  out.flush();
  if (!out) return std::unexpected(base::Error::New("write standard output: I/O error"));
  return base::Ok();
}

std::string renderModelText(const gatewayapp::LocalStackConfig& config) {
  const std::string provider = base::TrimSpace(config.Model.Provider);
  const std::string model = base::TrimSpace(config.Model.Model);
  if (!provider.empty() && !model.empty()) return provider + "/" + model;
  if (!provider.empty()) return provider;
  if (!model.empty()) return model;
  return "not configured";
}

// ---------------------------------------------------------------------------
// Modes

// What a first run without a model is told: the flags to pass, and that the
// UI can walk through it.
constexpr char kNoModelHelp[] =
    "no model configured: pass -provider and -model (for example -provider openai -model "
    "gpt-4.1) with the API key in the provider's variable (such as OPENAI_API_KEY), or run "
    "nuvrel on a terminal and use /connect";

std::string retryReason(const base::Error& reason) {
  std::string text = reason.Message();
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  constexpr size_t kMostReason = 200;
  if (text.size() > kMostReason) {
    size_t cut = kMostReason;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

std::string retryWarning(const base::Error& reason, base::Duration wait, int attempt) {
  return base::Sprintf("model request failed (%s); retrying in %s (retry %d)", retryReason(reason),
                       base::FormatDuration(wait), attempt);
}

// One "warning: ..." line on the error stream, which CI logs keep: each of
// `secrets` masked as in errors, before and after the text is made safe for
// a terminal (which drops what could have kept a key's halves apart). One
// write, so a warning from another thread cannot split it.
void writeWarning(std::ostream& warn, const std::string& text, bool terminal,
                  const std::vector<std::string>& secrets) {
  warn << "warning: " +
              base::MaskSecretsIn(headless::ForOutput(base::MaskSecretsIn(text, secrets), terminal),
                                  secrets) +
              "\n";
  warn.flush();
}

base::Status runHeadless(const base::Context& ctx, gatewayapp::Stack& stack,
                         std::string_view session_id, std::string_view prompt,
                         std::string_view format, std::ostream& out, std::ostream& warn,
                         const std::vector<std::string>& secrets) {
  auto session = stack.StartSessionForTurn(ctx, base::TrimSpace(session_id), kHeadlessBindingKey);
  if (!session) return std::unexpected(session.error());
  const bool warn_terminal = &warn == &std::cerr && headless::IsTerminal(2);
  // Folders of one name share their sessions; a session started in another
  // folder works there, whatever the current directory.
  if (std::string there = base::TrimSpace(session->CWD),
      here = base::TrimSpace(stack.Workspace().CWD);
      !there.empty() && !here.empty() && base::path::Clean(there) != base::path::Clean(here)) {
    writeWarning(warn,
                 "session " + session->SessionID + " was started in " + there +
                     ": its tools work there, not in " + here,
                 warn_terminal, secrets);
  }
  stackStarter starter(stack);
  // Nobody is there to answer an approval request: each is refused (no
  // resolver and no policy word). Each refusal, this one or the automatic
  // reviewer's, is said, or a run would end well with the work left undone.
  const headless::RefusalNotifier refused = [&](const core::ApprovalPayload* payload) {
    writeWarning(warn, headless::RefusedApprovalWarning(payload, secrets), warn_terminal, secrets);
  };
  auto [result, err] = headless::RunOnce(
      ctx, starter,
      {.SessionRef = session->Ref(), .Input = std::string(prompt), .Surface = kHeadlessSurface},
      /*approval_policy=*/"", /*resolver=*/nullptr, refused);
  // Nothing outlives a headless run: a background command still running
  // would die with the program unseen, so it is stopped, recorded and named.
  for (const sdk::task::Snapshot& task : stack.InterruptBackgroundTasks(base::WithoutCancel(ctx))) {
    // The title quotes the command the model chose.
    writeWarning(warn,
                 "background task " + task.Ref.TaskID + " (" + base::TrimSpace(task.Title) +
                     ") was still running when the run ended: stopped and recorded as "
                     "interrupted",
                 warn_terminal, secrets);
  }
  if (err) return std::unexpected(err);
  return writeResult(out, format, session->SessionID, base::TrimSpace(result.Output),
                     result.PromptTokens, &out == &std::cout && headless::IsTerminal(1));
}

// The report as one compact JSON object, or as its text, each with a newline.
base::Status writeDoctorResult(std::ostream& out, std::string_view format,
                               const gatewayapp::DoctorReport& report) {
  if (format == "json") {
    out << gatewayapp::MarshalJSON(report) << "\n";
  } else {
    out << gatewayapp::FormatDoctorText(report) << "\n";
  }
  out.flush();
  if (!out) return std::unexpected(base::Error::New("write standard output: I/O error"));
  return base::Ok();
}

base::Status runDoctor(const base::Context& ctx, gatewayapp::Stack& stack,
                       std::string_view session_id, std::string_view format, std::ostream& out) {
  // This process begins no turn, so the session's lock may be tried: a turn
  // another process runs counts too.
  auto report =
      stack.Doctor(ctx, {.SessionID = base::TrimSpace(session_id), .ProbeSessionLock = true});
  if (!report) return std::unexpected(report.error());
  return writeDoctorResult(out, format, *report);
}

namespace {

// The ACP connection over caller-given streams (tests); the process's own
// standard streams are read and written through their descriptors instead.
class istreamReader final : public acp::jsonrpc::Reader {
 public:
  explicit istreamReader(std::istream& in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!in_.good()) return 0;
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) return std::unexpected(base::Error::New("read standard input: I/O error"));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

class ostreamWriter final : public acp::jsonrpc::Writer {
 public:
  explicit ostreamWriter(std::ostream& out) : out_(out) {}
  base::Status Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    out_.flush();
    if (!out_) return std::unexpected(base::Error::New("write standard output: I/O error"));
    return base::Ok();
  }

 private:
  std::ostream& out_;
};

}  // namespace

base::Status runACP(const base::Context& ctx, std::shared_ptr<gatewayapp::Stack> stack,
                    std::istream& in, std::ostream& out) {
  auto agent = acpbridge::gatewayagent::New(std::move(stack));
  if (!agent) return std::unexpected(agent.error());
  std::shared_ptr<acp::jsonrpc::Reader> reader;
  std::shared_ptr<acp::jsonrpc::Writer> writer;
  if (&in == &std::cin && &out == &std::cout) {
    std::cout.flush();
    auto fd_reader = acp::jsonrpc::FdReader::New(0, false, "stdin");
    if (!fd_reader) return std::unexpected(fd_reader.error());
    reader = std::move(*fd_reader);
    writer = std::make_shared<acp::jsonrpc::FdWriter>(1, false, "stdout");
  } else {
    reader = std::make_shared<istreamReader>(in);
    writer = std::make_shared<ostreamWriter>(out);
  }
  base::Status served = acp::ServeStdio(ctx, *agent, std::move(reader), std::move(writer));
  // Terminal bridges outlive their prompts; they end with the mode.
  (*agent)->Shutdown();
  return served;
}

base::Status run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
                 std::ostream& out, std::ostream& err) {
  std::vector<std::string> rest = args;
  const bool acp = firstArgIs(rest, "acp");
  if (acp) rest.erase(rest.begin());
  bool doctor_word = firstArgIs(rest, "doctor");
  if (doctor_word) rest.erase(rest.begin());

  const std::string wd = base::Getwd().value_or("");
  Options o;
  FlagSet flags("nuvrel", err);
  defineFlags(flags, o, wd);
  if (auto parsed = flags.Parse(rest); !parsed) return parsed;
  // "nuvrel -model m doctor -format json": the word may follow flags, and
  // flags may follow it.
  if (!acp && !doctor_word && !flags.Args().empty() && flags.Args().front() == "doctor") {
    doctor_word = true;
    const std::vector<std::string> after(flags.Args().begin() + 1, flags.Args().end());
    if (auto parsed = flags.Parse(after); !parsed) return parsed;
  }
  if (!flags.Args().empty()) {
    return std::unexpected(base::Errorf("unknown arguments: %v", flags.Args()));
  }
  if (auto valid = validatePermissionMode(o.permission_mode); !valid) return valid;
  if (auto valid = validateWorkspaceDir(o.workspace_cwd); !valid) return valid;
  // Before a byte of the store is read: it configures the model endpoint,
  // the sandbox and the agent commands.
  if (auto trusted = gatewayapp::CheckStoreDir(o.store_dir, o.workspace_cwd); !trusted) {
    return trusted;
  }
  gatewayapp::LocalStackConfig raw = stackConfig(o);
  tokenFromVariable(flags, raw.Model);
  auto config = normalizeConfig(std::move(raw));
  if (!config) return std::unexpected(config.error());
  config->Assembly = assemblyFromEnv();
  if (!acp) config->ResumeSessionID = o.session;
  // A failure may quote a credential (a provider refusing the key, say):
  // none reaches the terminal.
  const std::vector<std::string> secrets = credentialValues(config->Model);
  const auto masked = [&secrets](base::Status status) -> base::Status {
    if (status) return status;
    return std::unexpected(base::MaskSecrets(status.error(), secrets));
  };

  auto stack = gatewayapp::NewLocalStack(*config);
  if (!stack) return masked(std::unexpected(stack.error()));
  // The warnings quote files of the repository.
  const bool err_terminal = &err == &std::cerr && headless::IsTerminal(2);
  for (const sdk::skill::SkippedSkill& skipped : (*stack)->SkippedSkills()) {
    writeWarning(err, sdk::skill::SkippedWarning(skipped), err_terminal, secrets);
  }
  for (const gatewayapp::SkippedInstructionFile& skipped : (*stack)->SkippedInstructions()) {
    writeWarning(err, gatewayapp::SkippedInstructionsWarning(skipped), err_terminal, secrets);
  }
  // The UI shows them too, over what the terminal showed before it.
  for (const std::string& recovered : (*stack)->RecoveredEdits()) {
    writeWarning(err, recovered, err_terminal, secrets);
  }

  if (acp) return masked(runACP(ctx, *stack, in, out));
  if (doctor_word || o.doctor) {
    auto format = parseOutputFormat(o.format);
    if (!format) return std::unexpected(format.error());
    return masked(runDoctor(ctx, **stack, o.session, *format, out));
  }
  const bool terminal = isTTY(0);
  // std::istream hides why a read failed ("< /some/dir" reads as empty), so
  // the prompt from the standard input is read from the descriptor itself.
  std::optional<std::istringstream> piped;
  if (&in == &std::cin && !terminal && !o.interactive && base::IsBlank(o.prompt)) {
    auto data = readStandardInput(0);
    if (!data) return std::unexpected(data.error());
    piped.emplace(std::move(*data));
  }
  auto prompt = resolveTurnInput(o.prompt, piped ? *piped : in, terminal, o.interactive);
  if (!prompt) return std::unexpected(prompt.error());
  if (*prompt) {
    auto format = parseOutputFormat(o.format);
    if (!format) return std::unexpected(format.error());
    // Each wait before another try is told on the error stream, so a long
    // wait for a provider is never silent.
    std::mutex err_mu;
    sdk::model::SetDefaultRetryNotifier(
        [&err, &err_mu, err_terminal, &secrets](const base::Error& reason, base::Duration wait,
                                                int attempt) {
          std::lock_guard lock(err_mu);
          // The reason quotes what the provider sent.
          writeWarning(err, retryWarning(reason, wait, attempt), err_terminal, secrets);
        });
    base::Status ran =
        masked(runHeadless(ctx, **stack, o.session, **prompt, *format, out, err, secrets));
    sdk::model::SetDefaultRetryNotifier(nullptr);
    if (!ran && base::Is(ran.error(), gatewayapp::ErrNoModelConfigured)) {
      return std::unexpected(base::Error::New(kNoModelHelp));
    }
    return ran;
  }
  // "not configured" is only the label's fallback: the driver then takes no
  // model text, so its status reads blank and the UI points to /connect.
  const bool has_model =
      !base::IsBlank(config->Model.Provider) || !base::IsBlank(config->Model.Model);
  return masked(runTUI(ctx, *stack, base::TrimSpace(o.session),
                       has_model ? renderModelText(*config) : "", in, out));
}

}  // namespace nuvrel::internal::cli
