#pragma once
// Gateway envelopes as a turn of session "s1" sends them to the shell.

#include <string>

#include "gateway/core/event.h"

namespace nuvrel::tui::tuiapp::eventtest {

// A piece of the assistant's answer, or with `final` the whole of it.
inline gateway::core::EventEnvelope answer(std::string text, bool final = false) {
  gateway::core::EventEnvelope env;
  env.Event.Kind = gateway::core::kEventAssistantMessage;
  env.Event.SessionRef.SessionID = "s1";
  env.Event.Narrative = gateway::core::NarrativePayload{.Role = gateway::core::kRoleAssistant,
                                                        .Text = std::move(text),
                                                        .Final = final,
                                                        .Visibility = final ? "" : "ui_only"};
  return env;
}

}  // namespace nuvrel::tui::tuiapp::eventtest
