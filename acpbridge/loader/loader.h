#pragma once
// Answers "session/load": replays the stored events of a session to the client
// as session updates, then reports its modes and configuration options.

#include <memory>
#include <string>
#include <string_view>

#include "acp/providers.h"
#include "acpbridge/projector/projector.h"
#include "acpbridge/providers/providers.h"
#include "sdk/session/service.h"

namespace nuvrel::acpbridge::loader {

class SessionServiceLoader final : public acp::SessionLoader {
 public:
  SessionServiceLoader(std::shared_ptr<sdk::session::Service> sessions,
                       std::shared_ptr<const projector::Projector> projector, std::string app_name,
                       std::string user_id, std::shared_ptr<providers::ModeProvider> modes,
                       std::shared_ptr<providers::ConfigProvider> config);

  // Stored approvals are replayed as nothing: the client is never asked
  // again. The request's cwd and MCP servers are not used; models are left
  // for the caller. A replay that fails part-way has sent what came before.
  base::Result<acp::schema::LoadSessionResponse> LoadSession(
      const base::Context& ctx, const acp::schema::LoadSessionRequest& request,
      std::shared_ptr<acp::PromptCallbacks> callbacks) override;

 private:
  std::shared_ptr<sdk::session::Service> sessions_;
  std::shared_ptr<const projector::Projector> projector_;
  std::string app_name_;
  std::string user_id_;
  std::shared_ptr<providers::ModeProvider> modes_;
  std::shared_ptr<providers::ConfigProvider> config_;
};

// The event projector when `projector` is null; names trimmed.
std::shared_ptr<SessionServiceLoader> NewSessionServiceLoader(
    std::shared_ptr<sdk::session::Service> sessions,
    std::shared_ptr<const projector::Projector> projector, std::string_view app_name,
    std::string_view user_id, std::shared_ptr<providers::ModeProvider> modes,
    std::shared_ptr<providers::ConfigProvider> config);

}  // namespace nuvrel::acpbridge::loader
