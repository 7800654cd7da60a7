// What a checkpoint covers and what stands in the prompt in its place: the
// events after the previous checkpoint, the newest user inputs kept word for
// word, the shortened summary, the replacement history fitted to the input
// budget, and the checkpoint event itself.

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "sdk/runtime/local/internal.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;
using base::TrimSpace;
using session::Event;

namespace {

// The first `n` code points of `s`.
std::string_view firstRunes(std::string_view s, std::size_t n) {
  // Stops early at the end of s, so an n beyond its length returns all of s. Each step advances by
  // the decoded rune's byte width, so no multi-byte character is split.
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < s.size(); ++count) {
    at += base::DecodeRune(s.substr(at)).width;
  }
  return s.substr(0, at);
}

// The last `n` code points of `s`.
std::string_view lastRunes(std::string_view s, std::size_t n) {
  // Counts the code points once, then skips total - n runes from the front; an n at or above the
  // count returns s whole.
  const std::size_t total = base::RuneCount(s);
  if (n >= total) return s;
  std::size_t at = 0;
  for (std::size_t skip = total - n; skip > 0; --skip) at += base::DecodeRune(s.substr(at)).width;
  return s.substr(at);
}

// A prompt event that replays `text` as the user's.
Event overlayUserEvent(const std::string& text, bool with_protocol) {
  // Overlay visibility is what compactableEvents filters on, so it drops these replayed events.
  // The protocol update is attached only when with_protocol is set, which
  // buildReplacementHistoryWithLimits does for retained inputs and not for the summary.
  Event event{
      .Type = session::kEventTypeUser,
      .Visibility = session::kVisibilityOverlay,
      .Actor = {.Kind = "user", .Name = "user"},
      .Message = model::NewTextMessage(model::kRoleUser, text),
  };
  event.Text = event.Message->TextContent();
  if (with_protocol) {
    session::ProtocolUpdate update{.SessionUpdate = session::kUpdateUserMessageChunk};
    if (!event.Text.empty()) update.Content = session::TextContentObject(event.Text);
    event.Protocol = session::EventProtocol{.Update = std::move(update)};
  }
  return event;
}

bool hasMetaKey(const Event& event, std::string_view key) {
  const Json& meta = event.Meta.Get();
  return meta.is_object() && meta.contains(key);
}

}  // namespace

std::vector<session::SharedEvent> compactableEvents(
    const std::vector<session::SharedEvent>& events) {
  // Removes checkpoint events, events whose meta carries compact::kMetaKey (as buildCompactEvent
  // writes it), and overlay replacement history, so a new summary is built from ordinary events
  // only.
  std::vector<session::SharedEvent> out = compact::PromptEventsFromLatestCompact(events);
  std::erase_if(out, [](const session::SharedEvent& shared) {
    const Event& event = *shared;
    return event.Type == session::kEventTypeCompact || hasMetaKey(event, compact::kMetaKey) ||
           event.Visibility == session::kVisibilityOverlay;
  });
  return out;
}

// Walks back from the newest event, keeping user inputs whole while their estimated tokens fit
// within limit. The first one that does not fit is cut to what remains and ends the walk. For
// example, with limit 10, a newest input costing 4 and the next costing 8: the newest stays whole
// and the next is cut to 6 tokens. The inputs are then reversed to oldest first, and positions
// records their indexes for dropSelectedEvents.
retainedSelection selectRetainedUserInputs(const std::vector<Event>& compactable,
                                           std::int64_t limit) {
  retainedSelection out;
  if (limit <= 0) return out;
  std::int64_t remaining = limit;
  for (std::size_t i = compactable.size(); i-- > 0;) {
    const Event& event = compactable[i];
    if (session::EventTypeOf(event) != session::kEventTypeUser) continue;
    std::string text = eventTextForCompaction(event);
    // A summary pasted back by the user would only repeat a checkpoint.
    if (text.empty() || isSummaryHistoryMessage(text)) continue;
    const std::int64_t cost = estimateTextTokens(text);
    if (remaining < cost) {
      out.inputs.push_back({.index = i, .text = truncateRetainedUserInput(text, remaining)});
      out.positions.insert(i);
      break;
    }
    out.inputs.push_back({.index = i, .text = std::move(text)});
    out.positions.insert(i);
    remaining -= cost;
    // An input that uses up the budget exactly stops the walk, so no older input gets truncated to
    // nothing.
    if (remaining <= 0) break;
  }
  std::reverse(out.inputs.begin(), out.inputs.end());
  return out;
}

std::vector<std::string> retainedTexts(const retainedSelection& selection) {
  std::vector<std::string> out;
  out.reserve(selection.inputs.size());
  for (const retainedUser& input : selection.inputs) out.push_back(input.text);
  return out;
}

// Allows four characters per token. A text that fits is returned trimmed, and a limit of 12
// characters or fewer keeps a prefix. Longer limits keep the first half and the end, joined by
// "...". For example, budget 10 gives 40: 20 head runes, "..." and 17 tail runes.
std::string truncateRetainedUserInput(std::string_view text, std::int64_t budget) {
  const std::string trimmed = TrimSpace(text);
  if (budget <= 0) return "";
  const auto max = static_cast<std::size_t>(4 * budget);
  if (base::RuneCount(trimmed) <= max) return trimmed;
  if (max <= 12) return TrimSpace(firstRunes(trimmed, max));
  const std::size_t head = max / 2;
  const std::size_t tail = max > head + 3 ? max - head - 3 : 0;
  return TrimSpace(firstRunes(trimmed, head)) + "..." + TrimSpace(lastRunes(trimmed, tail));
}

// Positions are indexes into this same vector, as selectRetainedUserInputs returns them; the other
// events are cloned in their order.
std::vector<Event> dropSelectedEvents(const std::vector<Event>& events,
                                      const std::set<std::size_t>& positions) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!positions.contains(i)) out.push_back(session::CloneEvent(events[i]));
  }
  return out;
}

// Keeps the head built from the note's anchors, then the remaining non-blank lines. It skips the
// "CONTEXT CHECKPOINT" title in any letter case and the objective, blocker and next-action lines,
// which the head already carries. A zero limit or an empty body leaves just the head; this is the
// shortest form, used by the {0, 0} tier of fitReplacementHistoryToBudget.
std::string replacementHistorySummaryTextWithLimits(std::string_view note, std::int64_t max_chars,
                                                    std::int64_t max_lines) {
  const std::string s = normalizeCompactMarkdown(note);
  if (s.empty()) return "";
  const std::string head = checkpointHead(extractCompactionAnchorsFromText(s));
  std::vector<std::string> body;
  for (const std::string& line : base::Split(s, "\n")) {
    std::string trimmed = TrimSpace(line);
    if (trimmed.empty() || base::EqualFold(trimmed, "CONTEXT CHECKPOINT")) continue;
    // The anchors are in the head already.
    const std::string lower = base::ToLower(trimmed);
    static constexpr std::array<std::string_view, 3> kAnchorPrefixes = {
        "objective:", "blocker:", "next action:"};
    if (std::ranges::any_of(kAnchorPrefixes,
                            [&](std::string_view p) { return lower.starts_with(p); })) {
      continue;
    }
    body.push_back(std::move(trimmed));
  }
  if (body.empty() || max_chars < 1 || max_lines < 1) return TrimSpace(head);
  return TrimSpace(head + "\n\n" + trimReplacementSummaryBody(body, max_chars, max_lines));
}

// Takes lines greedily while fewer than max_lines are taken and their byte length, joined by
// newlines, stays within max_chars. The first line that does not fit becomes "..." and ends the
// body. For example, max_chars 10 with "abcd", "efgh", "ij" sums 4, 9, then 12, giving
// "abcd\nefgh\n...". If not even the first line fits, it is cut to max_chars code points before
// the "...".
std::string trimReplacementSummaryBody(const std::vector<std::string>& lines,
                                       std::int64_t max_chars, std::int64_t max_lines) {
  std::vector<std::string> taken;
  std::int64_t sum = 0;
  for (const std::string& line : lines) {
    std::string trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    if (static_cast<std::int64_t>(taken.size()) < max_lines) {
      sum += static_cast<std::int64_t>(trimmed.size()) + (taken.empty() ? 0 : 1);
      if (sum <= max_chars) {
        taken.push_back(std::move(trimmed));
        continue;
      }
    }
    if (taken.empty()) {
      taken.push_back(TrimSpace(
          firstRunes(trimmed, static_cast<std::size_t>(std::max<std::int64_t>(max_chars, 0)))));
    }
    taken.push_back("...");
    break;
  }
  return TrimSpace(base::Join(taken, "\n"));
}

// Retained inputs come first, oldest first, and the summary comes last; an empty summary adds no
// event.
std::vector<Event> buildReplacementHistoryWithLimits(std::string_view note,
                                                     const std::vector<std::string>& retained,
                                                     std::int64_t max_chars,
                                                     std::int64_t max_lines) {
  std::vector<Event> out;
  out.reserve(retained.size() + 1);
  for (const std::string& input : retained) out.push_back(overlayUserEvent(input, true));
  if (std::string summary = replacementHistorySummaryTextWithLimits(note, max_chars, max_lines);
      !summary.empty()) {
    out.push_back(overlayUserEvent(summary, false));
  }
  return out;
}

// Tries the summary tiers from longest to head-only. Within each tier it drops retained inputs
// oldest first, from none up to all. The first candidate whose estimate, with the pending events
// appended, fits the effective input budget is returned. Otherwise the candidate with the smallest
// total wins. At most 3 × (retained + 1) candidates are built, each measured again through
// snapshotUsage.
checkpointEngine::fittedHistory checkpointEngine::fitReplacementHistoryToBudget(
    std::string_view note, const std::vector<std::string>& retained,
    const compact::Request& request) const {
  struct candidate {
    fittedHistory fitted;
    compact::UsageSnapshot usage;
  };
  auto build = [&](std::int64_t max_chars, std::int64_t max_lines, std::size_t drop) {
    candidate c;
    c.fitted.inputs.assign(retained.begin() + static_cast<std::ptrdiff_t>(drop), retained.end());
    c.fitted.history =
        buildReplacementHistoryWithLimits(note, c.fitted.inputs, max_chars, max_lines);
    c.usage = snapshotUsage(
        promptEventsWithPending(session::ShareEvents(c.fitted.history), request.PendingEvents),
        request.Model, cfg_);
    return c;
  };
  static constexpr std::array<std::pair<std::int64_t, std::int64_t>, 3> kLimits = {
      {{480, 12}, {240, 6}, {0, 0}}};
  // Starting from the longest, fullest candidate means a result exists even when no candidate
  // fits.
  candidate best = build(kLimits[0].first, kLimits[0].second, 0);
  // Fewer retained inputs (oldest dropped first) before a shorter summary.
  for (const auto& [max_chars, max_lines] : kLimits) {
    for (std::size_t drop = 0; drop <= retained.size(); ++drop) {
      candidate c = build(max_chars, max_lines, drop);
      if (c.usage.TotalTokens <= c.usage.EffectiveInputBudget) return std::move(c.fitted);
      if (best.usage.TotalTokens <= 0 || c.usage.TotalTokens < best.usage.TotalTokens) {
        best = std::move(c);
      }
    }
  }
  return std::move(best.fitted);
}

// Stores the compact data under compact::kMetaKey, the key compactableEvents uses to keep
// checkpoints out of later summaries. Unlike the replayed overlay events, the checkpoint is
// canonical.
Event buildCompactEvent(std::string_view note, const session::Session& session,
                        const compact::CompactEventData& data) {
  const std::string text = normalizeCompactMarkdown(note);
  Event event{
      .Type = session::kEventTypeCompact,
      .Visibility = session::kVisibilityCanonical,
      .Actor = {.Kind = "system", .Name = "runtime"},
      .Scope = defaultScope("", session),
      .Message = model::NewTextMessage(model::kRoleUser, text),
  };
  event.Text = event.Message->TextContent();
  session::ProtocolUpdate update{.SessionUpdate = session::kUpdateCompact};
  if (!event.Text.empty()) update.Content = session::TextContentObject(event.Text);
  event.Protocol = session::EventProtocol{.Method = session::kMethodContextCheckpoint,
                                          .Update = std::move(update)};
  Json meta = Json::object();
  meta[compact::kMetaKey] = compact::CompactEventDataValue(data);
  event.Meta = std::move(meta);
  return event;
}

// Returns the newest non-blank trimmed ID, or "" when every ID is blank or the list is empty.
std::string lastEventID(const std::vector<Event>& events) {
  for (std::size_t i = events.size(); i-- > 0;) {
    if (std::string id = TrimSpace(events[i].ID); !id.empty()) return id;
  }
  return "";
}

// A null event gives an empty text.
std::string compactTextFromEvent(const Event* event) {
  if (event == nullptr) return "";
  return TrimSpace(session::EventText(event));
}

}  // namespace nuvrel::sdk::runtime::local
