// Tool events reduced to one mutation that every target understands, and
// what a turn block takes from the events it is sent.

#include "tui/transcript/transcript_reducer.h"

#include "base/text/text.h"
#include "tui/transcript/turn_blocks.h"

namespace nuvrel::tui::tuiapp {

// Counts nanoseconds since the Unix epoch from the block clock's epoch. A zero gateway time maps
// to the default Time, which takeEarliestStart treats as unset.
Time turnEventTime(const base::Time& t) {
  if (t.IsZero()) return Time{};
  return Time{} +
         std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(t.UnixNano()));
}

void takeEarliestStart(acpTurnBlockBase& block, const base::Time& occurred) {
  if (occurred.IsZero()) return;
  const Time at = turnEventTime(occurred);
  // A default StartedAt means no start yet; otherwise only an earlier event moves it. With a start
  // at 10s, an event at 8s gives 8s, while one at 12s changes nothing.
  if (block.StartedAt == Time{} || block.StartedAt > at) block.StartedAt = at;
}

void promoteParticipantToRunning(ParticipantTurnBlock& block) {
  const std::string status = base::ToLower(base::TrimSpace(block.Status));
  // Only the two setup states are promoted, compared trimmed and lower-cased; any other status,
  // such as a terminal one, is left as is.
  if (status == "initializing" || status == "prompting") block.Status = "running";
}

transcriptToolMutation transcriptToolMutationFromEvent(const TranscriptEvent& ev) {
  std::string stream = base::TrimSpace(ev.ToolStream);
  // A blank or whitespace-only stream name counts as stdout.
  if (stream.empty()) stream = "stdout";
  return transcriptToolMutation{
      .callID = ev.ToolCallID,
      .toolName = ev.ToolName,
      .args = ev.ToolArgs,
      .stream = std::move(stream),
      .output = ev.ToolOutput,
      .final = ev.Final,
      .error = ev.ToolError,
      .meta = ToolUpdateMeta{.TaskID = ev.ToolTaskID,
                             .TaskAction = ev.ToolTaskAction,
                             .TaskInput = ev.ToolTaskInput,
                             .TaskTargetKind = ev.ToolTaskTargetKind,
                             .ToolKind = ev.ToolKind,
                             .FullArgs = ev.ToolFullArgs,
                             .DisableGrouping = ev.DisableToolGrouping,
                             .Refusal = ev.ToolRefusal,
                             .ApprovalWait = ev.ToolApprovalWait,
                             .CommandRunning = ev.ToolCommandRunning},
  };
}

}  // namespace nuvrel::tui::tuiapp
