#pragma once
// The built-in chat agent: one turn of a session as a loop of model calls and
// tool calls. It rebuilds the conversation from the run's events, calls the
// model, passes streamed text and reasoning on as display-only chunks, emits
// the model's tool calls, runs each tool and emits its result, and calls the
// model again until it answers without tool calls. It knows nothing of
// policy, approvals, sandboxing or storage: the tools come wrapped and the
// runtime stores what the agent emits.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/seq.h"
#include "base/sync/task_group.h"
#include "sdk/model/model.h"
#include "sdk/runtime/context.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/session.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::agents::chat {

// "sdk/runtime/agents/chat: model is required"
extern const base::Error ErrModelRequired;
// "sdk/runtime/agents/chat: model returned no final response": the model's
// stream ended without a turn-complete response.
extern const base::Error ErrNoFinalResponse;

// Progress results that may wait between a running tool and the agent; more
// are dropped rather than slowing the tool.
inline constexpr std::size_t kToolProgressCapacity = 16;
// How long a call the turn's end interrupts may take to report how it ended
// before it is recorded as interrupted without its own result.
inline constexpr auto kInterruptedCallGrace = std::chrono::seconds(3);

class historyMemory;

class Agent final : public runtime::Agent, public std::enable_shared_from_this<Agent> {
 public:
  // Waits for the tasks of tool calls that were still running when their turn
  // was given up (see Run).
  ~Agent() override;

  std::string Name() const override { return name_; }

  // One turn. Nothing happens until the sequence is iterated; it stops as
  // soon as the consumer declines an item. An item is an event or, once and
  // last, an error. The model is called as many times as the turn needs.
  //
  // Each tool call runs in its own task under a child of the run's context.
  // When the run's context ends while a tool runs, the turn fails at once with
  // that context's error and cancels the child without waiting for the tool.
  // The task owns what it uses (the tool list and the call's queues by shared
  // ownership, the call by copy) and ends when the tool returns. The agent
  // owns the tasks: an ended one is joined when the agent starts its next tool
  // call, and any still running when the agent is destroyed, by its destructor.
  base::Seq2<session::Event, base::Error> Run(std::shared_ptr<const runtime::Context> ctx) override;

 private:
  friend base::Result<std::shared_ptr<Agent>> NewWithTools(
      std::string_view name, std::shared_ptr<model::LLM> model,
      std::vector<std::shared_ptr<tool::Tool>> tools, std::string_view system_prompt);
  friend class Factory;

  Agent() = default;
  void runTurn(const std::shared_ptr<const runtime::Context>& ctx,
               const base::Yield2<session::Event, base::Error>& yield);

  std::string name_;
  std::shared_ptr<model::LLM> model_;
  std::vector<std::shared_ptr<tool::Tool>> tools_;
  std::string system_prompt_;
  model::ReasoningConfig reasoning_;
  runtime::ModelRequestOptions request_;
  // The factory's, when it made the agent: what earlier turns built.
  std::shared_ptr<historyMemory> history_;
  base::TaskGroup tool_tasks_;
};

// An agent without tools: the name trimmed ("chat" when blank), the prompt
// trimmed (blank: no instructions); fails with ErrModelRequired without a model.
base::Result<std::shared_ptr<Agent>> New(std::string_view name, std::shared_ptr<model::LLM> model,
                                         std::string_view system_prompt);
// As New, with the agent's own copy of the tool list, whose order is the order
// of the specs sent to the model and of the lookup of a call's tool.
base::Result<std::shared_ptr<Agent>> NewWithTools(std::string_view name,
                                                  std::shared_ptr<model::LLM> model,
                                                  std::vector<std::shared_ptr<tool::Tool>> tools,
                                                  std::string_view system_prompt);

// Builds a chat agent from an `AgentSpec`. The zero value is usable.
class Factory final : public runtime::AgentFactory {
 public:
  Factory();
  explicit Factory(std::string system_prompt);

  // The agent's metadata may set "system_prompt" (a non-blank string wins over
  // SystemPrompt), "reasoning_effort" (a string) and "reasoning_budget_tokens"
  // (a number, truncated toward zero); values of other kinds are ignored. The
  // agent's request options are copied; its sub-agent runner is not used.
  base::Result<std::shared_ptr<runtime::Agent>> NewAgent(const base::Context& ctx,
                                                         const AgentSpec& spec) override;

  std::string SystemPrompt{};  // the default system prompt

 private:
  // Shared by the agents it makes, so that a session's next turn builds and
  // encodes only what the turns before it added to the conversation.
  std::shared_ptr<historyMemory> history_;
};

}  // namespace nuvrel::sdk::runtime::agents::chat
