/*
 * Maps the client's terminal requests onto the stream service. Output reads a snapshot of the
 * stream a request addresses, while WaitForExit, Kill and Release need the service to also be a
 * stream::Controller and forward to it. Every request becomes a stream Ref through refFor, so ids
 * are trimmed and the task id is always empty. RefFromEvent and ContentFromEvent work the other
 * way, from a session event's metadata to the stream it names and to the tool-call content that
 * shows that stream.
 */
#include "acpbridge/terminal/terminal.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::acpbridge::terminal {

namespace {

using acp::schema::ToolCallContent;
using sdk::stream::Controller;
using sdk::stream::Ref;

// Both ids are trimmed, so a padded id such as " s-1 " addresses the same stream as "s-1". TaskID
// stays empty because terminal requests carry no task id.
Ref refFor(std::string_view session_id, std::string_view terminal_id) {
  return Ref{.SessionID = base::TrimSpace(session_id),
             .TaskID = "",
             .TerminalID = base::TrimSpace(terminal_id)};
}

// The trimmed text under `key` of an object, empty when it is no text.
std::string textField(const base::Json& obj, const char* key) {
  // A non-object value, such as a JSON null _meta, gives empty text instead of a failed lookup.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  // A missing key or a non-string value, such as the number 7, counts as no text.
  if (it == obj.end() || !it->is_string()) return "";
  return base::TrimSpace(it->get<std::string>());
}

// The controller behind `streams`; `operation` names what is unsupported
// without one.
base::Result<std::shared_ptr<Controller>> controllerOf(
    const std::shared_ptr<sdk::stream::Service>& streams, std::string_view operation) {
  // A null service and a service that is not a Controller both give a null pointer here, and so
  // the same unsupported error.
  auto controller = std::dynamic_pointer_cast<Controller>(streams);
  if (!controller) {
    return std::unexpected(
        base::Errorf("acpbridge/terminal: terminal %s is unsupported", operation));
  }
  return controller;
}

}  // namespace

base::Result<acp::schema::TerminalOutputResponse> LocalTerminalAdapter::Output(
    const base::Context& ctx, const acp::schema::TerminalOutputRequest& request) {
  // Output fails outright without a service, while the controller operations report themselves
  // unsupported.
  if (!Streams) {
    return std::unexpected(base::Error::New("acpbridge/terminal: stream service is required"));
  }
  // Each call passes a default Cursor, so a read never resumes from an earlier position.
  auto snapshot = Streams->Read(
      ctx,
      sdk::stream::ReadRequest{.Ref = refFor(request.SessionID, request.TerminalID), .Cursor = {}});
  if (!snapshot) return std::unexpected(snapshot.error());
  acp::schema::TerminalOutputResponse out;
  // Frames are joined in snapshot order whatever their Stream tag, so stdout and stderr text
  // interleave as recorded. For example, the frames "one\n", "oops\n" and "two\n" give
  // "one\noops\ntwo\n".
  for (const auto& frame : snapshot->Frames) out.Output += frame.Text;
  out.Truncated = false;
  // ExitStatus is set only when the snapshot holds an exit code, so a terminal without one omits
  // exitStatus. An exit code of 0 still sets it, because the optional is engaged.
  if (snapshot->ExitCode)
    out.ExitStatus = acp::schema::TerminalExitStatus{.ExitCode = snapshot->ExitCode};
  return out;
}

base::Result<acp::schema::TerminalWaitForExitResponse> LocalTerminalAdapter::WaitForExit(
    const base::Context& ctx, const acp::schema::TerminalWaitForExitRequest& request) {
  auto controller = controllerOf(Streams, "wait");
  if (!controller) return std::unexpected(controller.error());
  // The snapshot's optional exit code passes through unchanged, so an empty code stays empty in
  // the response.
  auto snapshot = (*controller)->Wait(ctx, refFor(request.SessionID, request.TerminalID));
  if (!snapshot) return std::unexpected(snapshot.error());
  return acp::schema::TerminalWaitForExitResponse{.ExitCode = snapshot->ExitCode};
}

base::Status LocalTerminalAdapter::Kill(const base::Context& ctx,
                                        const acp::schema::TerminalKillRequest& request) {
  auto controller = controllerOf(Streams, "kill");
  if (!controller) return std::unexpected(controller.error());
  // The controller's status is returned as is, so its error message reaches the caller unwrapped.
  return (*controller)->Kill(ctx, refFor(request.SessionID, request.TerminalID));
}

base::Status LocalTerminalAdapter::Release(const base::Context& ctx,
                                           const acp::schema::TerminalReleaseRequest& request) {
  auto controller = controllerOf(Streams, "release");
  if (!controller) return std::unexpected(controller.error());
  return (*controller)->Release(ctx, refFor(request.SessionID, request.TerminalID));
}

// Ids in _meta take priority: the tool call's raw output is read only when _meta yields no
// terminal id. The task id comes from _meta alone and is empty when it is missing or blank.
std::optional<Ref> RefFromEvent(const sdk::session::Event* event) {
  if (event == nullptr) return std::nullopt;
  Ref ref;
  ref.SessionID = base::TrimSpace(event->SessionID);
  ref.TaskID = textField(event->Meta.Get(), "task_id");
  ref.TerminalID = textField(event->Meta.Get(), "terminal_id");
  if (ref.TerminalID.empty() && event->Protocol && event->Protocol->ToolCall) {
    ref.TerminalID = textField(event->Protocol->ToolCall->RawOutput.Get(), "terminal_id");
  }
  // A reference needs a terminal id. A task id alone, as in {"task_id":"task-1"}, gives none.
  if (ref.TerminalID.empty()) return std::nullopt;
  return ref;
}

std::vector<ToolCallContent> ContentFromEvent(const sdk::session::Event* event,
                                              std::string_view display_id) {
  auto ref = RefFromEvent(event);
  if (!ref) return {};
  // A blank display id such as "  " falls back to the stream's terminal id, just as an omitted one
  // does.
  std::string id = base::TrimSpace(display_id);
  if (id.empty()) id = ref->TerminalID;
  return {ToolCallContent{.Type = "terminal", .Content = {}, .TerminalID = std::move(id)}};
}

}  // namespace nuvrel::acpbridge::terminal
