// The terminal program runtime: the line diff of a 200×60 frame with one
// changed row, and the time from a key on the input to the frame that shows it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/term/program.h"
#include "base/term/renderer.h"

namespace {

using namespace nuvrel::base;
using namespace nuvrel::base::term;

// 60 rows, each 200 visible characters in a truecolor escape and a reset; "changed 1" is 9
// characters followed by 191 dots, so frames with different serials differ only in row `changed`.
std::string Frame(int changed, int serial) {
  std::string out;
  for (int row = 0; row < 60; ++row) {
    if (row > 0) out += '\n';
    out += "\x1b[38;2;34;211;238m";
    const std::string label = row == changed ? "changed " + std::to_string(serial) : "row";
    out += label;
    out += std::string(200 - label.size(), '.');
    out += "\x1b[0m";
  }
  return out;
}

void BM_FrameOneChangedRow(benchmark::State& state) {
  // Output goes to /dev/null so the diff bytes are written as they would be to a terminal, then
  // discarded.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Renderer r(200, 60);
  (void)WriteAll(null, r.Frame(Frame(30, 0), std::nullopt));
  const std::string frames[2] = {Frame(30, 1), Frame(30, 2)};
  int i = 0;
  for (auto _ : state) {
    // i ^= 1 alternates 1, 0, 1, …, so every frame differs from the one before it by the serial in
    // row 30.
    const std::string bytes = r.Frame(frames[i ^= 1], std::nullopt);
    (void)WriteAll(null, bytes);
  }
  ::close(null);
}
BENCHMARK(BM_FrameOneChangedRow)->Unit(benchmark::kMicrosecond);

// Shows the last key typed.
class Echo : public Model {
 public:
  Cmd Init() override { return nullptr; }
  // A key records its string for the view, and a QuitMsg returns the quit command.
  Cmd Update(const Msg& msg) override {
    if (const auto* k = msg.As<KeyMsg>()) last_ = k->String();
    if (msg.Is<QuitMsg>()) return Quit();
    return nullptr;
  }
  View Render() const override {
    View v;
    v.content = "last key: [" + last_ + "]";
    return v;
  }

 private:
  std::string last_;
};

void BM_KeyToFrame(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  ProgramOptions o;
  o.input_fd = in[0];
  o.output_fd = out[1];
  Program p(std::make_shared<Echo>(), o);
  std::thread runner([&] { (void)p.Run(Context::Background()); });
  // Reads the program's output until the wanted text appears, giving up on end of file or a read
  // error.
  auto wait_for = [&](const std::string& want) {
    std::string got;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  // Waiting for the first empty view keeps startup out of the timed loop.
  wait_for("last key: []");
  const char keys[] = "abcdefghijklmnopqrstuvwxyz";
  int i = 0;
  // Keys come slower than frames, as typing does: the latency measured is
  // the loop's, not a backlog's.
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const char key = keys[i++ % 26];
    state.ResumeTiming();
    [[maybe_unused]] ssize_t n = ::write(in[1], &key, 1);
    wait_for(std::string("[") + key + "]");
  }
  // The runner thread is joined before the pipes are closed, so Run has stopped using them.
  p.Quit();
  runner.join();
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}
BENCHMARK(BM_KeyToFrame)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
