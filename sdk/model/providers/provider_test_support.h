#pragma once
// Helpers shared by the adapters' tests: running a call to the end and
// writing server-sent events.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "sdk/model/model.h"

namespace nuvrel::sdk::model::providers::testsupport {

inline constexpr char kChatPath[] = "/v1/chat/completions";

// Everything one call handed over.
struct Outcome {
  std::vector<StreamEvent> events;
  base::Error err;
  int items = 0;

  // Each part delta as "<kind>:<text>".
  std::vector<std::string> Deltas() const {
    std::vector<std::string> out;
    for (const StreamEvent& e : events) {
      if (e.Type == kStreamEventPartDelta && e.PartDelta) {
        out.push_back(e.PartDelta->Kind + ":" + e.PartDelta->TextDelta);
      }
    }
    return out;
  }
  // Each part delta as a (kind, text) pair.
  std::vector<std::pair<std::string, std::string>> DeltaPairs() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const StreamEvent& e : events) {
      if (e.Type == kStreamEventPartDelta && e.PartDelta) {
        out.emplace_back(e.PartDelta->Kind, e.PartDelta->TextDelta);
      }
    }
    return out;
  }
  // Each part-delta event as its whole compact JSON.
  std::vector<std::string> DeltaJson() const {
    std::vector<std::string> out;
    for (const StreamEvent& e : events) {
      if (e.Type == kStreamEventPartDelta) out.push_back(base::MustMarshal(ToJson(e)));
    }
    return out;
  }
  const Response* Final() const {
    if (events.empty() || events.back().Type != kStreamEventTurnDone) return nullptr;
    return events.back().Response ? &*events.back().Response : nullptr;
  }
  // The final response as plain JSON (key order ignored), or null.
  nlohmann::json FinalJson() const {
    const Response* final = Final();
    return final ? nlohmann::json::parse(base::MustMarshal(ToJson(*final))) : nlohmann::json();
  }
};

// Runs `llm` on `request`, declining the item numbered `decline_at`
// (1-based) when set.
inline Outcome Generate(LLM& llm, Request request, int decline_at = 0,
                        const base::Context& ctx = base::Context::Background()) {
  Outcome out;
  llm.Generate(ctx, std::move(request))([&](StreamEvent event, base::Error err) {
    ++out.items;
    if (err) {
      EXPECT_FALSE(out.err) << "an item after the error";
      out.err = err;
    } else {
      EXPECT_FALSE(out.err) << "an event after the error";
      out.events.push_back(std::move(event));
    }
    return out.items != decline_at;
  });
  return out;
}

// One event whose data is `json`.
inline std::string Sse(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

inline std::string SseStream(const std::vector<std::string>& chunks, bool done = true) {
  std::string out;
  for (const std::string& chunk : chunks) out += Sse(chunk);
  if (done) out += "data: [DONE]\n\n";
  return out;
}

// The compact JSON of a model message, for comparing whole messages.
inline std::string MessageJson(const Message& message) {
  return base::MustMarshal(ToJson(message));
}

inline Request TextRequest(std::string text, bool stream = false) {
  Request request;
  request.Messages.push_back(NewTextMessage(kRoleUser, text));
  request.Stream = stream;
  return request;
}

inline Message AssistantMessage(std::string text, std::string reasoning,
                                std::vector<ToolCall> calls = {}) {
  return MessageFromAssistantParts(text, reasoning, calls);
}

inline Message ToolResultMessage(std::string id, std::string name, const base::Json& result) {
  Message message;
  message.Role = kRoleTool;
  message.Parts.push_back(NewToolResultJSONPart(id, name, result, false));
  return message;
}

}  // namespace nuvrel::sdk::model::providers::testsupport
