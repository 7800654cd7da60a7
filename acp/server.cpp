/*
 * Serves one ACP client by routing JSON-RPC requests from the connection to the agent, and to the
 * adapter interfaces it also implements, found by a dynamic cast on each request. ServerConn owns
 * the jsonrpc::Conn and is itself the PromptCallbacks and ClientTerminals object handed to the
 * agent, so permission requests, session updates and terminal calls go back out on the same
 * connection. Prompts are recorded on the read loop as they arrive, each with its own cancellable
 * context, so a "session/cancel" read later can end them whether they are running or still waiting
 * for a request thread. Agent errors become JSON-RPC error replies through ErrorReply, and results
 * are marshalled through ToJson.
 */
#include "acp/server.h"

#include <algorithm>
#include <atomic>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/conn.h"
#include "acp/jsonrpc/message.h"
#include "acp/schema/protocol.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace nuvrel::acp {
namespace {

using jsonrpc::Message;
using jsonrpc::PostWriteResult;
using jsonrpc::RPCError;
using Answer = std::expected<PostWriteResult, RPCError>;

// Why a prompt's context ended when "session/cancel" ended it: a prompt then
// answers "cancelled", where the end of serving leaves its error as it is.
const base::Error kSessionCancelled = base::Error::New("acp: session cancelled");

// True only when the context has ended and its cause is kSessionCancelled, so a context ended by
// the end of serving, or released with base::Canceled after its prompt is answered, does not count
// as a client cancel.
bool CancelledBySession(const base::Context& ctx) {
  return ctx.Done() && base::Is(ctx.Cause(), kSessionCancelled);
}

// The server's own spelling; the connection's missing-handler reply differs.
RPCError MethodNotFound() {
  // Data is left empty, so the reply object carries only code and message, as in
  // {"code":-32601,"message":"Method not found"}.
  return {jsonrpc::kMethodNotFound, "Method not found", ""};
}

// Matched with base::Is, so wrapped errors count too: an agent error built as Errorf("close: %w",
// ErrCapabilityUnsupported) still becomes Method not found. Any other error becomes a server error
// carrying only its message.
RPCError ErrorReply(const base::Error& err) {
  if (base::Is(err, ErrCapabilityUnsupported)) return MethodNotFound();
  if (base::Is(err, ErrInvalidParams)) return {jsonrpc::kInvalidParams, err.Message(), ""};
  return {jsonrpc::kServerError, err.Message(), ""};
}

// A successful result is marshalled into the reply payload; a failed one becomes the error reply
// chosen by ErrorReply.
template <typename T>
Answer Reply(const base::Result<T>& result) {
  if (!result) return std::unexpected(ErrorReply(result.error()));
  return PostWriteResult{.Payload = base::MustMarshal(ToJson(*result))};
}

// Operations with no result body answer an empty JSON object on success.
Answer Reply(const base::Status& status) {
  if (!status) return std::unexpected(ErrorReply(status.error()));
  return PostWriteResult{.Payload = "{}"};
}

// The "terminal" client capability counts only as a JSON boolean.
bool AnnouncesTerminal(const schema::InitializeRequest& request) {
  // Anything else, such as the string "true", a missing key or a capabilities value that is not an
  // object, counts as no terminal.
  const base::Json& caps = request.ClientCapabilities.Get();
  if (!caps.is_object()) return false;
  auto it = caps.find("terminal");
  return it != caps.end() && it->is_boolean() && it->get<bool>();
}

// Route entries call into ServerConn, and ServerConn's request handler looks them up, so both are
// declared before either is defined.
class ServerConn;
using Route = Answer (*)(ServerConn&, const base::Context&, const std::string& params);
const std::unordered_map<std::string_view, Route>& Routes();

// Created through make_shared in ServeStdio, so shared_from_this can hand it to the agent as
// callbacks and keep it alive inside after-write hooks.
class ServerConn final : public PromptCallbacks,
                         public ClientTerminals,
                         public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<Agent> agent, std::shared_ptr<jsonrpc::Reader> input,
             std::shared_ptr<jsonrpc::Writer> output)
      : agent_(std::move(agent)), rpc_(std::move(input), std::move(output)) {}

  // Hands rpc_ three handlers: one per request on a request thread, one per notification, and one
  // run on the read loop as each request is read, which is where prompts are registered before any
  // cancel that follows them can look for them.
  base::Status Serve(const base::Context& ctx) {
    return rpc_.Serve(
        ctx,
        // ServeStdio keeps this alive until every request thread has ended.
        [this](const base::Context& rctx, const Message& request) {
          // Unknown methods are answered here, before their params are decoded.
          auto route = Routes().find(request.Method);
          if (route == Routes().end()) return Answer(std::unexpected(MethodNotFound()));
          if (request.Method != schema::kMethodSessionPrompt) {
            return route->second(*this, rctx, request.Params);
          }
          // The prompt runs under the context made for it in promptRead, found by its request id,
          // so a cancel for its session ends it; done() drops that record once the route has
          // returned.
          auto [prompt_ctx, done] = takePrompt(rctx, request.ID);
          Answer answer = route->second(*this, prompt_ctx, request.Params);
          // Called whatever the answer, so the record and its context are released for both
          // successful and failed prompts.
          done();
          return answer;
        },
        [this](const base::Context& nctx, const Message& notification) {
          // Every other notification is ignored without a reply.
          if (notification.Method != schema::kMethodSessionCancel) return;
          auto cancel = jsonrpc::DecodeParams<schema::CancelNotification>(notification.Params);
          // A cancel whose params do not decode is dropped; neither the prompts nor the agent see
          // it.
          if (!cancel) return;
          // Prompt contexts are ended before the agent's Cancel runs, so a prompt the agent is not
          // yet tracking still learns of the cancel through its context; the agent's result is
          // ignored.
          cancelPrompts(cancel->SessionID);
          (void)agent_->Cancel(nctx, *cancel);
        },
        [this](const base::Context& rctx, const Message& request) {
          // Runs in read order with the notification handler, so a prompt is recorded before any
          // cancel that follows it on the wire is handled.
          if (request.Method == schema::kMethodSessionPrompt) promptRead(rctx, request);
        });
  }

  // Blocks until the connection's request threads have finished; ServeStdio calls it after
  // stopping serving.
  void Wait() { rpc_.Wait(); }

  // Decodes the params, finds the serving interface on the agent, and calls
  // `serve` with both; decoding is checked first, as a client expects.
  template <typename Iface, typename Request, typename F>
  Answer With(const std::string& params, F&& serve) {
    auto request = jsonrpc::DecodeParams<Request>(params);
    // A params decode failure is returned before the adapter lookup, so malformed params answer an
    // invalid-params error even on an agent without the adapter.
    if (!request) return std::unexpected(request.error());
    auto iface = std::dynamic_pointer_cast<Iface>(agent_);
    // An agent that does not implement Iface answers Method not found, the same as an unknown
    // method.
    if (!iface) return std::unexpected(MethodNotFound());
    return serve(*iface, *request);
  }

  // Read by terminal calls on other request threads, hence atomic; each initialize overwrites it,
  // so a later initialize without the capability turns terminal calls off again.
  void SetClientTerminal(bool on) { client_terminal_.store(on); }

  // The result, followed once it is written by the session's commands when
  // the agent offers any.
  template <typename T>
  Answer WithAvailableCommands(const base::Context& ctx, const base::Result<T>& result,
                               std::string_view session_id) {
    Answer answer = Reply(result);
    // The commands update is only attempted after a successful reply, for a non-blank session id,
    // on an agent that implements SessionCommandAdapter.
    if (!answer) return answer;
    auto commands = std::dynamic_pointer_cast<SessionCommandAdapter>(agent_);
    // Trimmed for the update only; the reply keeps the id as the agent gave it, so a session "
    // s-2\t" is answered as " s-2\t" while the update says "s-2".
    std::string id = base::TrimSpace(session_id);
    if (!commands || id.empty()) return answer;
    // The update belongs to the reply already sent: a cancelled request must
    // not lose it.
    answer->AfterWrite = [self = shared_from_this(), commands, ctx = base::WithoutCancel(ctx),
                          id = std::move(id)] {
      // self keeps the connection alive until the hook has run; a commands error or an empty list
      // sends no update.
      auto list = commands->AvailableCommands(ctx, id);
      if (!list || list->empty()) return;
      schema::SessionNotification update{.SessionID = id,
                                         .Update = schema::AvailableCommandsUpdate{
                                             .SessionUpdate = schema::kUpdateAvailableCommands,
                                             .AvailableCommands = std::move(*list)}};
      (void)self->rpc_.Notify(schema::kMethodSessionUpdate, ToJson(update));
    };
    return answer;
  }

  // PromptCallbacks.
  base::Result<schema::RequestPermissionResponse> RequestPermission(
      const base::Context& ctx, const schema::RequestPermissionRequest& request) override {
    schema::RequestPermissionResponse out;
    // Blocks until the client answers; rpc_.Call decodes the answer into out, and a failed call,
    // such as input ending before the answer, reaches the agent as the error.
    auto st = rpc_.Call(ctx, schema::kMethodSessionRequestPermission, ToJson(request), out);
    if (!st) return std::unexpected(st.error());
    return out;
  }
  base::Status SessionUpdate(const base::Context& /*ctx*/,
                             const schema::SessionNotification& notification) override {
    // A notification gets no answer, so the context is unused and nothing waits on the client.
    return rpc_.Notify(schema::kMethodSessionUpdate, ToJson(notification));
  }

  // ClientTerminals.
  base::Result<schema::CreateTerminalResponse> CreateTerminal(
      const base::Context& ctx, const schema::CreateTerminalRequest& request) override {
    // Each terminal call to the client goes through TerminalCall or TerminalCallIgnoringResult,
    // which refuse it when the client did not announce the capability.
    return TerminalCall<schema::CreateTerminalResponse>(ctx, schema::kMethodTerminalCreate,
                                                        ToJson(request));
  }
  base::Status TerminalKill(const base::Context& ctx,
                            const schema::TerminalKillRequest& request) override {
    return TerminalCallIgnoringResult(ctx, schema::kMethodTerminalKill, ToJson(request));
  }
  base::Result<schema::TerminalOutputResponse> TerminalOutput(
      const base::Context& ctx, const schema::TerminalOutputRequest& request) override {
    return TerminalCall<schema::TerminalOutputResponse>(ctx, schema::kMethodTerminalOutput,
                                                        ToJson(request));
  }
  base::Status TerminalRelease(const base::Context& ctx,
                               const schema::TerminalReleaseRequest& request) override {
    return TerminalCallIgnoringResult(ctx, schema::kMethodTerminalRelease, ToJson(request));
  }
  base::Result<schema::TerminalWaitForExitResponse> TerminalWaitForExit(
      const base::Context& ctx, const schema::TerminalWaitForExitRequest& request) override {
    return TerminalCall<schema::TerminalWaitForExitResponse>(
        ctx, schema::kMethodTerminalWaitForExit, ToJson(request));
  }

 private:
  template <typename T>
  base::Result<T> TerminalCall(const base::Context& ctx, std::string_view method,
                               const base::Json& params) {
    // Refused before anything is written, with ErrCapabilityUnsupported, which ErrorReply turns
    // into Method not found if the agent passes it on.
    if (!client_terminal_.load()) return std::unexpected(ErrCapabilityUnsupported);
    T out{};
    if (auto st = rpc_.Call(ctx, method, params, out); !st) return std::unexpected(st.error());
    return out;
  }
  base::Status TerminalCallIgnoringResult(const base::Context& ctx, std::string_view method,
                                          const base::Json& params) {
    if (!client_terminal_.load()) return std::unexpected(ErrCapabilityUnsupported);
    // The client's result is only checked for failure; its body is not decoded.
    if (auto result = rpc_.Call(ctx, method, params); !result) {
      return std::unexpected(result.error());
    }
    return base::Ok();
  }

  // A prompt from the moment it is read until it is answered. Its context
  // ends on a cancel for its session, so a prompt still waiting for a
  // request thread, or not yet running when the cancel came, learns of it;
  // a prompt read after the cancel is not touched by it.
  struct ReadPrompt {
    // The request id as read, matched by takePrompt.
    std::string request_id;
    // Trimmed sessionId from the params, or empty when it could not be read; an empty id is never
    // matched by cancelPrompts.
    std::string session_id;
    base::Context ctx;
    // Ends ctx with a cause: kSessionCancelled from a cancel, base::Canceled once the prompt is
    // answered.
    std::function<void(base::Error)> cancel;
    // Keeps a second request with the same id from taking this record too.
    bool taken = false;  // its request thread has started
  };

  // On the read loop, in order with the cancels.
  void promptRead(const base::Context& ctx, const Message& request) {
    // The key found as the prompt's own decoder finds it, so a cancel
    // reaches the session the prompt runs in.
    std::string session_id;
    // A parse failure or a missing sessionId leaves the id empty; the prompt is still recorded so
    // takePrompt finds its context.
    if (auto params = base::Parse(request.Params); params && params->is_object()) {
      if (auto id = base::GetString(*params, "sessionId")) session_id = base::TrimSpace(*id);
    }
    // Each prompt gets its own cancel-with-cause, so a cancel ends only the prompts of its
    // session.
    auto [prompt_ctx, cancel] = base::WithCancelCause(ctx);
    std::lock_guard lock(prompts_mu_);
    read_prompts_.push_back(ReadPrompt{.request_id = request.ID,
                                       .session_id = std::move(session_id),
                                       .ctx = std::move(prompt_ctx),
                                       .cancel = std::move(cancel)});
  }

  void cancelPrompts(const std::string& session_id) {
    // Trimmed like the ids in promptRead, so a cancel for " s-1 " reaches prompts on "s-1"; a
    // blank id cancels nothing.
    const std::string id = base::TrimSpace(session_id);
    if (id.empty()) return;
    // Copies of the cancel functions are collected under the lock and called after it is released,
    // so a prompt finishing meanwhile can erase its record without taking these from under the
    // loop.
    std::vector<std::function<void(base::Error)>> found;
    {
      std::lock_guard lock(prompts_mu_);
      for (const ReadPrompt& p : read_prompts_) {
        if (p.session_id == id) found.push_back(p.cancel);
      }
    }
    for (const auto& cancel : found) cancel(kSessionCancelled);
  }

  // The context of the prompt request `request_id` read earlier, and what
  // lets it go once the prompt is answered.
  std::pair<base::Context, std::function<void()>> takePrompt(const base::Context& ctx,
                                                             const std::string& request_id) {
    std::lock_guard lock(prompts_mu_);
    // The first record with this id not yet taken, so two prompts sharing an id each get their own
    // record in read order.
    auto it = std::find_if(read_prompts_.begin(), read_prompts_.end(), [&](const ReadPrompt& p) {
      return !p.taken && p.request_id == request_id;
    });
    // With no record for this id, the request context is used and there is nothing to release.
    if (it == read_prompts_.end()) return {ctx, [] {}};
    it->taken = true;
    // done() erases exactly this record through the stored iterator.
    return {it->ctx, [this, it] {
              std::function<void(base::Error)> cancel;
              {
                std::lock_guard lock(prompts_mu_);
                cancel = std::move(it->cancel);
                read_prompts_.erase(it);
              }
              // Called outside the lock; the base::Canceled cause releases the context without it
              // counting as a session cancel.
              cancel(base::Canceled);
            }};
  }

  // Cast on each request to whichever adapter interface the route needs.
  const std::shared_ptr<Agent> agent_;
  std::atomic<bool> client_terminal_{false};
  // Guards read_prompts_, which the read loop, the notification handler and request threads all
  // touch.
  std::mutex prompts_mu_;
  // A std::list, so the iterator held by a done() survives other records being added and erased.
  std::list<ReadPrompt> read_prompts_;  // in the order they were read
  jsonrpc::Conn rpc_;
};

// The method table; names match byte for byte.
const std::unordered_map<std::string_view, Route>& Routes() {
  using namespace schema;  // NOLINT: the table reads better with the bare record names
  // Built once, on first use; lookup is exact, so "Session/New" or an unlisted "session/fork" gets
  // Method not found.
  static const std::unordered_map<std::string_view, Route> routes = {
      {kMethodInitialize,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         // Routes cast to Agent itself always find it, since ServeStdio refuses a null agent.
         return s.With<Agent, InitializeRequest>(params, [&](Agent& a, const auto& req) {
           // Set before the agent answers, whatever it answers.
           s.SetClientTerminal(AnnouncesTerminal(req));
           return Reply(a.Initialize(ctx, req));
         });
       }},
      {kMethodAuthenticate,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<Agent, AuthenticateRequest>(
             params, [&](Agent& a, const auto& req) { return Reply(a.Authenticate(ctx, req)); });
       }},
      {kMethodSessionNew,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<Agent, NewSessionRequest>(params, [&](Agent& a, const auto& req) {
           auto result = a.NewSession(ctx, req);
           // On failure, Reply inside WithAvailableCommands returns the error before the session
           // id is used, so the empty id is never looked at.
           return s.WithAvailableCommands(ctx, result, result ? result->SessionID : "");
         });
       }},
      {kMethodSessionList,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<SessionListAdapter, SessionListRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.ListSessions(ctx, req)); });
       }},
      {kMethodSessionLoad,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<LoadSessionAdapter, LoadSessionRequest>(
             params, [&](auto& a, const auto& req) {
               // The connection is passed as callbacks, so history the agent replays as session
               // updates is written before the reply, and the commands update follows the reply.
               return s.WithAvailableCommands(ctx, a.LoadSession(ctx, req, s.shared_from_this()),
                                              req.SessionID);
             });
       }},
      {kMethodSessionResume,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<ResumeSessionAdapter, ResumeSessionRequest>(
             params, [&](auto& a, const auto& req) {
               // The commands update uses the requested session id, trimmed in
               // WithAvailableCommands.
               return s.WithAvailableCommands(ctx, a.ResumeSession(ctx, req), req.SessionID);
             });
       }},
      {kMethodSessionClose,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<CloseSessionAdapter, CloseSessionRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.CloseSession(ctx, req)); });
       }},
      {kMethodSessionPrompt,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<Agent, PromptRequest>(params, [&](Agent& a, const auto& req) {
           // Cancelled while it waited for a thread: the turn never starts.
           const PromptResponse cancelled{.StopReason = "cancelled"};
           // Only a cancel cause counts: a prompt whose context ended because serving stopped
           // still goes to the agent and answers whatever it returns.
           if (CancelledBySession(ctx)) return Reply(base::Result<PromptResponse>(cancelled));
           auto result = a.Prompt(ctx, req, s.shared_from_this());
           // A cancel that came before the agent could take it ended the
           // prompt's context, whatever the agent made of that.
           if (!result && CancelledBySession(ctx)) result = cancelled;
           // A successful result is kept even if a cancel came; only an error is replaced, so a
           // prompt that fails on its ended context answers stopReason "cancelled".
           return Reply(result);
         });
       }},
      {kMethodSessionSetMode,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<SessionModeAdapter, SetSessionModeRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.SetSessionMode(ctx, req)); });
       }},
      {kMethodSessionSetModel,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<SessionModelAdapter, SetSessionModelRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.SetSessionModel(ctx, req)); });
       }},
      {kMethodSessionSetConfigOption,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<SessionConfigAdapter, SetSessionConfigOptionRequest>(
             params,
             [&](auto& a, const auto& req) { return Reply(a.SetSessionConfigOption(ctx, req)); });
       }},
      {kMethodTerminalOutput,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         // These client-to-agent terminal requests go to TerminalAdapter; unlike the
         // ClientTerminals calls the agent makes, they are not gated by the terminal capability.
         return s.With<TerminalAdapter, TerminalOutputRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.Output(ctx, req)); });
       }},
      {kMethodTerminalWaitForExit,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<TerminalAdapter, TerminalWaitForExitRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.WaitForExit(ctx, req)); });
       }},
      {kMethodTerminalKill,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<TerminalAdapter, TerminalKillRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.Kill(ctx, req)); });
       }},
      {kMethodTerminalRelease,
       [](ServerConn& s, const base::Context& ctx, const std::string& params) {
         return s.With<TerminalAdapter, TerminalReleaseRequest>(
             params, [&](auto& a, const auto& req) { return Reply(a.Release(ctx, req)); });
       }},
  };
  return routes;
}

}  // namespace

base::Status ServeStdio(const base::Context& ctx, std::shared_ptr<Agent> agent,
                        std::shared_ptr<jsonrpc::Reader> input,
                        std::shared_ptr<jsonrpc::Writer> output) {
  // Checked before anything is read or written, the agent first.
  if (!agent) return std::unexpected(base::Error::New("acp: agent is required"));
  if (!input || !output) {
    return std::unexpected(base::Error::New("acp: stdio streams are required"));
  }
  auto conn = std::make_shared<ServerConn>(std::move(agent), std::move(input), std::move(output));
  // Requests still running when the client has gone are told to stop rather
  // than left working for nobody; no thread outlives this call.
  auto [serve_ctx, stop] = base::WithCancel(ctx);
  base::Status status = conn->Serve(serve_ctx);
  // stop() runs once the read loop has returned, so contexts derived from serve_ctx end while Wait
  // blocks for the requests still running.
  stop();
  conn->Wait();
  // The read loop's status is returned, never a request's.
  return status;
}

}  // namespace nuvrel::acp
