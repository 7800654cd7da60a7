// Sub-agent sessions and the panels that show them: which session a message
// or event belongs to, which panels show it, where a panel sits (right
// behind the transcript line of the call that spawned it), moving a
// provisional session to its real key, the three sub-agent messages, and
// opening and closing inline panels.

#include <algorithm>
#include <set>

#include "base/text/text.h"
#include "tui/transcript/subagent_sessions.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

namespace {

// Only the first argument is trimmed and lowered. Every caller passes a lowercase literal, such as
// "spawn", "running" or "waiting_approval", as the second.
bool sameTextIgnoringCase(std::string_view a, std::string_view b) {
  return base::ToLower(base::TrimSpace(a)) == base::ToLower(b);
}

// Empty when the call has no recorded anchor block, and the trimmed block id otherwise.
std::string callAnchorOf(const CallAnchors& anchors, const std::string& callID) {
  const auto& index = anchors.callAnchorIndex();
  const auto it = index.find(callID);
  return it == index.end() ? std::string() : base::TrimSpace(it->second);
}

}  // namespace

// The key is the trimmed spawn id, or the attach id when that is blank. An empty key returns an
// empty key and a null state, and every caller checks for both. On a second sighting blank ids are
// filled in, a non-empty differing agent name replaces the stored one, and an empty status becomes
// "running". A new state takes its start time from the clock.
std::pair<std::string, std::shared_ptr<SubagentSessionState>> Model::ensureSubagentSessionState(
    std::string_view spawnID, std::string_view attachID, std::string_view agent) {
  std::string key = subagentPanelSessionKey(spawnID, attachID);
  if (key.empty()) return {};
  const std::string spawn = base::TrimSpace(spawnID);
  const std::string attach = base::TrimSpace(attachID);
  const std::string name = base::TrimSpace(agent);
  auto& slot = subagent_sessions_[key];
  if (slot) {
    // Completed from what this caller knows, never overwritten.
    if (base::IsBlank(slot->SpawnID) && !spawn.empty()) slot->SpawnID = spawn;
    if (base::IsBlank(slot->AttachID) && !attach.empty()) slot->AttachID = attach;
    if (!name.empty() && slot->Agent != name) slot->Agent = name;
    if (slot->Status.empty()) slot->Status = "running";
  } else {
    slot = NewSubagentSessionState(spawn, attach, name);
    slot->StartedAt = turnEventTime(options_.clock->Now());
  }
  return {std::move(key), slot};
}

std::vector<std::shared_ptr<SubagentPanelBlock>> Model::subagentPanelsForSession(
    const std::string& key) {
  // Candidates are the session's ref list, or, when that is empty, the single latest block id. Ids
  // whose block is no longer in the document are skipped, and the survivors are written back as
  // the ref list. When none survive, the ref list is left as it was.
  if (base::IsBlank(key)) return {};
  std::vector<std::string> candidates;
  if (const auto it = subagent_session_refs_.find(key); it != subagent_session_refs_.end()) {
    candidates = it->second;
  }
  if (candidates.empty()) {
    const auto it = subagent_block_ids_.find(key);
    if (it != subagent_block_ids_.end() && !base::IsBlank(it->second)) {
      candidates.push_back(base::TrimSpace(it->second));
    }
  }
  std::vector<std::shared_ptr<SubagentPanelBlock>> panels;
  std::vector<std::string> kept;
  for (const std::string& id : candidates) {
    auto panel = std::dynamic_pointer_cast<SubagentPanelBlock>(doc_.Find(id));
    if (!panel) continue;
    kept.push_back(id);
    panels.push_back(std::move(panel));
  }
  if (!kept.empty()) subagent_session_refs_[key] = std::move(kept);
  return panels;
}

std::shared_ptr<SubagentPanelBlock> Model::latestSubagentPanelForSession(const std::string& key) {
  // The recorded latest block wins while it is still in the document. Otherwise the last surviving
  // ref takes its place and is recorded as latest, and nullptr means the session has no panel
  // left.
  if (base::IsBlank(key)) return nullptr;
  if (const auto it = subagent_block_ids_.find(key); it != subagent_block_ids_.end()) {
    if (auto panel =
            std::dynamic_pointer_cast<SubagentPanelBlock>(doc_.Find(base::TrimSpace(it->second)))) {
      return panel;
    }
  }
  const auto panels = subagentPanelsForSession(key);
  if (panels.empty()) return nullptr;
  subagent_block_ids_[key] = panels.back()->BlockID();
  return panels.back();
}

void Model::rememberSubagentPanelRef(const std::string& key, const std::string& blockID) {
  // Refs are pruned to blocks still in the document, blockID is added once, and it becomes the
  // latest. So "latest" is the panel touched most recently, which need not be the newest one.
  if (base::IsBlank(key) || base::IsBlank(blockID)) return;
  std::vector<std::string> kept;
  if (const auto it = subagent_session_refs_.find(key); it != subagent_session_refs_.end()) {
    for (const std::string& id : it->second) {
      if (!base::IsBlank(id) && doc_.Find(id)) kept.push_back(id);
    }
  }
  if (std::find(kept.begin(), kept.end(), blockID) == kept.end()) kept.push_back(blockID);
  subagent_session_refs_[key] = std::move(kept);
  subagent_block_ids_[key] = blockID;
}

// Mirrors the shared session state into every panel of the session. This is how a status reaches
// panels other than the one the handler changed.
void Model::syncSubagentSessionPanels(const std::string& key) {
  if (base::IsBlank(key)) return;
  const auto it = subagent_sessions_.find(key);
  if (it == subagent_sessions_.end() || !it->second) return;
  for (const auto& panel : subagentPanelsForSession(key)) {
    mirrorSubagentSession(*panel, it->second);
    markViewportBlockDirty(panel->BlockID());
  }
}

// A panel whose call matches is reused first. Failing that, the latest panel is reused when this
// event names no call, names its call, or it has none. Only when neither fits is a new panel
// appended. A reused panel marks just its block dirty, but an append changes the document's shape
// and needs a structure sync.
std::shared_ptr<SubagentPanelBlock> Model::ensureSubagentPanelBlock(
    std::string_view spawnID, std::string_view attachID, std::string_view agent,
    std::string_view callID, std::string_view anchorTool, bool claim) {
  const auto [key, state] = ensureSubagentSessionState(spawnID, attachID, agent);
  if (key.empty() || !state) return nullptr;
  const std::string call = base::TrimSpace(callID);
  std::shared_ptr<SubagentPanelBlock> reuse;
  if (!call.empty()) {
    for (const auto& panel : subagentPanelsForSession(key)) {
      if (base::TrimSpace(panel->CallID) == call) {
        reuse = panel;
        break;
      }
    }
  }
  if (!reuse) {
    // Events that name no call keep to the latest panel; a panel that never
    // had a call adopts this one.
    auto latest = latestSubagentPanelForSession(key);
    if (latest && (call.empty() || base::TrimSpace(latest->CallID) == call ||
                   base::IsBlank(latest->CallID))) {
      reuse = std::move(latest);
    }
  }
  if (reuse) {
    mirrorSubagentSession(*reuse, state);
    attachSubagentPanelToCall(*reuse, call, anchorTool, claim);
    rememberSubagentPanelRef(key, reuse->BlockID());
    syncInlineSubagentAnchorState(reuse.get());
    markViewportBlockDirty(reuse->BlockID());
    return reuse;
  }
  auto panel = NewSubagentPanelBlock(base::TrimSpace(spawnID), base::TrimSpace(attachID),
                                     base::TrimSpace(agent), call);
  mirrorSubagentSession(*panel, state);
  doc_.Append(panel);
  attachSubagentPanelToCall(*panel, call, anchorTool, claim);
  rememberSubagentPanelRef(key, panel->BlockID());
  syncInlineSubagentAnchorState(panel.get());
  markViewportStructureDirty();
  return panel;
}

// A non-empty callID replaces the panel's call, and an empty one keeps the current call. A panel
// with no call at all is left where it is. Before the move the old call's line is given its closed
// marker, so a line never keeps the open marker for a panel that left it.
void Model::attachSubagentPanelToCall(SubagentPanelBlock& panel, std::string_view callID,
                                      std::string_view anchorTool, bool claim) {
  const std::string call = base::TrimSpace(callID);
  const std::string previous = base::TrimSpace(panel.CallID);
  if (!call.empty()) panel.CallID = call;
  const std::string own = base::TrimSpace(panel.CallID);
  if (own.empty()) return;
  std::string anchor = callAnchorOf(call_anchors_, own);
  // Example: two pending lines named "spawn" in any case give spawns = 2, so the panel stays where
  // it is. Exactly one lets the attach go on as if it were claimed.
  if (!claim && anchor.empty()) {
    // Without a claim only an unambiguous pending SPAWN line will do.
    const auto& pending = call_anchors_.pendingToolAnchors();
    const auto spawns = std::count_if(pending.begin(), pending.end(), [](const toolAnchor& a) {
      return sameTextIgnoringCase(a.toolName, "spawn");
    });
    if (spawns != 1) return;
    claim = true;
  }
  if (!previous.empty() && previous != own) syncInlineSubagentAnchorLabel(previous, false);
  std::string tool = base::TrimSpace(anchorTool);
  // With no tool given, SPAWN is assumed. Tools that isAnchorToolName accepts may take a queued
  // anchor for the call, and only a claim falls back to scanning the transcript.
  if (tool.empty()) tool = "SPAWN";
  if (anchor.empty() && isAnchorToolName(tool)) {
    anchor = call_anchors_.resolveCallAnchor(own, base::ToUpper(tool));
  }
  if (anchor.empty() && claim) anchor = resolveRecentTranscriptAnchor(own, tool);
  if (!anchor.empty()) movePanelBehindAnchor(panel, anchor);
}

// Example: in [line, A, B, after], B is in place because only panels stand between it and the line
// and "after" is not a panel. A is not, because the panel B follows it. A missing anchor skips the
// check. MoveAfter's second value decides whether a structure sync is asked for.
void Model::movePanelBehindAnchor(const SubagentPanelBlock& panel, const std::string& anchorID) {
  // Moving a panel that already stands where the move would put it changes
  // nothing, and would cost a full viewport sync on every streamed event.
  const std::vector<BlockPtr>& blocks = doc_.Blocks();
  const int anchorPos = doc_.Position(anchorID);
  const int pos = doc_.Position(panel.BlockID());
  if (anchorPos >= 0 && pos > anchorPos) {
    bool inPlace = pos + 1 == doc_.Len() || blocks[pos + 1]->Kind() != kBlockSubagent;
    for (int i = anchorPos + 1; inPlace && i < pos; ++i) {
      inPlace = blocks[i]->Kind() == kBlockSubagent;
    }
    if (inPlace) return;
  }
  if (doc_.MoveAfter(panel.BlockID(), anchorID).second) markViewportStructureDirty();
}

// Walks the document from newest to oldest for a tool-styled line whose trimmed upper-case text
// starts with "▸ " and the tool name. It skips lines already anchored to any call, and the line it
// finds is recorded as this call's anchor. Example: with "▸ spawn older", "▸ Spawn newer" and "▸
// BASH ls", SPAWN takes "▸ Spawn newer".
std::string Model::resolveRecentTranscriptAnchor(std::string_view callID,
                                                 std::string_view toolName) {
  const std::string call = base::TrimSpace(callID);
  const std::string tool = base::TrimSpace(toolName);
  if (call.empty() || tool.empty()) return "";
  std::set<std::string> claimed;
  for (const auto& [id, block] : call_anchors_.callAnchorIndex()) {
    std::string b = base::TrimSpace(block);
    if (!b.empty()) claimed.insert(std::move(b));
  }
  const std::string prefix = "▸ " + base::ToUpper(tool);
  const std::vector<BlockPtr>& blocks = doc_.Blocks();
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const auto* line = dynamic_cast<const TranscriptBlock*>(it->get());
    if (line == nullptr || line->Style != tuikit::LineStyleTool) continue;
    if (claimed.contains(line->BlockID())) continue;
    if (!base::ToUpper(base::TrimSpace(line->Raw)).starts_with(prefix)) continue;
    call_anchors_.setCallAnchor(call, line->BlockID());
    return line->BlockID();
  }
  return "";
}

// Moves a session keyed by its call id to the key from the spawn and attach ids, and always
// returns that key. Nothing moves when either key is empty or the two are equal. The kept state is
// the one at the new key, else the old one, else a fresh one. Panels from both keys are gathered
// first, because the erase below drops the old key's lists.
std::string Model::migrateSubagentSession(std::string_view fromCallID, std::string_view spawnID,
                                          std::string_view attachID, std::string_view agent) {
  const std::string fromKey = base::TrimSpace(fromCallID);
  const std::string toKey = subagentPanelSessionKey(spawnID, attachID);
  if (fromKey.empty() || toKey.empty() || fromKey == toKey) return toKey;
  std::vector<std::shared_ptr<SubagentPanelBlock>> panels = subagentPanelsForSession(fromKey);
  for (auto& p : subagentPanelsForSession(toKey)) panels.push_back(std::move(p));

  std::shared_ptr<SubagentSessionState> from;
  if (const auto it = subagent_sessions_.find(fromKey); it != subagent_sessions_.end()) {
    from = it->second;
  }
  std::shared_ptr<SubagentSessionState> to;
  if (const auto it = subagent_sessions_.find(toKey); it != subagent_sessions_.end()) {
    to = it->second;
  }
  if (!to) to = from;
  if (!to) {
    to = NewSubagentSessionState(spawnID, attachID, agent);
    to->StartedAt = turnEventTime(options_.clock->Now());
  }
  // When merging, the longer event list wins, along with the earlier non-zero start time. The old
  // status replaces a new one that is blank or still "running". Example: old {2 events,
  // waiting_approval}, new {0 events, running} gives 2 events and waiting_approval.
  if (from && from != to) {
    if (to->Events().size() < from->Events().size()) to->ResetEvents(from->Events());
    if (to->StartedAt == Time{} || (from->StartedAt != Time{} && from->StartedAt < to->StartedAt)) {
      to->StartedAt = from->StartedAt;
    }
    const std::string fromStatus = base::TrimSpace(from->Status);
    if ((base::IsBlank(to->Status) || sameTextIgnoringCase(to->Status, "running")) &&
        !fromStatus.empty()) {
      to->Status = fromStatus;
    }
  }
  if (!base::IsBlank(spawnID)) to->SpawnID = base::TrimSpace(spawnID);
  if (!base::IsBlank(attachID)) to->AttachID = base::TrimSpace(attachID);
  if (!base::IsBlank(agent)) to->Agent = base::TrimSpace(agent);
  if (base::IsBlank(to->Status)) to->Status = "running";
  subagent_sessions_[toKey] = to;
  subagent_sessions_.erase(fromKey);
  // A panel without a call is given the old key, which was the spawning call's id, so the panel
  // stays tied to that call's line after the move.
  for (const auto& panel : panels) {
    mirrorSubagentSession(*panel, to);
    if (base::IsBlank(panel->CallID)) panel->CallID = fromKey;
    rememberSubagentPanelRef(toKey, panel->BlockID());
    syncInlineSubagentAnchorState(panel.get());
  }
  subagent_session_refs_.erase(fromKey);
  subagent_block_ids_.erase(fromKey);
  return toKey;
}

Cmd Model::handleSubagentStart(const SubagentStartMsg& raw) {
  // The agent's name comes from the model's SPAWN call: it is shown, so it
  // carries no terminal controls.
  SubagentStartMsg msg = raw;
  msg.Agent = tuikit::SanitizeLogText(raw.Agent);
  // A definitive start migrates first, so the lookup below finds the merged state under the real
  // key. A provisional start skips the migration and keeps its own key.
  if (!msg.Provisional)
    migrateSubagentSession(msg.CallID, msg.SpawnID, msg.AttachTarget, msg.Agent);
  const auto [key, state] = ensureSubagentSessionState(msg.SpawnID, msg.AttachTarget, msg.Agent);
  const auto panel = ensureSubagentPanelBlock(msg.SpawnID, msg.AttachTarget, msg.Agent, msg.CallID,
                                              msg.AnchorTool, msg.ClaimAnchor);
  if (state) {
    takeEarliestSubagentStart(*state, msg.OccurredAt);
    if (state->Status.empty()) state->Status = "running";
  }
  // A session already ended starts with its panel closed. Any other session's panel is reopened,
  // which cancels a pending collapse, and shown open.
  if (panel && state) {
    if (isTerminalSubagentState(state->Status)) {
      panel->Terminal = true;
      panel->Expanded = false;
    } else {
      reopenSubagentPanel(*panel);
      panel->Expanded = true;
    }
  }
  syncSubagentSessionPanels(key);
  syncInlineSubagentAnchorState(panel.get());
  // Sent even when the key was empty and nothing was created, so every start asks for a viewport
  // sync.
  return requestStreamViewportSync();
}

Cmd Model::handleSubagentStatus(const SubagentStatusMsg& msg) {
  const auto [key, state] = ensureSubagentSessionState(msg.SpawnID, "", "");
  const auto panel = ensureSubagentPanelBlock(msg.SpawnID, "", "", "", "", false);
  // States and the approval's tool and command come from the sub-agent.
  const std::string status = base::TrimSpace(tuikit::SanitizeLogText(msg.State));
  if (state) {
    takeEarliestSubagentStart(*state, msg.OccurredAt);
    if (!status.empty()) state->Status = status;
  }
  Cmd tick;
  if (panel) {
    if (isTerminalSubagentState(status)) {
      panel->Terminal = true;
      // A panel with no anchor line stays open when the session ends, and then no animation tick
      // is asked for.
      if (subagentHasInlineAnchor(*panel)) {
        scheduleInlineSubagentCollapse(*panel);
        tick = ensurePanelAnimationTick();
      }
    } else {
      reopenSubagentPanel(*panel);
    }
  }
  // The approval row keeps the command's control characters as visible marks rather than dropping
  // them, while the tool name is cleaned like other log text.
  if (state && sameTextIgnoringCase(status, "waiting_approval")) {
    state->AddApprovalEvent(tuikit::SanitizeLogText(msg.ApprovalTool),
                            tuikit::ShowControlCharacters(msg.ApprovalCommand));
  }
  syncSubagentSessionPanels(key);
  syncInlineSubagentAnchorState(panel.get());
  return combineCmds({std::move(tick), requestStreamViewportSync()});
}

Cmd Model::handleSubagentDone(const SubagentDoneMsg& msg) {
  const auto [key, state] = ensureSubagentSessionState(msg.SpawnID, "", "");
  const auto panel = ensureSubagentPanelBlock(msg.SpawnID, "", "", "", "", false);
  const std::string status = tuikit::SanitizeLogText(msg.State);
  if (state) {
    takeEarliestSubagentStart(*state, msg.OccurredAt);
    // Unlike a status message, done always overwrites the status, even with an empty one.
    state->Status = status;
  }
  Cmd tick;
  if (panel) {
    panel->Terminal = isTerminalSubagentState(status);
    // Done is done, whatever state it reports.
    if (subagentHasInlineAnchor(*panel)) {
      scheduleInlineSubagentCollapse(*panel);
      tick = ensurePanelAnimationTick();
    }
  }
  syncSubagentSessionPanels(key);
  syncInlineSubagentAnchorState(panel.get());
  return combineCmds({std::move(tick), requestStreamViewportSync()});
}

void Model::toggleInlineSubagentPanel(SubagentPanelBlock* panel) {
  if (panel == nullptr) return;
  // Toggling cancels any pending collapse and resets the reveal. The pin is set only when a user
  // opens a panel that has ended, and closing it clears the pin.
  panel->CollapseAt = Time{};
  panel->CollapseFrom = Time{};
  panel->VisibleLines = 0;
  panel->Expanded = !panel->Expanded;
  panel->PinnedOpenByUser = panel->Expanded && panel->Terminal;
  syncInlineSubagentAnchorState(panel);
  markViewportBlockDirty(panel->BlockID());
}

std::shared_ptr<SubagentPanelBlock> Model::findInlineSubagentPanelByAnchorBlockID(
    std::string_view id) {
  const std::string anchor = base::TrimSpace(id);
  if (anchor.empty()) return nullptr;
  // Of two panels behind one line the later one is found: the one a reader
  // sees right above whatever follows.
  std::shared_ptr<SubagentPanelBlock> found;
  int foundPos = -1;
  // Keys are copied before the walk because subagentPanelsForSession writes back into
  // subagent_session_refs_.
  std::vector<std::string> keys;
  for (const auto& [key, refs] : subagent_session_refs_) keys.push_back(key);
  for (const std::string& key : keys) {
    for (const auto& panel : subagentPanelsForSession(key)) {
      const std::string call = base::TrimSpace(panel->CallID);
      if (call.empty() || callAnchorOf(call_anchors_, call) != anchor) continue;
      const int pos = doc_.Position(panel->BlockID());
      // Of panels anchored to the same line, the one furthest down the document wins, whatever
      // order the sessions are walked in.
      if (pos > foundPos) {
        foundPos = pos;
        found = panel;
      }
    }
  }
  return found;
}

void Model::syncInlineSubagentAnchorState(const SubagentPanelBlock* panel) {
  if (panel != nullptr) syncInlineSubagentAnchorLabel(panel->CallID, panel->Expanded);
}

void Model::syncInlineSubagentAnchorLabel(std::string_view callID, bool expanded) {
  const std::string call = base::TrimSpace(callID);
  if (call.empty()) return;
  const std::string anchor = callAnchorOf(call_anchors_, call);
  if (anchor.empty()) return;
  TranscriptBlock* line = findTranscriptBlock(anchor);
  if (line == nullptr) return;
  // inlineBashAnchorLabel rewrites the line's marker for the open or closed state. The block is
  // marked dirty only when the text actually changed.
  std::string label = inlineBashAnchorLabel(line->Raw, expanded);
  if (label == line->Raw) return;
  line->Raw = std::move(label);
  markViewportBlockDirty(line->BlockID());
}

bool Model::subagentHasInlineAnchor(const SubagentPanelBlock& panel) const {
  // A panel counts as anchored only when its call is non-blank and has a recorded anchor line.
  const std::string call = base::TrimSpace(panel.CallID);
  return !call.empty() && !callAnchorOf(call_anchors_, call).empty();
}

}  // namespace nuvrel::tui::tuiapp
