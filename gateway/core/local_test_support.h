#pragma once
// What the tests over the real local runtime share: a model lookup that
// resolves every alias to the OpenAI-compatible adapter of one loopback
// server. Test code only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/core/contracts.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/openai_compat.h"

namespace nuvrel::gateway::core::testfakes {

class ProviderLookup : public ModelLookup {
 public:
  explicit ProviderLookup(std::string base_url) : base_url_(std::move(base_url)) {}
  base::Result<ModelResolution> ResolveModel(const base::Context&, std::string_view alias,
                                             std::int64_t) override {
    sdk::model::providers::Config config;
    config.Alias = std::string(alias);
    config.Provider = "acme";
    config.API = std::string(sdk::model::providers::kAPITypeOpenAICompatible);
    config.Model = "gpt-test";
    config.BaseURL = base_url_;
    return ModelResolution{.Model = sdk::model::providers::NewOpenAICompat("tok", config)};
  }

 private:
  std::string base_url_;
};

}  // namespace nuvrel::gateway::core::testfakes
