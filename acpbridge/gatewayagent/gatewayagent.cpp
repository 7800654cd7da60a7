/*
 * Builds the ACP agent that `nuvrel acp` runs over the local stack. New gathers the stack's ACP
 * dependencies and makes one surface object that serves modes, options, models and prompt
 * capabilities. It wires in stackCommands for slash commands and BuildAgentSpec, which resolves
 * each turn's agent through the gateway's resolver under the "acp" surface. A missing-model error
 * on either road is rewritten by forEditor into setup advice the editor's user can act on.
 * stackCommands sends /approval, /model and /compact to stack operations and returns no outcome
 * for any other name.
 */
#include "acpbridge/gatewayagent/gatewayagent.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acpbridge/assembly/assembly.h"
#include "app/gatewayapp/model_lookup.h"
#include "app/gatewayapp/stack.h"
#include "base/text/text.h"
#include "gateway/core/gateway.h"
#include "gateway/core/resolver.h"
#include "internal/version/version.h"
#include "sdk/subagent/acp/runner.h"

namespace nuvrel::acpbridge::gatewayagent {

namespace {

using base::TrimSpace;

// What an editor is told when no model is configured: the means `nuvrel acp`
// itself has, since /connect is a command of the terminal UI alone.
constexpr char kNoModelHelp[] =
    "no model configured: start nuvrel acp with -provider and -model (for example -provider "
    "openai -model gpt-4.1) and the API key in the provider's variable (such as OPENAI_API_KEY), "
    "set NUVREL_MODEL_PROVIDER and NUVREL_MODEL_NAME in its environment, or save a model in the "
    "store's config.json (~/.nuvrel/config.json unless -store-dir names another)";

// Only an error that base::Is matches to ErrNoModelConfigured is replaced, and the replacement is
// a new error carrying kNoModelHelp. Every other error, including nil-like values, is returned
// unchanged, so callers may pass any error through it.
base::Error forEditor(base::Error err) {
  if (base::Is(err, app::gatewayapp::ErrNoModelConfigured)) return base::Error::New(kNoModelHelp);
  return err;
}

// The slash commands `nuvrel acp` runs, over the stack's own operations as
// the terminal UI uses them; what it advertises is what it runs.
class stackCommands final : public acp::CommandProvider, public agentruntime::CommandRunner {
 public:
  // The surface is the same object New gives the runtime as its mode, config, model and
  // prompt-capability provider, so the commands advertised here and the session state they act on
  // come from one place.
  stackCommands(std::shared_ptr<app::gatewayapp::Stack> stack,
                std::shared_ptr<app::gatewayapp::gatewayACPSurface> surface, std::string app_name,
                std::string user_id)
      : stack_(std::move(stack)),
        surface_(std::move(surface)),
        app_name_(std::move(app_name)),
        user_id_(std::move(user_id)) {}

  base::Result<std::vector<acp::schema::AvailableCommand>> AvailableCommands(
      const base::Context& ctx, std::string_view session_id) override {
    return surface_->AvailableCommands(ctx, session_id);
  }

  // Every error from run passes through forEditor before it is returned. A successful empty
  // optional, meaning "not one of ours", is passed on as is.
  base::Result<std::optional<agentruntime::CommandOutcome>> RunCommand(
      const base::Context& ctx, std::string_view session_id, std::string_view name,
      std::string_view args) override {
    auto ran = run(ctx, session_id, name, args);
    if (!ran) return std::unexpected(forEditor(std::move(ran.error())));
    return ran;
  }

 private:
  base::Result<std::optional<agentruntime::CommandOutcome>> run(const base::Context& ctx,
                                                                std::string_view session_id,
                                                                std::string_view name,
                                                                std::string_view args) {
    // App and user are fixed at construction and only the session id varies, trimmed of spaces.
    // The workspace key is left empty, as the loader also leaves it.
    const sdk::session::SessionRef ref{.AppName = app_name_,
                                       .UserID = user_id_,
                                       .SessionID = TrimSpace(session_id),
                                       .WorkspaceKey = ""};
    // Names are matched exactly and case-sensitively, so "/Model" falls through to no outcome.
    if (name == "approval") return approval(ctx, ref, args);
    if (name == "model") return model(ctx, ref, args);
    if (name == "compact") {
      // Any non-blank argument gets the usage text as a successful message rather than an error,
      // and no compaction runs.
      if (!base::IsBlank(args)) return said("usage: /compact");
      if (auto done = stack_->CompactSession(ctx, ref); !done) {
        return std::unexpected(done.error());
      }
      return said("compaction completed");
    }
    // No outcome rather than an error, so a name these commands do not know is not reported as a
    // failure here.
    return std::nullopt;
  }

  // A message-only outcome. ModeID stays at its default, so the client's mode is not changed.
  static std::optional<agentruntime::CommandOutcome> said(std::string text) {
    return agentruntime::CommandOutcome{.Message = std::move(text)};
  }

  // With no argument it reports the session's mode, or the stack's default when the stored mode is
  // blank. The argument is trimmed and lowercased first, so " Auto-Review " is read as
  // "auto-review".
  base::Result<std::optional<agentruntime::CommandOutcome>> approval(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view args) {
    const std::string mode = base::ToLower(TrimSpace(args));
    if (mode.empty()) {
      auto state = stack_->SessionRuntimeState(ctx, ref);
      if (!state) return std::unexpected(state.error());
      std::string current = TrimSpace(state->SessionMode);
      if (current.empty()) current = stack_->DefaultApprovalMode();
      return said("approval mode: " + current);
    }
    // Four spellings are accepted: manual, auto-review, auto_review and autoreview. Anything else
    // gets the usage text as a successful message, not an error.
    if (mode != "manual" && mode != "auto-review" && mode != "auto_review" &&
        mode != "autoreview") {
      return said("usage: /approval [auto-review|manual]");
    }
    // The same road as the client's mode selector, so both stay in step.
    auto set = stack_->SetSessionMode(ctx, ref, mode);
    if (!set) return std::unexpected(set.error());
    // The message and ModeID use the name SetSessionMode returns, not the spelling typed, so the
    // client's mode selector is set to the stack's own id.
    return agentruntime::CommandOutcome{.Message = *set + " approval mode enabled", .ModeID = *set};
  }

  // Arguments are split on whitespace. With none, the reply lists the current alias (or the
  // default alias when the session has none) and every alias from ListModelAliases, joined with ",
  // ".
  base::Result<std::optional<agentruntime::CommandOutcome>> model(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view args) {
    const std::vector<std::string> words = base::Fields(args);
    if (words.empty()) {
      auto state = stack_->SessionRuntimeState(ctx, ref);
      if (!state) return std::unexpected(state.error());
      std::string current = TrimSpace(state->ModelAlias);
      if (current.empty()) current = stack_->DefaultModelAlias();
      auto aliases = stack_->ListModelAliases(ctx, ref);
      if (!aliases) return std::unexpected(aliases.error());
      return said("model: " + current + "\navailable: " + base::Join(*aliases, ", "));
    }
    // Only "use <alias>" or "use <alias> <level>" is accepted. For example "use fast high" gives
    // alias "fast" and level "high", while "use" alone or "switch fast" gets the usage text.
    if (words[0] != "use" || words.size() < 2 || words.size() > 3) {
      return said("usage: /model use <alias> [reasoning]");
    }
    std::optional<std::string_view> level;
    // level views into words, which outlives the UseModel call below, so the view stays valid.
    if (words.size() == 3) level = words[2];
    if (auto used = stack_->UseModel(ctx, ref, words[1], level); !used) {
      return std::unexpected(used.error());
    }
    if (!level) return said("model switched to: " + words[1]);
    // Alias and level are echoed as the user typed them.
    return said("model switched to: " + words[1] + " (reasoning: " + words[2] + ")");
  }

  std::shared_ptr<app::gatewayapp::Stack> stack_;
  std::shared_ptr<app::gatewayapp::gatewayACPSurface> surface_;
  std::string app_name_;
  std::string user_id_;
};

}  // namespace

// The returned function ignores the prompt and asks the resolver afresh on every call. A null
// gateway, or a gateway with no resolver, gives "gatewayapp: resolver not available" rather than a
// crash.
agentruntime::BuildAgentSpecFunc BuildAgentSpec(std::shared_ptr<gateway::core::Gateway> gateway) {
  return [gateway = std::move(gateway)](
             const base::Context& ctx, const sdk::session::Session& session,
             const acp::schema::PromptRequest&) -> base::Result<sdk::runtime::AgentSpec> {
    auto resolver = gateway ? gateway->Resolver() : nullptr;
    if (!resolver) return std::unexpected(base::Error::New("gatewayapp: resolver not available"));
    auto resolved = resolver->ResolveTurn(
        ctx, gateway::core::BeginTurnRequest{.SessionRef = session.Ref(), .Surface = "acp"});
    if (!resolved) return std::unexpected(forEditor(std::move(resolved.error())));
    // Only the AgentSpec is kept from the resolved turn; the rest of the run request is dropped.
    return std::move(resolved->RunRequest.AgentSpec);
  };
}

// The stack is dereferenced without a null check, so it must be non-null. Dependencies are fetched
// first because every later step reads them. One surface is shared by five config slots and the
// commands. ParentSessionID is computed once here with a background context; when the session
// service is not a ChildClaims, the cast yields a null pointer that is passed on.
base::Result<std::shared_ptr<agentruntime::RuntimeAgent>> New(
    std::shared_ptr<app::gatewayapp::Stack> stack) {
  auto deps = app::gatewayapp::acpAgentDependencies(stack.get());
  if (!deps) return std::unexpected(deps.error());
  assembly::Providers fallback =
      assembly::ProvidersFromAssembly(deps->Assembly, deps->Sessions, deps->AppName, deps->UserID);
  // The assembly's fallback modes are used only when the assembly actually declares modes; an
  // empty list leaves mode handling to the stack's surface.
  const bool use_fallback_modes = !deps->Assembly.Modes.empty();
  auto surface = std::make_shared<app::gatewayapp::gatewayACPSurface>(
      stack->ACPSurface(fallback.Modes, use_fallback_modes, fallback.Config));
  return agentruntime::New(agentruntime::RuntimeAgentConfig{
      .Runtime = deps->Runtime,
      .Sessions = deps->Sessions,
      .BuildAgentSpec = BuildAgentSpec(deps->Gateway),
      .Modes = surface,
      .Config = surface,
      .Models = surface,
      .Commands = std::make_shared<stackCommands>(stack, surface, deps->AppName, deps->UserID),
      .PromptCaps = surface,
      .AppName = deps->AppName,
      .UserID = deps->UserID,
      .AgentInfo = acp::schema::Implementation{.Name = deps->AppName,
                                               .Version = internal::version::String()},
      .ParentSessionID = sdk::subagent::acp::ParentSessionID(
          base::Context::Background(),
          std::dynamic_pointer_cast<sdk::session::ChildClaims>(deps->Sessions).get(),
          deps->AppName, deps->UserID),
  });
}

}  // namespace nuvrel::acpbridge::gatewayagent
