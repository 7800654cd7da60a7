#pragma once
// Answers the client's terminal requests from the task output streams, and
// finds the stream a session event refers to.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "acp/agent.h"
#include "acp/schema/update.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"

namespace nuvrel::acpbridge::terminal {

// Every request addresses the stream (session id, no task id, terminal id).
// Waiting, killing and releasing need a service that is also a
// stream::Controller.
class LocalTerminalAdapter : public acp::TerminalAdapter {
 public:
  explicit LocalTerminalAdapter(std::shared_ptr<sdk::stream::Service> streams = nullptr)
      : Streams(std::move(streams)) {}

  base::Status Kill(const base::Context& ctx,
                    const acp::schema::TerminalKillRequest& request) override;
  // All frames of both streams in order; never truncated.
  base::Result<acp::schema::TerminalOutputResponse> Output(
      const base::Context& ctx, const acp::schema::TerminalOutputRequest& request) override;
  base::Status Release(const base::Context& ctx,
                       const acp::schema::TerminalReleaseRequest& request) override;
  base::Result<acp::schema::TerminalWaitForExitResponse> WaitForExit(
      const base::Context& ctx, const acp::schema::TerminalWaitForExitRequest& request) override;

  std::shared_ptr<sdk::stream::Service> Streams;
};

// The stream an event refers to: "task_id" and "terminal_id" of its _meta,
// the terminal id also from its tool call's raw output. None without a
// terminal id.
std::optional<sdk::stream::Ref> RefFromEvent(const sdk::session::Event* event);

// One "terminal" content item when the event refers to a stream; else none.
// The item names `display_id` when given (the id the client was told of),
// else the stream's own terminal id.
std::vector<acp::schema::ToolCallContent> ContentFromEvent(const sdk::session::Event* event,
                                                           std::string_view display_id = "");

}  // namespace nuvrel::acpbridge::terminal
