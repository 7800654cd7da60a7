#pragma once
// A model for tests: each call plays the next round of a script (streamed
// items, then an error or nothing more) and records the request it got.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/seq.h"
#include "sdk/model/model.h"

namespace nuvrel::testsupport {

// What one call of the model does.
struct ScriptedRound {
  // Handed to the consumer in order.
  std::vector<sdk::model::StreamEvent> Events{};
  // Delivered as the last item when set.
  base::Error Err{};
  // After the events, wait for the call's context to end and fail with its
  // error: a model that is still thinking when the caller gives up.
  bool WaitForCancel = false;
};

// A "part_delta" item with a text or reasoning increment.
sdk::model::StreamEvent TextDelta(std::string_view text);
sdk::model::StreamEvent ReasoningDelta(std::string_view text);
// The "turn_done" item carrying `response`, marked turn-complete.
sdk::model::StreamEvent TurnDone(sdk::model::Response response);

// A finished response: the assistant message of text, reasoning and tool
// calls (blank ones left out), the finish reason "tool_calls" when there are
// calls and "stop" otherwise, and `usage`.
sdk::model::Response AssistantResponse(std::string_view text,
                                       const std::vector<sdk::model::ToolCall>& calls = {},
                                       sdk::model::Usage usage = {},
                                       std::string_view reasoning = "");

// A round that streams `text` as one delta and then answers it.
ScriptedRound TextRound(std::string_view text, sdk::model::Usage usage = {});
// A round that streams `text` (when not empty) and answers it with tool calls.
ScriptedRound ToolCallRound(std::string_view text, std::vector<sdk::model::ToolCall> calls,
                            sdk::model::Usage usage = {});
// A round that fails at once with `err`.
ScriptedRound ErrorRound(base::Error err);

struct ScriptedLLMOptions {
  std::string Name = "scripted-model";
  std::string Provider = "scripted";
  std::int64_t ContextWindowTokens = 0;  // 0: reports no window
};

// Plays round N on its N-th call; a call past the end of the script fails with
// "scripted model: no round <N> in the script". Responses that leave their
// model or provider empty get the configured ones, as adapters fill them.
// Safe to use from several threads; a sequence from Generate refers to the
// model, which must outlive it.
class ScriptedLLM final : public sdk::model::LLM,
                          public sdk::model::ProviderNamer,
                          public sdk::model::ContextWindowReporter {
 public:
  explicit ScriptedLLM(std::vector<ScriptedRound> rounds, ScriptedLLMOptions options = {});

  // The round is chosen and the request recorded when the sequence is
  // iterated, not when Generate is called.
  base::Seq2<sdk::model::StreamEvent, base::Error> Generate(const base::Context& ctx,
                                                            sdk::model::Request request) override;
  std::string Name() const override { return options_.Name; }
  std::string ProviderName() const override { return options_.Provider; }
  std::int64_t ContextWindowTokens() const override { return options_.ContextWindowTokens; }

  // Copies of the requests of the calls made so far, in call order.
  std::vector<sdk::model::Request> Requests() const;
  int Calls() const;
  // Calls whose consumer declined an item before the round was over.
  int Declined() const;

 private:
  const ScriptedLLMOptions options_;
  mutable std::mutex mu_;
  std::vector<ScriptedRound> rounds_;
  std::vector<sdk::model::Request> requests_;
  int declined_ = 0;
};

}  // namespace nuvrel::testsupport
