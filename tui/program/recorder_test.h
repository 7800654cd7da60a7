#pragma once
// A send function for tests that keeps every message, from any thread.

#include <mutex>
#include <vector>

#include "gateway/core/event.h"
#include "tui/program/program_sender.h"

namespace nuvrel::tui::tuiapp::testing {

// Collects what is sent, from any thread.
struct Recorder {
  std::mutex mu;
  std::vector<base::term::Msg> msgs;
  SendFunc fn() {
    return [this](base::term::Msg m) {
      std::lock_guard lk(mu);
      msgs.push_back(std::move(m));
    };
  }
  std::vector<gateway::core::EventEnvelope> envelopes() {
    std::lock_guard lk(mu);
    std::vector<gateway::core::EventEnvelope> out;
    for (const auto& m : msgs) {
      if (const auto* e = m.As<gateway::core::EventEnvelope>()) out.push_back(*e);
    }
    return out;
  }
  template <typename T>
  std::vector<T> of() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (const auto& m : msgs) {
      if (const auto* e = m.As<T>()) out.push_back(*e);
    }
    return out;
  }
};

}  // namespace nuvrel::tui::tuiapp::testing
