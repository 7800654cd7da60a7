/*
 * Harness drives a Model synchronously, with no threads. Send queues a message and Pump drains the
 * queue through Deliver. Deliver handles quit, batch, tick and background-colour messages itself
 * and passes every other message to Update. Answers of commands that are run join the back of
 * pending_, so everything one Send leads to is handled, in order, before it returns. Ticks wait in
 * timers_ on the fake clock until Advance reaches their time.
 */
#include "base/term/harness.h"

namespace nuvrel::base::term {

Harness::Harness(std::shared_ptr<Model> model, int width, int height)
    : model_(std::move(model)), clock_(Time::FromUnix(1'700'000'000, 0)) {
  Send(WindowSizeMsg{width, height});
  Run(model_->Init());
}

void Harness::Send(Msg msg) {
  pending_.push_back(std::move(msg));
  Pump();
}

void Harness::Run(const Cmd& cmd) {
  if (!cmd) return;
  Msg m = cmd();
  if (!m.Empty()) Send(std::move(m));
}

void Harness::Advance(Duration d) {
  const Time until = clock_.Now().Add(d);
  // !until.Before(at) fires a timer due exactly at `until`. The map is re-read on each pass, so a
  // tick armed by a fired one also fires if it is due in time: advancing 100ms from 0 fires a tick
  // at 50 and its re-arm at 100.
  while (!timers_.empty() && !until.Before(timers_.begin()->first)) {
    auto [at, fire] = *timers_.begin();
    timers_.erase(timers_.begin());
    // The clock reads the tick's own time while it fires, not `until`.
    clock_.Set(at);
    if (fire) Send(fire(at));
  }
  clock_.Set(until);
}

View Harness::view() const {
  View v = model_->Render();
  model_->Drawn(clock_.Now());
  return v;
}

std::vector<Cmd> Harness::TakeCommands() {
  return std::exchange(captured_, {});
}

std::string Harness::ScreenText() const {
  std::string out;
  const auto rows = Screen();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i].Text();
  }
  return out;
}

void Harness::Deliver(Msg msg) {
  // Once quit, later messages are dropped, including ones already pending.
  if (quit_ || msg.Empty()) return;
  if (msg.Is<QuitMsg>()) {
    quit_ = true;
  } else if (const auto* batch = msg.As<BatchMsg>()) {
    for (const Cmd& c : batch->cmds) {
      if (capture_) {
        captured_.push_back(c);
      } else if (Msg m = c(); !m.Empty()) {
        pending_.push_back(std::move(m));
      }
    }
  } else if (const auto* tick = msg.As<TickMsg>()) {
    // The due time counts from the clock when the tick is delivered.
    timers_.emplace(clock_.Now().Add(tick->after), tick->fire);
  } else if (msg.Is<BackgroundColorRequestMsg>()) {
    ++background_requests_;
  } else if (Cmd cmd = model_->Update(msg)) {
    if (capture_) {
      captured_.push_back(std::move(cmd));
    } else if (Msg m = cmd(); !m.Empty()) {
      pending_.push_back(std::move(m));
    }
  }
}

void Harness::Pump() {
  while (!pending_.empty()) {
    Msg m = std::move(pending_.front());
    pending_.pop_front();
    Deliver(std::move(m));
  }
}

}  // namespace nuvrel::base::term
