// The checkpoint summary: the history rendered into one request, the model's
// note collected and normalised, the objective, blocker and next action
// forced into its first lines, a thin note repaired with a second request,
// retries, and segments for a history too long for one request.

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/model/retry.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "sdk/runtime/local/internal.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;
using base::TrimSpace;
using session::Event;

namespace {

// The header that marks a checkpoint note. isSummaryHistoryMessage and normalizeCompactMarkdown
// match it in any letter case, but forceContinuityLead strips it only when it is written exactly
// like this.
constexpr char kCheckpointHeader[] = "CONTEXT CHECKPOINT";
// A note of this many bytes or fewer says nothing a later turn can use.
constexpr std::size_t kMinNoteBytes = 23;

// Labels are matched as substrings of the lower-cased text, and the match that starts earliest
// wins. So "project objective:" beats the plain "objective:" found eight bytes later inside it.
// List order matters only when two labels start at the same byte.
constexpr std::array<std::string_view, 4> kObjectiveLabels = {
    "objective:", "session objective is:", "project objective:", "objective is:"};
constexpr std::array<std::string_view, 4> kBlockerLabels = {
    "blocker:", "current blocker is:", "current blocker:", "blocker is:"};
// The forms for notes and for events hold the same two labels in different orders. A tie cannot
// arise between them, because they differ before their ends.
constexpr std::array<std::string_view, 2> kNextActionTextLabels = {"next action:",
                                                                   "next action is:"};
constexpr std::array<std::string_view, 2> kNextActionEventLabels = {"next action is:",
                                                                    "next action:"};
// Where a clause ends when another label follows it; the short forms
// "objective:" and "blocker:" are too common inside sentences to count.
constexpr std::array<std::string_view, 8> kStopLabels = {
    "session objective is:", "project objective:", "objective is:",   "current blocker is:",
    "current blocker:",      "blocker is:",        "next action is:", "next action:"};

// substr clamps at the end of `s`, so a prefix longer than `s` compares unequal instead of
// throwing.
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Continuation bytes have the bit pattern 10xxxxxx. Lead bytes and ASCII do not.
bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The start of the UTF-8 sequence that byte `k` belongs to; `k` itself when
// it starts one or when the bytes before it form no sequence reaching it.
std::size_t sequenceStart(std::string_view s, std::size_t k) {
  // Past the end, or on a lead or ASCII byte, nothing needs backing off.
  if (k >= s.size() || !isContinuationByte(s[k])) return k;
  std::size_t p = k;
  // A UTF-8 sequence has at most three continuation bytes, so at most three steps back are taken.
  for (int steps = 0; steps < 3 && p > 0 && isContinuationByte(s[p]); ++steps) --p;
  const base::DecodedRune rune = base::DecodeRune(s.substr(p));
  // Back off only if the rune decoded at `p` reaches past `k`. For "€" (three bytes) with k = 1, p
  // = 0 and the width of 3 is greater than 1, so the result is 0. For a run of stray 0x80 bytes,
  // the decoder gives width 1, so `k` stands.
  return rune.width > k - p ? p : k;
}

// The first `n` bytes, without a sequence cut in two.
std::string_view headBytes(std::string_view s, std::size_t n) {
  // Example: with forty "€" and n = 4, byte 4 lies inside the second character, so the cut backs
  // off to byte 3 and yields one "€".
  return s.substr(0, sequenceStart(s, std::min(n, s.size())));
}

// The last `n` bytes, without a sequence cut in two.
std::string_view tailBytes(std::string_view s, std::size_t n) {
  // A start inside a character moves forward past it, so the tail may be shorter than `n`.
  // Example: with 120 bytes of "€" and n = 7, start = 113 is inside the character at 111, so start
  // becomes 114 and the tail is 6 bytes, "€€".
  n = std::min(n, s.size());
  std::size_t start = s.size() - n;
  if (const std::size_t seq = sequenceStart(s, start); seq < start) {
    start = seq + base::DecodeRune(s.substr(seq)).width;
  }
  return s.substr(start);
}

// A lower-cased copy with the same byte positions: the labels are ASCII.
std::string lowerASCII(std::string_view s) {
  // Only A to Z change, so every offset found in the copy also indexes the original text, which is
  // what the clause is sliced from.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty anchors produce no line. With all three empty the result is the empty string, which
// callers test for.
std::string anchorLines(const compactionAnchors& anchors, std::string_view prefix) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) lines.push_back(std::string(prefix) + std::string(label) + value);
  };
  add("Objective: ", anchors.objective);
  add("Blocker: ", anchors.blocker);
  add("Next action: ", anchors.nextAction);
  return base::Join(lines, "\n");
}

// A single non-streaming request: the trimmed instruction as the one instruction part and the
// input as one user message. No tools and no output schema are set.
model::Request summaryRequest(std::string_view instruction, std::string_view input) {
  return model::Request{
      .Instructions = {model::Part{.Kind = model::kPartText,
                                   .Text = model::TextPart{.Text = TrimSpace(instruction)}}},
      .Messages = {model::NewTextMessage(model::kRoleUser, input)},
      .Stream = false,
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

std::string compactText(std::string_view text, std::int64_t n) {
  // `n` is a budget in bytes, applied after trimming. Negative values act as 0. The result never
  // exceeds `n` but can be shorter, because each piece is cut at character boundaries and then
  // trimmed.
  const std::string trimmed = TrimSpace(text);
  if (n >= static_cast<std::int64_t>(trimmed.size())) return trimmed;
  // Below 13 bytes a head, "...", and tail would leave too little of either side, so only the head
  // is kept.
  if (n < 13)
    return std::string(headBytes(trimmed, static_cast<std::size_t>(std::max<std::int64_t>(n, 0))));
  // Example: 26 letters with n = 13 give head = 6 and tail = 13 - 6 - 3 = 4, so the result is
  // "abcdef...wxyz".
  const std::int64_t head = n / 2;
  const std::int64_t tail = std::max<std::int64_t>(n - head - 3, 0);
  return TrimSpace(headBytes(trimmed, static_cast<std::size_t>(head))) + "..." +
         TrimSpace(tailBytes(trimmed, static_cast<std::size_t>(tail)));
}

// Null and absent values become empty, and strings come back without JSON quotes. Anything else is
// marshalled with sorted keys, so equal values render identically. A marshal failure yields "".
std::string stringifyAny(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  auto encoded = base::Marshal(base::SortKeys(*value));
  return encoded ? std::move(*encoded) : "";
}

std::string eventTextForCompaction(const Event& event) {
  return TrimSpace(session::EventText(event));
}

// The test is case-insensitive after trimming, so a history message beginning "context checkpoint"
// counts as an earlier summary and is skipped when anchors are extracted.
bool isSummaryHistoryMessage(std::string_view text) {
  return hasPrefix(base::ToUpper(TrimSpace(text)), kCheckpointHeader);
}

std::string normalizeCompactMarkdown(std::string_view text) {
  std::string s = TrimSpace(text);
  // The fences are tried in this order so that "```markdown" goes before "```md"; stripping
  // "```md" first would leave "arkdown" behind. Each fence is removed at most once.
  for (std::string_view fence : {"```markdown", "```md", "```"}) s = base::TrimPrefix(s, fence);
  s = TrimSpace(base::TrimSuffix(s, "```"));
  if (s.empty()) return "";
  // A header already present in any case is kept as the model wrote it. Otherwise it is prepended
  // with a blank line.
  if (hasPrefix(base::ToUpper(s), kCheckpointHeader)) return s;
  return std::string(kCheckpointHeader) + "\n\n" + s;
}

// ---------------------------------------------------------------------------
// Anchors

std::string checkpointHead(const compactionAnchors& anchors) {
  // The result is the header alone, or the header followed by one "Label: value" line per
  // non-empty anchor, in the order objective, blocker, next action.
  std::string out = kCheckpointHeader;
  if (std::string lines = anchorLines(anchors, ""); !lines.empty()) out += "\n" + lines;
  return out;
}

std::string forceContinuityLead(std::string_view text, const compactionAnchors& anchors) {
  // Normalising first means an empty or fence-only answer stays empty, rather than becoming a note
  // made only of anchors.
  const std::string normalized = normalizeCompactMarkdown(text);
  if (normalized.empty()) return "";
  // The lead always comes from `anchors`. Any "Objective:" lines the model wrote stay in the body,
  // so a value can appear twice.
  std::string out = checkpointHead(anchors);
  // Only the header this function writes is replaced; one in other letters
  // is the model's own first line.
  const std::string body = TrimSpace(base::TrimPrefix(TrimSpace(normalized), kCheckpointHeader));
  if (!body.empty()) out += "\n\n" + body;
  return TrimSpace(out);
}

// The clause runs from the chosen label to the earliest of: a stop label, a line break, or a
// sentence mark followed by whitespace. It is then trimmed of spaces and of " .;,-".
std::string extractLabeledClause(std::string_view text, std::span<const std::string_view> labels) {
  if (base::IsBlank(text)) return "";
  const std::string lower = lowerASCII(text);
  // The earliest label wins; on a tie the one listed first.
  std::size_t label_at = std::string::npos;
  std::size_t start = 0;
  for (std::string_view label : labels) {
    const std::size_t at = lower.find(label);
    // Example: in "Current blocker is: flaky CI. Blocker: other", "current blocker is:" at byte 0
    // beats "blocker is:" at 8 and "blocker:" at 29.
    if (at != std::string::npos && (label_at == std::string::npos || at < label_at)) {
      label_at = at;
      start = at + label.size();
    }
  }
  if (label_at == std::string::npos) return "";
  std::size_t end = text.size();
  for (std::string_view stop : kStopLabels) {
    const std::size_t at = lower.find(stop, start);
    // A stop label that starts exactly at `start` is ignored, so "objective:next action: x" keeps
    // the whole rest. With a space between them, as in "objective: next action: foo", the clause
    // is a lone space and trims to empty.
    if (at != std::string::npos && at > start && at < end) end = at;
  }
  for (std::size_t i = start; i < end; ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      end = i;
      break;
    }
  }
  // `i + 1 < end` leaves a mark in the last byte to the final Trim. A mark inside a word such as
  // "v1.2" is not followed by whitespace, so it does not end the clause.
  for (std::size_t i = start; i + 1 < end; ++i) {
    const char c = text[i];
    const char next = text[i + 1];
    if ((c == '.' || c == '!' || c == '?') && (next == ' ' || next == '\n' || next == '\r')) {
      // The mark is kept in the slice here and removed by the trim below.
      end = i + 1;
      break;
    }
  }
  // Example: "Objective: - fix it;" slices to " - fix it;", which trims to "fix it".
  return base::Trim(TrimSpace(text.substr(start, end - start)), " .;,-");
}

compactionAnchors extractCompactionAnchorsFromText(std::string_view text) {
  // A blank text yields three empty anchors without any searching.
  if (base::IsBlank(text)) return {};
  return compactionAnchors{
      .objective = extractLabeledClause(text, kObjectiveLabels),
      .blocker = extractLabeledClause(text, kBlockerLabels),
      .nextAction = extractLabeledClause(text, kNextActionTextLabels),
  };
}

compactionAnchors extractCompactionAnchorsFromEvents(const std::vector<Event>& events) {
  // Each field keeps the first value found. Events are scanned newest first, so the latest
  // statement of each anchor wins within a pass.
  compactionAnchors out;
  // The user's own words state the objective best; the rest of the history
  // fills in what they leave open.
  for (const bool users_only : {true, false}) {
    for (std::size_t i = events.size(); i-- > 0;) {
      const Event& event = events[i];
      if (users_only && session::EventTypeOf(event) != session::kEventTypeUser) continue;
      const std::string text = eventTextForCompaction(event);
      // Earlier checkpoint notes are skipped so that stale anchors do not return from a summary.
      if (text.empty() || isSummaryHistoryMessage(text)) continue;
      if (out.objective.empty()) out.objective = extractLabeledClause(text, kObjectiveLabels);
      if (out.blocker.empty()) out.blocker = extractLabeledClause(text, kBlockerLabels);
      if (out.nextAction.empty()) {
        out.nextAction = extractLabeledClause(text, kNextActionEventLabels);
      }
      // Once all three are found, neither pass needs to read further.
      if (!out.objective.empty() && !out.blocker.empty() && !out.nextAction.empty()) return out;
    }
  }
  return out;
}

compactionAnchors mergeCompactionAnchors(const compactionAnchors& first,
                                         const compactionAnchors& second) {
  // A blank value in `second` does not erase `first`. Both sides come back trimmed.
  auto pick = [](const std::string& a, const std::string& b) {
    std::string preferred = TrimSpace(b);
    return preferred.empty() ? TrimSpace(a) : preferred;
  };
  return compactionAnchors{.objective = pick(first.objective, second.objective),
                           .blocker = pick(first.blocker, second.blocker),
                           .nextAction = pick(first.nextAction, second.nextAction)};
}

compactionAnchors preferredCompactionAnchors(std::string_view previous_summary,
                                             const std::vector<Event>& events) {
  // Anchors stated in the newer events override those parsed from the earlier summary, field by
  // field.
  return mergeCompactionAnchors(extractCompactionAnchorsFromText(previous_summary),
                                extractCompactionAnchorsFromEvents(events));
}

// Expects an already lower-cased note. An empty anchor is never missing, and a present one may sit
// anywhere in the note, not just on its label line.
bool anchorMissing(std::string_view lower_note, std::string_view anchor) {
  const std::string value = base::ToLower(TrimSpace(anchor));
  return !value.empty() && lower_note.find(value) == std::string_view::npos;
}

bool compactMarkdownMissingRequiredAnchors(std::string_view note,
                                           const compactionAnchors& anchors) {
  // A blank note counts as missing even when no anchor is required.
  if (base::IsBlank(note)) return true;
  const std::string lower = base::ToLower(note);
  return anchorMissing(lower, anchors.objective) || anchorMissing(lower, anchors.blocker) ||
         anchorMissing(lower, anchors.nextAction);
}

std::string renderCompactionAnchors(const compactionAnchors& anchors) {
  return TrimSpace(anchorLines(anchors, "- "));
}

// ---------------------------------------------------------------------------
// Rendering the history

std::string toolNameForCompaction(const Event& event) {
  // The name is looked for in order: meta nuvrel.runtime.tool.name; then the protocol tool call's
  // name; then the first word of the update title; then the update kind; otherwise "tool". A
  // non-blank title therefore hides the kind.
  const Json& meta = event.Meta.Get();
  if (meta.is_object()) {
    const Json* level = &meta;
    for (std::string_view key : {"nuvrel", "runtime", "tool"}) {
      auto it = level->find(key);
      // Every level of the path must be a JSON object; anything else ends the walk with no name
      // from meta.
      level = (it != level->end() && it->is_object()) ? &*it : nullptr;
      if (level == nullptr) break;
    }
    if (level != nullptr && !level->empty()) {
      auto it = level->find("name");
      if (it != level->end()) {
        if (std::string name = TrimSpace(stringifyAny(&*it)); !name.empty()) return name;
      }
    }
  }
  if (event.Protocol) {
    if (event.Protocol->ToolCall) {
      if (std::string name = TrimSpace(event.Protocol->ToolCall->Name); !name.empty()) return name;
    }
    if (event.Protocol->Update) {
      const std::vector<std::string> words = base::Fields(event.Protocol->Update->Title);
      if (!words.empty()) return words.front();
      if (std::string kind = TrimSpace(event.Protocol->Update->Kind); !kind.empty()) return kind;
    }
  }
  return "tool";
}

// The line is "PLAN: " followed by the event text (up to 140 bytes) and up to four plan entries,
// joined by " | " and capped at 260 bytes. When neither exists it is just "PLAN".
std::string renderPlanEventForCompaction(const Event& event) {
  std::vector<std::string> parts;
  if (const std::string text = eventTextForCompaction(event); !text.empty()) {
    parts.push_back(compactText(text, 140));
  }
  if (event.Protocol && event.Protocol->Plan) {
    std::vector<std::string> items;
    for (const session::ProtocolPlanEntry& entry : event.Protocol->Plan->Entries) {
      // Only entries actually added count toward the four, so blank entries skipped below do not
      // use up a place.
      if (items.size() == 4) break;
      const std::string content = TrimSpace(entry.Content);
      if (content.empty()) continue;
      const std::string status = TrimSpace(entry.Status);
      items.push_back(status.empty() ? content : base::Sprintf("%s [%s]", content, status));
    }
    if (!items.empty()) parts.push_back("entries: " + base::Join(items, "; "));
  }
  if (parts.empty()) return "PLAN";
  return "PLAN: " + compactText(base::Join(parts, " | "), 260);
}

// Each history event becomes one line. Plan, user, assistant, tool call, tool result and
// participant events get their own prefix and cap. Anything else, including a tool call without an
// update or a participant without meta, falls back to its bare text capped at 220 bytes.
std::string renderCompactionEvent(const Event& event) {
  const std::string text = eventTextForCompaction(event);
  const std::string type = session::EventTypeOf(event);
  const session::ProtocolUpdate* update =
      event.Protocol && event.Protocol->Update ? &*event.Protocol->Update : nullptr;
  // An absent input or output still says "null", as the JSON of nothing.
  auto raw = [](const base::JSONMap& value) {
    return value.IsAbsent() ? std::string("null") : stringifyAny(&value.Get());
  };
  if (type == session::kEventTypePlan) return renderPlanEventForCompaction(event);
  // An empty user or assistant text still yields a non-empty line such as "ASSISTANT: ", so the
  // turn stays visible.
  if (type == session::kEventTypeUser) return "USER: " + compactText(text, 260);
  if (type == session::kEventTypeAssistant) return "ASSISTANT: " + compactText(text, 260);
  if (type == session::kEventTypeToolCall && update != nullptr) {
    return base::Sprintf("TOOL_CALL %s: %s", toolNameForCompaction(event),
                         compactText(raw(update->RawInput), 220));
  }
  if (type == session::kEventTypeToolResult) {
    if (update == nullptr) return "TOOL_RESULT: " + compactText(text, 260);
    return base::Sprintf("TOOL_RESULT %s: %s", toolNameForCompaction(event),
                         compactText(raw(update->RawOutput), 260));
  }
  if (type == session::kEventTypeParticipant && !event.Meta.Empty()) {
    return "PARTICIPANT: " + compactText(stringifyAny(&event.Meta.Get()), 220);
  }
  // An event without text renders as "", which the caller drops.
  return compactText(text, 220);
}

std::string renderCheckpointCompactionInput(std::string_view previous_summary,
                                            const std::vector<Event>& events) {
  std::string out;
  // A blank previous summary adds no reference block at all.
  if (!base::IsBlank(previous_summary)) {
    out += "Existing compact checkpoint (reference only):\n";
    out += TrimSpace(previous_summary);
    out += "\n\n";
  }
  out += "New history since the last compact checkpoint:\n";
  for (const Event& event : events) {
    const std::string line = renderCompactionEvent(event);
    if (line.empty()) continue;
    out += line;
    out += '\n';
  }
  // The final trim removes the newline after the last line, and a trailing space left by an empty
  // last line.
  return TrimSpace(out);
}

std::vector<std::vector<Event>> splitEventsByTokenBudget(const std::vector<Event>& events,
                                                         std::int64_t budget) {
  // A budget of zero or less falls back to 24000 estimated tokens.
  if (budget <= 0) budget = 24000;
  std::vector<std::vector<Event>> segments;
  std::vector<Event> current;
  std::int64_t sum = 0;
  for (const Event& event : events) {
    const std::int64_t cost = estimatePromptEventTokens(event);
    // Segments are packed greedily in event order. Because `current` must be non-empty before a
    // cut, an event whose estimate alone exceeds the budget still gets a segment of its own. An
    // empty event list gives no segments.
    if (!current.empty() && sum + cost > budget) {
      segments.push_back(std::move(current));
      current.clear();
      sum = 0;
    }
    current.push_back(session::CloneEvent(event));
    sum += cost;
  }
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

// ---------------------------------------------------------------------------
// Requests

const std::string& compactionInstructionText() {
  // Built once on first use and returned by reference. The golden test pins its exact text.
  static const std::string text = TrimSpace(base::Join(
      {
          "You are performing a CONTEXT CHECKPOINT COMPACTION for a coding agent.",
          "Return only a plain-text handoff note. Do not return JSON. Do not use code fences.",
          "",
          "Rules:",
          "- Start with these three lines when the source provides them:",
          "  Objective: ...",
          "  Blocker: ...",
          "  Next action: ...",
          "- Preserve the current objective, blocker, next action and execution progress with very "
          "high fidelity.",
          "- When newer history states an objective, blocker or next action explicitly, use the "
          "newer "
          "wording instead of the older checkpoint's.",
          "- Treat the existing compact checkpoint as a reference, not as text to keep verbatim.",
          "- Keep durable direction, blockers and execution progress; drop stale, repetitive or "
          "superseded details.",
          "- Ignore acknowledgment-only turns such as \"ack\", \"ok\", or \"done\" unless they "
          "carry "
          "real progress.",
          "- Ignore reply-format scaffolding such as \"reply exactly\" or \"answer with exactly\" "
          "when "
          "extracting durable state.",
          "- After the first lines, continue with a concise plain-text handoff note covering only "
          "the "
          "details needed to continue the task.",
          "- Prefer short bullets or short paragraphs, and keep task, participant and blocker "
          "summaries short but concrete.",
      },
      "\n"));
  return text;
}

const std::string& compactionSalvageInstructionText() {
  // Used only for the single repair request that follows a thin note.
  static const std::string text = TrimSpace(base::Join(
      {
          "You are repairing an empty or low-information context checkpoint for a coding agent.",
          "Return only a plain-text handoff note starting with:",
          "Objective: ...",
          "Blocker: ...",
          "Next action: ...",
          "",
          "Rules:",
          "- Preserve exact wording for the current objective, blockers, and next actions when "
          "available.",
          "- Do not leave Objective or Next action empty if the source contains them.",
          "- Ignore acknowledgment-only turns and reply-format scaffolding.",
          "- After the first lines, add only the minimum extra detail needed to continue the task.",
      },
      "\n"));
  return text;
}

base::Result<model::Response> collectCompactionResponse(const base::Context& ctx,
                                                        const std::shared_ptr<model::LLM>& model,
                                                        model::Request request) {
  // Without a model this returns an error before any request is made.
  if (!model)
    return std::unexpected(base::Error::New("sdk/runtime/local: compact model is required"));
  std::optional<model::Response> kept;
  base::Error err;
  // The callback returning false stops the stream at the first error. Returning true keeps
  // reading, so a later completed response replaces an earlier one.
  model->Generate(ctx, std::move(request))([&](model::StreamEvent item, base::Error item_err) {
    if (item_err) {
      err = std::move(item_err);
      return false;
    }
    // Responses without TurnComplete, and events without a response, are ignored. A stream made
    // only of deltas therefore ends in the "no compaction response" error.
    if (item.Response && item.Response->TurnComplete) kept = std::move(*item.Response);
    return true;
  });
  if (err) return std::unexpected(err);
  if (!kept) {
    return std::unexpected(
        base::Error::New("sdk/runtime/local: model returned no compaction response"));
  }
  return std::move(*kept);
}

base::Result<std::string> salvageCompactMarkdown(const base::Context& ctx,
                                                 const std::shared_ptr<model::LLM>& model,
                                                 std::string_view input, std::string_view rejected,
                                                 const compactionAnchors& anchors) {
  // The repair input repeats the rendered history, then lists the required anchors as bullets,
  // then the rejected note. With no anchors the bullet list is empty and only blank lines separate
  // the sections.
  const std::string message =
      TrimSpace(std::string(input) + "\n\nRequired anchors to preserve:\n" +
                renderCompactionAnchors(anchors) + "\n\nPrevious invalid compact output:\n" +
                std::string(rejected));
  auto response = collectCompactionResponse(
      ctx, model, summaryRequest(compactionSalvageInstructionText(), message));
  if (!response) return std::unexpected(response.error());
  return TrimSpace(normalizeCompactMarkdown(response->Message.TextContent()));
}

base::Result<std::string> modelCompactMarkdown(const base::Context& ctx,
                                               const std::shared_ptr<model::LLM>& model,
                                               std::string_view previous_summary,
                                               const std::vector<Event>& events,
                                               const compactionAnchors& anchors) {
  const std::string input = renderCheckpointCompactionInput(previous_summary, events);
  // Anchors passed in override those found in the events. Anchors from the previous summary enter
  // only through `anchors`.
  const compactionAnchors wanted =
      mergeCompactionAnchors(extractCompactionAnchorsFromEvents(events), anchors);
  auto response =
      collectCompactionResponse(ctx, model, summaryRequest(compactionInstructionText(), input));
  if (!response) return std::unexpected(response.error());
  // The lead is forced in before checking. Any anchor therefore makes even a one-word answer long
  // enough: "ok" with objective "ship it" becomes "CONTEXT CHECKPOINT\nObjective: ship it\n\nok".
  const std::string note = forceContinuityLead(
      TrimSpace(normalizeCompactMarkdown(response->Message.TextContent())), wanted);
  // A note must exceed kMinNoteBytes after trimming and contain every non-empty anchor, in any
  // letter case.
  if (TrimSpace(note).size() > kMinNoteBytes &&
      !compactMarkdownMissingRequiredAnchors(note, wanted)) {
    return note;
  }
  // A thin note gets one repair request; the anchors are forced in again.
  if (auto salvaged = salvageCompactMarkdown(ctx, model, input, note, wanted)) {
    std::string repaired = forceContinuityLead(*salvaged, wanted);
    // The repaired note is checked for length only, since forceContinuityLead has just written the
    // anchors into it.
    if (TrimSpace(repaired).size() > kMinNoteBytes) return repaired;
  }
  // The first note is quoted in the error, capped at 320 bytes.
  return std::unexpected(base::Errorf(
      "sdk/runtime/local: insufficient compact checkpoint payload: %s", compactText(note, 320)));
}

// ---------------------------------------------------------------------------
// Generation

checkpointEngine::checkpointEngine(const CompactionConfig& cfg, compactionSleepFunc sleep)
    : cfg_(normalizeCompactionConfig(cfg)),
      sleep_(sleep ? std::move(sleep) : compactionSleepFunc(sleepCompactionRetryDelay)) {}

base::Result<std::string> checkpointEngine::generateCompactMarkdown(
    const base::Context& ctx, const std::shared_ptr<model::LLM>& model,
    std::string_view previous_summary, const std::vector<Event>& events,
    const compactionAnchors& anchors) const {
  // Retryable errors are handled inside generateCompactMarkdownOnce. Only an overflow reaches the
  // segmented path, which starts at depth 0.
  auto note = generateCompactMarkdownOnce(ctx, model, previous_summary, events, anchors);
  if (note || !isCompactionOverflowError(note.error())) return note;
  return generateCompactMarkdownSegmented(ctx, model, previous_summary, events, anchors, 0);
}

base::Result<std::string> checkpointEngine::generateCompactMarkdownSegmented(
    const base::Context& ctx, const std::shared_ptr<model::LLM>& model,
    std::string_view previous_summary, const std::vector<Event>& events,
    const compactionAnchors& anchors, std::int64_t depth) const {
  // Splitting stops at the depth limit, or when a single event is left. Either way the error is
  // wrapped as a context overflow, so an outer level also treats it as one.
  if (depth >= cfg_.MaxSegmentDepth || events.size() < 2) {
    return std::unexpected(model::NewContextOverflowError(
        base::Error::New("compact segment still exceeds context budget")));
  }
  std::vector<std::vector<Event>> segments =
      splitEventsByTokenBudget(events, cfg_.SegmentTokenBudget);
  // When the whole list fits one estimated segment, it is cut at size/2. For example, three events
  // become segments of 1 and 2.
  if (segments.size() < 2) {
    // The estimate thinks it fits, the model does not: halve it instead.
    const auto half = static_cast<std::ptrdiff_t>(events.size() / 2);
    segments = {std::vector<Event>(events.begin(), events.begin() + half),
                std::vector<Event>(events.begin() + half, events.end())};
  }
  // Segments are summarised in order. Each note becomes the previous summary for the next segment,
  // so the last note covers the whole history.
  std::string rolling(previous_summary);
  for (const std::vector<Event>& segment : segments) {
    auto note = generateCompactMarkdownOnce(ctx, model, rolling, segment, anchors);
    // Only an overflowing segment is split further, one level deeper. Any other error ends the
    // whole generation unchanged.
    if (!note && isCompactionOverflowError(note.error())) {
      note = generateCompactMarkdownSegmented(ctx, model, rolling, segment, anchors, depth + 1);
    }
    if (!note) return note;
    rolling = std::move(*note);
  }
  // The rolling text is normalised once more, so the result carries the header even when the input
  // had none.
  return normalizeCompactMarkdown(rolling);
}

base::Result<std::string> checkpointEngine::generateCompactMarkdownOnce(
    const base::Context& ctx, const std::shared_ptr<model::LLM>& model,
    std::string_view previous_summary, const std::vector<Event>& events,
    const compactionAnchors& anchors) const {
  base::Error last;
  base::Duration delay = cfg_.RetryBaseDelay;
  // Up to MaxRetryAttempts requests are made, with a wait before every attempt after the first.
  for (std::int64_t attempt = 0; attempt < cfg_.MaxRetryAttempts; ++attempt) {
    if (attempt >= 1) {
      // A failed wait, such as one on a cancelled context, ends the loop with that wait's error
      // instead of the model's.
      if (auto slept = sleep_(ctx, std::min(delay, cfg_.RetryMaxDelay)); !slept) {
        return std::unexpected(slept.error());
      }
      // Doubling stops at the ceiling. Example: base 3 s and maximum 8 s give waits of 3 s, then 6
      // s (3 is below 4, so it doubles), then 8 s (6 is at least 4, so the ceiling is used).
      delay = delay >= cfg_.RetryMaxDelay / 2 ? cfg_.RetryMaxDelay : delay * 2;
    }
    auto note = modelCompactMarkdown(ctx, model, previous_summary, events, anchors);
    if (note) return note;
    last = note.error();
    // A request too long for the model stays too long: the caller splits it.
    if (isCompactionOverflowError(last) || !model::IsRetryableLLMError(last)) break;
  }
  return std::unexpected(last);
}

}  // namespace nuvrel::sdk::runtime::local
