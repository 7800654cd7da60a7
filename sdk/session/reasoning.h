#pragma once
// The model's visible reasoning an event carries. A stored event keeps only
// its payload and `_meta`, so the store keeps the reasoning in `_meta` under
// nuvrel.reasoning: beside the answer it came with, never in the answer's
// content, which is what the model is given back in later turns.

#include <string>

#include "sdk/session/session.h"

namespace nuvrel::sdk::session {

// The event's reasoning: its message's visible reasoning while it has a
// message, else what its stored record keeps; empty when there is none.
std::string EventReasoning(const Event& event);

// Puts the visible reasoning of the event's message into its `_meta`, so
// that it survives storage; an event without any is left as it is.
void KeepReasoning(Event& event);

}  // namespace nuvrel::sdk::session
