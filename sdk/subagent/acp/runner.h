#pragma once
// Delegated children run as external ACP agents: Spawn starts the registered
// agent as a child process, opens one session on it and sends the prompt in
// the background; every update the child sends refreshes a one-line preview,
// becomes an event of the parent's session and a frame for the parent task's
// stream sink. A child whose prompt completed stays alive for follow-ups
// (Continue). The runner owns its children: destroying it closes them all.
//
//   auto runner = NewRunner(registry);
//   auto [anchor, first] = *(*runner)->Spawn(ctx, spawn, {.Agent = "codex", .Prompt = "fix it"});
//   auto report = (*runner)->Wait(ctx, anchor, 5000);
//
// Threads: one prompt task per prompt, owned by the runner; the child
// client's read loop delivers updates, and its request threads run the
// permission chain. Each child has a lock of its own, held while its frame
// is published, so a sink must never call back into the runner.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/client/client.h"
#include "acp/schema/initialization.h"
#include "acp/schema/prompt.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/latch.h"
#include "base/sync/task_group.h"
#include "base/time/clock.h"
#include "sdk/delegation/delegation.h"
#include "sdk/session/child_claim.h"
#include "sdk/subagent/acp/registry.h"
#include "sdk/subagent/subagent.h"

namespace nuvrel::sdk::subagent::acp {

// What a permission bridge is asked.
struct PermissionRequest {
  SpawnContext Spawn{};
  delegation::Agent Agent{};  // name and description, trimmed
  std::string AgentID{};
  ::nuvrel::acp::schema::RequestPermissionRequest Request{};  // as the child sent it
};

// Answers every permission request of the runner's children in place of the
// default chain.
class PermissionBridge {
 public:
  virtual ~PermissionBridge() = default;
  virtual base::Result<::nuvrel::acp::schema::RequestPermissionResponse> RequestPermission(
      const base::Context& ctx, const PermissionRequest& request) = 0;
};

// Set in the environment of our own agent started as a child: it offers no
// SPAWN, so delegation never nests without bound.
inline constexpr char kChildNoSpawnVariable[] = "SDK_ACP_CHILD_NO_SPAWN";
// The most children one runner keeps at once unless told otherwise; the
// environment variable, a positive number, overrides it.
inline constexpr std::size_t kDefaultMaxChildren = 8;
inline constexpr char kMaxChildrenVariable[] = "NUVREL_MAX_SUBAGENTS";

// Whether this program runs as a child that must not delegate again.
bool ChildSpawnDisabled();

// Set in the environment of our own agent started as a child: the session
// that delegated to it, so the child's session is stored as that session's,
// and the token of the one-time claim the runner left beside that session
// in the store. An environment may carry both anywhere, but the claim is
// redeemed by the child at its start and dropped once the child answered:
// a copy of the variables finds no claim and is ignored.
inline constexpr char kParentSessionVariable[] = "SDK_ACP_PARENT_SESSION_ID";
inline constexpr char kParentClaimVariable[] = "SDK_ACP_PARENT_CLAIM";
// The delegating session this program runs for as a child, when the
// variables name a claim that `claims` redeems now for a session of
// `app`/`user`; empty otherwise (and with no claims).
std::string ParentSessionID(const base::Context& ctx, session::ChildClaims* claims,
                            std::string_view app, std::string_view user);

struct RunnerOptions {
  // Our identity in every child's "initialize".
  std::optional<::nuvrel::acp::schema::Implementation> ClientInfo{};
  std::shared_ptr<base::Clock> Clock{};  // absent: the system clock
  // Either one replaces the default permission chain; the bridge wins.
  ::nuvrel::acp::client::PermissionHandler PermissionHandler{};
  std::shared_ptr<acp::PermissionBridge> PermissionBridge{};
  // Where our own agent's child is proven to be the delegating session's
  // (kParentClaimVariable); absent: its sessions are nobody's children.
  std::shared_ptr<session::ChildClaims> Claims{};
  // The most children alive at once (0: kMaxChildrenVariable, else
  // kDefaultMaxChildren). At the cap the child idle the longest is closed to
  // make room; when every one still works, Spawn is refused.
  std::size_t MaxChildren = 0;
};

// One spawned child: its client, anchor and progress (runner.cpp).
struct childRun;

class Runner final : public subagent::Runner {
 public:
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Kills and closes every child and waits for the prompt tasks.
  ~Runner() override;

  // Starts the agent (a blank name is "self"), opens its session with the
  // spawn context's directory and sends the trimmed prompt off. The
  // registry's and the client's errors come back unchanged, and a child
  // that names no session fails with "sdk/subagent/acp: agent %q returned
  // no session id"; on any failure no process remains and nothing is
  // entered. The first report is a snapshot: normally "running".
  base::Result<std::pair<delegation::Anchor, delegation::Result>> Spawn(
      const base::Context& ctx, const SpawnContext& spawn,
      const delegation::Request& request) override;
  // Waits up to `yield_time_ms` (none when zero or less) for the current
  // prompt, or until ctx ends, then reports. A failed prompt is a report
  // ("failed"), never an error.
  base::Result<delegation::Result> Wait(const base::Context& ctx, const delegation::Anchor& anchor,
                                        std::int64_t yield_time_ms) override;
  // A follow-up prompt in the same child session, refused while the child
  // still works; then as Wait with the request's yield time. The answer
  // keeps what the child said before: "A" then "B" reports "AB".
  base::Result<delegation::Result> Continue(const base::Context& ctx,
                                            const delegation::Anchor& anchor,
                                            const delegation::ContinueRequest& request) override;
  // Tells the child "session/cancel" and kills its process, in any state.
  base::Status Cancel(const base::Context& ctx, const delegation::Anchor& anchor) override;

 private:
  friend base::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<Registry> registry,
                                                         RunnerOptions options);
  Runner(std::shared_ptr<Registry> registry, RunnerOptions options);

  // Children are found by session id and, when the anchor has one, agent id:
  // two agents may name their sessions alike.
  base::Result<std::shared_ptr<childRun>> lookup(const delegation::Anchor& anchor) const;
  std::string nextAgentID(std::string_view name);
  // Takes a place for one more child under the cap (closing the child idle
  // the longest when that makes room); released by releaseStart once the
  // child is registered or has failed.
  base::Status admitChild();
  void releaseStart();
  // Sends the run's prompt number `number` in a task of its own.
  void startPrompt(const std::shared_ptr<childRun>& run, const base::Context& ctx,
                   std::string prompt, std::uint64_t number, std::shared_ptr<base::Latch> signal);
  // Answers the child's permission requests; a wait for the parent's
  // decision ends with the child's life (`life`).
  ::nuvrel::acp::client::PermissionHandler permissionChain(const SpawnContext& spawn,
                                                           const plugin::AgentConfig& agent,
                                                           const std::string& agent_id,
                                                           const base::Context& life) const;

  const std::shared_ptr<Registry> registry_;
  const RunnerOptions options_;
  std::atomic<std::uint64_t> counter_ = 0;

  mutable std::shared_mutex mu_;
  // By trimmed session id; a list, in spawn order, for ids two agents share.
  std::map<std::string, std::vector<std::shared_ptr<childRun>>> runs_;
  std::size_t starting_ = 0;  // children admitted but not yet registered

  base::TaskGroup prompts_;  // declared last: joined first
};

// Fails with "sdk/subagent/acp: registry is required" without a registry.
base::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<Registry> registry,
                                                RunnerOptions options = {});

// A child's own approval request as the parent's requester sees it.
ApprovalRequest TranslateApprovalRequest(
    std::string_view agent_id, const SpawnContext& spawn, const plugin::AgentConfig& agent,
    const ::nuvrel::acp::schema::RequestPermissionRequest& request);

// One progress line: the last non-empty line, trimmed; over 160 bytes its
// first 80 and last 48 bytes (each trimmed) around " ...[truncated]... ".
std::string CompactPreview(std::string_view text);
// What a tool call is doing: its title, else its kind and status, else
// "working"; lower-cased.
std::string ToolActivity(std::string_view title, std::string_view kind, std::string_view status);

// Adds a message chunk to what the child said so far, `said`, and returns
// the part that is new, or none when the chunk changes nothing (it is empty,
// or it resends only the start of the message). Chunks are increments unless
// the child is seen resending the whole message (MessageChunkDelta of
// acputil), which `resends` keeps for the next chunks. A message that the
// child starts after a tool call or a plan (`newMessage`) is set apart from
// what was said before by a blank line, and its delta begins with that
// separator (nothing to set apart at the start). `messageStart` is where the
// latest message begins in `said`: re-sends are compared with it alone.
std::optional<std::string> AppendAgentMessage(std::string& said, std::size_t& messageStart,
                                              bool& resends, bool newMessage,
                                              std::string_view chunk);

}  // namespace nuvrel::sdk::subagent::acp
