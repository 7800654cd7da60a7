// A turn's events as they reach the model: the main turn's answer that grows
// with each streamed delta and is replaced by the final text, and the error
// line of a failed turn. Events this does not know yet are dropped.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
namespace core = gateway::core;

Cmd Model::handleGatewayEventEnvelope(const core::EventEnvelope& env) {
  if (env.Err) {
    // The turn is over: its run ends here, once; the run command's own
    // result later finds it ended.
    const std::string text = env.Err->Text();
    TaskResultMsg ended;
    ended.Err = base::Error::New(text);
    ended.Interrupted = base::TrimSpace(text) == "context canceled";
    return handleTaskResultMsg(ended);
  }
  const core::Event& ev = env.Event;
  if (!ev.Narrative) return {};
  if (ev.Kind == core::kEventUserMessage || ev.Narrative->Role == core::kRoleUser) {
    // A user message completes the turn before it (a replayed session has
    // several).
    finalizeActiveMainACPTurn(false, std::nullopt);
    return {};
  }
  if (ev.Kind != core::kEventAssistantMessage || ev.Narrative->Role != core::kRoleAssistant) {
    return {};
  }
  const core::NarrativePayload& n = *ev.Narrative;
  const std::string& session = ev.SessionRef.SessionID;
  if (!n.ReasoningText.empty()) appendAnswerText(session, n.ReasoningText, n.Final, true);
  if (n.Final) {
    // The final text is the whole answer: it takes the place of the deltas.
    appendAnswerText(session, n.Text, true);
    syncViewportContent();
    return {};
  }
  if (n.Text.empty()) return {};
  appendAnswerText(session, n.Text, false);
  return requestStreamViewportSync();
}

}  // namespace nuvrel::tui::tuiapp
