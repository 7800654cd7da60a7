#include "sdk/runtime/local/usage_tally.h"

#include <optional>

#include "sdk/runtime/local/compaction_internal.h"
#include "sdk/session/history_mark.h"

namespace nuvrel::sdk::runtime::local {

// The prompt as it grows, each event estimated once: sums[i] is the estimate
// of the prompt's first i events, and the newest provider count is found as
// it comes rather than by a walk back from the end.
struct UsageTally::fold {
  session::HistoryMark mark;
  compact::PromptFold prompt;
  std::vector<std::int64_t> sums{0};
  std::optional<providerTokenSnapshot> provider;

  void measureNewest() {
    const std::vector<session::SharedEvent>& events = prompt.Events();
    const std::size_t i = sums.size() - 1;
    sums.push_back(sums.back() + session::MemoizedTokens(events[i], estimatePromptEventTokens));
    if (auto count = providerTokenSnapshotAt(events, i)) provider = std::move(count);
  }

  void add(const session::SharedEvent& event) {
    switch (prompt.Add(event)) {
      case compact::PromptFold::Step::kSkipped:
        return;
      case compact::PromptFold::Step::kAppended:
        measureNewest();
        return;
      case compact::PromptFold::Step::kRestarted:
        // Only the checkpoint's own prompt is measured again.
        sums.assign(1, 0);
        provider.reset();
        while (sums.size() <= prompt.Events().size()) measureNewest();
        return;
    }
  }
};

UsageTally::UsageTally() : fold_(std::make_unique<fold>()) {}
UsageTally::~UsageTally() = default;
UsageTally::UsageTally(UsageTally&&) noexcept = default;
UsageTally& UsageTally::operator=(UsageTally&&) noexcept = default;

compact::UsageSnapshot UsageTally::Count(const session::SessionRef& ref,
                                         const std::vector<session::SharedEvent>& events,
                                         std::int64_t window, const CompactionConfig& config) {
  std::size_t from = fold_->mark.Resume(ref, events);
  if (from == 0) *fold_ = fold{};
  for (; from < events.size(); ++from) fold_->add(events[from]);
  fold_->mark.Advance(ref, events);
  const std::size_t estimate_from = fold_->provider ? fold_->provider->estimateFrom : 0;
  return usageSnapshotOf(fold_->provider, fold_->sums.back() - fold_->sums[estimate_from], window,
                         config);
}

}  // namespace nuvrel::sdk::runtime::local
