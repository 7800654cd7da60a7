// File completion on large workspaces: CompleteFile over generated trees of
// 20,000 and 100,000 files (100 directories two levels down). A query that
// matches nothing, or one file at the very end, must read the whole tree; the
// walk's 150 ms budget ends it early on the larger tree, and the bench shows
// that rows still come back (rows) and how long the call took at most
// (max_ms). An empty query stops as soon as it holds four times the limit.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "tui/gatewaydriver/driver_stack.h"
#include "tui/gatewaydriver/gateway_driver.h"

namespace {

namespace base = nuvrel::base;
namespace gd = nuvrel::tui::gatewaydriver;

// A tree of `files` files under d0..d9/s0..s9, made once per size and
// removed at exit. The last directory also holds README.md.
class Tree {
 public:
  explicit Tree(int files) {
    root_ = *base::MkdirTemp("", "nuvrel-completion-bench-*");
    const int per_dir = files / 100;
    for (int a = 0; a < 10; ++a) {
      for (int b = 0; b < 10; ++b) {
        const std::string dir = root_ + "/d" + std::to_string(a) + "/s" + std::to_string(b);
        (void)base::MkdirAll(dir, 0755);
        for (int k = 0; k < per_dir; ++k) {
          (void)base::WriteFile(dir + "/src_" + std::to_string(a) + "_" + std::to_string(b) + "_" +
                                    std::to_string(k) + ".cc",
                                "", 0644);
        }
      }
    }
    (void)base::WriteFile(root_ + "/d9/s9/README.md", "", 0644);
  }
  ~Tree() { (void)base::RemoveAll(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const Tree& treeOf(int files) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& tree = trees[files];
  if (!tree) tree = std::make_unique<Tree>(files);
  return *tree;
}

void completeFile(benchmark::State& state, const std::string& query) {
  const Tree& tree = treeOf(static_cast<int>(state.range(0)));
  auto stack = std::make_shared<gd::DriverStack>();
  stack->Workspace = {.Key = "bench", .CWD = tree.root()};
  auto driver = *gd::NewGatewayDriver(base::Context(), stack, "", "", "");

  double rows = 0;
  double max_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = driver->CompleteFile(base::Context(), query, 8);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    max_ms = std::max(max_ms, ms);
    if (got) rows += static_cast<double>(got->size());
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = benchmark::Counter(rows, benchmark::Counter::kAvgIterations);
  state.counters["max_ms"] = max_ms;
}

void BM_CompleteFileNoMatch(benchmark::State& state) {
  completeFile(state, "zzz-not-there");
}
BENCHMARK(BM_CompleteFileNoMatch)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CompleteFileLastEntry(benchmark::State& state) {
  completeFile(state, "readme");
}
BENCHMARK(BM_CompleteFileLastEntry)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CompleteFileEmptyQuery(benchmark::State& state) {
  completeFile(state, "");
}
BENCHMARK(BM_CompleteFileEmptyQuery)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
