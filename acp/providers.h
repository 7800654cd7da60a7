#pragma once
// The parts an Agent is assembled from. The server never calls them; an agent
// implementation asks its providers for what a session's results carry.
// Operations that share a name with an adapter of agent.h have its signature,
// so one object can be both.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "acp/agent.h"
#include "acp/schema/initialization.h"
#include "acp/schema/session.h"
#include "acp/schema/update.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/session/session.h"

namespace nuvrel::acp {

class ModeProvider {
 public:
  virtual ~ModeProvider() = default;
  // None when the session has no modes.
  virtual base::Result<std::optional<schema::SessionModeState>> SessionModes(
      const base::Context& ctx, const sdk::session::Session& session) = 0;
  virtual base::Result<schema::SetSessionModeResponse> SetSessionMode(
      const base::Context& ctx, const schema::SetSessionModeRequest& request) = 0;
};

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual base::Result<std::vector<schema::SessionConfigOption>> SessionConfigOptions(
      const base::Context& ctx, const sdk::session::Session& session) = 0;
  virtual base::Result<schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const schema::SetSessionConfigOptionRequest& request) = 0;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // None when the session offers no model choice.
  virtual base::Result<std::optional<schema::SessionModelState>> SessionModels(
      const base::Context& ctx, const sdk::session::Session& session) = 0;
  virtual base::Result<schema::SetSessionModelResponse> SetSessionModel(
      const base::Context& ctx, const schema::SetSessionModelRequest& request) = 0;
};

class CommandProvider {
 public:
  virtual ~CommandProvider() = default;
  virtual base::Result<std::vector<schema::AvailableCommand>> AvailableCommands(
      const base::Context& ctx, std::string_view session_id) = 0;
};

class PromptCapabilitiesProvider {
 public:
  virtual ~PromptCapabilitiesProvider() = default;
  virtual base::Result<schema::PromptCapabilities> PromptCapabilities(const base::Context& ctx) = 0;
};

class SessionLoader {
 public:
  virtual ~SessionLoader() = default;
  virtual base::Result<schema::LoadSessionResponse> LoadSession(
      const base::Context& ctx, const schema::LoadSessionRequest& request,
      std::shared_ptr<PromptCallbacks> callbacks) = 0;
};

}  // namespace nuvrel::acp
