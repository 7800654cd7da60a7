#pragma once
// The turn resolver the system uses: for every turn it picks the model (the
// request's hint, else the session's remembered alias, else the default),
// builds the run metadata the runtime and the chat agent read (approval mode,
// system prompt, reasoning, extra roots, with the plugin assembly's mode and
// configuration choices), gathers the tools and names the agent. It keeps no
// per-turn state: every call reads the session's state afresh.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "gateway/core/approval.h"
#include "gateway/core/contracts.h"
#include "sdk/plugin/plugin.h"
#include "sdk/session/service.h"
#include "sdk/tool/tool.h"

namespace nuvrel::gateway::core {

// Run metadata keys written by the resolver.
inline constexpr char kMetaPolicyMode[] = "policy_mode";
inline constexpr char kMetaSystemPrompt[] = "system_prompt";
inline constexpr char kMetaReasoningEffort[] = "reasoning_effort";
inline constexpr char kMetaReasoningBudgetTokens[] = "reasoning_budget_tokens";
inline constexpr char kMetaPolicyExtraReadRoots[] = "policy_extra_read_roots";
inline constexpr char kMetaPolicyExtraWriteRoots[] = "policy_extra_write_roots";

struct AssemblyResolverConfig {
  // Read for each session's state; without it every state is empty.
  std::shared_ptr<sdk::session::Service> Sessions{};
  sdk::plugin::ResolvedAssembly Assembly{};
  std::string DefaultModelAlias{};
  std::int64_t ContextWindow = 0;                    // handed to every ResolveModel
  std::shared_ptr<core::ModelLookup> ModelLookup{};  // required
  std::vector<std::shared_ptr<sdk::tool::Tool>> Tools{};
  std::string AgentName{};  // "main" when blank
  JSONMap BaseMetadata{};
  core::ToolAugmenter ToolAugmenter{};
  // The approval mode of a session whose state stores none: "manual" or
  // "auto-review" (also for empty).
  ApprovalMode DefaultApprovalMode{};
};

class AssemblyResolver : public TurnResolver, public approvalModelResolver {
 public:
  // Use NewAssemblyResolver.
  explicit AssemblyResolver(AssemblyResolverConfig config);

  // Replaces the model lookup and the default alias (trimmed) as one unit: a
  // resolution running meanwhile sees the old pair or the new, never a mix. A
  // null lookup changes nothing.
  void SetModelLookup(std::shared_ptr<core::ModelLookup> lookup, std::string_view default_alias);

  base::Result<ResolvedTurn> ResolveTurn(const base::Context& ctx,
                                         const BeginTurnRequest& request) override;
  // The model the session's current alias resolves to.
  base::Result<std::shared_ptr<sdk::model::LLM>> ResolveApprovalModel(
      const base::Context& ctx, const sdk::session::SessionRef& ref) override;
  // The session's alias, the lookup's aliases and the default alias, without
  // duplicates (ignoring case; the first spelling stays).
  base::Result<std::vector<std::string>> ListModelAliases(const base::Context& ctx,
                                                          const sdk::session::SessionRef& ref);
  // The session's approval mode, this resolver's default mode when the state
  // stores none.
  ApprovalMode CurrentSessionMode(const base::Json& state) const;

 private:
  struct ModelChoice {
    std::shared_ptr<core::ModelLookup> lookup;
    std::string default_alias;
  };

  std::shared_ptr<const ModelChoice> choice() const { return choice_.load(); }
  base::Result<base::Json> snapshotState(const base::Context& ctx,
                                         const sdk::session::SessionRef& ref) const;
  std::string resolveModelAlias(const ModelChoice& choice, const base::Json& state,
                                std::string_view hint) const;
  base::Result<base::Json> resolveMetadata(const base::Json& state, std::string_view mode_name,
                                           const ModelResolution& resolution) const;

  std::shared_ptr<sdk::session::Service> sessions_;
  sdk::plugin::ResolvedAssembly assembly_;
  std::int64_t context_window_;
  std::atomic<std::shared_ptr<const ModelChoice>> choice_;
  std::vector<std::shared_ptr<sdk::tool::Tool>> tools_;
  std::string agent_name_;
  JSONMap base_metadata_;  // absent when empty
  core::ToolAugmenter tool_augmenter_;
  ApprovalMode default_approval_mode_;
};

// Fails with "gateway: model lookup is required" without a model lookup.
base::Result<std::shared_ptr<AssemblyResolver>> NewAssemblyResolver(AssemblyResolverConfig config);

// The mode and configuration choices of `assembly` applied to `metadata`: the
// mode named (else the session's, else the default mode), then every
// configuration option's chosen value. Fails with mode_not_found for a mode
// the assembly lacks; does nothing when the assembly has neither modes nor options.
base::Status applyAssemblySelections(base::Json& metadata, std::string_view mode_name,
                                     const base::Json& state,
                                     const sdk::plugin::ResolvedAssembly& assembly);
void applyRuntimeOverrides(base::Json& metadata, const sdk::plugin::RuntimeOverrides& overrides);
// The list at `key` (its text items) followed by `values`: trimmed, blanks
// and exact duplicates dropped, stored as a list of text.
void mergeStringSliceMetadata(base::Json& metadata, std::string_view key,
                              const std::vector<std::string>& values);
// Trimmed, blanks dropped, duplicates ignoring case dropped (first spelling stays).
std::vector<std::string> dedupeOrderedStrings(const std::vector<std::string>& values);

}  // namespace nuvrel::gateway::core
