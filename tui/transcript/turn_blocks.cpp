/*
 * Holds the state of one agent turn's block: its event log, plus maps recording which tool panels,
 * full outputs, reasoning runs and explorations are open and where each panel is scrolled, all
 * keyed by trimmed ids. Stream, tool, plan and review updates go straight to the log. SetStatus
 * stamps the end time and collapses default-collapsed panels the first time the turn turns
 * terminal. renderBody wires the block's lookups into transcript render options, passes a digest
 * of all those maps along with the runs memo, and gets back row runs. The main block returns the
 * runs as they are; the participant block wraps them with a header and a duration footer,
 * formatted by the free functions at the end.
 */
#include "tui/transcript/turn_blocks.h"

#include <algorithm>
#include <chrono>
#include <typeinfo>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/narrative/narrative_blocks.h"
#include "tui/transcript/terminal_panel.h"
#include "tui/transcript/tool_panels.h"
#include "tui/transcript/transcript_rows.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

using base::ToLower;
using base::TrimSpace;

namespace {

// Returns a view into key, so the caller must keep key alive while it uses the result.
std::string_view trimmed(std::string_view s) {
  return base::TrimRightSpace(base::TrimLeftSpace(s));
}

// A blank or missing key reads as false, so these flags default to closed.
bool storedFlag(const ExpansionMap& m, std::string_view key) {
  const std::string_view k = trimmed(key);
  if (k.empty()) return false;
  auto it = m.find(k);
  return it != m.end() && it->second;
}

// The key is stored trimmed and the stored value flips. The return value is false only for a blank
// key; it says nothing about the new value.
bool toggleStoredFlag(ExpansionMap& m, std::string_view key) {
  const std::string k = TrimSpace(key);
  if (k.empty()) return false;
  m[k] = !storedFlag(m, k);
  return true;
}

}  // namespace

// Tool panels default to open: a blank id or one with no entry counts as expanded, and only a
// stored false collapses a panel.
bool toolPanelExpanded(const ExpansionMap& expanded, std::string_view callID) {
  const std::string_view id = trimmed(callID);
  if (id.empty()) return true;
  auto it = expanded.find(id);
  return it == expanded.end() || it->second;
}

// Returns the new state; a blank id returns false and stores nothing.
bool toggleToolPanelExpanded(ExpansionMap& expanded, std::string_view callID) {
  const std::string id = TrimSpace(callID);
  if (id.empty()) return false;
  const bool next = !toolPanelExpanded(expanded, id);
  expanded[id] = next;
  return next;
}

void setToolPanelExpandedState(ExpansionMap& expanded, std::string_view callID, bool flag) {
  const std::string id = TrimSpace(callID);
  if (id.empty()) return;
  expanded[id] = flag;
}

// With no stored entry a panel starts at offset 0 and follows the tail of its output.
toolPanelScrollState toolPanelScrollStateFromMap(const ScrollStateMap& scroll,
                                                 std::string_view callID) {
  auto it = scroll.find(trimmed(callID));
  if (it != scroll.end()) return it->second;
  return toolPanelScrollState{.Offset = 0, .FollowTail = true};
}

// Each click moves the panel one step. A collapsed panel opens. An open panel with hidden
// arguments or a hidden summary flips its full-output flag and stays open, so clicks alternate
// between summary and full text. Any other open panel collapses. The return is true for every
// nonblank id.
bool toggleToolPanelClick(ExpansionMap& expanded, ExpansionMap& fullOutput,
                          const std::vector<SubagentEvent>& events, std::string_view callID) {
  const std::string id = TrimSpace(callID);
  if (id.empty()) return false;
  if (!toolPanelExpanded(expanded, id)) {
    setToolPanelExpandedState(expanded, id, true);
    return true;
  }
  if (toolPanelHasHiddenToolArgs(events, id) || toolPanelHasHiddenSummary(events, id)) {
    toggleStoredFlag(fullOutput, id);
    return true;
  }
  toggleToolPanelExpanded(expanded, id);
  return true;
}

// Trimmed call ids of tool events, each once, in the order first seen; the membership check is a
// linear search per event.
std::vector<std::string> collectToolPanelCallIDs(const std::vector<SubagentEvent>& events) {
  std::vector<std::string> ids;
  for (const SubagentEvent& e : events) {
    if (e.Kind != SubagentEventKind::Tool) continue;
    std::string id = TrimSpace(e.CallID);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

// Takes the map by value and returns it. Only ids that shouldDefaultCollapseCallID selects are set
// to false; every other entry, including earlier clicks, is kept.
ExpansionMap collapseToolPanelsForEvents(ExpansionMap expanded,
                                         const std::vector<SubagentEvent>& events) {
  for (const std::string& id : collectToolPanelCallIDs(events)) {
    if (shouldDefaultCollapseCallID(events, id)) expanded[id] = false;
  }
  return expanded;
}

// Scans backward, so the most recent update for the id wins.
std::optional<SubagentEvent> latestToolEventForCallID(const std::vector<SubagentEvent>& events,
                                                      std::string_view callID) {
  const std::string id = TrimSpace(callID);
  if (id.empty()) return std::nullopt;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind == SubagentEventKind::Tool && TrimSpace(it->CallID) == id) return *it;
  }
  return std::nullopt;
}

// Only the latest update counts: an earlier done update does not make a call final if a later one
// is not done.
std::optional<SubagentEvent> finalToolEventForCallID(const std::vector<SubagentEvent>& events,
                                                     std::string_view callID) {
  auto latest = latestToolEventForCallID(events, callID);
  if (!latest || !latest->Done) return std::nullopt;
  return latest;
}

// Arguments count as hidden when the trimmed FullArgs is nonblank and differs from the trimmed
// Args.
bool toolPanelHasHiddenToolArgs(const std::vector<SubagentEvent>& events, std::string_view callID) {
  auto e = latestToolEventForCallID(events, callID);
  if (!e) return false;
  const std::string full = TrimSpace(e->FullArgs);
  return !full.empty() && full != TrimSpace(e->Args);
}

// Only finished calls that have grouping disabled or a terminal-panel kind have a summary, and it
// hides output only when there are more nonempty lines than kPanelSummaryLines.
bool toolPanelHasHiddenSummary(const std::vector<SubagentEvent>& events, std::string_view callID) {
  auto e = finalToolEventForCallID(events, callID);
  if (!e) return false;
  if (!e->DisableGrouping && !isTerminalPanelToolKind(e->Name, e->ToolKind)) return false;
  return nonEmptyToolOutputLines(e->Output).size() > static_cast<std::size_t>(kPanelSummaryLines);
}

// ---------------------------------------------------------------------------

acpTurnBlockBase::acpTurnBlockBase(std::string_view sessionID)
    : SessionID(TrimSpace(sessionID)),
      StartedAt(std::chrono::system_clock::now()),
      id_(NewBlockID()) {
  // The log calls this hook to collapse a panel, and going through setToolPanelExpanded also drops
  // that panel's full-output flag.
  log_.CollapseToolPanel = [this](const std::string& id) { setToolPanelExpanded(id, false); };
}

// These update methods only forward to the log; the render path reads log_.Events afterwards.
void acpTurnBlockBase::AppendStreamChunk(SubagentEventKind kind, std::string_view chunk) {
  log_.AppendStreamChunk(kind, chunk);
}
void acpTurnBlockBase::ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text) {
  log_.ReplaceFinalStreamChunk(kind, text);
}
void acpTurnBlockBase::AppendStreamChunk(SubagentEventKind kind, std::string_view chunk,
                                         std::initializer_list<Time> times) {
  log_.AppendStreamChunk(kind, chunk, times);
}
void acpTurnBlockBase::ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text,
                                               std::initializer_list<Time> times) {
  log_.ReplaceFinalStreamChunk(kind, text, times);
}
void acpTurnBlockBase::UpdateTool(std::string_view callID, std::string_view name,
                                  std::string_view args, std::string_view output, bool done,
                                  bool err) {
  log_.UpdateTool(callID, name, args, output, done, err);
}
void acpTurnBlockBase::UpdateToolWithMeta(std::string_view callID, std::string_view name,
                                          std::string_view args, std::string_view output, bool done,
                                          bool err, ToolUpdateMeta meta) {
  log_.UpdateToolWithMeta(callID, name, args, output, done, err, std::move(meta));
}
void acpTurnBlockBase::UpdatePlan(std::vector<planEntryState> entries) {
  log_.UpdatePlan(std::move(entries));
}
void acpTurnBlockBase::AddApprovalReviewEvent(std::string_view callID, std::string_view tool,
                                              std::string_view command, std::string_view status,
                                              std::string_view text) {
  log_.AddApprovalReviewEvent(callID, tool, command, status, text);
}

// The status is stored trimmed and lowercased. Only the first terminal status stamps EndedAt (the
// given time, or now when it is zero) and collapses panels, so panels the user reopens stay open
// through later terminal updates. A non-terminal status clears EndedAt so a resumed turn is
// stamped again. Each waiting_approval call appends an approval event.
void acpTurnBlockBase::SetStatus(std::string_view status, std::string_view approvalTool,
                                 std::string_view approvalCommand, Time at) {
  Status = ToLower(TrimSpace(status));
  if (participantTurnIsTerminal(Status)) {
    if (EndedAt == Time{}) {
      EndedAt = at == Time{} ? std::chrono::system_clock::now() : at;
      ExpandedTools = collapseToolPanelsForEvents(std::move(ExpandedTools), log_.Events);
    }
  } else {
    EndedAt = Time{};
  }
  if (Status == "waiting_approval") log_.AddApprovalEvent(approvalTool, approvalCommand);
}

bool acpTurnBlockBase::toolPanelExpanded(std::string_view callID) const {
  return tuiapp::toolPanelExpanded(ExpandedTools, callID);
}
bool acpTurnBlockBase::toolPanelFullOutput(std::string_view callID) const {
  return storedFlag(ExpandedToolOutput, callID);
}
toolPanelScrollState acpTurnBlockBase::toolPanelScroll(std::string_view callID) const {
  return toolPanelScrollStateFromMap(ToolPanelScroll, callID);
}
bool acpTurnBlockBase::reasoningExpanded(std::string_view key) const {
  return storedFlag(ExpandedThought, key);
}
bool acpTurnBlockBase::explorationExpanded(std::string_view key) const {
  return storedFlag(ExpandedExplore, key);
}
// Collapsing also erases the full-output flag, so reopening the panel shows its summary first.
void acpTurnBlockBase::setToolPanelExpanded(std::string_view callID, bool expanded) {
  const std::string id = TrimSpace(callID);
  if (id.empty()) return;
  ExpandedTools[id] = expanded;
  if (!expanded) ExpandedToolOutput.erase(id);
}
bool acpTurnBlockBase::toggleReasoningExpanded(std::string_view key) {
  return toggleStoredFlag(ExpandedThought, key);
}
bool acpTurnBlockBase::toggleExplorationExpanded(std::string_view key) {
  return toggleStoredFlag(ExpandedExplore, key);
}
bool acpTurnBlockBase::toggleToolPanelClick(std::string_view callID) {
  return tuiapp::toggleToolPanelClick(ExpandedTools, ExpandedToolOutput, log_.Events, callID);
}

// Rows come from the block's panel cache, keyed by the request and the current scroll; a null
// result becomes no rows.
std::vector<RenderedRow> acpTurnBlockBase::renderToolPanelRows(const toolPanelRenderRequest& req) {
  SharedRows rows = renderCachedToolPanelRows(&toolPanelRenderCache_, toolPanelScroll(req.callID),
                                              req, renderUncached);
  return rows ? *rows : std::vector<RenderedRow>{};
}

// Mixes the size, every key and every value of the four flag maps and the scroll map into one
// hash, with false and true encoded as 2 and 1. Any click or scroll therefore changes the value
// the memo compares against.
std::size_t acpTurnBlockBase::flagsDigest() const {
  std::size_t h = 0;
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const auto flags = [&](const ExpansionMap& m) {
    mix(m.size());
    for (const auto& [k, v] : m) {
      mix(std::hash<std::string>{}(k));
      mix(v ? 1U : 2U);
    }
  };
  for (const ExpansionMap* m :
       {&ExpandedTools, &ExpandedToolOutput, &ExpandedThought, &ExpandedExplore}) {
    flags(*m);
  }
  mix(ToolPanelScroll.size());
  for (const auto& [k, v] : ToolPanelScroll) {
    mix(std::hash<std::string>{}(k));
    mix(static_cast<std::size_t>(v.Offset));
    mix(v.FollowTail ? 1U : 2U);
  }
  return h;
}

// The options are rebuilt on each render with lambdas that capture this, so they must not be kept
// past the call. The width is clamped to at least 8 cells.
RowRuns acpTurnBlockBase::renderBody(const BlockRenderContext& ctx) {
  acpTranscriptRenderOptions opts = turnBlockRenderOptions();
  opts.ToolPanelExpanded = [this](const std::string& id) { return toolPanelExpanded(id); };
  opts.ToolPanelFullOutput = [this](const std::string& id) { return toolPanelFullOutput(id); };
  opts.RenderToolPanelRows = [this](const toolPanelRenderRequest& r) {
    return renderToolPanelRows(r);
  };
  opts.ExplorationExpanded = [this](const std::string& k) { return explorationExpanded(k); };
  opts.ToolPanelScrollState = [this](const std::string& id) { return toolPanelScroll(id); };
  opts.ReasoningExpanded = [this](const std::string& k) { return reasoningExpanded(k); };
  opts.Memo = &runsMemo_;
  opts.FlagsDigest = flagsDigest();
  RowRuns runs =
      renderACPTranscriptRuns(id_, log_.Events, Status, std::max(ctx.Width, 8), ctx, opts);
  // A finished turn changes only when clicked or resized: the rows of its
  // stretches are not kept for as long as the transcript lives.
  if (participantTurnIsTerminal(Status)) runsMemo_.stretches = {};
  return runs;
}

// Flattening loses the shared-run identity that RenderRuns keeps for the viewport.
std::vector<RenderedRow> MainACPTurnBlock::Render(BlockRenderContext ctx) {
  return flattenRowRuns(renderBody(ctx));
}

RowRuns MainACPTurnBlock::RenderRuns(BlockRenderContext ctx) {
  // A subclass may draw other rows through Render: it is asked for those.
  if (typeid(*this) != typeid(MainACPTurnBlock)) return Block::RenderRuns(std::move(ctx));
  return renderBody(ctx);
}

ParticipantTurnBlock::ParticipantTurnBlock(std::string_view sessionID, std::string_view actor)
    : acpTurnBlockBase(sessionID), Actor(TrimSpace(actor)) {}

// The body is rendered only while expanded, so a collapsed block shows its header alone. A
// terminal turn with no body and a blank actor yields no rows at all. The footer is added only for
// terminal turns and only when its text is not blank.
std::vector<RenderedRow> ParticipantTurnBlock::Render(BlockRenderContext ctx) {
  std::vector<RenderedRow> body;
  if (Expanded) body = flattenRowRuns(renderBody(ctx));
  const bool terminal = participantTurnIsTerminal(Status);
  if (body.empty() && terminal && TrimSpace(Actor).empty()) return {};
  const std::string header = renderParticipantTurnHeader(*this, ctx);
  std::vector<RenderedRow> rows{
      RenderedRow{.Styled = header, .Plain = base::term::Strip(header), .BlockID = BlockID()}};
  if (!Expanded) return rows;
  for (RenderedRow& r : body) rows.push_back(std::move(r));
  if (terminal) {
    const std::string footer = renderParticipantTurnFooter(*this, ctx);
    std::string plain = base::term::Strip(footer);
    if (!TrimSpace(plain).empty()) {
      rows.push_back(
          RenderedRow{.Styled = footer, .Plain = std::move(plain), .BlockID = BlockID()});
    }
  }
  return rows;
}

std::shared_ptr<MainACPTurnBlock> NewMainACPTurnBlock(std::string_view sessionID) {
  return std::make_shared<MainACPTurnBlock>(sessionID);
}

std::shared_ptr<ParticipantTurnBlock> NewParticipantTurnBlock(std::string_view sessionID,
                                                              std::string_view actor) {
  return std::make_shared<ParticipantTurnBlock>(sessionID, actor);
}

// ---------------------------------------------------------------------------

std::string renderParticipantTurnHeader(const ParticipantTurnBlock& block,
                                        const BlockRenderContext& ctx) {
  // The glyph shows ▾ or ▸ depending on Expanded, in warning colour for interrupted or
  // waiting_approval, error colour for failed, and prompt style otherwise; a "· label" follows
  // only when the status has a label.
  const tuikit::Theme& theme = ctx.Theme;
  const std::string status = ToLower(TrimSpace(block.Status));
  base::term::Style glyphStyle = theme.PromptStyle().Bold();
  if (status == "interrupted" || status == "waiting_approval") {
    glyphStyle = tuikit::fgStyle(theme.Warning).Bold();
  } else if (status == "failed") {
    glyphStyle = tuikit::fgStyle(theme.Error).Bold();
  }
  std::string out = glyphStyle.Render(block.Expanded ? "▾" : "▸");
  out += " " + renderParticipantActorLabel(block.Actor, theme);
  const std::string label = participantTurnStatusLabel(block.Status);
  if (!label.empty()) out += " " + tuikit::quietStyle(theme, theme.MutedText).Render("· " + label);
  return out;
}

std::string renderParticipantTurnFooter(const ParticipantTurnBlock& block,
                                        const BlockRenderContext& ctx) {
  // No footer unless both times are set and the end comes after the start. The divider is at least
  // 12 cells wide.
  if (block.StartedAt == Time{} || block.EndedAt == Time{} || block.EndedAt <= block.StartedAt) {
    return "";
  }
  const std::string text =
      centeredDivider(std::max(ctx.Width, 12), formatTurnDuration(block.EndedAt - block.StartedAt));
  return tuikit::quietStyle(ctx.Theme, ctx.Theme.HelpHintFg).Render(text);
}

std::string renderParticipantActorLabel(std::string_view actor, const tuikit::Theme& theme) {
  // The name is drawn in bold primary text and any detail in muted brackets after it.
  auto [name, detail] = splitParticipantActor(actor);
  std::string out = tuikit::fgStyle(theme.TextPrimary).Bold().Render(name);
  if (!detail.empty()) {
    out += " " + tuikit::quietStyle(theme, theme.MutedText).Render("[" + detail + "]");
  }
  return out;
}

// Splits "name (detail)" at the last '(' only when the string ends with ')' and both parts are
// nonblank once trimmed. For example, "coder (fast)" gives {"coder", "fast"}, while "(x)", "a ()"
// and "a (b) c" all return the whole string as the name.
std::pair<std::string, std::string> splitParticipantActor(std::string_view actor) {
  const std::string a = TrimSpace(actor);
  if (a.empty()) return {"", ""};
  const std::size_t open = a.rfind('(');
  const std::size_t close = a.rfind(')');
  if (open != std::string::npos && open > 0 && close == a.size() - 1 && close > open + 1) {
    std::string name = TrimSpace(std::string_view(a).substr(0, open));
    std::string detail = TrimSpace(std::string_view(a).substr(open + 1, close - open - 1));
    if (!name.empty() && !detail.empty()) return {std::move(name), std::move(detail)};
  }
  return {a, ""};
}

// Ordinary running or finished states have no label. failed and interrupted come back lowercased,
// waiting_approval gains a space, and any other status keeps its trimmed original case, so "
// Timed_Out " gives "Timed_Out".
std::string participantTurnStatusLabel(std::string_view status) {
  const std::string trimmed = TrimSpace(status);
  const std::string s = ToLower(trimmed);
  if (s.empty() || s == "running" || s == "completed" || s == "prompting" || s == "initializing") {
    return "";
  }
  if (s == "failed" || s == "interrupted") return s;
  if (s == "waiting_approval") return "waiting approval";
  return trimmed;
}

}  // namespace nuvrel::tui::tuiapp
