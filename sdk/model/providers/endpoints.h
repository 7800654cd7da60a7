#pragma once
// The public base addresses of the providers whose adapters keep no default
// of their own: those adapters always get a base URL from their caller. The
// addresses of the Anthropic, MiniMax and Gemini adapters sit with those
// adapters (config.h, minimax.h, gemini_client.h) and CodeFree's is a service
// setting (codefree_settings.h).

namespace nuvrel::sdk::model::providers {

inline constexpr char kOpenAIDefaultBaseURL[] = "https://api.openai.com/v1";
inline constexpr char kDeepSeekDefaultBaseURL[] = "https://api.deepseek.com/v1";
inline constexpr char kOpenRouterDefaultBaseURL[] = "https://openrouter.ai/api/v1";
// Xiaomi MiMo: the pay-as-you-go API and the token-plan API on its own host.
inline constexpr char kMimoDefaultBaseURL[] = "https://api.xiaomimimo.com/v1";
inline constexpr char kMimoTokenPlanBaseURL[] = "https://token-plan-cn.xiaomimimo.com/v1";
// Volcengine Ark: the standard API and the coding-plan API on the same host.
inline constexpr char kVolcengineDefaultBaseURL[] = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr char kVolcengineCodingPlanBaseURL[] =
    "https://ark.cn-beijing.volces.com/api/coding/v3";
// A local Ollama server on its usual port.
inline constexpr char kOllamaDefaultBaseURL[] = "http://localhost:11434";

}  // namespace nuvrel::sdk::model::providers
