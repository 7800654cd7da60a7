// How large a prompt is before it is sent: the provider's own count of the
// last model call where the events carry one, and a character estimate for
// everything after it. There is no tokenizer; four characters count as one
// token.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/runtime/local/compaction_internal.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;
using session::Event;

namespace {

// The value at `key` of a string-keyed map; null when `map` is none or lacks it.
const Json* fieldOf(const Json* map, std::string_view key) {
  // Anything that is not an object, such as an array or a scalar, has no fields and yields null,
  // just as a missing key does.
  if (map == nullptr || !map->is_object()) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &*it;
}

// The map at `key` when it is a map with entries.
const Json* nonEmptyMapAt(const Json* map, std::string_view key) {
  // Because fieldOf accepts null, calls can nest: nonEmptyMapAt(nonEmptyMapAt(root, "nuvrel"),
  // "sdk") is null when any level is absent, is not a map, or is empty.
  const Json* value = fieldOf(map, key);
  return value != nullptr && value->is_object() && !value->empty() ? value : nullptr;
}

// Reads the counts in order of precision. A positive prompt_tokens is the prompt itself. Otherwise
// total minus completion gives the prompt. A bare total also includes the answer, so it is marked
// promptOnly false. A total of zero or less gives nothing.
std::optional<providerBaseline> baselineFromUsage(const Json* usage) {
  if (usage == nullptr) return std::nullopt;
  if (auto prompt = intFromAny(fieldOf(usage, "prompt_tokens")); prompt && *prompt > 0) {
    return providerBaseline{.tokens = *prompt, .promptOnly = true};
  }
  auto total = intFromAny(fieldOf(usage, "total_tokens"));
  if (!total) return std::nullopt;
  // Only the presence of completion is checked. Total 1200 and completion 200 give 1000.
  // Completion 1500 clamps to a baseline of 0, which providerTokenSnapshotAt later rejects because
  // it is not positive.
  if (auto completion = intFromAny(fieldOf(usage, "completion_tokens")); completion && *total > 0) {
    return providerBaseline{.tokens = std::max<std::int64_t>(*total - *completion, 0),
                            .promptOnly = true};
  }
  if (*total > 0) return providerBaseline{.tokens = *total, .promptOnly = false};
  return std::nullopt;
}

// Rounds up so a partial group of four still counts: 5 gives 2, 4 gives 1, 0 gives 0.
std::int64_t ceilDiv4(std::size_t n) {
  return static_cast<std::int64_t>((n + 3) / 4);
}

}  // namespace

// Accepts signed integers, unsigned integers that fit in int64, floats truncated toward zero, and
// raw number text that is a whole base-10 integer. Strings, booleans, null and anything out of
// range give none.
std::optional<std::int64_t> intFromAny(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // nlohmann reports unsigned values as integers too, so they are excluded here and range-checked
  // in the next branch.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    // trunc rounds toward zero, so -3.7 becomes -3 and 1200.9 becomes 1200.
    const double f = std::trunc(value->get<double>());
    // Out of range (or not finite) there is no integer to give.
    if (!std::isfinite(f) || f < -9.2233720368547758e18 || f >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(f);
  }
  if (base::IsRaw(*value)) {
    // A number kept as its text, as a decoder that keeps numbers digit for digit reads it.
    const std::string text = base::RawText(*value);
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    // from_chars must consume the entire text. So "1200.5" stops at the dot and is refused, as is
    // a leading '+' or whitespace. Overflow sets ec and is refused as well.
    auto [ptr, ec] = std::from_chars(text.data(), end, n, 10);
    if (ec == std::errc() && ptr == end && !text.empty()) return n;
  }
  return std::nullopt;
}

// Prefers the usage written under nuvrel.sdk.usage and falls back to counts at the top level of
// the meta.
std::optional<providerBaseline> providerPromptBaselineTokens(const base::JSONMap& meta) {
  const Json& root = meta.Get();
  if (!root.is_object() || root.empty()) return std::nullopt;
  const Json* sdk = nonEmptyMapAt(nonEmptyMapAt(&root, "nuvrel"), "sdk");
  // An sdk usage map with no usable count, such as one holding only {"other":1}, falls through to
  // the top level instead of ending the search.
  if (auto found = baselineFromUsage(nonEmptyMapAt(sdk, "usage"))) return found;
  return baselineFromUsage(&root);
}

// Builds "provider|model|prompt|completion|total", so events that carry the same response meta
// compare equal. Names come from the top level first, then from nuvrel.sdk. Each count from the
// sdk usage overrides the top-level one when present, and missing counts are 0.
std::string providerSnapshotSignature(const Event& event) {
  const Json& root = event.Meta.Get();
  if (!root.is_object() || root.empty()) return "";
  std::int64_t counts[3] = {0, 0, 0};
  static constexpr std::string_view kCountKeys[3] = {"prompt_tokens", "completion_tokens",
                                                     "total_tokens"};
  for (int i = 0; i < 3; ++i) {
    counts[i] = intFromAny(fieldOf(&root, kCountKeys[i])).value_or(0);
  }
  std::string provider = base::TrimSpace(stringifyAny(fieldOf(&root, "provider")));
  std::string model_name = base::TrimSpace(stringifyAny(fieldOf(&root, "model")));
  if (const Json* sdk = nonEmptyMapAt(nonEmptyMapAt(&root, "nuvrel"), "sdk")) {
    if (provider.empty()) provider = base::TrimSpace(stringifyAny(fieldOf(sdk, "provider")));
    if (model_name.empty()) model_name = base::TrimSpace(stringifyAny(fieldOf(sdk, "model")));
    if (const Json* usage = nonEmptyMapAt(sdk, "usage")) {
      for (int i = 0; i < 3; ++i) {
        if (auto n = intFromAny(fieldOf(usage, kCountKeys[i]))) counts[i] = *n;
      }
    }
  }
  // An event with no positive count and no names gets no signature, which keeps plain events from
  // forming groups.
  if (counts[0] <= 0 && counts[1] <= 0 && counts[2] <= 0 && provider.empty() &&
      model_name.empty()) {
    return "";
  }
  return base::Sprintf("%s|%s|%d|%d|%d", provider, model_name, counts[0], counts[1], counts[2]);
}

// Returns the first index of the run of consecutive events that ends at p and shares p's
// signature. An index past the end, or an event without a signature, is returned unchanged. Each
// step recomputes the neighbour's signature.
std::size_t providerSnapshotGroupStart(const std::vector<session::SharedEvent>& events,
                                       std::size_t p) {
  if (p >= events.size()) return p;
  const std::string signature = providerSnapshotSignature(*events[p]);
  if (signature.empty()) return p;
  while (p > 0 && providerSnapshotSignature(*events[p - 1]) == signature) --p;
  return p;
}

// Requires i < events.size(). The snapshot is named by the id of its group's first event, or by
// this event's own id when that is blank. With neither, nothing can name it and there is no
// snapshot.
std::optional<providerTokenSnapshot> providerTokenSnapshotAt(
    const std::vector<session::SharedEvent>& events, std::size_t i) {
  const Event& event = *events[i];
  auto baseline = providerPromptBaselineTokens(event.Meta);
  if (!baseline || baseline->tokens <= 0) return std::nullopt;
  const std::size_t start = providerSnapshotGroupStart(events, i);
  std::string id = base::TrimSpace(events[start]->ID);
  if (id.empty()) id = base::TrimSpace(event.ID);
  if (id.empty()) return std::nullopt;
  return providerTokenSnapshot{
      .tokens = baseline->tokens,
      // A prompt-only count leaves out what that call answered: its group
      // is estimated on top.
      .estimateFrom = baseline->promptOnly ? start : i + 1,
      .asOfEventID = std::move(id),
  };
}

std::optional<providerTokenSnapshot> latestProviderTokenSnapshot(
    const std::vector<session::SharedEvent>& events) {
  // Walks from the newest event so the most recent count wins; the i-- > 0 form also handles an
  // empty vector.
  for (std::size_t i = events.size(); i-- > 0;) {
    if (auto snapshot = providerTokenSnapshotAt(events, i)) return snapshot;
  }
  return std::nullopt;
}

// Counts code points rather than bytes after trimming, so "ééééé" is 2 tokens; any non-blank text
// costs at least 1.
std::int64_t estimateTextTokens(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return 0;
  return std::max<std::int64_t>(ceilDiv4(base::RuneCount(trimmed)), 1);
}

// Sums the text, each tool call's name and arguments, and each tool result's name plus its
// sorted-key JSON f, inflated to max(f + 32, 5f/4). For example, a 400-character object gives f =
// 100 and costs 132. Non-object results count as {}.
std::int64_t estimateMessageTokens(const model::Message& message) {
  std::int64_t total = estimateTextTokens(message.TextContent());
  for (const model::ToolCall& call : message.ToolCalls()) {
    total += estimateTextTokens(call.Name) + estimateTextTokens(call.Args);
  }
  for (model::ToolResultPart& result : message.ToolResults()) {
    // The name is copied first because the result is moved into the one-part message that follows.
    const std::string name = result.Name;
    const model::Message alone{
        .Role = model::kRoleTool,
        .Parts = {model::Part{.Kind = model::kPartToolResult, .ToolResult = std::move(result)}}};
    Json object = Json::object();
    if (auto response = alone.ToolResponse(); response && response->Result->is_object()) {
      object = response->Result.Get();
    }
    const std::int64_t f = estimateTextTokens(base::MustMarshal(base::SortKeys(object)));
    // Tool results carry structure the text estimate misses.
    total += estimateTextTokens(name) + std::max<std::int64_t>(f + 32, (f * 5) / 4);
  }
  // Even an empty message costs 1 token.
  return std::max<std::int64_t>(total, 1);
}

std::int64_t estimatePromptEventTokens(const Event& event) {
  if (event.Message) return estimateMessageTokens(*event.Message);
  return estimateTextTokens(session::EventText(event));
}

// An index below 1 starts at 0, and an index past the end sums nothing. Each event's cost goes
// through session::MemoizedTokens with estimatePromptEventTokens.
std::int64_t estimateTokensFromIndex(const std::vector<session::SharedEvent>& events,
                                     std::int64_t index) {
  std::int64_t total = 0;
  const std::size_t from = index < 1 ? 0 : static_cast<std::size_t>(index);
  for (std::size_t i = from; i < events.size(); ++i) {
    total += session::MemoizedTokens(events[i], estimatePromptEventTokens);
  }
  return total;
}

std::int64_t resolveContextWindowTokens(const std::shared_ptr<model::LLM>& model,
                                        std::int64_t fallback) {
  // A null model, or one that is not a ContextWindowProvider, casts to null; a report of zero or
  // less also falls back.
  if (auto reporter = std::dynamic_pointer_cast<compact::ContextWindowProvider>(model)) {
    if (const std::int64_t window = reporter->ContextWindowTokens(); window > 0) return window;
  }
  return fallback;
}

// Takes the output reserve and safety margin from the config, each capped at a share of the window
// (a quarter and an eighth, never below 256). If too little is left it drops the margin, then
// falls back to half the window. For example, a window of 8000 keeps at least 5000.
std::int64_t effectiveInputBudget(std::int64_t window, const CompactionConfig& cfg) {
  const std::int64_t reserve =
      std::min(cfg.ReserveOutputTokens, std::max<std::int64_t>(window / 4, 256));
  const std::int64_t margin =
      std::min(cfg.SafetyMarginTokens, std::max<std::int64_t>(window / 8, 256));
  std::int64_t budget = window - reserve - margin;
  if (budget < 1) budget = window - reserve;
  if (budget < 1) budget = window / 2;
  // The result always lies between 1 and window, so a window of 1, whose half is 0, still gets 1.
  return std::max<std::int64_t>(std::min(budget, window), 1);
}

compact::UsageSnapshot snapshotUsage(const std::vector<session::SharedEvent>& measured,
                                     const std::shared_ptr<model::LLM>& model,
                                     const CompactionConfig& cfg) {
  return snapshotUsageWithResolvedWindow(
      measured, resolveContextWindowTokens(model, cfg.DefaultContextWindowTokens), cfg);
}

// Estimates only the events from the snapshot's estimateFrom on, or every event when there is no
// provider count.
compact::UsageSnapshot snapshotUsageWithResolvedWindow(
    const std::vector<session::SharedEvent>& measured, std::int64_t window,
    const CompactionConfig& config) {
  std::optional<providerTokenSnapshot> provider = latestProviderTokenSnapshot(measured);
  const std::int64_t estimated = estimateTokensFromIndex(
      measured, provider ? static_cast<std::int64_t>(provider->estimateFrom) : 0);
  return usageSnapshotOf(std::move(provider), estimated, window, config);
}

compact::UsageSnapshot usageSnapshotOf(std::optional<providerTokenSnapshot> provider,
                                       std::int64_t estimated, std::int64_t window,
                                       const CompactionConfig& config) {
  // Normalizing here lets callers pass a raw config. A window below 1 takes the configured
  // default, which is 200000 under the defaults the tests use.
  const CompactionConfig cfg = normalizeCompactionConfig(config);
  if (window < 1) window = cfg.DefaultContextWindowTokens;
  compact::UsageSnapshot out{.ContextWindowTokens = window,
                             .EffectiveInputBudget = effectiveInputBudget(window, cfg)};
  if (provider) {
    // The provider count plus the estimate of what came after it; EstimatedDeltaTokens keeps the
    // estimated part visible on its own.
    out.TotalTokens = provider->tokens + estimated;
    out.EstimatedDeltaTokens = estimated;
    out.Source = compact::kUsageSourceProvider;
    out.AsOfEventID = std::move(provider->asOfEventID);
    return out;
  }
  out.TotalTokens = estimated;
  out.Source = compact::kUsageSourceEstimated;
  return out;
}

base::Status sleepCompactionRetryDelay(const base::Context& ctx, base::Duration delay) {
  // Zero or negative delays return at once without looking at ctx. Longer waits go to base::Sleep,
  // which returns an error when ctx is canceled.
  if (delay.count() <= 0) return base::Ok();
  return base::Sleep(ctx, delay);
}

}  // namespace nuvrel::sdk::runtime::local
