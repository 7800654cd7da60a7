#pragma once
// The presets of the OpenAI-compatible adapter for DeepSeek, Xiaomi MiMo and
// Volcengine (standard and coding-plan endpoints). Each is the plain adapter
// with other switches: earlier reasoning goes back in reasoning_content, the
// requested effort becomes the provider's thinking switch, schema output is
// asked for as plain JSON mode, and DeepSeek bounds the output limit.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/openai_compat_shared.h"

namespace nuvrel::sdk::model::providers {

// DeepSeek's output limits: the default and the floor with thinking on, and
// the ceiling in every case.
inline constexpr std::int64_t kDeepSeekDefaultMaxTokens = 32768;
inline constexpr std::int64_t kDeepSeekThinkingMinTokens = 32768;
inline constexpr std::int64_t kDeepSeekMaxTokens = 393216;

// The adapters; base URL, model and credentials come from `config`.
std::shared_ptr<LLM> NewDeepSeek(std::string token, Config config);
std::shared_ptr<LLM> NewMimo(std::string token, Config config);
std::shared_ptr<LLM> NewVolcengine(std::string token, Config config);
std::shared_ptr<LLM> NewVolcengineCodingPlan(std::string token, Config config);

// Whether `model` (trimmed, any case) is one of DeepSeek's thinking models.
bool DeepSeekModelSupportsThinking(std::string_view model);

// "none", "max" (for max, xhigh, veryhigh, very_high) or "high" (anything
// else, also empty), compared trimmed and lower-cased.
std::string NormalizeDeepSeekReasoningEffort(std::string_view effort);

// DeepSeek: on a thinking model the effort switches thinking on ("high",
// "max") or off ("none"); any other model gets no thinking switch, no effort
// and no reasoning_content. max_tokens ends within DeepSeek's limits.
void ApplyThinkingReasoning(OpenAICompatRequest& request, std::int64_t budget_tokens,
                            std::string_view effort);

// MiMo: no effort sends no switch; "none" disables thinking, any other effort
// enables it. No effort field is sent.
void ApplyMimoThinkingReasoning(OpenAICompatRequest& request, std::int64_t budget_tokens,
                                std::string_view effort);

// Volcengine: no effort sends thinking "auto"; "none" disables it, any other
// effort enables it. No effort field is sent.
void ApplyVolcengineThinkingReasoning(OpenAICompatRequest& request, std::int64_t budget_tokens,
                                      std::string_view effort);

}  // namespace nuvrel::sdk::model::providers
