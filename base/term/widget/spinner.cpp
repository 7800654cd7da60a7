/*
 * Both Tick and Update bump seq_ and schedule a one-shot timer carrying id_ and the new seq_.
 * Update accepts only a message matching both, advances one frame and schedules the next, so a
 * restart leaves earlier timers stale.
 */
#include "base/term/widget/spinner.h"

#include <atomic>
#include <chrono>

namespace nuvrel::base::term {

namespace {
// Shared by all spinners, so each one gets a distinct id.
std::atomic<int> next_id{1};
}  // namespace

std::vector<std::string> Spinner::DotFrames() {
  return {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
}

Spinner::Spinner() : Spinner(DotFrames(), std::chrono::milliseconds(60)) {}

Spinner::Spinner(std::vector<std::string> frames, Duration interval)
    : id_(next_id.fetch_add(1)), frames_(std::move(frames)), interval_(interval) {
  // One empty frame keeps the modulo in Update and the index in View valid.
  if (frames_.empty()) frames_.push_back("");
}

Cmd Spinner::Tick() {
  ++seq_;
  return schedule();
}

Cmd Spinner::schedule() {
  return term::Tick(interval_, [id = id_, seq = seq_](Time) {
    return Msg(SpinnerTickMsg{id, seq});
  });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = msg.As<SpinnerTickMsg>();
  if (tick == nullptr || tick->id != id_ || tick->seq != seq_) return {};
  frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
  ++seq_;
  return schedule();
}

std::string Spinner::View() const {
  return style_.Render(frames_[frame_]);
}

}  // namespace nuvrel::base::term
