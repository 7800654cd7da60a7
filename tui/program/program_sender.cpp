/*
 * Gates the messages and tasks of background work on one closed flag. SendMsg and writeRaw forward
 * to the program's hooks until Close sets the flag; after that, messages are dropped and counted.
 * bindContext, startForwarder and startWaiter check the flag under mu_ before creating the shared
 * cancellable context or starting a task. Forwarders are also counted under count_mu_, so that
 * Close can wait briefly for them before the destructor joins both task groups.
 */
#include "tui/program/program_sender.h"

#include <utility>

namespace nuvrel::tui::tuiapp {

namespace {
constexpr auto kCloseWait = std::chrono::milliseconds(250);
}  // namespace

// Close runs before the joins because it cancels the bound context that the tasks end with;
// joining first could wait on tasks that are still running.
ProgramSender::~ProgramSender() {
  Close();
  tasks_.Wait();
  waiters_.Wait();
}

void ProgramSender::SendMsg(base::term::Msg msg) {
  if (closed_.load()) {
    dropped_after_close_.fetch_add(1);
    return;
  }
  if (Send) Send(std::move(msg));
}

bool ProgramSender::writeRaw(std::string bytes) {
  if (closed_.load() || !WriteRaw) return false;
  WriteRaw(std::move(bytes));
  return true;
}

void ProgramSender::Close() {
  // exchange lets only the first caller through. The cancel function is copied out under mu_ and
  // called after the lock is released, so the callback runs without mu_ held.
  if (closed_.exchange(true)) return;
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  waitForwarders(kCloseWait);
}

base::Context ProgramSender::bindContext(const base::Context& parent) {
  std::lock_guard lk(mu_);
  if (closed_.load()) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel();
    return ctx;
  }
  if (!bound_) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    bound_ = true;
  }
  return ctx_;
}

bool ProgramSender::startForwarder(std::function<void()> fn) {
  if (!fn) return false;
  std::lock_guard lk(mu_);
  if (closed_.load()) return false;
  {
    std::lock_guard clk(count_mu_);
    ++forwarders_;
  }
  tasks_.Go([this, fn = std::move(fn)] {
    fn();
    std::lock_guard clk(count_mu_);
    // The last forwarder to finish wakes any waitForwarders call blocked on the count.
    if (--forwarders_ == 0) count_cv_.notify_all();
  });
  return true;
}

bool ProgramSender::startWaiter(std::function<void()> fn) {
  if (!fn) return false;
  std::lock_guard lk(mu_);
  if (closed_.load()) return false;
  waiters_.Go(std::move(fn));
  return true;
}

bool ProgramSender::waitForwarders(std::chrono::nanoseconds d) {
  std::unique_lock lk(count_mu_);
  if (d <= std::chrono::nanoseconds::zero()) {
    count_cv_.wait(lk, [&] { return forwarders_ == 0; });
    return true;
  }
  // With a positive bound this returns false if forwarders are still running when it expires;
  // Close ignores that result.
  return count_cv_.wait_for(lk, d, [&] { return forwarders_ == 0; });
}

SendFunc ProgramSender::sendFunc() {
  return [this](base::term::Msg msg) { SendMsg(std::move(msg)); };
}

void SendMsg(ProgramSender* sender, base::term::Msg msg) {
  if (sender != nullptr) sender->SendMsg(std::move(msg));
}

SendFunc sendFunc(ProgramSender* sender) {
  if (sender == nullptr) return {};
  return sender->sendFunc();
}

}  // namespace nuvrel::tui::tuiapp
