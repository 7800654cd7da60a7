#pragma once
// Whole turns for tests, written as a compact table and read back as the
// plain text of their rows:
//
//   turnEvents({{'n', "", "", "Let me look."},
//               {'t', "c1", "BASH", "ls -la", "a.txt", kDone}})

#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.h"
#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"
#include "tui/transcript/transcript_rows.h"

namespace nuvrel::tui::tuiapp {

inline constexpr bool kDone = true;
inline constexpr bool kFailed = true;

// One event: kind 'n' narration (text in `args`), 'r' reasoning (text in
// `args`), 't' tool call, 'p' plan (entries "status:content" separated by
// "|" in `args`); the task fields matter only to TASK calls.
struct turnEventLine {
  char kind = 't';
  std::string_view callID = "";
  std::string_view name = "";
  std::string_view args = "";
  std::string_view output = "";
  bool done = false;
  bool err = false;
  std::string_view taskID = "";
  std::string_view taskAction = "";
  std::string_view taskTarget = "";
};

inline std::vector<SubagentEvent> turnEvents(const std::vector<turnEventLine>& lines) {
  std::vector<SubagentEvent> events;
  for (const turnEventLine& l : lines) {
    SubagentEvent e;
    switch (l.kind) {
      case 'n':
        e.Kind = SubagentEventKind::Narrative;
        e.Text = l.args;
        break;
      case 'r':
        e.Kind = SubagentEventKind::Reasoning;
        e.Text = l.args;
        break;
      case 'p':
        e.Kind = SubagentEventKind::Plan;
        for (const std::string& entry : base::Split(l.args, "|")) {
          const std::size_t colon = entry.find(':');
          if (colon == std::string::npos) continue;
          e.PlanEntries.push_back(
              {.Content = entry.substr(colon + 1), .Status = entry.substr(0, colon)});
        }
        break;
      default:
        e.Kind = SubagentEventKind::Tool;
        e.CallID = l.callID;
        e.Name = l.name;
        e.Args = l.args;
        e.Output = l.output;
        e.Done = l.done;
        e.Err = l.err;
        e.TaskID = l.taskID;
        e.TaskAction = l.taskAction;
        e.TaskTargetKind = l.taskTarget;
    }
    events.push_back(std::move(e));
  }
  return events;
}

// The rows' plain texts, trailing spaces dropped.
inline std::vector<std::string> turnText(const std::vector<SubagentEvent>& events,
                                         std::string_view status, int width,
                                         const BlockRenderContext& ctx,
                                         const acpTranscriptRenderOptions& opts) {
  std::vector<std::string> out;
  for (const RenderedRow& r : renderACPTranscriptRows("turn", events, status, width, ctx, opts)) {
    out.emplace_back(base::TrimRightSpace(r.Plain));
  }
  return out;
}

}  // namespace nuvrel::tui::tuiapp
