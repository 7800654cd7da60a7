#pragma once
// What an ACP agent served by ServeStdio implements: the required Agent, the
// optional adapters the server looks for on the same object at each request,
// and the ways back to the client during a prompt or a session load.
//
// Every operation takes the request's context first. An operation that is not
// available returns ErrCapabilityUnsupported (alone or wrapped), which the
// client sees as "Method not found"; one whose parameters it refuses wraps
// ErrInvalidParams, which the client sees as -32602 with the error's message;
// any other error reaches the client as the message of a -32000 error.

#include <memory>
#include <string_view>
#include <vector>

#include "acp/schema/client_services.h"
#include "acp/schema/initialization.h"
#include "acp/schema/prompt.h"
#include "acp/schema/session.h"
#include "acp/schema/update.h"
#include "base/context/context.h"
#include "base/errors/errors.h"

namespace nuvrel::acp {

// "acp: capability unsupported"; matched with base::Is, also when wrapped.
extern const base::Error ErrCapabilityUnsupported;
// "acp: invalid params"; matched with base::Is when wrapped.
extern const base::Error ErrInvalidParams;

// What an agent may call back during Prompt and LoadSession. The server's
// value also implements ClientTerminals: ask for it with dynamic_cast.
class PromptCallbacks {
 public:
  virtual ~PromptCallbacks() = default;
  // Asks the client ("session/request_permission") and waits for its answer.
  // A failed call (an error reply, ctx's end, the connection's end) is the
  // error.
  virtual base::Result<schema::RequestPermissionResponse> RequestPermission(
      const base::Context& ctx, const schema::RequestPermissionRequest& request) = 0;
  // Sends one "session/update" notification; returns once it is written.
  virtual base::Status SessionUpdate(const base::Context& ctx,
                                     const schema::SessionNotification& notification) = 0;
};

// The client's terminals, as calls from the agent to the client. Each returns
// ErrCapabilityUnsupported, without writing anything, unless the client's
// last "initialize" announced terminal support.
class ClientTerminals {
 public:
  virtual ~ClientTerminals() = default;
  virtual base::Result<schema::CreateTerminalResponse> CreateTerminal(
      const base::Context& ctx, const schema::CreateTerminalRequest& request) = 0;
  virtual base::Status TerminalKill(const base::Context& ctx,
                                    const schema::TerminalKillRequest& request) = 0;
  virtual base::Result<schema::TerminalOutputResponse> TerminalOutput(
      const base::Context& ctx, const schema::TerminalOutputRequest& request) = 0;
  virtual base::Status TerminalRelease(const base::Context& ctx,
                                       const schema::TerminalReleaseRequest& request) = 0;
  virtual base::Result<schema::TerminalWaitForExitResponse> TerminalWaitForExit(
      const base::Context& ctx, const schema::TerminalWaitForExitRequest& request) = 0;
};

class Agent {
 public:
  virtual ~Agent() = default;

  virtual base::Result<schema::AuthenticateResponse> Authenticate(
      const base::Context& ctx, const schema::AuthenticateRequest& request) = 0;
  // Runs on the connection's read loop: nothing else is read, not even the
  // client's answer to a pending permission request, until it returns. It
  // must only signal the running prompt to stop, never wait for it.
  virtual base::Status Cancel(const base::Context& ctx,
                              const schema::CancelNotification& notification) = 0;
  virtual base::Result<schema::InitializeResponse> Initialize(
      const base::Context& ctx, const schema::InitializeRequest& request) = 0;
  virtual base::Result<schema::NewSessionResponse> NewSession(
      const base::Context& ctx, const schema::NewSessionRequest& request) = 0;
  // Runs on a thread of its own and may call `callbacks` as often as it
  // likes; its reply is written after it returns, so every update it sent
  // comes first. `callbacks` stays usable after ServeStdio returns (calls
  // then fail); holding it keeps the connection's records alive.
  virtual base::Result<schema::PromptResponse> Prompt(
      const base::Context& ctx, const schema::PromptRequest& request,
      std::shared_ptr<PromptCallbacks> callbacks) = 0;
};

// Optional adapters, each serving the methods named beside it.

class SessionListAdapter {  // "session/list"
 public:
  virtual ~SessionListAdapter() = default;
  virtual base::Result<schema::SessionListResponse> ListSessions(
      const base::Context& ctx, const schema::SessionListRequest& request) = 0;
};

class LoadSessionAdapter {  // "session/load"
 public:
  virtual ~LoadSessionAdapter() = default;
  virtual base::Result<schema::LoadSessionResponse> LoadSession(
      const base::Context& ctx, const schema::LoadSessionRequest& request,
      std::shared_ptr<PromptCallbacks> callbacks) = 0;
};

class ResumeSessionAdapter {  // "session/resume"
 public:
  virtual ~ResumeSessionAdapter() = default;
  virtual base::Result<schema::ResumeSessionResponse> ResumeSession(
      const base::Context& ctx, const schema::ResumeSessionRequest& request) = 0;
};

class CloseSessionAdapter {  // "session/close"
 public:
  virtual ~CloseSessionAdapter() = default;
  virtual base::Result<schema::CloseSessionResponse> CloseSession(
      const base::Context& ctx, const schema::CloseSessionRequest& request) = 0;
};

class SessionModeAdapter {  // "session/set_mode"
 public:
  virtual ~SessionModeAdapter() = default;
  virtual base::Result<schema::SetSessionModeResponse> SetSessionMode(
      const base::Context& ctx, const schema::SetSessionModeRequest& request) = 0;
};

class SessionModelAdapter {  // "session/set_model"
 public:
  virtual ~SessionModelAdapter() = default;
  virtual base::Result<schema::SetSessionModelResponse> SetSessionModel(
      const base::Context& ctx, const schema::SetSessionModelRequest& request) = 0;
};

class SessionConfigAdapter {  // "session/set_config_option"
 public:
  virtual ~SessionConfigAdapter() = default;
  virtual base::Result<schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const schema::SetSessionConfigOptionRequest& request) = 0;
};

// The commands sent as "available_commands_update" after the reply of
// "session/new", "session/load" and "session/resume". An error or an empty
// list sends nothing.
class SessionCommandAdapter {
 public:
  virtual ~SessionCommandAdapter() = default;
  virtual base::Result<std::vector<schema::AvailableCommand>> AvailableCommands(
      const base::Context& ctx, std::string_view session_id) = 0;
};

// "terminal/kill", "terminal/output", "terminal/release",
// "terminal/wait_for_exit" from the client.
class TerminalAdapter {
 public:
  virtual ~TerminalAdapter() = default;
  virtual base::Status Kill(const base::Context& ctx,
                            const schema::TerminalKillRequest& request) = 0;
  virtual base::Result<schema::TerminalOutputResponse> Output(
      const base::Context& ctx, const schema::TerminalOutputRequest& request) = 0;
  virtual base::Status Release(const base::Context& ctx,
                               const schema::TerminalReleaseRequest& request) = 0;
  virtual base::Result<schema::TerminalWaitForExitResponse> WaitForExit(
      const base::Context& ctx, const schema::TerminalWaitForExitRequest& request) = 0;
};

}  // namespace nuvrel::acp
