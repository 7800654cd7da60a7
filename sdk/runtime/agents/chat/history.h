#pragma once
// The conversation the model sees, rebuilt from a run's events: which events
// count, how a response's tool calls become one assistant message, how side
// participants' messages are framed, and which incomplete tool exchanges are
// left out. Internal to the package.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/model/message.h"
#include "sdk/model/request.h"
#include "sdk/runtime/context.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::agents::chat {

// The model messages of the run's events, oldest first; none without a context.
std::vector<model::Message> messagesFromContext(const runtime::Context* ctx);

// What the turns of a few recent sessions built from their history: the
// messages of a run of leading events, ending with a message that closes
// every exchange before it, and the conversation memo their requests went
// out with. A session's next turn finds its history beginning with those
// very events, or with some of them up to the end of such a message (a turn
// holds its own copy of its prompt, the store hands the next one its own),
// builds only the messages of the events after them, and its adapter encodes
// only those. Safe for concurrent use.
class historyMemory {
 public:
  // messagesFromContext's messages as shared ones, and the memo of the
  // conversation (the last turn's when the history continues it).
  model::MessageList Messages(const runtime::Context* ctx,
                              std::shared_ptr<model::ConversationMemo>& memo);

 private:
  // Where a message that closes every exchange before it ends: a later
  // history that holds the same events up to there reuses the messages.
  struct checkpoint {
    std::size_t events = 0;
    std::size_t messages = 0;
  };
  struct kept {
    std::string session_id;
    std::vector<session::ParticipantBinding> participants;  // they frame messages
    std::vector<session::SharedEvent> events;
    std::vector<model::MessageList::Shared> messages;
    std::vector<checkpoint> checkpoints;  // ascending; the last ends `events`
    std::shared_ptr<model::ConversationMemo> memo;
  };
  static constexpr std::size_t kSessions = 4;
  std::mutex mu_;
  std::deque<kept> sessions_;  // the most recent first
};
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
