#pragma once
// The providers an ACP agent asks for what a stored session's results carry:
// its modes, configuration options and models. They answer for a session of
// the session service, so they sit above acp/, whose own providers
// (acp/providers.h) speak of protocol records alone. Operations that share a
// name with an adapter of acp/agent.h have its signature, so one object can be
// both.

#include <optional>
#include <vector>

#include "acp/schema/session.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/session/session.h"

namespace nuvrel::acpbridge::providers {

class ModeProvider {
 public:
  virtual ~ModeProvider() = default;
  // None when the session has no modes.
  virtual base::Result<std::optional<acp::schema::SessionModeState>> SessionModes(
      const base::Context& ctx, const sdk::session::Session& session) = 0;
  virtual base::Result<acp::schema::SetSessionModeResponse> SetSessionMode(
      const base::Context& ctx, const acp::schema::SetSessionModeRequest& request) = 0;
};

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual base::Result<std::vector<acp::schema::SessionConfigOption>> SessionConfigOptions(
      const base::Context& ctx, const sdk::session::Session& session) = 0;
  virtual base::Result<acp::schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const acp::schema::SetSessionConfigOptionRequest& request) = 0;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // None when the session offers no model choice.
  virtual base::Result<std::optional<acp::schema::SessionModelState>> SessionModels(
      const base::Context& ctx, const sdk::session::Session& session) = 0;
  virtual base::Result<acp::schema::SetSessionModelResponse> SetSessionModel(
      const base::Context& ctx, const acp::schema::SetSessionModelRequest& request) = 0;
};

}  // namespace nuvrel::acpbridge::providers
