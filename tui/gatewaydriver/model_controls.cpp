/*
 * Turns what the user types into a model switch or delete on the driver's stack, and keeps the
 * display texts that the driver guards with mu_ in step with it. A typed name is matched against
 * the stored model choices by exact id, then exact alias, then the beginning of an id or alias.
 * uniqueModelMatch turns those matches into one id, or into an unknown or ambiguous error. When an
 * ACP controller is active, UseModel skips the stored choices and passes the typed name to the
 * controller. Each operation calls the stack first and writes the guarded fields only after that
 * call succeeds, with no stack call made while mu_ is held, and most then return a fresh Status.
 */
#include "tui/gatewaydriver/model_controls.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/gatewayapp/app_config.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/catalog/catalog.h"
#include "tui/gatewaydriver/connect_catalog.h"
#include "tui/gatewaydriver/gateway_driver.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

using base::TrimSpace;

namespace {

// Returned for a blank typed name, and by UseModel for a resolved id that is empty.
const base::Error kModelAliasRequired =
    base::Error::New("tui/gatewaydriver: model alias is required");

// The single match among `ids`, or the error quoting `key`.
base::Result<std::string> uniqueModelMatch(const std::vector<std::string>& ids,
                                           const std::string& key) {
  // Removing repeats first means one model listed twice, or matched by both its id and its alias,
  // still counts as a single match.
  const std::vector<std::string> unique = dedupeNonEmptyStrings(ids);
  // The key quoted in both errors is the trimmed, lower-cased text, so typing "Claude" reports
  // "claude".
  if (unique.empty())
    return std::unexpected(base::Errorf("tui/gatewaydriver: unknown model alias %q", key));
  if (unique.size() > 1) {
    return std::unexpected(base::Errorf("tui/gatewaydriver: ambiguous model alias %q", key));
  }
  return unique.front();
}

}  // namespace

// Gathers the model's own levels ahead of the catalog's levels for its provider and model, and
// lets normalizeReasoningLevels settle trimming, case and repeats over the whole list.
std::vector<std::string> configuredModelReasoningLevels(const ModelConfig& config) {
  // Normalising the catalog's levels behind the model's own keeps the
  // model's order first and drops catalog repeats of them.
  std::vector<std::string> levels = config.ReasoningLevels;
  for (std::string& level :
       sdk::model::catalog::ReasoningLevelsForModel(config.Provider, config.Model)) {
    levels.push_back(std::move(level));
  }
  return normalizeReasoningLevels(levels);
}

// Hands the cleaning to the app's DedupeStrings, so the model and agent resolvers follow the app's
// rules.
std::vector<std::string> dedupeNonEmptyStrings(const std::vector<std::string>& values) {
  return app::gatewayapp::DedupeStrings(values);
}

base::Result<std::string> GatewayDriver::resolveStoredModelAlias(const base::Context& ctx,
                                                                 const std::string& typed) const {
  // Only the key is lower-cased; the id that is returned keeps the case it was stored in.
  const std::string key = base::ToLower(TrimSpace(typed));
  if (key.empty()) return std::unexpected(kModelAliasRequired);
  const std::optional<sdk::session::Session> session = currentSession();
  // Without a current session an empty SessionRef is passed, so the listing does not depend on a
  // session existing. Each call lists the choices anew, with nothing cached between calls.
  auto choices =
      stack_->ListModelChoices(ctx, session ? session->Ref() : sdk::session::SessionRef{});
  if (!choices) return std::unexpected(choices.error());

  std::vector<std::string> alias_matches, prefix_matches;
  for (const ModelChoice& choice : *choices) {
    // A choice with a blank ID is known by its alias instead. Choices with neither are skipped.
    const std::string id = firstNonBlank({choice.ID, choice.Alias});
    if (id.empty()) continue;
    const std::string lower_id = base::ToLower(id);
    const std::string lower_alias = base::ToLower(TrimSpace(choice.Alias));
    // An exact id match returns at once and beats every alias match. For example, "gpt-5-mini"
    // picks that id even though another model has that text as its alias.
    if (lower_id == key) return id;
    // An exact alias keeps a choice out of the prefix list. So when "gpt" is typed, "gpt-5-mini"
    // (alias "gpt") is chosen and "gpt-5" (a mere prefix match) is ignored.
    if (lower_alias == key) {
      alias_matches.push_back(id);
    } else if (lower_id.starts_with(key) ||
               (!lower_alias.empty() && lower_alias.starts_with(key))) {
      prefix_matches.push_back(id);
    }
  }
  // Prefix matches are consulted only when no alias matched exactly. Two exact aliases that name
  // different ids are still reported as ambiguous.
  if (!alias_matches.empty()) return uniqueModelMatch(alias_matches, key);
  return uniqueModelMatch(prefix_matches, key);
}

bool GatewayDriver::modelAliasSupportsReasoningLevel(const std::string& alias,
                                                     const std::string& level) const {
  // A model with no stored configuration supports no level at all, not even one the catalog lists.
  const std::optional<ModelConfig> config = stack_->ModelConfig(alias);
  if (!config) return false;
  // The check trims both sides and ignores case, so " LOW " matches a configured "Low".
  const std::string wanted = TrimSpace(level);
  for (const std::string& offered : configuredModelReasoningLevels(*config)) {
    if (base::EqualFold(TrimSpace(offered), wanted)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Operations

base::Result<driver::StatusSnapshot> GatewayDriver::UseModel(const base::Context& ctx,
                                                             const std::string& alias,
                                                             const std::vector<std::string>& args) {
  // A session is ensured first, so both branches below have a session ref to act on.
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());
  // This yields an optional status, and a value means an external agent controls the session. An
  // error here aborts before any model is resolved.
  auto controller = activeACPControllerStatus(ctx);
  if (!controller) return std::unexpected(controller.error());
  // Only the first argument is the reasoning level; later arguments are ignored. A blank level
  // becomes empty.
  const std::string level = args.empty() ? std::string() : TrimSpace(args.front());

  if (controller->has_value()) {
    // The external agent names its own models: the stored ones do not apply.
    const std::string typed = TrimSpace(alias);
    // The controller receives the trimmed text as typed and may answer with a model name of its
    // own choosing.
    auto switched = stack_->SetACPControllerModel(ctx, session->Ref(), typed, level);
    if (!switched) return std::unexpected(switched.error());
    // A blank answer from the controller falls back to the typed name for display.
    std::string text = firstNonBlank({switched->Model, typed});
    std::lock_guard lock(mu_);
    model_text_ = std::move(text);
  } else {
    auto id = resolveStoredModelAlias(ctx, alias);
    if (!id) return std::unexpected(id.error());
    // An id that resolved to empty is refused here, so the stack is never asked to use an empty
    // alias.
    if (id->empty()) return std::unexpected(kModelAliasRequired);
    // The level is checked before the stack is called, so a refused level leaves both the stack
    // and model_text_ untouched.
    if (!level.empty() && !modelAliasSupportsReasoningLevel(*id, level)) {
      return std::unexpected(base::Errorf(
          "tui/gatewaydriver: model %q does not support reasoning level %q", *id, level));
    }
    // Always exactly one level, empty to clear the session's level.
    if (auto used = stack_->UseModel(ctx, session->Ref(), *id, {level}); !used) {
      return std::unexpected(used.error());
    }
    std::lock_guard lock(mu_);
    model_text_ = *id;
  }
  // The lock was released when the branch ended; Status is built without mu_ held.
  return Status(ctx);
}

base::Status GatewayDriver::DeleteModel(const base::Context& ctx, const std::string& alias) {
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());
  auto id = resolveStoredModelAlias(ctx, alias);
  if (!id) return std::unexpected(id.error());
  // The resolved id, not the typed text, is what gets deleted. A failed delete is returned
  // unchanged, and no display text is touched.
  if (auto deleted = stack_->DeleteModel(ctx, session->Ref(), *id); !deleted) return deleted;
  // Read before the lock: the stack is never called while it is held.
  std::string default_alias = TrimSpace(stack_->DefaultModelAlias());
  {
    std::lock_guard lock(mu_);
    default_model_text_ = std::move(default_alias);
  }
  // This rebuilds the session's own display after the delete, because the deleted model may have
  // been the one in use.
  refreshSessionDisplay(ctx, *session);
  return base::Ok();
}

// The stack chooses the next mode; the driver only records what it returns.
base::Result<driver::StatusSnapshot> GatewayDriver::CycleSessionMode(const base::Context& ctx) {
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());
  auto mode = stack_->CycleSessionMode(ctx, session->Ref());
  if (!mode) return std::unexpected(mode.error());
  {
    std::lock_guard lock(mu_);
    session_mode_ = *mode;
  }
  return Status(ctx);
}

// The snapshot is overwritten with the stack's answer so the mode just set is shown, even if the
// fresh Status reports an older value.
base::Result<driver::StatusSnapshot> GatewayDriver::SetSandboxMode(const base::Context& ctx,
                                                                   const std::string& mode) {
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());
  auto set = stack_->SetSessionMode(ctx, session->Ref(), mode);
  if (!set) return std::unexpected(set.error());
  {
    std::lock_guard lock(mu_);
    session_mode_ = *set;
  }
  auto snap = Status(ctx);
  if (!snap) return snap;
  // The stack's answer is what was set, whatever a slower source reports.
  snap->ModeLabel = *set;
  snap->SessionMode = *set;
  return snap;
}

base::Result<driver::StatusSnapshot> GatewayDriver::SetSandboxBackend(const base::Context& ctx,
                                                                      const std::string& backend) {
  // This works without ensuring a session, since the backend is set on the stack as a whole.
  auto sandbox = stack_->SetSandboxBackend(ctx, backend);
  if (!sandbox) return std::unexpected(sandbox.error());
  {
    std::lock_guard lock(mu_);
    // The resolved backend is preferred, then the requested one; if both are blank, the previous
    // text is kept.
    sandbox_type_ =
        firstNonBlank({sandbox->ResolvedBackend, sandbox->RequestedBackend, sandbox_type_});
  }
  return Status(ctx);
}

}  // namespace nuvrel::tui::gatewaydriver
