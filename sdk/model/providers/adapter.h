#pragma once
// The LLM face every adapter shows: an immutable state that does the work of
// one call, plus the name, provider and context-window figures it reports.

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/model/model.h"

namespace nuvrel::sdk::model::providers {

// Two token counts from a reply added as Go adds int64s: wrapping around
// instead of overflowing, whatever the provider sent.
inline std::int64_t AddTokenCounts(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// `State` offers `Generate(ctx, request, yield) const` and the members `name`,
// `provider` and `context_window_tokens`. Nothing happens until the returned
// sequence is iterated; each call owns its request.
template <typename State>
class AdapterLLM final : public LLM, public ProviderNamer, public ContextWindowReporter {
 public:
  explicit AdapterLLM(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  base::Seq2<StreamEvent, base::Error> Generate(const base::Context& ctx,
                                                Request request) override {
    return [state = state_, ctx,
            request = std::move(request)](const base::Yield2<StreamEvent, base::Error>& yield) {
      state->Generate(ctx, request, yield);
    };
  }

  std::string Name() const override { return state_->name; }
  std::string ProviderName() const override { return state_->provider; }
  std::int64_t ContextWindowTokens() const override { return state_->context_window_tokens; }

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace nuvrel::sdk::model::providers
