#pragma once
// The shell's one-shot timers. Each delivers one message back into the update
// loop; none is ever cancelled, so every handler recognises a stale delivery
// by what the message carries (a hint id, an arming's time and number).

#include <cstdint>
#include <vector>

#include "base/term/model.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "tui/program/app_messages.h"

namespace nuvrel::tui::tuiapp {

// The render scheduler's jobs, named by the frame ticks it issues.
inline constexpr char kFrameDeferredBatch[] = "deferred_batch";
inline constexpr char kFrameOffscreen[] = "offscreen";
inline constexpr char kFrameViewportSync[] = "viewport_sync";
inline constexpr char kFrameStreamSmoothing[] = "stream_smoothing";
inline constexpr char kFrameRenderDrain[] = "render_drain";
inline constexpr char kFramePanelAnimation[] = "panel_animation";
inline constexpr char kFrameScrollbarVisibility[] = "scrollbar_visibility";

// One frame at 60 Hz: the interval of a frame tick that names none.
inline constexpr base::Duration kDefaultFrameInterval = std::chrono::milliseconds(16);
// How long a first Ctrl+C waits for the second.
inline constexpr base::Duration kCtrlCWindow = std::chrono::seconds(2);

// A frameTickMsg with the firing time and `kind` after `interval`.
base::term::Cmd frameTickCmd(frameTickKind kind, base::Duration interval);
// A clearHintMsg for `id` after `delay`; none for id 0 or a delay of zero or
// less, so such a hint stays until something else removes it.
base::term::Cmd clearHintLaterCmd(std::uint64_t id, base::Duration delay);
// A ctrlCExpireMsg for the arming (`armedAt`, `seq`) once its window has
// passed; none for the zero time, which is never an arming.
base::term::Cmd expireCtrlCCmd(base::Time armedAt, std::uint64_t seq);

// Commands gathered from several steps: absent ones skipped, a single one
// returned as it is, several batched to run in order.
base::term::Cmd combineCmds(std::vector<base::term::Cmd> cmds);

}  // namespace nuvrel::tui::tuiapp
