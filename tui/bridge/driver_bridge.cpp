/*
 * Connects the terminal UI to a driver: it fills the program's unset callbacks with driver-backed
 * ones, runs typed lines, and forwards a turn's event envelopes to the program. Envelopes leave
 * the turn through pumpEnvelopes, where a narrative batcher merges runs of streaming assistant
 * chunks sharing a key; each envelope it does not absorb is sent, may start a terminal stream
 * forwarder that pumps its own subscription through a terminal batcher, and may open an approval
 * prompt. Turn forwarding waits for the streams it started before returning.
 */
#include "tui/bridge/driver_bridge.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "tui/bridge/command_route.h"
#include "tui/bridge/connect_wizard.h"
#include "tui/bridge/slash_backends.h"
#include "tui/bridge/turn_streams.h"
#include "tui/composer/clipboard.h"
#include "tui/overlays/approval_prompt.h"
#include "tui/transcript/approval_text.h"
#include "tui/transcript/chunk_merge.h"
#include "tui/transcript/transcript_event.h"

namespace nuvrel::tui::tuiapp {

namespace core = gateway::core;

namespace {

// A NUL between parts keeps apart keys that plain concatenation would merge, such as {"ab","c"}
// and {"a","bc"}, as long as no part holds a NUL itself.
constexpr char kKeySep = '\0';

std::string joinKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back(kKeySep);
    key.append(p);
    first = false;
  }
  return key;
}

// Without a sender the caller's context is used as is.
base::Context bound(const base::Context& ctx, ProgramSender* sender) {
  return sender != nullptr ? sender->bindContext(ctx) : ctx;
}

// Reads `q` until it closes or `ctx` ends, flushing the batcher on a steady
// 16 ms tick; `deliver` takes every envelope the batcher did not absorb.
void pumpEnvelopes(const base::Context& ctx, base::Chan<core::EventEnvelope>& q,
                   gatewayEnvelopeBatcher& batcher, const SendFunc& send,
                   const std::function<void(const core::EventEnvelope&)>& deliver) {
  // The first flush comes one tick after the pump starts, then every tick; each wait below ends by
  // next_tick, so a quiet queue still flushes on time.
  auto next_tick = std::chrono::steady_clock::now() + kForwardTick;
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_tick) {
      batcher.flush(send);
      next_tick = std::chrono::steady_clock::now() + kForwardTick;
    }
    std::optional<core::EventEnvelope> env;
    {
      // The deadline is derived from ctx, so cancelling ctx also ends the wait; cancel() releases
      // the derived context whatever Pop returned.
      auto [wait, cancel] = base::WithDeadline(ctx, next_tick);
      env = q.Pop(wait);
      cancel();
    }
    if (env) {
      // enqueue has already flushed any pending envelope when it returns false, so the merged
      // chunk goes out before this one and order is kept.
      if (!batcher.enqueue(send, *env)) deliver(*env);
      continue;
    }
    // An empty Pop may be a tick timeout, a cancel or a closed queue; only a cancel, or a closed
    // and drained queue, ends the pump, and the final flush keeps a half-built batch from being
    // lost.
    if (ctx.Done() || (q.Closed() && q.Size() == 0)) {
      batcher.flush(send);
      return;
    }
  }
}

// The mode label the filled status callback last saw, read by ModeLabel.
struct rememberedLabel {
  // Guards label between the status callback that writes it and ModeLabel, which reads it.
  std::mutex mu;
  std::string label;
  void set(std::string v) {
    std::lock_guard lk(mu);
    label = std::move(v);
  }
  std::string get() {
    std::lock_guard lk(mu);
    return label;
  }
};

// The real clipboard; inside the running program the OSC 52 sequence goes
// out between two frames rather than into the middle of one.
ClipboardSystem clipboardSystemFor(const std::shared_ptr<ProgramSender>& sender) {
  ClipboardSystem sys = DefaultClipboardSystem();
  if (!sender) return sys;
  // The lambda holds the sender's shared_ptr; when writeRaw reports failure the sequence goes
  // straight to the terminal device.
  sys.osc52_output = [sender, device = sys](std::string_view seq) -> base::Status {
    if (sender->writeRaw(std::string(seq))) return base::Ok();
    return writeToTerminalDevice(device, seq);
  };
  return sys;
}

}  // namespace

// Reads a string or number field of an object; a number comes back as JSON text, 3 as "3". Missing
// fields, other types and a non-object give an empty string.
std::string rawString(const core::JSONMap& raw, std::string_view key) {
  const base::Json& m = raw.Get();
  if (!m.is_object()) return "";
  auto it = m.find(std::string(key));
  if (it == m.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// True for a JSON true or a string equal to "true" ignoring case and outer spaces; "1", 1 and all
// else are false.
bool rawBool(const core::JSONMap& raw, std::string_view key) {
  const base::Json& m = raw.Get();
  if (!m.is_object()) return false;
  auto it = m.find(std::string(key));
  if (it == m.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return base::EqualFold(base::TrimSpace(it->get<std::string>()), "true");
  return false;
}

// Only non-final, ui_only assistant messages in the assistant role batch; an empty key with false
// sends the envelope alone.
std::pair<std::string, bool> gatewayNarrativeBatchKey(const core::EventEnvelope& env) {
  const core::Event& ev = env.Event;
  if (env.Err || ev.Kind != core::kEventAssistantMessage || !ev.Narrative) return {};
  const core::NarrativePayload& n = *ev.Narrative;
  if (n.Role != core::kRoleAssistant || n.Final || base::TrimSpace(n.Visibility) != "ui_only") {
    return {};
  }
  const bool reasoning = !n.ReasoningText.empty();
  const bool answer = !n.Text.empty();
  // Exactly one of reasoning or answer text must be present, and the kind ends the key, so
  // reasoning chunks never merge into answer chunks or the reverse.
  if (reasoning == answer) return {};
  // The origin's scope wins when set; otherwise the narrative's own.
  const std::string scope = ev.Origin && !ev.Origin->Scope.empty() ? ev.Origin->Scope : n.Scope;
  return {
      joinKey({base::TrimSpace(ev.HandleID), base::TrimSpace(ev.RunID), base::TrimSpace(ev.TurnID),
               base::TrimSpace(ev.SessionRef.SessionID), base::TrimSpace(scope),
               gatewayEventScopeID(ev), base::TrimSpace(n.ParticipantID), base::TrimSpace(n.Actor),
               base::TrimSpace(n.UpdateType), reasoning ? "reasoning" : "answer"}),
      true};
}

// Only running tool results with text batch; the key holds call, tool, task, terminal and stream,
// so chunks of different streams stay apart.
std::pair<std::string, bool> gatewayTerminalBatchKey(const core::EventEnvelope& env) {
  const core::Event& ev = env.Event;
  if (env.Err || ev.Kind != core::kEventToolResult || !ev.ToolResult) return {};
  const core::ToolResultPayload& r = *ev.ToolResult;
  if (!rawBool(r.RawOutput, "running") || rawString(r.RawOutput, "text").empty()) return {};
  return {
      joinKey({base::TrimSpace(ev.HandleID), base::TrimSpace(ev.RunID), base::TrimSpace(ev.TurnID),
               base::TrimSpace(ev.SessionRef.SessionID), base::TrimSpace(r.CallID),
               base::TrimSpace(r.ToolName), rawString(r.RawOutput, "task_id"),
               rawString(r.RawOutput, "terminal_id"), rawString(r.RawOutput, "stream")}),
      true};
}

core::EventEnvelope cloneGatewayTerminalEnvelope(const core::EventEnvelope& env) {
  // Records hold their tables by value: a copy is already private.
  return env;
}

// Text and reasoning are appended; cursor and time come from the newer envelope so the merged one
// reports the latest position, and every other field stays as in the first.
void mergeGatewayNarrativeEnvelope(core::EventEnvelope& pending,
                                   const core::EventEnvelope& incoming) {
  if (!pending.Event.Narrative || !incoming.Event.Narrative) return;
  pending.Cursor = incoming.Cursor;
  pending.Event.OccurredAt = incoming.Event.OccurredAt;
  pending.Event.Narrative->Text += incoming.Event.Narrative->Text;
  pending.Event.Narrative->ReasoningText += incoming.Event.Narrative->ReasoningText;
}

// BASH output, in any case, is appended after its boundary is normalised against the held text;
// other tools go through mergeSubagentStreamChunk, whose result replaces the held text.
void mergeGatewayTerminalEnvelope(core::EventEnvelope& pending,
                                  const core::EventEnvelope& incoming) {
  if (!pending.Event.ToolResult || !incoming.Event.ToolResult) return;
  pending.Cursor = incoming.Cursor;
  pending.Event.OccurredAt = incoming.Event.OccurredAt;
  core::ToolResultPayload& p = *pending.Event.ToolResult;
  const core::ToolResultPayload& in = *incoming.Event.ToolResult;
  base::Json& out = p.RawOutput.Mutable();
  // Indexing below needs an object; a non-object output is replaced by an empty one.
  if (!out.is_object()) out = base::Json::object();
  const std::string chunk = rawString(in.RawOutput, "text");
  if (!chunk.empty()) {
    const std::string have = rawString(p.RawOutput, "text");
    if (base::EqualFold(base::TrimSpace(p.ToolName), "BASH")) {
      out["text"] = have + normalizeSubagentChunkBoundary(have, chunk);
    } else {
      out["text"] = mergeSubagentStreamChunk(have, chunk);
    }
  }
  const base::Json& src = in.RawOutput.Get();
  if (!src.is_object()) return;
  // These status fields take the newer value when the newer envelope has them; fields it lacks
  // keep their earlier value.
  for (const char* key : {"running", "state", "stdout_cursor", "stderr_cursor", "exit_code"}) {
    if (auto it = src.find(key); it != src.end()) out[key] = *it;
  }
}

// Trace: A1 and A2 with one key leave a single merged A pending; B with another key flushes A and
// becomes pending; an unbatchable C flushes B and returns false, so the caller sends C itself.
bool gatewayEnvelopeBatcher::enqueue(const SendFunc& send, const core::EventEnvelope& env) {
  auto [key, ok] = key_(env);
  if (!ok) {
    flush(send);
    return false;
  }
  if (pending_ && pending_key_ == key) {
    merge_(*pending_, env);
    return true;
  }
  flush(send);
  pending_ = env;
  pending_key_ = std::move(key);
  return true;
}

// Pending state is cleared before send runs; with no send set the envelope is dropped.
void gatewayEnvelopeBatcher::flush(const SendFunc& send) {
  if (!pending_) return;
  core::EventEnvelope env = std::move(*pending_);
  pending_.reset();
  pending_key_.clear();
  if (send) send(std::move(env));
}

gatewayEnvelopeBatcher gatewayNarrativeBatcher() {
  return gatewayEnvelopeBatcher(gatewayNarrativeBatchKey, mergeGatewayNarrativeEnvelope);
}

gatewayEnvelopeBatcher gatewayTerminalBatcher() {
  return gatewayEnvelopeBatcher(gatewayTerminalBatchKey, mergeGatewayTerminalEnvelope);
}

// Returns a latch set once the stream's pump has flushed and ended, or nullptr when there is no
// sender, the driver cannot stream, nothing was subscribed or the forwarder did not start.
std::shared_ptr<base::Latch> startTerminalStreamForwarder(const base::Context& ctx,
                                                          const std::shared_ptr<driver::Driver>& d,
                                                          ProgramSender* sender,
                                                          const core::EventEnvelope& env) {
  if (sender == nullptr) return nullptr;
  const base::Context c = sender->bindContext(ctx);
  auto streams = std::dynamic_pointer_cast<driver::StreamDriver>(d);
  if (!streams) return nullptr;
  std::shared_ptr<base::Chan<core::EventEnvelope>> q = streams->SubscribeStream(c, env);
  if (!q) return nullptr;
  auto done = std::make_shared<base::Latch>();
  const bool started = sender->startForwarder([c, q, sender, done] {
    gatewayEnvelopeBatcher batcher = gatewayTerminalBatcher();
    const SendFunc send = sender->sendFunc();
    pumpEnvelopes(c, *q, batcher, send, [&send](const core::EventEnvelope& e) { send(e); });
    done->Set();
  });
  return started ? done : nullptr;
}

void forwardGatewayTurnEvents(const base::Context& ctx, const std::shared_ptr<driver::Driver>& d,
                              const std::shared_ptr<driver::Turn>& turn, ProgramSender* sender) {
  if (sender == nullptr || !turn) return;
  const base::Context c = sender->bindContext(ctx);
  const SendFunc send = sender->sendFunc();
  gatewayEnvelopeBatcher batcher = gatewayNarrativeBatcher();
  turnStreamForwarders streams;
  pumpEnvelopes(c, turn->Events(), batcher, send, [&](const core::EventEnvelope& env) {
    send(env);
    // Every delivered envelope is offered to the stream set, with a null latch when no stream was
    // started for it.
    streams.started(env, startTerminalStreamForwarder(c, d, sender, env));
    streams.observe(env);
    const core::Event& ev = env.Event;
    // Only approval requests and reviews that are not automatic open a prompt, carrying whether
    // the projected approval is allowed.
    if ((ev.Kind == core::kEventApprovalRequested || ev.Kind == core::kEventApprovalReview) &&
        ev.ApprovalPayload && !isAutomaticApprovalEvent(&*ev.ApprovalPayload)) {
      sendApprovalPrompt(c, turn, &*ev.ApprovalPayload, send, sender,
                         TranscriptEventsMsg{ProjectApprovalAllowed(ev)});
    }
  });
  // Their streams run on tasks of their own and may still be sending.
  streams.waitEnded(c, kEndedStreamWait);
}

// Order matters: connect lines first, then dispatchable slash commands, then @ mentions, and only
// then a submission, the one path that needs a driver.
TaskResultMsg executeLineViaDriverWithContext(const base::Context& ctx,
                                              const std::shared_ptr<driver::Driver>& d,
                                              ProgramSender* sender, const std::string& text,
                                              const std::vector<driver::Attachment>& attachments,
                                              const driver::SubmissionMode& mode) {
  const base::Context c = bound(ctx, sender);
  const std::string trimmed = base::TrimSpace(text);
  // Its words may hold a key: such a line runs here even while an external
  // controller holds the session, and never leaves the UI.
  if (isConnectLine(trimmed)) return dispatchSlashCommandWithContext(c, d, sender, trimmed);
  if (isDispatchableSlashCommandWithContext(c, d.get(), trimmed)) {
    return dispatchSlashCommandWithContext(c, d, sender, trimmed);
  }
  if (trimmed.starts_with('@')) return dispatchMentionCommandWithContext(c, d, sender, trimmed);
  if (!d) return TaskResultMsg{.Err = base::Error::New("submit: no driver")};
  driver::Submission sub;
  sub.Text = text;
  sub.Mode = mode;
  // Only each attachment's name and offset go into the submission.
  for (const driver::Attachment& a : attachments) sub.Attachments.push_back({a.Name, a.Offset});
  // The untrimmed text is submitted; trimming only chose the path.
  return followGatewayTurn(c, d, d->Submit(c, sub), sender, "submit");
}

TaskResultMsg followGatewayTurn(const base::Context& ctx, const std::shared_ptr<driver::Driver>& d,
                                base::Result<std::shared_ptr<driver::Turn>> turn,
                                ProgramSender* sender, std::string_view label) {
  // A failed submit becomes a friendly error under the label; a null turn without error ends
  // quietly with no turn divider.
  if (!turn) return TaskResultMsg{.Err = friendlyCommandError(label, turn.error())};
  if (!*turn) return TaskResultMsg{.SuppressTurnDivider = true};
  if (sender != nullptr) {
    forwardGatewayTurnEvents(ctx, d, *turn, sender);
  } else {
    // Without a sender the events are drained and dropped, so Close is reached only once Pop
    // yields nothing more.
    while ((*turn)->Events().Pop(ctx)) {
    }
  }
  (void)(*turn)->Close();
  return TaskResultMsg{};
}

// Only unset callbacks are filled, so a caller's own always wins. Line, connect, clipboard, status
// and mode-label callbacks are set even without a driver; the rest need one and are skipped when d
// is null.
Config ConfigFromDriver(std::shared_ptr<driver::Driver> d, std::shared_ptr<ProgramSender> sender,
                        Config cfg) {
  cfg.Driver = d;
  if (cfg.StreamTickInterval <= base::Duration::zero()) cfg.StreamTickInterval = kForwardTick;
  if (sender) {
    cfg.Context = sender->bindContext(cfg.Context);
    cfg.ProgramSender = sender;
  }
  const base::Context ctx = cfg.Context;
  // The caller's list is kept apart so each refresh rebuilds from it rather than from an already
  // extended list.
  const std::vector<std::string> given = cfg.Commands;
  cfg.Commands = appendAgentSlashCommandsWithContext(ctx, d.get(), given);
  ProgramSender* s = sender.get();

  if (!cfg.ExecuteLine) {
    cfg.ExecuteLine = [ctx, d, s](const driver::Submission& sub) {
      return executeLineViaDriverWithContext(ctx, d, s, sub.Text, sub.Attachments, sub.Mode);
    };
  }
  if (!cfg.ExecuteConnect) {
    cfg.ExecuteConnect = [ctx, d, s](const driver::ConnectConfig& config) {
      return connectWithConfig(ctx, d.get(), s, config);
    };
  }
  // Both clipboard directions share one system built for this sender.
  if (!cfg.ReadClipboardText || !cfg.WriteClipboardText) {
    const ClipboardSystem clip = clipboardSystemFor(sender);
    if (!cfg.ReadClipboardText) {
      cfg.ReadClipboardText = [clip] { return defaultReadClipboardText(clip); };
    }
    if (!cfg.WriteClipboardText) {
      cfg.WriteClipboardText = [clip](const std::string& text) {
        return defaultWriteClipboardText(clip, text);
      };
    }
  }
  // Shared by RefreshStatus and ModeLabel: ModeLabel reports what the last status refresh saw,
  // empty before the first. With a caller's RefreshStatus nothing fills it, so the default
  // ModeLabel is then always empty.
  auto label = std::make_shared<rememberedLabel>();
  if (!cfg.RefreshStatus) {
    cfg.RefreshStatus = [ctx, d, label]() -> std::pair<std::string, std::string> {
      auto st = d ? d->Status(ctx)
                  : base::Result<driver::StatusSnapshot>(
                        std::unexpected(base::Error::New("tui/gatewaydriver: no driver")));
      // A failed status read clears the label so a stale mode is not shown.
      if (!st) {
        label->set("");
        return {"not configured", ""};
      }
      label->set(base::TrimSpace(st->ModeLabel));
      std::string model = base::TrimSpace(st->Model);
      if (model.empty()) model = "not configured (/connect)";
      // An empty model shows a hint to run /connect; the second value is the context usage text.
      return {model, formatContextUsageStatus(st->TotalTokens, st->ContextWindowTokens)};
    };
    if (!cfg.ModeLabel) cfg.ModeLabel = [label] { return label->get(); };
  } else if (!cfg.ModeLabel) {
    cfg.ModeLabel = [] { return std::string(); };
  }
  if (!d) return cfg;
  if (!cfg.RefreshCommands) {
    // The list as start-up draws it, again: an external agent may advertise
    // its commands after the hand-off or change them later, and a tick that
    // raced an /agent command is put right by the next one.
    cfg.RefreshCommands = [ctx, d, given]() -> std::optional<std::vector<std::string>> {
      // Without the controller's status the list says nothing new. The
      // status is read once: it costs as much as the session is long.
      auto status = d->AgentStatus(ctx);
      if (!status) return std::nullopt;
      return appendAgentSlashCommandsForStatus(ctx, d.get(), given, status);
    };
  }
  if (!cfg.RefreshWorkspace) cfg.RefreshWorkspace = [d] { return d->WorkspaceDir(); };
  if (!cfg.MentionComplete) {
    cfg.MentionComplete = [ctx, d](const std::string& q, int limit) {
      return d->CompleteMention(ctx, q, limit);
    };
  }
  if (!cfg.FileComplete) {
    cfg.FileComplete = [ctx, d](const std::string& q, int limit) {
      return d->CompleteFile(ctx, q, limit);
    };
  }
  if (!cfg.SkillComplete) {
    cfg.SkillComplete = [ctx, d](const std::string& q, int limit) {
      return d->CompleteSkill(ctx, q, limit);
    };
  }
  if (!cfg.ResumeComplete) {
    cfg.ResumeComplete = [ctx, d](const std::string& q, int limit) {
      return d->CompleteResume(ctx, q, limit);
    };
  }
  if (!cfg.SlashArgComplete) {
    cfg.SlashArgComplete = [ctx, d](const std::string& command, const std::string& q, int limit) {
      return d->CompleteSlashArg(ctx, command, q, limit);
    };
  }
  if (!cfg.CancelRunning) {
    // CancelRunning reports only whether Interrupt succeeded.
    cfg.CancelRunning = [ctx, d] { return d->Interrupt(ctx).has_value(); };
  }
  if (!cfg.ToggleMode) {
    cfg.ToggleMode = [ctx, d]() -> base::Result<std::string> {
      auto st = d->CycleSessionMode(ctx);
      if (!st) return std::unexpected(st.error());
      // The result is the hint built from the cycled status; a failed cycle passes its error on.
      return modeToggleHint(*st);
    };
  }
  return cfg;
}

}  // namespace nuvrel::tui::tuiapp
