#pragma once
// A streamed piece of the main agent's answer as the gateway sends it, for
// the terminal UI's benchmarks.

#include <string>

#include "gateway/core/event.h"

namespace nuvrel::bench {

inline gateway::core::EventEnvelope answerDelta(int i, std::string text) {
  gateway::core::EventEnvelope env;
  env.Cursor = std::to_string(i);
  env.Event.Kind = gateway::core::kEventAssistantMessage;
  env.Event.TurnID = "t";
  env.Event.Narrative = gateway::core::NarrativePayload{
      .Role = gateway::core::kRoleAssistant, .Text = std::move(text), .Visibility = "ui_only"};
  return env;
}

}  // namespace nuvrel::bench
