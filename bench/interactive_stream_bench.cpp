// The terminal UI's model in the real program loop while a turn streams 100
// answer chunks a second through the driver bridge into a transcript of
// 10,000 lines: the cost of each frame (view, diff and write), the time from
// a key to the frame that echoes it, and how many messages one stream puts
// into the loop per 16 ms tick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/term/program.h"
#include "base/term/renderer.h"
#include "bench/answer_delta.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/program/program_sender.h"
#include "tui/tuiapp/model.h"

namespace {

using namespace nuvrel;
using Clock = std::chrono::steady_clock;
namespace core = gateway::core;

// The renderer and the WindowSizeMsg sent to the program both use this size.
constexpr int kWidth = 120;
constexpr int kHeight = 40;
constexpr int kTranscriptLines = 10000;
// 300 chunks 10 ms apart make about three seconds of streaming at 100 chunks a second.
constexpr auto kChunkEvery = std::chrono::milliseconds(10);
constexpr int kChunks = 300;

// A turn whose events the bench pushes.
class StreamTurn : public tui::driver::Turn {
 public:
  // Control calls succeed without effect and the IDs are fixed. Only the events channel matters.
  bool Cancel() override { return true; }
  base::Status Close() override { return base::Ok(); }
  base::Chan<core::EventEnvelope>& Events() override { return events; }
  std::string HandleID() const override { return "h"; }
  std::string RunID() const override { return "r"; }
  sdk::session::SessionRef SessionRef() const override { return {}; }
  base::Status Submit(const base::Context&, const core::SubmitRequest&) override {
    return base::Ok();
  }
  std::string TurnID() const override { return "t"; }
  // The producer thread pushes into and closes this channel, and the bridge reads it through
  // Events().
  base::Chan<core::EventEnvelope> events{1024};
};

// The UI's model with each frame timed as the program makes it: the view,
// then the diff against the last frame and the write of its bytes.
class TimedModel : public base::term::Model {
 public:
  // Writing frames to /dev/null makes each frame's write real without reaching a terminal. The
  // renderer keeps the previous frame to diff against.
  explicit TimedModel(std::shared_ptr<tui::tuiapp::Model> inner)
      : inner_(std::move(inner)),
        null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        renderer_(kWidth, kHeight) {}
  ~TimedModel() override { ::close(null_); }

  base::term::Cmd Init() override { return inner_->Init(); }
  // The transcript's re-layout runs here, on the stream's sync tick, not in
  // the view: timed too, so that the frame figure hides nothing.
  base::term::Cmd Update(const base::term::Msg& msg) override {
    const auto start = Clock::now();
    base::term::Cmd cmd = inner_->Update(msg);
    const auto took = Clock::now() - start;
    // mu_ guards the sample vectors, which the typist thread and the getters also touch.
    std::lock_guard lk(mu_);
    updates_.push_back(took);
    return cmd;
  }
  base::term::View Render() const override {
    const auto start = Clock::now();
    base::term::View v = inner_->Render();
    (void)base::term::WriteAll(null_, renderer_.Frame(v.content, std::nullopt));
    const auto end = Clock::now();
    std::lock_guard lk(mu_);
    frames_.push_back(end - start);
    // An echo counts once: a key was written and the draft has grown since the last frame. For a
    // key at t=0 and a frame ending at 12 ms with the value grown from 5 to 6 bytes, 12 ms is
    // recorded.
    const std::size_t typed = inner_->textarea().Value().size();
    if (key_at_ && typed > typed_) {
      echoes_.push_back(end - *key_at_);
      key_at_.reset();
    }
    // Updated every frame, so growth is always measured against the previous frame.
    typed_ = typed;
    return v;
  }

  // Called just before the key reaches the pipe, so the echo time includes the program's read.
  void KeyWritten(Clock::time_point at) {
    std::lock_guard lk(mu_);
    key_at_ = at;
  }
  std::vector<Clock::duration> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::vector<Clock::duration> Updates() const {
    std::lock_guard lk(mu_);
    return updates_;
  }
  std::vector<Clock::duration> Echoes() const {
    std::lock_guard lk(mu_);
    return echoes_;
  }

 private:
  std::shared_ptr<tui::tuiapp::Model> inner_;
  int null_;
  // Mutable because the const Render must advance the renderer's state and append samples.
  mutable base::term::Renderer renderer_;
  mutable std::mutex mu_;
  mutable std::vector<Clock::duration> frames_;
  mutable std::vector<Clock::duration> echoes_;
  std::vector<Clock::duration> updates_;
  mutable std::optional<Clock::time_point> key_at_;
  mutable std::size_t typed_ = 0;
};

// Takes a copy so it can sort it. The index min(size-1, size*95/100) gives 95 for 100 samples and
// 19 (the last) for 20. Empty input gives 0.
double p95ms(std::vector<Clock::duration> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, v.size() * 95 / 100);
  return std::chrono::duration<double, std::milli>(v[at]).count();
}

core::EventEnvelope delta(int i) {
  // Every eighth chunk (i%8==7) ends a line, and the others extend the open one.
  return bench::answerDelta(i, i % 8 == 7 ? "streamed words of the answer\n" : "streamed words ");
}

void BM_StreamIntoLongTranscript(benchmark::State& state) {
  int in[2], out[2];
  // The program reads input from in and writes output to out. The out pair is recreated after each
  // iteration.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  for (auto _ : state) {
    tui::tuiapp::Config cfg;
    cfg.AppName = "NUVREL";
    cfg.ColorProfile = base::term::Profile::kTrueColor;
    for (int i = 0; i < kTranscriptLines; ++i) {
      cfg.InitialLogs.push_back("line " + std::to_string(i) + " of an earlier conversation");
    }
    auto timed = std::make_shared<TimedModel>(tui::tuiapp::NewModel(std::move(cfg)));
    base::term::ProgramOptions o;
    o.input_fd = in[0];
    o.output_fd = out[1];
    std::atomic<bool> draining{true};
    // Reading the output keeps the program's writes from stalling on a full pipe. The loop ends
    // once closing out[1] makes read return 0.
    std::thread drain([&] {
      char buf[65536];
      while (draining && ::read(out[0], buf, sizeof buf) > 0) {
      }
    });
    auto program = std::make_unique<base::term::Program>(timed, o);
    auto sender = std::make_shared<tui::tuiapp::ProgramSender>();
    std::mutex sent_mu;
    std::vector<Clock::time_point> sent_at;
    // Stamps the arrival of each event message for the per-tick count. Other messages pass through
    // unstamped.
    sender->Send = [&](base::term::Msg msg) {
      if (msg.Is<core::EventEnvelope>()) {
        std::lock_guard lk(sent_mu);
        sent_at.push_back(Clock::now());
      }
      program->Send(std::move(msg));
    };
    std::thread runner([&] { (void)program->Run(base::Context::Background()); });
    program->Send(base::term::WindowSizeMsg{kWidth, kHeight});

    auto turn = std::make_shared<StreamTurn>();
    std::thread producer([&] {
      for (int i = 0; i < kChunks; ++i) {
        turn->events.Push(delta(i));
        std::this_thread::sleep_for(kChunkEvery);
      }
      turn->events.Close();
    });
    // Sends 30 keys 97 ms apart, about 2.9 s, overlapping the stream.
    std::thread typist([&] {
      for (int i = 0; i < kChunks / 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(97));
        timed->KeyWritten(Clock::now());
        [[maybe_unused]] ssize_t n = ::write(in[1], "k", 1);
      }
    });
    tui::tuiapp::forwardGatewayTurnEvents(base::Context::Background(), nullptr, turn, sender.get());
    producer.join();
    typist.join();
    // The pause lets frames for the last chunk and key land before shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The sender closes and the program quits. The runner is joined and the program destroyed
    // before the drain is told to stop.
    sender->Close();
    program->Quit();
    runner.join();
    program.reset();
    draining = false;

    // For each stamp, counts stamps less than 15 ms after it, a window just under one 16 ms tick.
    // With stamps at 0, 5, 10 and 20 ms, the first window holds 3.
    int most_per_tick = 0;
    for (std::size_t i = 0; i < sent_at.size(); ++i) {
      int in_tick = 0;
      for (std::size_t j = i;
           j < sent_at.size() && sent_at[j] - sent_at[i] < std::chrono::milliseconds(15); ++j) {
        ++in_tick;
      }
      most_per_tick = std::max(most_per_tick, in_tick);
    }
    state.counters["frame_p95_ms"] = p95ms(timed->Frames());
    const std::vector<Clock::duration> updates = timed->Updates();
    state.counters["update_p95_ms"] = p95ms(updates);
    state.counters["update_max_ms"] = updates.empty()
                                          ? 0
                                          : std::chrono::duration<double, std::milli>(
                                                *std::max_element(updates.begin(), updates.end()))
                                                .count();
    state.counters["frames"] = static_cast<double>(timed->Frames().size());
    state.counters["key_echo_p95_ms"] = p95ms(timed->Echoes());
    state.counters["messages"] = static_cast<double>(sent_at.size());
    state.counters["chunks"] = kChunks;
    state.counters["most_messages_per_16ms"] = most_per_tick;
    ::close(out[1]);
    drain.join();
    // A fresh out pair replaces the closed one for the next iteration. The loop stops if the pipe
    // fails.
    if (::pipe2(out, O_CLOEXEC) != 0) break;
  }
  // Closes the in pair and whichever out pair is current.
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}
// A single iteration is one full stream of about three seconds, reported in seconds.
BENCHMARK(BM_StreamIntoLongTranscript)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
