/*
 * Builds provider presets on the OpenAI-compatible adapter by picking option switches and a
 * reasoning hook for each provider. Each New* constructor passes PresetOptions with one Apply*
 * function. That hook gets the wire request, a token budget (which all three ignore) and the
 * requested effort. From these it sets the thinking switch, clears or keeps the effort fields and
 * history reasoning, and, for DeepSeek only, clamps max_tokens.
 */
#include "sdk/model/providers/openai_presets.h"

#include <utility>

#include "base/text/text.h"
#include "sdk/model/providers/openai_compat.h"

namespace nuvrel::sdk::model::providers {

namespace {

// The switches shared by the presets: earlier reasoning goes back, also empty
// on tool-call messages (the providers refuse a thinking turn's tool call
// without it), and schema output is asked for as plain JSON mode.
OpenAICompatOptions PresetOptions(OpenAICompatApplyReasoning apply, bool empty_for_assistant) {
  return OpenAICompatOptions{.IncludeReasoningContent = true,
                             .EmitEmptyReasoningForToolCall = true,
                             .EmitEmptyReasoningForAssistant = empty_for_assistant,
                             .ApplyReasoning = std::move(apply),
                             .StructuredOutput = kStructuredOutputJSONObject};
}

// Clears both the effort string and the generic reasoning object, so neither form of effort
// reaches the wire.
void DropReasoningFields(OpenAICompatRequest& request) {
  request.ReasoningEffort.clear();
  request.Reasoning.reset();
}

// Strips reasoning_content from every history message, including the "r" of an earlier answer; the
// plain-history test bodies show none even though the preset switches ask for empty ones.
void DropReasoningContent(OpenAICompatRequest& request) {
  for (OpenAICompatReqMsg& message : request.Messages) message.ReasoningContent.reset();
}

// Without thinking only a missing limit is raised (to the default); with
// thinking every limit below the thinking floor is.
void BoundDeepSeekMaxTokens(OpenAICompatRequest& request, bool thinking) {
  // Order matters: floor first, then default, then ceiling. With thinking on, 0 and 4096 both
  // become 32768 and 1000000 becomes 393216; with thinking off, 4096 stays, 0 becomes 32768 and
  // 1000000 becomes 393216.
  if (thinking && request.MaxTokens < kDeepSeekThinkingMinTokens) {
    request.MaxTokens = kDeepSeekThinkingMinTokens;
  }
  // Negative limits are replaced too, not only zero.
  if (request.MaxTokens <= 0) request.MaxTokens = kDeepSeekDefaultMaxTokens;
  if (request.MaxTokens > kDeepSeekMaxTokens) request.MaxTokens = kDeepSeekMaxTokens;
}

// Both checks below go through this, so " XHigh " and " DeepSeek-V4-Pro " match their lower-case
// forms.
std::string TrimLower(std::string_view text) {
  return base::ToLower(base::TrimSpace(text));
}

}  // namespace

// Exact match after trimming: suffixed ids such as "deepseek-v4-pro-0501" are not recognized.
bool DeepSeekModelSupportsThinking(std::string_view model) {
  const std::string id = TrimLower(model);
  return id == "deepseek-v4-pro" || id == "deepseek-v4-flash";
}

// Any unknown value falls to "high", including empty, "low" and "very high" with a space.
std::string NormalizeDeepSeekReasoningEffort(std::string_view effort) {
  const std::string e = TrimLower(effort);
  if (e == "none") return "none";
  if (e == "max" || e == "xhigh" || e == "veryhigh" || e == "very_high") return "max";
  return "high";
}

void ApplyThinkingReasoning(OpenAICompatRequest& request, std::int64_t /*budget_tokens*/,
                            std::string_view effort) {
  // Unsupported model: the thinking field is removed entirely rather than sent as "disabled".
  if (!DeepSeekModelSupportsThinking(request.Model)) {
    request.Thinking.reset();
    DropReasoningFields(request);
    DropReasoningContent(request);
    BoundDeepSeekMaxTokens(request, false);
    return;
  }
  const std::string normalized = NormalizeDeepSeekReasoningEffort(effort);
  // On a thinking model "none" sends an explicit disabled switch, and the limit is bounded as if
  // thinking were off, so 4096 stays 4096.
  if (normalized == "none") {
    request.Thinking = OpenAICompatThinking{.Type = "disabled"};
    DropReasoningFields(request);
    DropReasoningContent(request);
    BoundDeepSeekMaxTokens(request, false);
    return;
  }
  request.Thinking = OpenAICompatThinking{.Type = "enabled"};
  // Only the generic reasoning object is cleared; reasoning_effort carries "high" or "max", and
  // history reasoning_content is kept.
  request.Reasoning.reset();
  request.ReasoningEffort = normalized;
  BoundDeepSeekMaxTokens(request, true);
}

void ApplyMimoThinkingReasoning(OpenAICompatRequest& request, std::int64_t /*budget_tokens*/,
                                std::string_view effort) {
  // Blank or all-space effort returns before any change, so no thinking field is added.
  const std::string e = TrimLower(effort);
  if (e.empty()) return;
  // Any non-empty effort other than "none" enables, e.g. " Medium " becomes "medium" and then
  // "enabled".
  request.Thinking = OpenAICompatThinking{.Type = e == "none" ? "disabled" : "enabled"};
  DropReasoningFields(request);
}

void ApplyVolcengineThinkingReasoning(OpenAICompatRequest& request, std::int64_t /*budget_tokens*/,
                                      std::string_view effort) {
  const std::string e = TrimLower(effort);
  // Unlike MiMo, a blank effort still sends a switch, "auto".
  request.Thinking = OpenAICompatThinking{.Type = e.empty()     ? "auto"
                                                  : e == "none" ? "disabled"
                                                                : "enabled"};
  // max_tokens is left as configured; a 1000000 limit is sent unchanged.
  DropReasoningFields(request);
}

// DeepSeek alone passes true, so even assistant messages without reasoning or tool calls carry an
// empty reasoning_content.
std::shared_ptr<LLM> NewDeepSeek(std::string token, Config config) {
  return NewOpenAICompatWithOptions(std::move(token), std::move(config),
                                    PresetOptions(ApplyThinkingReasoning, true));
}

std::shared_ptr<LLM> NewMimo(std::string token, Config config) {
  return NewOpenAICompatWithOptions(std::move(token), std::move(config),
                                    PresetOptions(ApplyMimoThinkingReasoning, false));
}

std::shared_ptr<LLM> NewVolcengine(std::string token, Config config) {
  return NewOpenAICompatWithOptions(std::move(token), std::move(config),
                                    PresetOptions(ApplyVolcengineThinkingReasoning, false));
}

// Same options and hook as NewVolcengine; the two differ only in the config the caller passes.
std::shared_ptr<LLM> NewVolcengineCodingPlan(std::string token, Config config) {
  return NewOpenAICompatWithOptions(std::move(token), std::move(config),
                                    PresetOptions(ApplyVolcengineThinkingReasoning, false));
}

}  // namespace nuvrel::sdk::model::providers
