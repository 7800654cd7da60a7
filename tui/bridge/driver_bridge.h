#pragma once
// The bridge between the terminal UI's update loop and the Driver: the
// configuration's driver-backed callbacks, the run of one submitted line, and
// the forwarding of a turn's events (and of a running tool's live output)
// into the loop, with streamed deltas of one stream merged per 16 ms tick so
// that a fast stream costs the loop one message per tick.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/sync/latch.h"
#include "gateway/core/event.h"
#include "tui/driver/driver.h"
#include "tui/program/app_config.h"
#include "tui/program/program_sender.h"

namespace nuvrel::tui::tuiapp {

inline constexpr auto kForwardTick = std::chrono::milliseconds(16);

// Fills the callbacks the caller left unset from the driver, binds the
// context to the sender and offers the registered agents as commands.
Config ConfigFromDriver(std::shared_ptr<driver::Driver> d, std::shared_ptr<ProgramSender> sender,
                        Config cfg);

// Runs one submitted line to its end: a local command, or a prompt whose
// turn is forwarded into the program until its events end.
TaskResultMsg executeLineViaDriverWithContext(const base::Context& ctx,
                                              const std::shared_ptr<driver::Driver>& d,
                                              ProgramSender* sender, const std::string& text,
                                              const std::vector<driver::Attachment>& attachments,
                                              const driver::SubmissionMode& mode);

// Forwards the turn a driver call returned until its events end, then closes
// it; a failure is the friendly error under `label`.
TaskResultMsg followGatewayTurn(const base::Context& ctx, const std::shared_ptr<driver::Driver>& d,
                                base::Result<std::shared_ptr<driver::Turn>> turn,
                                ProgramSender* sender, std::string_view label);
// Pumps the turn's events into the program until the queue closes or the
// context ends; approval requests become prompts. Returns once the live
// output of every tool that ended within the turn has been sent too, so the
// run's result, sent after, comes after all of the run's events.
void forwardGatewayTurnEvents(const base::Context& ctx, const std::shared_ptr<driver::Driver>& d,
                              const std::shared_ptr<driver::Turn>& turn, ProgramSender* sender);
// Subscribes to the live output of the tool the envelope names, when the
// driver offers that, and forwards it on a counted task. Returns at once,
// with the latch the task sets once it has sent its last envelope (null
// when nothing was started).
std::shared_ptr<base::Latch> startTerminalStreamForwarder(const base::Context& ctx,
                                                          const std::shared_ptr<driver::Driver>& d,
                                                          ProgramSender* sender,
                                                          const gateway::core::EventEnvelope& env);

// The coalescing keys: (key, true) for an envelope that may merge with
// others of the same key.
std::pair<std::string, bool> gatewayNarrativeBatchKey(const gateway::core::EventEnvelope& env);
std::pair<std::string, bool> gatewayTerminalBatchKey(const gateway::core::EventEnvelope& env);
gateway::core::EventEnvelope cloneGatewayTerminalEnvelope(const gateway::core::EventEnvelope& env);
// Folds an incoming delta of the same stream into the pending envelope: the
// later cursor and time, both texts joined.
void mergeGatewayNarrativeEnvelope(gateway::core::EventEnvelope& pending,
                                   const gateway::core::EventEnvelope& incoming);
// Folds the incoming output chunk into the pending envelope.
void mergeGatewayTerminalEnvelope(gateway::core::EventEnvelope& pending,
                                  const gateway::core::EventEnvelope& incoming);

// At most one pending envelope of one stream. enqueue is true when the
// envelope was absorbed; false when the caller must send it itself (any
// pending batch has then been sent already, so order holds).
class gatewayEnvelopeBatcher {
 public:
  using KeyFunc = std::pair<std::string, bool> (*)(const gateway::core::EventEnvelope&);
  using MergeFunc = void (*)(gateway::core::EventEnvelope&, const gateway::core::EventEnvelope&);
  gatewayEnvelopeBatcher(KeyFunc key, MergeFunc merge) : key_(key), merge_(merge) {}

  bool enqueue(const SendFunc& send, const gateway::core::EventEnvelope& env);
  void flush(const SendFunc& send);
  bool pending() const { return pending_.has_value(); }

 private:
  KeyFunc key_;
  MergeFunc merge_;
  std::optional<gateway::core::EventEnvelope> pending_;
  std::string pending_key_;
};

// Deltas of one answer or reasoning stream join by concatenation.
gatewayEnvelopeBatcher gatewayNarrativeBatcher();
// Running output of one tool stream joins as its tool's chunks do.
gatewayEnvelopeBatcher gatewayTerminalBatcher();

// A raw output value as text: texts as they are, numbers in decimal, else "".
std::string rawString(const gateway::core::JSONMap& raw, std::string_view key);
// A flag, or a text that reads "true" in any case after trimming.
bool rawBool(const gateway::core::JSONMap& raw, std::string_view key);

}  // namespace nuvrel::tui::tuiapp
