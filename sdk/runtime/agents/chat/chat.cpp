#include "sdk/runtime/agents/chat/chat.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/agents/chat/events.h"
#include "sdk/runtime/agents/chat/history.h"

namespace nuvrel::sdk::runtime::agents::chat {

const base::Error ErrModelRequired = base::Error::New("sdk/runtime/agents/chat: model is required");
const base::Error ErrNoFinalResponse =
    base::Error::New("sdk/runtime/agents/chat: model returned no final response");

namespace {

using base::Json;
using base::TrimSpace;
using Yield = base::Yield2<session::Event, base::Error>;

// What the task of one tool call hands back.
struct toolExecutionResult {
  model::Message message{};  // the tool message for the model
  session::Event event{};    // the tool_result event
  base::Error err{};
};

// The two queues between one tool call's task and the waiting agent: up to
// kToolProgressCapacity progress results, and one slot for the final result
// so the task never blocks on handing it over. One signal serves both, and
// the end of the turn's context rings it too.
class toolCallExchange {
 public:
  enum class Next { kContextDone, kProgress, kResult };

  // Drops the result when the queue is full.
  void offerProgress(tool::Result result) {
    std::lock_guard lk(mu_);
    if (progress_.size() >= kToolProgressCapacity) return;
    progress_.push_back(std::move(result));
    cv_.notify_all();
  }

  void putResult(toolExecutionResult result) {
    std::lock_guard lk(mu_);
    result_ = std::move(result);
    cv_.notify_all();
  }

  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  // Waits for the context's end, a progress result or the final result,
  // checked in that order, and hands over the item it found.
  Next wait(const base::Context& ctx, tool::Result& progress, toolExecutionResult& result) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ctx.Done() || !progress_.empty() || result_.has_value(); });
    if (ctx.Done()) return Next::kContextDone;
    if (!progress_.empty()) {
      progress = std::move(progress_.front());
      progress_.pop_front();
      return Next::kProgress;
    }
    result = std::move(*result_);
    result_.reset();
    return Next::kResult;
  }

  std::optional<tool::Result> tryProgress() {
    std::lock_guard lk(mu_);
    if (progress_.empty()) return std::nullopt;
    tool::Result out = std::move(progress_.front());
    progress_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<tool::Result> progress_;
  std::optional<toolExecutionResult> result_;
};

// The progress observer of one call: offers a copy of each report without
// waiting.
class toolObserver final : public tool::Observer {
 public:
  explicit toolObserver(std::shared_ptr<toolCallExchange> results) : results_(std::move(results)) {}

  void ObserveToolResult(const tool::Result& result) override {
    if (results_) results_->offerProgress(tool::CloneResult(result));
  }

 private:
  std::shared_ptr<toolCallExchange> results_;
};

std::shared_ptr<tool::Tool> lookupTool(const std::vector<std::shared_ptr<tool::Tool>>& tools,
                                       std::string_view name) {
  const std::string wanted = base::ToUpper(TrimSpace(name));
  for (const auto& t : tools) {
    if (t && base::ToUpper(TrimSpace(t->Definition().Name)) == wanted) return t;
  }
  return nullptr;
}

// Runs one call to its end. Never fails: an unknown tool or a failed call
// becomes an error result the model sees in the next round.
toolExecutionResult executeToolCall(const base::Context& ctx,
                                    const std::vector<std::shared_ptr<tool::Tool>>& tools,
                                    const model::ToolCall& call,
                                    const std::shared_ptr<tool::Observer>& observer) {
  tool::Result result;
  if (auto found = lookupTool(tools, call.Name); !found) {
    result = toolErrorResult(call, base::Sprintf("tool %q not found", call.Name));
  } else {
    auto answer = found->Call(ctx, tool::Call{.ID = TrimSpace(call.ID),
                                              .Name = TrimSpace(call.Name),
                                              .Input = TrimSpace(call.Args),
                                              .Observer = observer});
    result = answer ? std::move(*answer) : toolErrorResult(call, answer.error().Message());
  }
  model::Message message = toolResultMessage(call, result);
  session::Event event = toolResultEvent(call, result, &message);
  return toolExecutionResult{.message = std::move(message), .event = std::move(event)};
}

// The error result of a call the turn's end cut short or never reached.
toolExecutionResult interruptedResult(const model::ToolCall& call, std::string_view text) {
  const tool::Result result = toolErrorResult(call, text);
  model::Message message = toolResultMessage(call, result);
  session::Event event = toolResultEvent(call, result, &message);
  return toolExecutionResult{.message = std::move(message), .event = std::move(event)};
}

session::Event progressEvent(const model::ToolCall& call, const tool::Result& progress) {
  session::Event event = toolResultEvent(call, progress, nullptr);
  event.Visibility = session::kVisibilityUIOnly;
  return event;
}

// How a step of the turn ended: with a value, with an error to deliver, or
// with the consumer declining an item (then nothing more is delivered).
template <typename T>
struct stepOutcome {
  std::optional<T> value{};
  base::Error err{};
  bool declined = false;
};

stepOutcome<model::Response> collectFinalResponse(model::LLM& llm, const base::Context& ctx,
                                                  model::Request request, bool stream,
                                                  const Yield& yield) {
  stepOutcome<model::Response> out;
  llm.Generate(ctx, std::move(request))([&](model::StreamEvent item, base::Error err) {
    if (err) {
      out.err = std::move(err);
      return false;
    }
    if (stream) {
      if (auto chunk = chunkEventFromStreamEvent(item); chunk && !yield(std::move(*chunk), {})) {
        out.declined = true;
        return false;
      }
    }
    if (item.Response && item.Response->TurnComplete) out.value = std::move(*item.Response);
    return true;
  });
  if (out.declined || out.err) {
    out.value.reset();
  } else if (!out.value) {
    out.err = ErrNoFinalResponse;
  }
  return out;
}

// A number of the metadata as an integer, truncated toward zero and held
// within the integer's range; none for other kinds.
std::optional<std::int64_t> metadataInteger(const Json& value) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                         : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double d = std::trunc(value.get<double>());
  if (d >= 0x1p63) return Limits::max();
  if (d < -0x1p63) return Limits::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

Agent::~Agent() = default;

base::Result<std::shared_ptr<Agent>> New(std::string_view name, std::shared_ptr<model::LLM> model,
                                         std::string_view system_prompt) {
  return NewWithTools(name, std::move(model), {}, system_prompt);
}

base::Result<std::shared_ptr<Agent>> NewWithTools(std::string_view name,
                                                  std::shared_ptr<model::LLM> model,
                                                  std::vector<std::shared_ptr<tool::Tool>> tools,
                                                  std::string_view system_prompt) {
  if (!model) return std::unexpected(ErrModelRequired);
  std::shared_ptr<Agent> agent(new Agent());
  agent->name_ = TrimSpace(name);
  if (agent->name_.empty()) agent->name_ = "chat";
  agent->model_ = std::move(model);
  agent->tools_ = std::move(tools);
  agent->system_prompt_ = TrimSpace(system_prompt);
  return agent;
}

Factory::Factory() : history_(std::make_shared<historyMemory>()) {}

Factory::Factory(std::string system_prompt)
    : SystemPrompt(std::move(system_prompt)), history_(std::make_shared<historyMemory>()) {}

base::Result<std::shared_ptr<runtime::Agent>> Factory::NewAgent(const base::Context&,
                                                                const AgentSpec& spec) {
  const Json& metadata = spec.Metadata.Get();
  auto setting = [&metadata](const char* key) -> const Json* {
    if (!metadata.is_object()) return nullptr;
    auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &*it;
  };

  std::string prompt = TrimSpace(SystemPrompt);
  if (const Json* v = setting("system_prompt"); v && v->is_string()) {
    if (std::string own = TrimSpace(v->get_ref<const std::string&>()); !own.empty()) {
      prompt = std::move(own);
    }
  }
  auto agent = NewWithTools(spec.Name, spec.Model, spec.Tools, prompt);
  if (!agent) return std::unexpected(agent.error());
  (*agent)->history_ = history_;

  if (const Json* v = setting("reasoning_effort"); v && v->is_string()) {
    (*agent)->reasoning_.Effort = TrimSpace(v->get_ref<const std::string&>());
  }
  if (const Json* v = setting("reasoning_budget_tokens")) {
    (*agent)->reasoning_.BudgetTokens = metadataInteger(*v).value_or(0);
  }
  (*agent)->request_ = spec.Request;
  return std::shared_ptr<runtime::Agent>(std::move(*agent));
}

base::Seq2<session::Event, base::Error> Agent::Run(std::shared_ptr<const runtime::Context> ctx) {
  return [self = shared_from_this(), ctx = std::move(ctx)](const Yield& yield) {
    self->runTurn(ctx, yield);
  };
}

void Agent::runTurn(const std::shared_ptr<const runtime::Context>& ctx, const Yield& yield) {
  const base::Context turn_ctx = ctx ? ctx->Ctx() : base::Context();
  // Shared with every round's request: a round copies pointers, not messages.
  // Where the model's adapter keeps what it encoded of the conversation, so
  // the next round encodes only what it adds; it goes with the turn, or with
  // the session's turns when the factory remembers them.
  std::shared_ptr<model::ConversationMemo> memo;
  model::MessageList messages = history_ ? history_->Messages(ctx.get(), memo)
                                         : model::MessageList(messagesFromContext(ctx.get()));
  if (!memo) memo = std::make_shared<model::ConversationMemo>();
  const bool stream = request_.StreamEnabled(false);

  // Runs one call in its own task and passes its progress on; the context
  // error when the turn's context ends first.
  auto executeToolCallWithProgress =
      [&](const model::ToolCall& call) -> stepOutcome<toolExecutionResult> {
    auto exchange = std::make_shared<toolCallExchange>();
    auto [call_ctx, cancel_call] = base::WithCancel(turn_ctx);
    struct CancelOnReturn {
      std::function<void()> cancel;
      ~CancelOnReturn() { cancel(); }
    } cancel_on_return{cancel_call};
    base::Registration wake = turn_ctx.OnDone([exchange] { exchange->wake(); });

    tool_tasks_.Go([tools = tools_, call, call_ctx, exchange] {
      auto observer = std::make_shared<toolObserver>(exchange);
      exchange->putResult(executeToolCall(call_ctx, tools, call, observer));
    });

    tool::Result progress;
    toolExecutionResult result;
    for (;;) {
      switch (exchange->wait(turn_ctx, progress, result)) {
        case toolCallExchange::Next::kContextDone: {
          // The call ends with the turn; its own final result (a killed
          // command's, say) is awaited a little, so the call is recorded as
          // ended and the model later learns how.
          cancel_call();
          auto [grace, stop] =
              base::WithTimeout(base::Context::Background(), kInterruptedCallGrace);
          base::Registration grace_wake = grace.OnDone([exchange] { exchange->wake(); });
          toolExecutionResult last;
          for (;;) {
            const auto next = exchange->wait(grace, progress, last);
            if (next == toolCallExchange::Next::kProgress) continue;
            if (next == toolCallExchange::Next::kContextDone) {
              last = interruptedResult(call, "interrupted: the turn was cancelled while it ran");
            }
            break;
          }
          stop();
          return {.value = std::move(last), .err = turn_ctx.Err()};
        }
        case toolCallExchange::Next::kProgress:
          if (!yield(progressEvent(call, progress), {})) return {.declined = true};
          continue;
        case toolCallExchange::Next::kResult:
          while (auto late = exchange->tryProgress()) {
            if (!yield(progressEvent(call, *late), {})) return {.declined = true};
          }
          return {.value = std::move(result)};
      }
    }
  };

  // No bound on the rounds: the turn lasts until the model stops calling tools.
  for (;;) {
    model::Request request{
        .Instructions = instructionsFromContext(ctx.get(), system_prompt_),
        .Messages = messages,
        .Tools = tool::ModelSpecs(tools_),
        .Output = request_.OutputSpec(),
        .Reasoning = reasoning_,
        .Stream = stream,
        .Memo = memo,
    };
    stepOutcome<model::Response> collected =
        collectFinalResponse(*model_, turn_ctx, std::move(request), stream, yield);
    if (collected.declined) return;
    if (collected.err) {
      yield(session::Event{}, collected.err);
      return;
    }
    const model::Response& response = *collected.value;
    const std::vector<model::ToolCall> calls = response.Message.ToolCalls();
    if (calls.empty()) {
      yield(modelResponseEvent(response), {});
      return;
    }
    for (session::Event& event : modelToolCallEvents(response, calls)) {
      if (!yield(std::move(event), {})) return;
    }
    messages.push_back(model::CloneMessage(response.Message));

    for (std::size_t i = 0; i < calls.size(); ++i) {
      const model::ToolCall& call = calls[i];
      stepOutcome<toolExecutionResult> executed = executeToolCallWithProgress(call);
      if (executed.declined) return;
      if (executed.err && executed.value) {
        // Interrupted: every call of the response ends on record, this one
        // as it ended and the ones after it as never run.
        if (!yield(std::move(executed.value->event), {})) return;
        for (std::size_t j = i + 1; j < calls.size(); ++j) {
          toolExecutionResult skipped =
              interruptedResult(calls[j], "not run: the turn was cancelled before it started");
          if (!yield(std::move(skipped.event), {})) return;
        }
        yield(session::Event{}, executed.err);
        return;
      }
      if (!executed.err) executed.err = executed.value->err;
      if (executed.err) {
        yield(session::Event{}, executed.err);
        return;
      }
      if (!yield(std::move(executed.value->event), {})) return;
      messages.push_back(std::move(executed.value->message));
    }
  }
}

}  // namespace nuvrel::sdk::runtime::agents::chat
