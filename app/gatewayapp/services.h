/*
 * Declares three facades over a shared Stack: ModelService for model aliases, configuration and
 * usage, AgentService for agent registration and controller settings, and StatusService for doctor
 * reports, the sandbox backend and session modes. Operations on one session take a base::Context
 * and a SessionRef, while lookups of configuration take neither. Every method is const, so a
 * facade can be copied or shared between callers without being changed. The driver can hold all
 * three at once over the same stack.
 */
#pragma once
// The stack's operations grouped by concern for the terminal UI driver. Each
// facade holds one reference to the stack and nothing else, and every
// operation forwards to one stack operation, so a facade made before a
// rebuild keeps working. An absent stack gives each target's own answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gatewayapp/stack.h"

namespace nuvrel::app::gatewayapp {

// Most results come as base::Result or base::Status, so a failure reaches the driver as a value.
// DefaultAlias, DefaultID, Config, HasAlias and ListProviderModels return plain values instead,
// and Config answers std::nullopt where it has no configuration to give.
class ModelService {
 public:
  // The pointer is taken by value and moved into stack_, so passing a temporary costs no extra
  // reference count; a null pointer is stored as given.
  explicit ModelService(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}

  base::Result<std::string> Connect(const gatewayapp::ModelConfig& config) const;
  // level may be left out, and std::nullopt then reaches the implementation with no level named.
  base::Status Use(const base::Context& ctx, const sdk::session::SessionRef& ref,
                   std::string_view alias,
                   std::optional<std::string_view> level = std::nullopt) const;
  base::Status Delete(const base::Context& ctx, const sdk::session::SessionRef& ref,
                      std::string_view alias) const;
  base::Result<std::vector<std::string>> ListAliases(const base::Context& ctx,
                                                     const sdk::session::SessionRef& ref) const;
  base::Result<std::vector<ModelChoice>> ListChoices(const base::Context& ctx,
                                                     const sdk::session::SessionRef& ref) const;
  std::string DefaultAlias() const;
  std::string DefaultID() const;
  std::optional<gatewayapp::ModelConfig> Config(std::string_view key) const;
  bool HasAlias(std::string_view key) const;
  std::vector<std::string> ListProviderModels(std::string_view provider) const;
  base::Result<sdk::compact::UsageSnapshot> UsageSnapshot(const base::Context& ctx,
                                                          const sdk::session::SessionRef& ref,
                                                          std::string_view alias) const;

 private:
  // The facade's only state; as a shared_ptr it keeps the stack alive for as long as this facade
  // exists.
  std::shared_ptr<Stack> stack_;
};

class AgentService {
 public:
  explicit AgentService(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}

  base::Status Register(std::string_view name) const;
  base::Status RegisterWithOptions(const base::Context& ctx, std::string_view name,
                                   const RegisterBuiltinACPAgentOptions& options) const;
  base::Status Unregister(std::string_view name) const;
  std::vector<ACPAgentInfo> List() const;
  std::vector<ACPAgentInfo> ListBuiltin() const;
  std::vector<ACPAgentAddOption> ListBuiltinAddOptions() const;
  std::vector<ACPAgentAddOption> ListInstallableOptions() const;
  // The optional inside the Result separates a call that failed from one that succeeded with no
  // controller status to report.
  base::Result<std::optional<sdk::controller::ControllerStatus>> ControllerStatus(
      const base::Context& ctx, const sdk::session::SessionRef& ref) const;
  base::Result<sdk::controller::ControllerStatus> SetControllerModel(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view model,
      std::string_view effort) const;
  base::Result<sdk::controller::ControllerStatus> SetControllerMode(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view mode) const;

 private:
  std::shared_ptr<Stack> stack_;
};

class StatusService {
 public:
  explicit StatusService(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}

  base::Result<DoctorReport> Doctor(const base::Context& ctx, const DoctorRequest& request) const;
  SandboxStatus Sandbox() const;
  base::Result<SandboxStatus> SetSandboxBackend(const base::Context& ctx,
                                                std::string_view backend) const;
  base::Result<gatewayapp::SessionRuntimeState> SessionRuntimeState(
      const base::Context& ctx, const sdk::session::SessionRef& ref) const;
  base::Result<std::string> SetSessionMode(const base::Context& ctx,
                                           const sdk::session::SessionRef& ref,
                                           std::string_view mode) const;
  base::Result<std::string> CycleSessionMode(const base::Context& ctx,
                                             const sdk::session::SessionRef& ref) const;

 private:
  std::shared_ptr<Stack> stack_;
};

}  // namespace nuvrel::app::gatewayapp
