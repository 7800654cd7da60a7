#pragma once
// The steps of the stack's model operations that come after its guard:
// connect, switch and delete a model, list the choices, and save the models
// section of config.json. Each changing operation runs registry, resolver,
// file, session state in that order and undoes nothing when a later step
// fails: the registry is the run's truth, and the file and the session catch
// up with the next change.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gatewayapp/app_config.h"
#include "app/gatewayapp/model_config.h"
#include "app/gatewayapp/model_lookup.h"
#include "app/gatewayapp/stack_state.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "gateway/core/resolver.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"

namespace nuvrel::app::gatewayapp {

// What the model operations work on; each part may be absent.
struct modelOpsParts {
  std::shared_ptr<sdk::session::Service> Sessions{};
  std::shared_ptr<modelLookup> Registry{};
  // The current gateway's assembly resolver, told of every change.
  std::shared_ptr<gateway::core::AssemblyResolver> Resolver{};
  std::shared_ptr<AppConfigStore> Store{};
};

// Replaces the models section of config.json with the registry's snapshot,
// the other sections as they are on disk, as one step of the store. Nothing
// happens without a store or a registry.
base::Status saveModelConfigs(AppConfigStore* store, const modelLookup* registry);

// Stores `config` as the new default, hands the stored record to `install`
// (the stack puts it in place of its run's model), points the resolver at
// the registry and saves. Returns the model's id. The resolver is required.
base::Result<std::string> connectModel(const modelOpsParts& parts, const ModelConfig& config,
                                       const std::function<void(const ModelConfig&)>& install);

// Makes the model `alias` names the default and the session's choice; a
// non-blank `level` (trimmed, case kept) must be one the model accepts and
// becomes both the model's stored effort and the session's, a blank one
// clears the session's.
base::Status useModel(const base::Context& ctx, const modelOpsParts& parts,
                      const sdk::session::SessionRef& ref, std::string_view alias,
                      std::optional<std::string_view> level);

// Deletes the model `alias` names; the session forgets its choice when it was
// that model or when no default remains.
base::Status deleteModel(const base::Context& ctx, const modelOpsParts& parts,
                         const sdk::session::SessionRef& ref, std::string_view alias);

// The session's model first, then the registry's choices, each once.
base::Result<std::vector<ModelChoice>> listModelChoices(const base::Context& ctx,
                                                        const modelOpsParts& parts,
                                                        const sdk::session::SessionRef& ref);
// The aliases of listModelChoices, in order, without duplicates.
base::Result<std::vector<std::string>> listModelAliases(const base::Context& ctx,
                                                        const modelOpsParts& parts,
                                                        const sdk::session::SessionRef& ref);

}  // namespace nuvrel::app::gatewayapp
