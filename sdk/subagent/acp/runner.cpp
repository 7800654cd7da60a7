#include "sdk/subagent/acp/runner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "base/text/text.h"
#include "sdk/internal/acputil/acputil.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"
#include "sdk/subagent/acp/translate.h"

extern char** environ;

namespace nuvrel::sdk::subagent::acp {

namespace schema = ::nuvrel::acp::schema;
namespace client = ::nuvrel::acp::client;
using base::TrimSpace;
using internal::acputil::FirstNonBlank;

namespace {

constexpr std::size_t kPreviewBytes = 160;
constexpr std::size_t kPreviewHead = 80;
constexpr std::size_t kPreviewTail = 48;
constexpr std::string_view kPreviewMarker = " ...[truncated]... ";
// Between two messages of the child that a tool call or plan sets apart.
constexpr std::string_view kMessageBreak = "\n\n";
constexpr int kFailureStderrBytes = 4096;
// How much of what a child said is kept (the report's answer): the head and
// the latest part around a marker, as a command's long output is cut.
constexpr std::size_t kKeptTextBytes = 256 * 1024;
constexpr std::size_t kKeptHeadBytes = 16 * 1024;
constexpr std::string_view kKeptMarker = "\n...[truncated]...\n";
constexpr char kStopCancelled[] = "cancelled";

// Read by our own agent when it runs as a child: it must not delegate again.
constexpr char kEnableSpawnVariable[] = "SDK_ACP_ENABLE_SPAWN";

schema::RequestPermissionResponse Selected(std::string option_id) {
  return schema::RequestPermissionResponse{
      .Outcome = {.Outcome = "selected", .OptionID = std::move(option_id)}};
}

// The preview of one line: trimmed, and cut around the marker when long.
// Views throughout: a line may be megabytes long, and only its ends are
// read.
std::string PreviewOfLine(std::string_view line_in) {
  const std::string_view line = base::TrimRightSpace(base::TrimLeftSpace(line_in));
  if (line.size() <= kPreviewBytes) return std::string(line);
  return TrimSpace(line.substr(0, kPreviewHead)) + std::string(kPreviewMarker) +
         TrimSpace(line.substr(line.size() - kPreviewTail));
}

bool IsSelf(std::string_view name) {
  return base::EqualFold(TrimSpace(name), kSelfAgent);
}

// This process's environment without `withheld`; none (the child inherits
// ours whole) when nothing is withheld.
std::optional<std::vector<std::string>> environWithout(const std::vector<std::string>& withheld) {
  if (withheld.empty()) return std::nullopt;
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::ranges::find(withheld, name) == withheld.end()) env.emplace_back(text);
  }
  return env;
}

}  // namespace

// All fields below `mu` are guarded by it; the others are set before the run
// is shared and never change.
struct childRun {
  std::string taskID;
  std::shared_ptr<stream::Sink> sink;
  std::shared_ptr<base::Clock> clock;
  base::Context ctx;  // the child's whole life: cancelling it kills the process
  std::function<void()> cancel;
  std::shared_ptr<client::Client> client;
  std::atomic<bool> closed = false;  // the client was closed (once only)

  mutable std::shared_mutex mu;
  delegation::Anchor anchor;
  std::string state;
  std::string outputPreview;
  std::string result;
  // What the child said, kept whole up to kKeptTextBytes, beyond that its
  // head and latest part around a marker.
  std::string agentText;
  std::size_t messageStart = 0;  // where the latest message begins in agentText
  bool agentResends = false;     // the child resends whole messages
  std::size_t lineStart = 0;     // where its last line begins
  bool messageEnded = false;     // a tool call or plan came after it
  bool saidThisPrompt = false;   // the current prompt added to agentText
  base::Time updatedAt;
  bool running = false;
  std::shared_ptr<base::Latch> done;  // the current prompt's end
  std::uint64_t prompts = 0;          // prompts sent; the last one is current

  // Keeps agentText within twice kKeptTextBytes: past it, the text becomes
  // its first kKeptHeadBytes, the marker and its last kKeptTextBytes, so the
  // copying is paid once per kKeptTextBytes said. A message cut this way is
  // no longer compared with repeats of it.
  void boundAgentTextLocked() {
    if (agentText.size() <= 2 * kKeptTextBytes) return;
    const std::size_t cut = agentText.size() - kKeptTextBytes;
    std::string kept = agentText.substr(0, kKeptHeadBytes);
    if (agentText.compare(kKeptHeadBytes, kKeptMarker.size(), kKeptMarker) != 0) {
      kept += kKeptMarker;
    }
    const std::size_t shift = cut - kept.size();
    kept.append(agentText, cut, std::string::npos);
    agentText = std::move(kept);
    messageStart = messageStart >= cut ? messageStart - shift : agentText.size();
    lineStart = lineStart >= cut ? lineStart - shift : kKeptHeadBytes + kKeptMarker.size();
  }

  void closeClient(const base::Context& ctx) {
    if (client && !closed.exchange(true)) (void)client->Close(ctx);
  }

  delegation::Result reportLocked() const {
    return delegation::CloneResult({.State = state,
                                    .Running = running,
                                    .Yielded = running,
                                    .OutputPreview = outputPreview,
                                    .Result = running ? std::string() : result,
                                    .UpdatedAt = updatedAt});
  }

  // One update of the child: the preview, its event and, for message and
  // thought text, its frame. The frame is published under the lock so that
  // frames keep the order of the updates.
  void handleUpdate(const client::UpdateEnvelope& envelope) {
    std::unique_lock lk(mu);
    updatedAt = clock->Now();
    const ChildIdentity identity{.Anchor = anchor, .TaskID = taskID};
    std::optional<session::Event> event;
    std::string text;
    std::string stream = "stdout";
    const client::Update& update = envelope.Update;
    if (auto* change = std::get_if<schema::ToolCallUpdate>(&update)) {
      outputPreview = CompactPreview(ToolActivity(
          change->Title.value_or(""), change->Kind.value_or(""), change->Status.value_or("")));
      messageEnded = true;
      event = ACPUpdateEvent(identity, envelope.SessionID, update, updatedAt);
    } else if (auto* call = std::get_if<schema::ToolCall>(&update)) {
      outputPreview = CompactPreview(ToolActivity(call->Title, call->Kind, call->Status));
      messageEnded = true;
      event = ACPUpdateEvent(identity, envelope.SessionID, update, updatedAt);
    } else if (auto* chunk = std::get_if<client::ContentChunk>(&update)) {
      const std::string piece = internal::acputil::ChunkText(chunk->Content);
      if (piece.empty()) return;
      if (chunk->SessionUpdate == schema::kUpdateAgentMessageChunk) {
        const bool apart = messageEnded && !agentText.empty();
        const std::size_t before = agentText.size();
        std::optional<std::string> delta =
            AppendAgentMessage(agentText, messageStart, agentResends, messageEnded, piece);
        if (delta) {
          saidThisPrompt = true;
          messageEnded = false;
          if (const std::size_t brk = delta->find_last_of("\r\n"); brk != std::string::npos) {
            lineStart = before + brk + 1;
          }
          boundAgentTextLocked();
        }
        // Work per chunk stays with the chunk: the preview reads the last
        // line only, unless that is blank.
        const std::string_view last_line =
            std::string_view(agentText).substr(std::min(lineStart, agentText.size()));
        outputPreview =
            base::IsBlank(last_line) ? CompactPreview(agentText) : PreviewOfLine(last_line);
        if (!delta || delta->empty()) return;
        text = *delta;
        // The event is the message's own text; only the output stream
        // carries the break between messages.
        event = ACPUpdateEvent(identity, envelope.SessionID, update, updatedAt,
                               apart ? text.substr(kMessageBreak.size()) : text);
      } else if (chunk->SessionUpdate == schema::kUpdateAgentThoughtChunk) {
        text = piece;
        stream = "reasoning";
        event = ACPUpdateEvent(identity, envelope.SessionID, update, updatedAt, text);
      } else {
        return;
      }
    } else if (std::holds_alternative<schema::PlanUpdate>(update)) {
      outputPreview = "updating plan";
      messageEnded = true;
      event = ACPUpdateEvent(identity, envelope.SessionID, update, updatedAt);
    } else {
      return;
    }
    if ((text.empty() && !event) || !sink) return;
    stream::Frame frame{
        .Ref = {.SessionID = FirstNonBlank({envelope.SessionID, anchor.SessionID}),
                .TaskID = FirstNonBlank({taskID, anchor.TaskID})},
        .Stream = stream,
        .Text = std::move(text),
        .State = state,
        .Running = running,
        .Event = std::move(event),
        .UpdatedAt = updatedAt,
    };
    sink->PublishStream(ctx, frame);
  }

  // One prompt, from its sending to the report of its end. A child whose
  // prompt failed, was interrupted or stopped as cancelled is closed before
  // the end is signalled: a waiter never sees a finished prompt whose child
  // still runs. The close happens outside the lock, as the client's read
  // loop may be waiting for it to deliver a last update.
  // `number` and `signal` are the prompt's own, taken when it was sent.
  void drivePrompt(const base::Context& prompt_ctx, const std::string& prompt, std::uint64_t number,
                   const std::shared_ptr<base::Latch>& signal) {
    std::string session_id;
    {
      std::shared_lock lk(mu);
      session_id = anchor.SessionID;
    }
    auto reply = client->Prompt(prompt_ctx, session_id, prompt);
    // A prompt killed with its child may fail as a lost connection before
    // it sees its context end: an ended context is an interruption all the
    // same.
    const bool interrupted =
        !reply && (base::Is(reply.error(), base::Canceled) || prompt_ctx.Done());
    const bool stopped_cancelled =
        reply && base::EqualFold(TrimSpace(reply->StopReason), kStopCancelled);
    if (!reply || stopped_cancelled) closeClient(base::WithoutCancel(prompt_ctx));

    std::string failure;
    if (!reply && !interrupted) {
      failure = reply.error().Message();
      if (std::string tail = client->StderrTail(kFailureStderrBytes); !base::IsBlank(tail)) {
        failure += "\nstderr:\n" + tail;
      }
    }

    std::unique_lock lk(mu);
    // A cancelled child may have been given a follow-up before this prompt
    // ended: that one reports for itself.
    if (number != prompts) {
      signal->Set();
      return;
    }
    running = false;
    updatedAt = clock->Now();
    if (interrupted) {
      if (state != delegation::kStateCancelled) {
        state = outputPreview = delegation::kStateInterrupted;
      }
      result.clear();
    } else if (!reply) {
      state = delegation::kStateFailed;
      outputPreview = CompactPreview(failure);
      result.clear();
    } else if (stopped_cancelled) {
      state = outputPreview = delegation::kStateCancelled;
    } else {
      if (saidThisPrompt) result = agentText;
      if (base::IsBlank(result)) result = TrimSpace(outputPreview);
      state = delegation::kStateCompleted;
      outputPreview = CompactPreview(outputPreview);
    }
    // The turn's end, so that the task that follows the child stores it at
    // once, whether or not anything waits for it.
    if (sink) {
      sink->PublishStream(ctx,
                          stream::Frame{.Ref = {.SessionID = anchor.SessionID,
                                                .TaskID = FirstNonBlank({taskID, anchor.TaskID})},
                                        .State = state,
                                        .Running = false,
                                        .UpdatedAt = updatedAt});
    }
    signal->Set();
  }
};

namespace {

delegation::Result WaitRun(const base::Context& ctx, const childRun& run,
                           std::int64_t yield_time_ms) {
  if (yield_time_ms > 0) {
    std::shared_ptr<base::Latch> signal;
    {
      std::shared_lock lk(run.mu);
      signal = run.done;
    }
    // Capped, as a deadline that far off would overflow the clock: a year
    // is as good as forever for a wait.
    constexpr std::int64_t kLongestWaitMS = std::int64_t{366} * 24 * 3600 * 1000;
    auto [bounded, stop] =
        base::WithTimeout(ctx, std::chrono::milliseconds(std::min(yield_time_ms, kLongestWaitMS)));
    (void)signal->Wait(bounded);
    stop();
  }
  std::shared_lock lk(run.mu);
  return run.reportLocked();
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress text

std::string CompactPreview(std::string_view text_in) {
  // Trimmed, the text ends in a line that is not blank: the last line.
  const std::string_view text = base::TrimRightSpace(base::TrimLeftSpace(text_in));
  if (text.empty()) return "";
  const std::size_t brk = text.find_last_of("\r\n");
  return PreviewOfLine(brk == std::string_view::npos ? text : text.substr(brk + 1));
}

std::string ToolActivity(std::string_view title, std::string_view kind, std::string_view status) {
  if (!base::IsBlank(title)) return base::ToLower(TrimSpace(title));
  if (!base::IsBlank(kind)) {
    std::string out = base::ToLower(TrimSpace(kind));
    if (!base::IsBlank(status)) out += " " + base::ToLower(TrimSpace(status));
    return out;
  }
  return "working";
}

std::optional<std::string> AppendAgentMessage(std::string& said, std::size_t& messageStart,
                                              bool& resends, bool newMessage,
                                              std::string_view chunk) {
  if (chunk.empty()) return std::nullopt;
  if (newMessage && !said.empty()) {
    said += kMessageBreak;
    messageStart = said.size();
    said += chunk;
    return std::string(kMessageBreak) + std::string(chunk);
  }
  messageStart = std::min(messageStart, said.size());
  const std::optional<std::string_view> delta = internal::acputil::MessageChunkDelta(
      std::string_view(said).substr(messageStart), chunk, resends);
  if (!delta) return std::nullopt;
  std::string out(*delta);
  said += out;
  return out;
}

ApprovalRequest TranslateApprovalRequest(std::string_view agent_id, const SpawnContext& spawn,
                                         const plugin::AgentConfig& agent,
                                         const schema::RequestPermissionRequest& request) {
  ApprovalRequest out;
  out.SessionRef = session::NormalizeSessionRef(spawn.SessionRef);
  out.Session = session::CloneSession(spawn.Session);
  out.TaskID = TrimSpace(spawn.TaskID);
  out.Agent = FirstNonBlank({agent.Name, agent_id});
  out.Mode = TrimSpace(spawn.Mode);
  const schema::ToolCallUpdate& call = request.ToolCall;
  out.ToolCall = {.ID = TrimSpace(call.ToolCallID),
                  .Name = internal::acputil::ToolCallName(call),
                  .Kind = TrimSpace(call.Kind.value_or("")),
                  .Title = TrimSpace(call.Title.value_or("")),
                  .Status = TrimSpace(call.Status.value_or("")),
                  .RawInput = internal::acputil::RawMap(call.RawInput)};
  for (const auto& option : request.Options) {
    out.Options.push_back({.ID = TrimSpace(option.OptionID),
                           .Name = TrimSpace(option.Name),
                           .Kind = TrimSpace(option.Kind)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The runner

bool ChildSpawnDisabled() {
  const char* value = std::getenv(kChildNoSpawnVariable);
  return value != nullptr && TrimSpace(value) == "1";
}

std::string ParentSessionID(const base::Context& ctx, session::ChildClaims* claims,
                            std::string_view app, std::string_view user) {
  const char* parent = std::getenv(kParentSessionVariable);
  const char* token = std::getenv(kParentClaimVariable);
  if (claims == nullptr || parent == nullptr || token == nullptr) return "";
  std::string id = TrimSpace(parent);
  if (id.empty()) return "";
  const session::SessionRef ref{
      .AppName = std::string(app), .UserID = std::string(user), .SessionID = id};
  return claims->RedeemChildClaim(ctx, ref, TrimSpace(token)) ? id : "";
}

base::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<Registry> registry,
                                                RunnerOptions options) {
  if (!registry) {
    return std::unexpected(base::Error::New("sdk/subagent/acp: registry is required"));
  }
  if (!options.Clock) options.Clock = base::SystemClock();
  if (options.MaxChildren == 0) {
    options.MaxChildren = kDefaultMaxChildren;
    if (const char* value = std::getenv(kMaxChildrenVariable); value != nullptr) {
      const std::string text = TrimSpace(value);
      std::size_t n = 0;
      if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
          ec == std::errc() && end == text.data() + text.size() && n > 0) {
        options.MaxChildren = n;
      }
    }
  }
  return std::shared_ptr<Runner>(new Runner(std::move(registry), std::move(options)));
}

Runner::Runner(std::shared_ptr<Registry> registry, RunnerOptions options)
    : registry_(std::move(registry)), options_(std::move(options)) {}

Runner::~Runner() {
  std::vector<std::shared_ptr<childRun>> all;
  {
    std::unique_lock lk(mu_);
    for (auto& [id, runs] : runs_) all.insert(all.end(), runs.begin(), runs.end());
  }
  // Ending each child's context kills its process; the prompts in flight
  // then end, and what is left is closed (its threads joined) here.
  for (const auto& run : all) run->cancel();
  prompts_.Wait();
  for (const auto& run : all) run->closeClient(base::Context::Background());
}

base::Status Runner::admitChild() {
  std::shared_ptr<childRun> idle;
  {
    std::unique_lock lk(mu_);
    std::size_t live = starting_;
    base::Time idle_since;
    for (const auto& [id, runs] : runs_) {
      for (const auto& run : runs) {
        if (run->closed || run->ctx.Done()) continue;
        ++live;
        std::shared_lock run_lk(run->mu);
        if (!run->running && (!idle || run->updatedAt.Before(idle_since))) {
          idle = run;
          idle_since = run->updatedAt;
        }
      }
    }
    if (live < options_.MaxChildren) {
      idle.reset();
    } else if (!idle) {
      return std::unexpected(base::Errorf(
          "sdk/subagent/acp: %d sub-agents are already working, the most this program runs at "
          "once; wait for one to finish (TASK wait) or cancel one (TASK cancel), then SPAWN "
          "again",
          options_.MaxChildren));
    }
    ++starting_;
  }
  // An idle child holds a whole program for a follow-up that may never
  // come: it makes room for one that has work.
  if (idle) {
    idle->cancel();
    idle->closeClient(base::Context::Background());
  }
  return base::Ok();
}

void Runner::releaseStart() {
  std::unique_lock lk(mu_);
  if (starting_ > 0) --starting_;
}

std::string Runner::nextAgentID(std::string_view name) {
  std::string prefix = base::ToLower(TrimSpace(name));
  if (prefix.empty()) prefix = "agent";
  const std::uint64_t n = counter_.fetch_add(1) + 1;
  return base::Sprintf("%s-%03d", prefix, n);
}

client::PermissionHandler Runner::permissionChain(const SpawnContext& spawn,
                                                  const plugin::AgentConfig& agent,
                                                  const std::string& agent_id,
                                                  const base::Context& life) const {
  return [bridge = options_.PermissionBridge, handler = options_.PermissionHandler, spawn, agent,
          agent_id, life](const base::Context& ctx, const schema::RequestPermissionRequest& request)
             -> base::Result<schema::RequestPermissionResponse> {
    if (bridge) {
      return bridge->RequestPermission(ctx,
                                       {.Spawn = spawn,
                                        .Agent = delegation::NormalizeAgent(
                                            {.Name = agent.Name, .Description = agent.Description}),
                                        .AgentID = TrimSpace(agent_id),
                                        .Request = request});
    }
    if (handler) return handler(ctx, request);
    if (auto answer = internal::acputil::AutoApproveAllOnce(spawn.Mode, agent.Name, request);
        answer.Selected) {
      return Selected(answer.OptionID);
    }
    if (spawn.ApprovalRequester) {
      // A cancelled child is not waited for: nobody needs that decision.
      auto [ask_ctx, stop] = base::WithCancel(ctx);
      base::Registration on_end = life.OnDone(stop);
      auto response = spawn.ApprovalRequester->RequestSubagentApproval(
          ask_ctx, TranslateApprovalRequest(agent_id, spawn, agent, request));
      on_end.Reset();
      stop();
      if (!response) return std::unexpected(response.error());
      // The approved flag is not read: only a chosen option answers the child.
      auto picked = internal::acputil::SelectedOutcome(response->Outcome, response->OptionID);
      if (picked.Selected) return Selected(picked.OptionID);
    }
    return Selected(internal::acputil::RejectOnce(request.Options).OptionID);
  };
}

base::Result<std::pair<delegation::Anchor, delegation::Result>> Runner::Spawn(
    const base::Context& ctx, const SpawnContext& spawn, const delegation::Request& request) {
  auto agent = Lookup(registry_.get(), request.Agent);
  if (!agent) return std::unexpected(agent.error());
  if (auto admitted = admitChild(); !admitted) return std::unexpected(admitted.error());
  struct startRelease {
    Runner* runner;
    ~startRelease() { runner->releaseStart(); }
  } release{this};

  auto run = std::make_shared<childRun>();
  run->taskID = TrimSpace(spawn.TaskID);
  run->sink = spawn.Streams;
  run->clock = options_.Clock;
  run->state = delegation::kStateRunning;
  run->running = true;
  run->updatedAt = options_.Clock->Now();
  run->done = std::make_shared<base::Latch>();
  run->prompts = 1;
  // The child outlives the call that starts it: its context keeps the
  // call's values but not its cancellation or deadline.
  std::tie(run->ctx, run->cancel) = base::WithCancel(base::WithoutCancel(ctx));

  const std::string agent_id = nextAgentID(agent->Name);
  std::optional<std::map<std::string, std::string>> env;
  if (!agent->Env.empty()) env = agent->Env;
  // The claim that proves our child the delegating session's: dropped once
  // the child answered "session/new" or failed, as the child redeemed it.
  struct claimDrop {
    std::shared_ptr<session::ChildClaims> claims;
    session::SessionRef ref;
    std::string token;
    ~claimDrop() {
      if (claims && !token.empty()) {
        (void)claims->RedeemChildClaim(base::Context::Background(), ref, token);
      }
    }
  } claim{.claims = options_.Claims, .ref = spawn.SessionRef, .token = {}};
  if (IsSelf(agent->Name)) {
    if (!env) env.emplace();
    (*env)[kEnableSpawnVariable] = "0";
    (*env)[kChildNoSpawnVariable] = "1";
    // Set even when empty: a variable of this program's own environment is
    // never handed on as the child's proof.
    std::string parent = TrimSpace(spawn.SessionRef.SessionID);
    if (!parent.empty() && claim.claims) {
      // Without a claim the child is the user's own session, never lost.
      if (auto token = claim.claims->IssueChildClaim(ctx, claim.ref)) claim.token = *token;
    }
    (*env)[kParentSessionVariable] = claim.token.empty() ? "" : parent;
    (*env)[kParentClaimVariable] = claim.token;
  }
  client::Config cfg{
      .Command = agent->Command,
      .Args = agent->Args,
      .Env = std::move(env),
      .WorkDir = internal::acputil::PickWorkDir(agent->WorkDir, spawn.CWD),
      .ClientInfo = options_.ClientInfo,
      // Weak: the run owns the client, whose read loop calls this.
      .OnUpdate =
          [weak = std::weak_ptr<childRun>(run)](const client::UpdateEnvelope& envelope) {
            if (auto self = weak.lock()) self->handleUpdate(envelope);
          },
      .OnPermissionRequest = permissionChain(spawn, *agent, agent_id, run->ctx),
      .ParentEnv = environWithout(agent->WithheldEnv),
  };
  auto started = client::Start(run->ctx, std::move(cfg));
  if (!started) {
    run->cancel();
    return std::unexpected(started.error());
  }
  run->client = std::move(*started);
  auto fail =
      [&](base::Error err) -> base::Result<std::pair<delegation::Anchor, delegation::Result>> {
    run->cancel();
    run->closeClient(ctx);
    return std::unexpected(std::move(err));
  };
  // An agent that never answers its start-up would hold the call forever.
  const auto limit = internal::acputil::StartupTimeout(agent->StartupTimeoutMS);
  auto [startup, stop_startup] = base::WithTimeout(ctx, limit);
  auto startupFailed = [&](const base::Error& cause) {
    const bool timed_out = startup.Done() && !ctx.Done();
    stop_startup();
    run->cancel();
    // Closed first: the stderr copier is joined, so its tail is whole.
    run->closeClient(base::WithoutCancel(ctx));
    return fail(internal::acputil::StartupFailure(
        "sdk/subagent/acp", agent->Name, cause, timed_out, limit,
        run->client->StderrTail(internal::acputil::kStartupStderrBytes)));
  };
  if (auto init = run->client->Initialize(startup); !init) return startupFailed(init.error());
  auto opened = run->client->NewSession(startup, TrimSpace(spawn.CWD));
  if (!opened) return startupFailed(opened.error());
  stop_startup();
  const std::string session_id = TrimSpace(opened->SessionID);
  // A child without a session id could never be waited on or cancelled.
  if (session_id.empty()) {
    return fail(base::Errorf("sdk/subagent/acp: agent %q returned no session id", agent->Name));
  }

  delegation::Anchor anchor{
      .TaskID = run->taskID, .SessionID = session_id, .Agent = agent->Name, .AgentID = agent_id};
  {
    std::unique_lock lk(run->mu);
    run->anchor = anchor;
  }
  {
    std::unique_lock lk(mu_);
    runs_[session_id].push_back(run);
  }
  startPrompt(run, run->ctx, TrimSpace(request.Prompt), 1, run->done);
  return std::pair{anchor, WaitRun(ctx, *run, 0)};
}

void Runner::startPrompt(const std::shared_ptr<childRun>& run, const base::Context& ctx,
                         std::string prompt, std::uint64_t number,
                         std::shared_ptr<base::Latch> signal) {
  prompts_.Go([run, ctx, prompt = std::move(prompt), number, signal = std::move(signal)] {
    run->drivePrompt(ctx, prompt, number, signal);
  });
}

base::Result<std::shared_ptr<childRun>> Runner::lookup(const delegation::Anchor& anchor) const {
  const std::string session_id = TrimSpace(anchor.SessionID);
  if (session_id.empty()) {
    return std::unexpected(base::Error::New("sdk/subagent/acp: session_id is required"));
  }
  const std::string agent_id = TrimSpace(anchor.AgentID);
  std::shared_lock lk(mu_);
  if (auto it = runs_.find(session_id); it != runs_.end()) {
    // The latest child of the id, unless the anchor names which one.
    for (auto run = it->second.rbegin(); run != it->second.rend(); ++run) {
      if (agent_id.empty()) return *run;
      std::shared_lock run_lk((*run)->mu);
      if ((*run)->anchor.AgentID == agent_id) return *run;
    }
  }
  return std::unexpected(base::Errorf("sdk/subagent/acp: child session %q not found", session_id));
}

base::Result<delegation::Result> Runner::Wait(const base::Context& ctx,
                                              const delegation::Anchor& anchor,
                                              std::int64_t yield_time_ms) {
  auto run = lookup(anchor);
  if (!run) return std::unexpected(run.error());
  return WaitRun(ctx, **run, yield_time_ms);
}

base::Result<delegation::Result> Runner::Continue(const base::Context& ctx,
                                                  const delegation::Anchor& anchor,
                                                  const delegation::ContinueRequest& request) {
  auto found = lookup(anchor);
  if (!found) return std::unexpected(found.error());
  const std::shared_ptr<childRun>& run = *found;
  std::string prompt = TrimSpace(request.Prompt);
  if (prompt.empty()) {
    return std::unexpected(base::Error::New("sdk/subagent/acp: continuation prompt is required"));
  }
  std::uint64_t number = 0;
  std::shared_ptr<base::Latch> signal;
  {
    std::unique_lock lk(run->mu);
    if (run->running) {
      return std::unexpected(base::Errorf(
          "sdk/subagent/acp: child session %q is still running; use TASK wait before write",
          run->anchor.SessionID));
    }
    run->state = delegation::kStateRunning;
    run->running = true;
    run->outputPreview.clear();
    run->result.clear();
    run->saidThisPrompt = false;
    run->updatedAt = options_.Clock->Now();
    signal = run->done = std::make_shared<base::Latch>();
    number = ++run->prompts;
  }
  startPrompt(run, run->ctx, std::move(prompt), number, std::move(signal));
  return WaitRun(ctx, *run, request.YieldTimeMS);
}

base::Status Runner::Cancel(const base::Context& /*ctx*/, const delegation::Anchor& anchor) {
  auto found = lookup(anchor);
  if (!found) return std::unexpected(found.error());
  const std::shared_ptr<childRun>& run = *found;
  std::string session_id;
  {
    std::shared_lock lk(run->mu);
    session_id = run->anchor.SessionID;
  }
  // Told first, so an agent that can still hear it stops on its own terms.
  if (run->client && !run->closed) (void)run->client->Cancel(session_id);
  run->cancel();
  std::unique_lock lk(run->mu);
  run->running = false;
  run->state = run->outputPreview = delegation::kStateCancelled;
  run->updatedAt = options_.Clock->Now();
  return base::Ok();
}

}  // namespace nuvrel::sdk::subagent::acp
