#pragma once
// The one thread-safe way for background work to put messages into the
// running terminal program. It also owns the UI's bound cancellation context
// and the long-lived forwarder tasks, so closing the program cancels every
// driver call made through it and waits (briefly) for the forwarders.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/sync/task_group.h"
#include "base/term/msg.h"

namespace nuvrel::tui::tuiapp {

using SendFunc = std::function<void(base::term::Msg)>;

class ProgramSender {
 public:
  ProgramSender() = default;
  ProgramSender(const ProgramSender&) = delete;
  ProgramSender& operator=(const ProgramSender&) = delete;
  // Joins the forwarder and waiter threads; Close first so that they end.
  ~ProgramSender();

  // The program's send operation; set once the program exists, before any
  // message is sent. Messages sent before that are lost.
  SendFunc Send;
  // The program's raw output, written between frames (a terminal sequence
  // such as OSC 52); set with Send, or left unset when there is none.
  std::function<void(std::string)> WriteRaw;

  // Hands the message to Send; after Close it is dropped and counted.
  // Never blocks beyond Send and takes no lock.
  void SendMsg(base::term::Msg msg);
  // Hands the bytes to WriteRaw; false when it is unset or the sender closed.
  bool writeRaw(std::string bytes);
  // The first call marks the sender closed, cancels the bound context and
  // waits at most 250 ms for the forwarders; later calls return at once.
  void Close();
  std::uint64_t DroppedAfterClose() const { return dropped_after_close_.load(); }
  bool closed() const { return closed_.load(); }

  // The one bound context: created by the first call as a cancellable child
  // of `parent`; later calls get the same context whatever they pass. After
  // Close, a fresh context that is already cancelled.
  base::Context bindContext(const base::Context& parent);
  // Runs `fn` on a counted task; false (and nothing started) after Close.
  bool startForwarder(std::function<void()> fn);
  // Runs `fn` on an uncounted task that ends with the bound context (an
  // approval waiter); false after Close.
  bool startWaiter(std::function<void()> fn);
  // True when the forwarders finished within `d` (0 or less: no bound).
  bool waitForwarders(std::chrono::nanoseconds d);
  SendFunc sendFunc();

 private:
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> dropped_after_close_{0};

  std::mutex mu_;  // ctx_, cancel_, and the start of a task against closed_
  bool bound_ = false;
  base::Context ctx_;
  std::function<void()> cancel_;

  std::mutex count_mu_;
  std::condition_variable count_cv_;
  int forwarders_ = 0;

  // Declared last: destroyed first, joining tasks that still use the above.
  base::TaskGroup waiters_;
  base::TaskGroup tasks_;
};

// The sender's operations for a sender that may be absent.
void SendMsg(ProgramSender* sender, base::term::Msg msg);
SendFunc sendFunc(ProgramSender* sender);

}  // namespace nuvrel::tui::tuiapp
