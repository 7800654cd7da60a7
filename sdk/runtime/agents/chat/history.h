#pragma once
// The conversation the model sees, rebuilt from a run's events: which events
// count, how a response's tool calls become one assistant message, how side
// participants' messages are framed, and which incomplete tool exchanges are
// left out. Internal to the package.

#include <string_view>
#include <vector>

#include "sdk/model/message.h"
#include "sdk/runtime/context.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::agents::chat {

// The model messages of the run's events, oldest first; none without a context.
std::vector<model::Message> messagesFromContext(const runtime::Context* ctx);
// One text part holding the trimmed prompt; none for a blank prompt.
std::vector<model::Part> instructionsFromContext(const runtime::Context* ctx,
                                                 std::string_view system_prompt);
// Keeps only complete exchanges: a message with tool calls stays only when
// the messages right after it answer every one of its calls, and a tool result
// stays only inside such an exchange.
std::vector<model::Message> normalizeToolCallHistory(std::vector<model::Message> messages);
// The tool an event is about: the runtime's tool name in `_meta`, the view's
// name, the first word of the update's title, or the update's kind.
std::string toolNameFromEvent(const session::Event& event);

}  // namespace nuvrel::sdk::runtime::agents::chat
