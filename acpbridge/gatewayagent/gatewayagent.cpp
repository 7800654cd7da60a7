#include "acpbridge/gatewayagent/gatewayagent.h"

#include <utility>

#include "acpbridge/assembly/assembly.h"
#include "app/gatewayapp/stack.h"
#include "gateway/core/gateway.h"
#include "gateway/core/resolver.h"
#include "internal/version/version.h"

namespace nuvrel::acpbridge::gatewayagent {

agentruntime::BuildAgentSpecFunc BuildAgentSpec(std::shared_ptr<gateway::core::Gateway> gateway) {
  return [gateway = std::move(gateway)](
             const base::Context& ctx, const sdk::session::Session& session,
             const acp::schema::PromptRequest&) -> base::Result<sdk::runtime::AgentSpec> {
    auto resolver = gateway ? gateway->Resolver() : nullptr;
    if (!resolver) return std::unexpected(base::Error::New("gatewayapp: resolver not available"));
    auto resolved = resolver->ResolveTurn(
        ctx, gateway::core::BeginTurnRequest{.SessionRef = session.Ref(), .Surface = "acp"});
    if (!resolved) return std::unexpected(resolved.error());
    return std::move(resolved->RunRequest.AgentSpec);
  };
}

base::Result<std::shared_ptr<agentruntime::RuntimeAgent>> New(
    std::shared_ptr<app::gatewayapp::Stack> stack) {
  auto deps = app::gatewayapp::acpAgentDependencies(stack.get());
  if (!deps) return std::unexpected(deps.error());
  assembly::Providers fallback =
      assembly::ProvidersFromAssembly(deps->Assembly, deps->Sessions, deps->AppName, deps->UserID);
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
      .Commands = surface,
      .PromptCaps = surface,
      .AppName = deps->AppName,
      .UserID = deps->UserID,
      .AgentInfo = acp::schema::Implementation{.Name = deps->AppName,
                                               .Version = internal::version::String()},
  });
}

}  // namespace nuvrel::acpbridge::gatewayagent
