#pragma once
// How long a test waits for an event before it calls the wait a hang. Tests
// never time what the program does; they wait for what it shows, and these
// deadlines only stop a wait that would otherwise never end. On a slow or
// busy machine NUVREL_TEST_TIME_SCALE (a number, 1 when unset) stretches
// every one of them.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace nuvrel::base::testkit {

inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("NUVREL_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return (end != v && d >= 1.0) ? d : 1.0;
  }();
  return scale;
}

// `d` stretched by the machine's time scale.
inline std::chrono::milliseconds Deadline(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(d.count()) * TimeScale()));
}

// The point in time `d` (stretched) from now.
inline std::chrono::steady_clock::time_point DeadlineFromNow(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + Deadline(d);
}

// Polls `done` until it holds (true) or the stretched deadline `d` passes
// (false, after one last look).
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds d = std::chrono::seconds(20)) {
  const auto until = DeadlineFromNow(d);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuvrel::base::testkit
