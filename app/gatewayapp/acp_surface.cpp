/*
 * Serves a Stack's sessions to ACP clients. gatewayACPSurface answers queries and changes for
 * session modes, models, reasoning effort and config options. It reads the stack's model snapshot
 * and per-session runtime state, and writes through Stack::SetSessionMode and Stack::UseModel.
 * When use_fallback_modes is set, the fallback mode provider answers all mode calls; the fallback
 * config provider adds options and handles ids not recognised here. The free functions at the end
 * pick the current model, collect reasoning levels and format labels, and
 * Stack::ACPAgentDependencies hands the stack's services to the bridge.
 */
#include "app/gatewayapp/acp_surface.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/agent.h"
#include "app/gatewayapp/stack.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "gateway/core/approval.h"
#include "sdk/model/catalog/catalog.h"

namespace nuvrel::app::gatewayapp {

namespace {

namespace schema = acp::schema;
namespace catalog = sdk::model::catalog;
using base::TrimSpace;

// Shared error values for a missing stack, a missing sessions service and a blank session id.
const base::Error kSurfaceStackUnavailable = base::Error::New("gatewayapp: stack is unavailable");
const base::Error kSurfaceNoSessions = base::Error::New("gatewayapp: sessions service unavailable");
const base::Error kSessionIDRequired = base::Error::New("gatewayapp: session id is required");

// The config-option ids clients send to SetSessionConfigOption, which compares them after
// trimming.
constexpr char kModeOption[] = "mode";
constexpr char kModelOption[] = "model";
constexpr char kEffortOption[] = "reasoning_effort";

// Builds a "select" option whose current value is stored as a JSON string.
schema::SessionConfigOption selectOption(std::string id, std::string name, std::string description,
                                         std::string category, std::string current,
                                         std::vector<schema::SessionConfigSelectOption> options) {
  return {.Type = "select",
          .ID = std::move(id),
          .Name = std::move(name),
          .Description = std::move(description),
          .Category = std::move(category),
          .CurrentValue = base::Json(std::move(current)),
          .Options = std::move(options)};
}

// Presents the mode state as a config option: one choice per available mode, with the current mode
// id as the value.
schema::SessionConfigOption modeConfigOption(const schema::SessionModeState& modes) {
  std::vector<schema::SessionConfigSelectOption> options;
  for (const schema::SessionMode& mode : modes.AvailableModes) {
    options.push_back({.Value = mode.ID, .Name = mode.Name, .Description = mode.Description});
  }
  return selectOption(kModeOption, "Approval Preset",
                      "Choose an approval and sandboxing preset for this session", "mode",
                      modes.CurrentModeID, std::move(options));
}

// One choice per configured model. The value is the id, the name is the alias, and the description
// is "provider/model".
std::vector<schema::SessionConfigSelectOption> modelSelectOptions(
    const std::vector<ModelConfig>& models) {
  std::vector<schema::SessionConfigSelectOption> out;
  for (const ModelConfig& model : models) {
    out.push_back({.Value = model.ID, .Name = model.Alias, .Description = modelDescription(model)});
  }
  return out;
}

// Each choice's value is the normalised level and its label is the capitalised form, e.g. "high"
// shows as "High".
std::vector<schema::SessionConfigSelectOption> reasoningSelectOptions(
    const std::vector<std::string>& levels) {
  std::vector<schema::SessionConfigSelectOption> out;
  for (const std::string& level : levels) {
    out.push_back({.Value = level, .Name = reasoningDisplayName(level)});
  }
  return out;
}

// The value of a set request as text; the refusal names the option.
base::Result<std::string> stringValue(const schema::SetSessionConfigOptionRequest& request,
                                      std::string_view what) {
  // A non-string JSON value, such as a number, is refused; e.g. what="reasoning effort" gives
  // "gatewayapp: reasoning effort value must be a string".
  const base::Json& value = request.Value.Get();
  if (!value.is_string()) {
    return std::unexpected(base::Errorf("gatewayapp: %s value must be a string", what));
  }
  return value.get<std::string>();
}

// The exact catalog entry is tried first, then the suggested one. A model found in neither counts
// as not taking images.
bool modelTakesImages(const ModelConfig& model) {
  auto found = catalog::LookupModelCapabilities(model.Provider, model.Model);
  if (!found.Found) found = catalog::LookupSuggestedModelCapabilities(model.Provider, model.Model);
  return found.Found && found.Capabilities.SupportsImages;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dependencies of the bridge

base::Result<ACPAgentDependencies> Stack::ACPAgentDependencies() const {
  // Fields are copied under the shared lock and checked after it is released. Only the runtime and
  // the gateway are required; Sessions may be null.
  gatewayapp::ACPAgentDependencies out;
  {
    std::shared_lock lock(mu_);
    out.Runtime = engine_;
    out.Sessions = sessions_;
    out.Gateway = gateway_;
    out.Assembly = runtime_.Assembly;
    out.AppName = app_name_;
    out.UserID = user_id_;
  }
  if (!out.Runtime) return std::unexpected(base::Error::New("gatewayapp: runtime is unavailable"));
  if (!out.Gateway) return std::unexpected(base::Error::New("gatewayapp: gateway is unavailable"));
  return out;
}

// Turns a null stack into an error instead of a dereference.
base::Result<ACPAgentDependencies> acpAgentDependencies(const Stack* stack) {
  if (stack == nullptr) return std::unexpected(kSurfaceStackUnavailable);
  return stack->ACPAgentDependencies();
}

// shared_from_this requires that this Stack already be owned by a std::shared_ptr.
gatewayACPSurface Stack::ACPSurface(
    std::shared_ptr<acpbridge::providers::ModeProvider> fallback_modes, bool use_fallback_modes,
    std::shared_ptr<acpbridge::providers::ConfigProvider> fallback_config) {
  return gatewayACPSurface(shared_from_this(), std::move(fallback_modes), use_fallback_modes,
                           std::move(fallback_config));
}

// ---------------------------------------------------------------------------
// The surface

struct gatewayACPSurface::currentModel {
  PersistedModelConfig Snapshot{};
  std::optional<ModelConfig> Model{};  // none when no model is configured
  SessionRuntimeState State{};
};

// use_fallback_modes_ is true only when a mode provider was actually given, which makes the
// dereferences in SessionModes and SetSessionMode valid.
gatewayACPSurface::gatewayACPSurface(
    std::shared_ptr<Stack> stack,
    std::shared_ptr<acpbridge::providers::ModeProvider> fallback_modes, bool use_fallback_modes,
    std::shared_ptr<acpbridge::providers::ConfigProvider> fallback_config)
    : stack_(std::move(stack)),
      fallback_modes_(std::move(fallback_modes)),
      use_fallback_modes_(use_fallback_modes && fallback_modes_ != nullptr),
      fallback_config_(std::move(fallback_config)) {}

// A blank app name becomes "nuvrel" and a blank user becomes "acp"; the session id is trimmed,
// e.g. " s1 " becomes "s1".
sdk::session::SessionRef gatewayACPSurface::sessionRef(std::string_view session_id) const {
  std::string app = stack_ ? TrimSpace(stack_->AppName()) : "";
  std::string user = stack_ ? TrimSpace(stack_->UserID()) : "";
  return {.AppName = app.empty() ? "nuvrel" : std::move(app),
          .UserID = user.empty() ? "acp" : std::move(user),
          .SessionID = TrimSpace(session_id)};
}

// With no stack the snapshot is empty, which downstream means no model is configured.
PersistedModelConfig gatewayACPSurface::modelSnapshot() const {
  return stack_ ? Snapshot(stack_->lookup().get()) : PersistedModelConfig{};
}

// With no configured models this returns before reading session state. The empty snapshot also
// keeps stack_ from being dereferenced when there is no stack, since modelSnapshot returns an
// empty one then.
base::Result<gatewayACPSurface::currentModel> gatewayACPSurface::currentModelConfig(
    const base::Context& ctx, const sdk::session::Session& session) const {
  currentModel out{.Snapshot = modelSnapshot()};
  if (out.Snapshot.Configs.empty()) return out;
  auto state = stack_->SessionRuntimeState(ctx, session.Ref());
  if (!state) return std::unexpected(state.error());
  out.State = std::move(*state);
  out.Model = pickCurrentModel(out.Snapshot, out.State);
  return out;
}

// Loads the session through the sessions service, using the same app, user and id defaults as
// every other call.
base::Result<sdk::session::Session> gatewayACPSurface::session(const base::Context& ctx,
                                                               std::string_view session_id) const {
  if (!stack_ || !stack_->Sessions()) return std::unexpected(kSurfaceNoSessions);
  if (base::IsBlank(session_id)) return std::unexpected(kSessionIDRequired);
  return stack_->Sessions()->Session(ctx, sessionRef(session_id));
}

// With fallback modes the stack is never consulted. Otherwise the two fixed modes are offered, and
// the current id is the session's stored mode after NormalizeApprovalMode.
base::Result<std::optional<schema::SessionModeState>> gatewayACPSurface::SessionModes(
    const base::Context& ctx, const sdk::session::Session& session) {
  if (use_fallback_modes_) return fallback_modes_->SessionModes(ctx, session);
  if (!stack_) return std::unexpected(kSurfaceStackUnavailable);
  auto state = stack_->SessionRuntimeState(ctx, session.Ref());
  if (!state) return std::unexpected(state.error());
  return schema::SessionModeState{
      .AvailableModes = acpSessionModes(),
      .CurrentModeID = gateway::core::NormalizeApprovalMode(state->SessionMode)};
}

// The blank id is checked here because a fallback provider, when active, answers before this
// check.
base::Result<schema::SetSessionModeResponse> gatewayACPSurface::SetSessionMode(
    const base::Context& ctx, const schema::SetSessionModeRequest& request) {
  if (use_fallback_modes_) return fallback_modes_->SetSessionMode(ctx, request);
  if (!stack_) return std::unexpected(kSurfaceStackUnavailable);
  if (base::IsBlank(request.SessionID)) return std::unexpected(kSessionIDRequired);
  auto stored = stack_->SetSessionMode(ctx, sessionRef(request.SessionID), request.ModeID);
  if (!stored) return std::unexpected(stored.error());
  return schema::SetSessionModeResponse{};
}

// Returns an empty list when no model is configured. The effort option appears only when the
// current model has reasoning levels.
base::Result<std::vector<schema::SessionConfigOption>> gatewayACPSurface::modelConfigOptions(
    const base::Context& ctx, const sdk::session::Session& session) const {
  auto current = currentModelConfig(ctx, session);
  if (!current) return std::unexpected(current.error());
  std::vector<schema::SessionConfigOption> out;
  if (!current->Model) return out;
  const ModelConfig& model = *current->Model;
  out.push_back(selectOption(kModelOption, "Model",
                             "Choose which configured model Nuvrel should use", "model", model.ID,
                             modelSelectOptions(current->Snapshot.Configs)));
  const std::vector<std::string> levels = reasoningLevelsForACPModel(model);
  if (!levels.empty()) {
    out.push_back(selectOption(
        kEffortOption, "Reasoning Effort", "Choose how much reasoning effort the model should use",
        "thought_level", currentReasoningEffort(current->State.ReasoningEffort, model, levels),
        reasoningSelectOptions(levels)));
  }
  return out;
}

// The order is mode, model, effort, then the fallback's extras. A failing step fails the whole
// list. The mode option is left out when there is no mode state or it has no modes.
base::Result<std::vector<schema::SessionConfigOption>> gatewayACPSurface::SessionConfigOptions(
    const base::Context& ctx, const sdk::session::Session& session) {
  std::vector<schema::SessionConfigOption> out;
  auto modes = SessionModes(ctx, session);
  if (!modes) return std::unexpected(modes.error());
  if (*modes && !(*modes)->AvailableModes.empty()) out.push_back(modeConfigOption(**modes));
  auto models = modelConfigOptions(ctx, session);
  if (!models) return std::unexpected(models.error());
  out.insert(out.end(), models->begin(), models->end());
  if (fallback_config_) {
    auto extra = fallback_config_->SessionConfigOptions(ctx, session);
    if (!extra) return std::unexpected(extra.error());
    out.insert(out.end(), extra->begin(), extra->end());
  }
  return out;
}

// Dispatches on the trimmed id. A model change clears the effort. An effort change keeps the
// current model id, and the effort must match one of its levels after trimming, ignoring case; an
// empty level list accepts any value. For example, levels {low, high} reject "max". Unknown ids go
// to the fallback, whose response is returned as is, or fail as unsupported.
base::Result<schema::SetSessionConfigOptionResponse> gatewayACPSurface::SetSessionConfigOption(
    const base::Context& ctx, const schema::SetSessionConfigOptionRequest& request) {
  const std::string id = TrimSpace(request.ConfigID);
  base::Status changed;
  if (id == kModelOption) {
    auto value = stringValue(request, "model");
    if (!value) return std::unexpected(value.error());
    changed = setSessionModel(ctx, request.SessionID, *value, "");
  } else if (id == kEffortOption) {
    auto value = stringValue(request, "reasoning effort");
    if (!value) return std::unexpected(value.error());
    auto loaded = session(ctx, request.SessionID);
    if (!loaded) return std::unexpected(loaded.error());
    auto current = currentModelConfig(ctx, *loaded);
    if (!current) return std::unexpected(current.error());
    if (!current->Model) {
      return std::unexpected(base::Error::New("gatewayapp: no model configured"));
    }
    const std::string effort = catalog::NormalizeReasoningEffort(*value);
    const std::vector<std::string> levels = reasoningLevelsForACPModel(*current->Model);
    const bool offered = levels.empty() || std::ranges::any_of(levels, [&](const std::string& l) {
                           return base::EqualFold(TrimSpace(l), TrimSpace(effort));
                         });
    if (!offered) {
      return std::unexpected(base::Errorf(
          "gatewayapp: model %q does not support reasoning level %q", current->Model->ID, effort));
    }
    changed = setSessionModel(ctx, request.SessionID, current->Model->ID, effort);
  } else if (id == kModeOption) {
    auto value = stringValue(request, "mode");
    if (!value) return std::unexpected(value.error());
    auto set = SetSessionMode(ctx, {.SessionID = request.SessionID, .ModeID = *value});
    if (!set) return std::unexpected(set.error());
  } else if (fallback_config_) {
    return fallback_config_->SetSessionConfigOption(ctx, request);
  } else {
    return std::unexpected(acp::ErrCapabilityUnsupported);
  }
  // The mode branch leaves changed untouched because it has already returned on failure.
  if (!changed) return std::unexpected(changed.error());
  // The session is reloaded and the whole option list rebuilt, so the response carries the new
  // current values.
  auto reloaded = session(ctx, request.SessionID);
  if (!reloaded) return std::unexpected(reloaded.error());
  auto options = SessionConfigOptions(ctx, *reloaded);
  if (!options) return std::unexpected(options.error());
  return schema::SetSessionConfigOptionResponse{.ConfigOptions = std::move(*options)};
}

// The checks run in order: stack, session id, model reference. Only then is UseModel called.
base::Status gatewayACPSurface::setSessionModel(const base::Context& ctx,
                                                std::string_view session_id,
                                                std::string_view model_ref,
                                                std::string_view effort) {
  if (!stack_) return std::unexpected(kSurfaceStackUnavailable);
  if (base::IsBlank(session_id)) return std::unexpected(kSessionIDRequired);
  const std::string ref = TrimSpace(model_ref);
  if (ref.empty()) return std::unexpected(base::Error::New("gatewayapp: model id is required"));
  // An empty effort clears the session's chosen one.
  return stack_->UseModel(ctx, sessionRef(session_id), ref, effort);
}

// Returns no model state when nothing is configured; otherwise every configured model is listed,
// with the picked one as current.
base::Result<std::optional<schema::SessionModelState>> gatewayACPSurface::SessionModels(
    const base::Context& ctx, const sdk::session::Session& session) {
  auto current = currentModelConfig(ctx, session);
  if (!current) return std::unexpected(current.error());
  if (!current->Model) return std::optional<schema::SessionModelState>();
  schema::SessionModelState out{.CurrentModelID = current->Model->ID};
  for (const ModelConfig& model : current->Snapshot.Configs) {
    out.AvailableModels.push_back(
        {.ModelID = model.ID, .Name = model.Alias, .Description = modelDescription(model)});
  }
  return out;
}

// Switching through this call always clears the session's reasoning effort.
base::Result<schema::SetSessionModelResponse> gatewayACPSurface::SetSessionModel(
    const base::Context& ctx, const schema::SetSessionModelRequest& request) {
  if (auto set = setSessionModel(ctx, request.SessionID, request.ModelID, ""); !set) {
    return std::unexpected(set.error());
  }
  return schema::SetSessionModelResponse{};
}

// The same commands are offered to every session.
base::Result<std::vector<schema::AvailableCommand>> gatewayACPSurface::AvailableCommands(
    const base::Context& /*ctx*/, std::string_view /*session_id*/) {
  return acpAvailableCommands();
}

// Images are allowed if any configured model takes them; with no stack or no models this is false.
base::Result<schema::PromptCapabilities> gatewayACPSurface::PromptCapabilities(
    const base::Context& /*ctx*/) {
  schema::PromptCapabilities out;
  out.Image = std::ranges::any_of(modelSnapshot().Configs, modelTakesImages);
  return out;
}

// ---------------------------------------------------------------------------
// The pure steps

std::vector<schema::SessionMode> acpSessionModes() {
  // Auto review is listed first, then manual.
  return {
      {.ID = gateway::core::kApprovalModeAutoReview,
       .Name = "Auto Review",
       .Description = "Use automatic AI approval review for sensitive requests."},
      {.ID = gateway::core::kApprovalModeManual,
       .Name = "Manual",
       .Description = "Prompt for user approval for sensitive requests."},
  };
}

// approval and model take a typed hint, and compact takes no input.
std::vector<schema::AvailableCommand> acpAvailableCommands() {
  auto hint = [](const char* text) { return schema::AvailableCommandInput{.Hint = text}; };
  return {
      {.Name = "approval",
       .Description = "Inspect or change the approval mode",
       .Input = hint("auto-review|manual")},
      {.Name = "model",
       .Description = "Show the model, or switch it",
       .Input = hint("use <alias> [reasoning]")},
      {.Name = "compact", .Description = "Compact the current conversation", .Input = std::nullopt},
  };
}

// Looks for an exact id first, trimmed and ignoring case. Only if none matches does it try
// aliases, and only a unique alias counts. E.g. with {a, alias fast} and {b, alias fast}, "B"
// finds the second and "fast" finds neither. A blank reference finds nothing.
const ModelConfig* configByRef(const std::vector<ModelConfig>& models, std::string_view ref_arg) {
  const std::string ref = TrimSpace(ref_arg);
  if (ref.empty()) return nullptr;
  for (const ModelConfig& model : models) {
    if (base::EqualFold(TrimSpace(model.ID), ref)) return &model;
  }
  const ModelConfig* found = nullptr;
  for (const ModelConfig& model : models) {
    if (!base::EqualFold(TrimSpace(model.Alias), ref)) continue;
    if (found != nullptr) return nullptr;  // a shared alias names no model
    found = &model;
  }
  return found;
}

// The lookup order is the session's model id, the session's alias, the default id, then the
// default alias. If none resolves it falls back to the first config, so a non-empty snapshot
// always yields a model.
std::optional<ModelConfig> pickCurrentModel(const PersistedModelConfig& snapshot,
                                            const SessionRuntimeState& state) {
  if (snapshot.Configs.empty()) return std::nullopt;
  for (const std::string* ref :
       {&state.ModelID, &state.ModelAlias, &snapshot.DefaultID, &snapshot.DefaultAlias}) {
    if (const ModelConfig* model = configByRef(snapshot.Configs, *ref)) return *model;
  }
  return snapshot.Configs.front();
}

// Gathers the model's own levels, then the catalog's, then its default and current efforts, all
// normalised. dedupeNonEmptyStrings then yields the final list.
std::vector<std::string> reasoningLevelsForACPModel(const ModelConfig& model) {
  std::vector<std::string> levels;
  auto add = [&](std::string_view level) {
    levels.push_back(catalog::NormalizeReasoningEffort(level));
  };
  for (const std::string& level : model.ReasoningLevels) add(level);
  for (const std::string& level : catalog::ReasoningLevelsForModel(model.Provider, model.Model)) {
    add(level);
  }
  add(model.DefaultReasoningEffort);
  add(model.ReasoningEffort);
  return dedupeNonEmptyStrings(levels);
}

// The order of precedence is session effort, model effort, model default, catalog default, then
// the first offered level, else "". The result is not checked against levels.
std::string currentReasoningEffort(std::string_view session_effort, const ModelConfig& model,
                                   const std::vector<std::string>& levels) {
  for (std::string_view effort : {session_effort, std::string_view(model.ReasoningEffort),
                                  std::string_view(model.DefaultReasoningEffort)}) {
    if (std::string normal = catalog::NormalizeReasoningEffort(effort); !normal.empty()) {
      return normal;
    }
  }
  std::string fallback = catalog::NormalizeReasoningEffort(
      catalog::DefaultReasoningEffortForModel(model.Provider, model.Model));
  if (!fallback.empty()) return fallback;
  return levels.empty() ? "" : levels.front();
}

// E.g. provider "openai" and model "gpt" give "openai/gpt". With no provider only the model name
// is shown, and with no model name the result is "".
std::string modelDescription(const ModelConfig& model) {
  const std::string provider = TrimSpace(model.Provider);
  const std::string name = TrimSpace(model.Model);
  if (!provider.empty() && !name.empty()) return provider + "/" + name;
  return name;
}

// Only a leading ASCII lower-case letter is raised, e.g. " high " becomes "High"; anything else is
// returned trimmed.
std::string reasoningDisplayName(std::string_view level) {
  std::string out = TrimSpace(level);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace nuvrel::app::gatewayapp
