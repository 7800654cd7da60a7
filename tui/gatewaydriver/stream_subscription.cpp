/*
 * Follows a running tool's live output for the UI. SubscribeStream turns a tool-result event into
 * a stream request, ties a TASK request to the SPAWN remembered for the same task or terminal,
 * then starts a background task that subscribes to the gateway's stream service and pushes
 * projected events into a bounded queue. stream_subscriptions_ holds one cancel function per
 * request key under mu_, so a second subscription with a live key is refused. Each task, when it
 * ends, erases its key, closes its queue and cancels its context, in that order. The destructor
 * cancels every live subscription and waits for all tasks.
 */
#include "tui/gatewaydriver/stream_subscription.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sync/chan.h"
#include "base/text/text.h"
#include "sdk/stream/stream.h"
#include "tui/gatewaydriver/gateway_driver.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

namespace core = gateway::core;
using base::Json;
using base::TrimSpace;

namespace {

// Compared against the request's tool name after trimming and upper-casing, so " spawn " counts as
// SPAWN.
constexpr char kSpawnTool[] = "SPAWN";
constexpr char kTaskTool[] = "TASK";

// A text value as it is, a number in its JSON form; anything else is empty.
std::string valueText(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number keeps its JSON text, so 42 becomes "42".
  if (it->is_number()) return it->dump();
  return "";
}

// For session "s1", kind "task" and id "t1" the key is "s1\0task\0t1"; the NUL bytes keep
// different splits of the same letters from joining to one key.
std::string joinParentKey(std::string_view session, std::string_view kind, std::string_view id) {
  std::string key(session);
  key += '\0';
  key += kind;
  key += '\0';
  key += id;
  return key;
}

}  // namespace

std::vector<std::string> terminalStreamParentKeys(const core::StreamRequest& request) {
  // The request's own session wins; the stream ref's session is used only when that one is blank.
  const std::string session = firstNonBlank({request.SessionRef.SessionID, request.Ref.SessionID});
  std::vector<std::string> keys;
  // The task key goes first, so a lookup prefers a SPAWN found by task over one found by terminal.
  if (std::string task = TrimSpace(request.Ref.TaskID); !task.empty()) {
    keys.push_back(joinParentKey(session, "task", task));
  }
  if (std::string terminal = TrimSpace(request.Ref.TerminalID); !terminal.empty()) {
    keys.push_back(joinParentKey(session, "terminal", terminal));
  }
  return keys;
}

base::JSONMap taskContinuationRawInput(const base::JSONMap& parent_input,
                                       const base::JSONMap& task_input, std::string_view task_id) {
  // A copy, so the SPAWN's remembered input is left as it was; a non-object parent input starts
  // from an empty object.
  Json out = parent_input.Get().is_object() ? parent_input.Get() : Json::object();
  const Json& input = task_input.Get();
  // The action is trimmed and lower-cased, so " Write " counts; any other action adds no prompt.
  if (base::ToLower(TrimSpace(valueText(input, "action"))) == "write") {
    // A blank write text leaves the SPAWN's own prompt in place.
    if (std::string prompt = TrimSpace(valueText(input, "input")); !prompt.empty()) {
      out["prompt"] = std::move(prompt);
    }
  }
  // The TASK input's own task_id wins over the argument; when both are blank, task_id stays
  // whatever the parent input held.
  if (std::string id = firstNonBlank({valueText(input, "task_id"), task_id}); !id.empty()) {
    out["task_id"] = std::move(id);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The driver's part

std::optional<terminalStreamParent> GatewayDriver::lookupTerminalStreamParentLocked(
    const core::StreamRequest& request) const {
  // Called with mu_ held. A remembered entry with a blank CallID is skipped, and the next key is
  // tried.
  for (const std::string& key : terminalStreamParentKeys(request)) {
    auto it = stream_parents_.find(key);
    if (it != stream_parents_.end() && !base::IsBlank(it->second.CallID)) return it->second;
  }
  return std::nullopt;
}

void GatewayDriver::bindTerminalStreamRequest(core::StreamRequest& request) {
  const std::string tool = base::ToUpper(TrimSpace(request.ToolName));
  if (tool == kTaskTool) {
    std::optional<terminalStreamParent> parent;
    {
      // The lock covers only the lookup; the request is rewritten on a copy, after the lock is
      // released.
      std::lock_guard lock(mu_);
      parent = lookupTerminalStreamParentLocked(request);
    }
    // With no SPAWN found, the TASK keeps its own call, tool name and input.
    if (!parent) return;
    // The task continues under the SPAWN's panel, with the SPAWN's key.
    request.CallID = parent->CallID;
    // The stored name is the SPAWN's own trimmed spelling, so a SPAWN sent as " spawn " gives
    // "spawn", not "SPAWN".
    request.ToolName = firstNonBlank({parent->ToolName, kSpawnTool});
    request.RawInput =
        taskContinuationRawInput(parent->RawInput, request.RawInput, TrimSpace(request.Ref.TaskID));
    return;
  }
  if (tool == kSpawnTool) {
    // Remembered under every key the SPAWN has; a later SPAWN with the same task or terminal
    // replaces it. Other tool names change nothing.
    terminalStreamParent parent{
        .CallID = TrimSpace(request.CallID),
        .ToolName = firstNonBlank({request.ToolName, kSpawnTool}),
        .RawInput = request.RawInput,
    };
    // The keys are built before the lock is taken, so mu_ is held only for the map writes.
    const std::vector<std::string> keys = terminalStreamParentKeys(request);
    std::lock_guard lock(mu_);
    for (const std::string& key : keys) stream_parents_[key] = parent;
  }
}

std::shared_ptr<base::Chan<core::EventEnvelope>> GatewayDriver::SubscribeStream(
    const base::Context& ctx, const core::EventEnvelope& envelope) {
  if (!stack_ || !stack_->Gateway) return nullptr;
  // An event that yields no stream request gives no queue.
  std::optional<core::StreamRequest> request = core::StreamRequestFromEvent(envelope.Event);
  if (!request) return nullptr;
  // Binding comes before Key(), so a TASK tied to a SPAWN takes the SPAWN's call and key. While
  // the SPAWN's subscription lives, that TASK is refused.
  bindTerminalStreamRequest(*request);
  std::shared_ptr<sdk::stream::Service> streams = stack_->Gateway->Streams();
  if (!streams) return nullptr;
  const std::string key = request->Key();
  if (key.empty()) return nullptr;

  // The subscription's own context lets the driver end it when it goes away.
  auto [sub_ctx, cancel] = base::WithCancel(ctx);
  bool added = false;
  {
    std::lock_guard lock(mu_);
    // try_emplace inserts only when the key is absent. The stored cancel lets the destructor end
    // this subscription.
    added = stream_subscriptions_.try_emplace(key, cancel).second;
  }
  if (!added) {
    cancel();  // releases the unused context; never under the lock
    return nullptr;
  }
  // Push blocks once kStreamQueueSize (32) events wait unread, until the reader pops or the
  // context ends.
  auto queue = std::make_shared<base::Chan<core::EventEnvelope>>(kStreamQueueSize);
  // The task holds its own shared pointers to the queue and the service, so both outlive this
  // call. `this` stays valid because the destructor waits on stream_tasks_.
  stream_tasks_.Go([this, sub_ctx, cancel, key, queue, streams, request = std::move(*request)] {
    runStreamSubscription(sub_ctx, *streams, request, *queue);
    {
      std::lock_guard lock(mu_);
      // The key is erased before the queue closes, so a reader that sees the close can subscribe
      // again under the same key at once.
      stream_subscriptions_.erase(key);
    }
    queue->Close();
    cancel();
  });
  return queue;
}

void GatewayDriver::runStreamSubscription(const base::Context& ctx, sdk::stream::Service& streams,
                                          const core::StreamRequest& request,
                                          base::Chan<core::EventEnvelope>& queue) {
  // A failing stream simply ends: the UI keeps what it has shown.
  streams.Subscribe(ctx, {.Ref = request.Ref, .Cursor = request.Cursor})(
      [&](sdk::stream::Frame frame, base::Error err) {
        // A cancelled reader wants nothing more, even from a service that
        // still has frames at hand.
        if (err || ctx.Done()) return false;
        // A frame that only moves the cursor has nothing to show.
        if (frame.Text.empty() && !frame.Event && !frame.Closed) return true;
        const sdk::stream::Frame copy = sdk::stream::CloneFrame(frame);
        // One frame can give several events. A Push that fails because the context ended stops the
        // whole subscription.
        for (core::EventEnvelope& out : core::StreamFrameEvents(request, copy)) {
          if (!queue.Push(ctx, std::move(out))) return false;
        }
        return true;
      });
}

GatewayDriver::~GatewayDriver() {
  // The cancels are copied under mu_ and called after it is released. Wait then needs mu_ free
  // too, because each ending task erases its key under mu_.
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, cancel] : stream_subscriptions_) cancels.push_back(cancel);
  }
  for (const std::function<void()>& cancel : cancels) cancel();
  stream_tasks_.Wait();
}

}  // namespace nuvrel::tui::gatewaydriver
