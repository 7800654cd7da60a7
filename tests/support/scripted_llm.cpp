/*
 * Builds stream events and responses for scripted rounds and plays them. Generate returns a
 * sequence that, when iterated, claims the next call number under the mutex, records a clone of
 * the request and copies the matching round. It then yields the round's events outside the lock,
 * followed by an optional wait for cancellation and the round's error. The builders compose:
 * TextRound and ToolCallRound wrap AssistantResponse in TurnDone, after an optional delta.
 */
#include "tests/support/scripted_llm.h"

#include <utility>

#include "base/strfmt/strfmt.h"

namespace nuvrel::testsupport {

namespace model = sdk::model;

model::StreamEvent TextDelta(std::string_view text) {
  return model::StreamEvent{
      .Type = model::kStreamEventPartDelta,
      .PartDelta = model::PartDelta{.Kind = model::kPartText, .TextDelta = std::string(text)}};
}

model::StreamEvent ReasoningDelta(std::string_view text) {
  return model::StreamEvent{
      .Type = model::kStreamEventPartDelta,
      .PartDelta = model::PartDelta{.Kind = model::kPartReasoning, .TextDelta = std::string(text)}};
}

model::StreamEvent TurnDone(model::Response response) {
  response.TurnComplete = true;
  return model::StreamEvent{.Type = model::kStreamEventTurnDone, .Response = std::move(response)};
}

model::Response AssistantResponse(std::string_view text, const std::vector<model::ToolCall>& calls,
                                  model::Usage usage, std::string_view reasoning) {
  // The response is always marked step- and turn-complete with completed status; one READ call,
  // for example, makes the finish reason "tool_calls", and none makes it "stop".
  return model::Response{
      .Message = model::MessageFromAssistantParts(text, reasoning, calls),
      .StepComplete = true,
      .TurnComplete = true,
      .Status = model::kResponseStatusCompleted,
      .FinishReason = calls.empty() ? model::kFinishReasonStop : model::kFinishReasonToolCalls,
      .Usage = usage,
  };
}

ScriptedRound TextRound(std::string_view text, model::Usage usage) {
  return ScriptedRound{.Events = {TextDelta(text), TurnDone(AssistantResponse(text, {}, usage))}};
}

ScriptedRound ToolCallRound(std::string_view text, std::vector<model::ToolCall> calls,
                            model::Usage usage) {
  ScriptedRound round;
  if (!text.empty()) round.Events.push_back(TextDelta(text));
  round.Events.push_back(TurnDone(AssistantResponse(text, calls, usage)));
  return round;
}

ScriptedRound ErrorRound(base::Error err) {
  return ScriptedRound{.Err = std::move(err)};
}

ScriptedLLM::ScriptedLLM(std::vector<ScriptedRound> rounds, ScriptedLLMOptions options)
    : options_(std::move(options)), rounds_(std::move(rounds)) {}

base::Seq2<model::StreamEvent, base::Error> ScriptedLLM::Generate(const base::Context& ctx,
                                                                  model::Request request) {
  // The request is moved into the sequence and cloned each time it is recorded, so iterating one
  // sequence twice records it twice and plays two successive rounds.
  return [this, ctx, request = std::move(request)](
             const base::Yield2<model::StreamEvent, base::Error>& yield) {
    ScriptedRound round;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      n = requests_.size();
      requests_.push_back(model::CloneRequest(request));
      if (n < rounds_.size()) round = rounds_[n];
    }
    // n counts from 0, so the message names round n+1: the fourth call on a three-round script
    // reports round 4.
    if (n >= rounds_.size()) {
      yield(model::StreamEvent{},
            base::Errorf("scripted model: no round %d in the script", static_cast<int>(n + 1)));
      return;
    }
    for (model::StreamEvent& event : round.Events) {
      // Only empty fields are filled, so a round whose response names its own model or provider
      // keeps them.
      if (event.Response) {
        if (event.Response->Model.empty()) event.Response->Model = options_.Name;
        if (event.Response->Provider.empty()) event.Response->Provider = options_.Provider;
      }
      // A false from the consumer ends the round at once: later events, the cancel wait and the
      // error are all skipped, and the call counts as declined.
      if (!yield(std::move(event), base::Error())) {
        std::lock_guard lk(mu_);
        ++declined_;
        return;
      }
    }
    if (round.WaitForCancel) {
      // Blocks until the context ends and then yields its error, for example Canceled after
      // cancel() is called.
      ctx.Wait();
      yield(model::StreamEvent{}, ctx.Err());
      return;
    }
    // The error comes after every event, so a round can stream some text and then fail.
    if (round.Err) yield(model::StreamEvent{}, round.Err);
  };
}

// Hands out clones of the recorded requests rather than the stored ones.
std::vector<model::Request> ScriptedLLM::Requests() const {
  std::lock_guard lk(mu_);
  std::vector<model::Request> out;
  out.reserve(requests_.size());
  for (const model::Request& r : requests_) out.push_back(model::CloneRequest(r));
  return out;
}

int ScriptedLLM::Calls() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(requests_.size());
}

int ScriptedLLM::Declined() const {
  std::lock_guard lk(mu_);
  return declined_;
}

}  // namespace nuvrel::testsupport
