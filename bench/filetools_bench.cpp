// The file tools on large inputs. READ of the last window of a 100 MB file
// streams it once: compare its time with one plain sequential read of the same
// file, and its peak memory (growth of the resident set while it runs) with
// the file's size. The mutation diff on the sizes WRITE and PATCH cap it at.
// SEARCH and GLOB on a large tree beside ripgrep.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/proc/look_path.h"
#include "base/proc/run.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/tool/builtin/filesystem/discovery.h"
#include "sdk/tool/builtin/filesystem/mutation_diff.h"
#include "sdk/tool/builtin/filesystem/read.h"

namespace {

namespace base = nuvrel::base;
namespace fstool = nuvrel::sdk::tool::builtin::filesystem;
namespace sandbox = nuvrel::sdk::sandbox;
namespace tool = nuvrel::sdk::tool;

constexpr std::int64_t kFileBytes = 100 << 20;

// A 100 MB file of short numbered lines, made once per run and removed at exit.
struct BigFile {
  std::string dir;
  std::string path;
  std::int64_t lines = 0;

  BigFile() {
    dir = *base::MkdirTemp("", "nuvrel-bench-*");
    path = dir + "/big.txt";
    std::string chunk;
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::int64_t written = 0;
    while (written < kFileBytes) {
      chunk = "line " + std::to_string(lines) + ": some source text here\n";
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      written += static_cast<std::int64_t>(chunk.size());
      ++lines;
    }
    std::fclose(f);
  }
  ~BigFile() { (void)base::RemoveAll(dir); }
};

BigFile& bigFile() {
  static BigFile file;
  return file;
}

// Resident-set figures of this process in KiB, from /proc/self/status.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Starts a fresh peak of the resident set.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_PlainSequentialRead(benchmark::State& state) {
  const BigFile& file = bigFile();
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond);

void BM_ReadLastWindow(benchmark::State& state) {
  const BigFile& file = bigFile();
  auto runtime = sandbox::host::New(file.dir);
  auto read = fstool::NewRead({}, *runtime);
  const std::string input = base::Json{{"path", "big.txt"}, {"offset", file.lines - 200}}.dump();
  long growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long before = statusKiB("VmRSS");
    resetPeak();
    state.ResumeTiming();
    auto result = (*read)->Call(base::Context(), tool::Call{.Input = input});
    state.PauseTiming();
    growth_kib = std::max(growth_kib, statusKiB("VmHWM") - before);
    state.ResumeTiming();
    if (!result || result->Meta->at("end_line") != file.lines) {
      state.SkipWithError("READ did not return the last window");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth_kib);
  state.counters["file_KiB"] = static_cast<double>(kFileBytes >> 10);
  (void)(*runtime)->Close();
}
BENCHMARK(BM_ReadLastWindow)->Unit(benchmark::kMillisecond);

std::string numbered(int n, int first_changed, int step, int changed) {
  std::string out;
  for (int k = 1; k <= n; ++k) {
    const bool is_changed = changed > 0 && k >= first_changed && (k - first_changed) % step == 0 &&
                            (k - first_changed) / step < changed;
    out += (is_changed ? "L" : "l") + std::to_string(k) + "\n";
  }
  return out;
}

std::string prefixed(int n, const char* prefix) {
  std::string out;
  for (int k = 1; k <= n; ++k) out += prefix + std::to_string(k) + "\n";
  return out;
}

// 0: 1000 lines with 100 lines replaced (one replace block); 1: 600 by 600
// different lines; 2: 400 by 400 (matched line by line).
void BM_MutationDiff(benchmark::State& state) {
  std::string old_text;
  std::string new_text;
  switch (state.range(0)) {
    case 0:
      old_text = numbered(1000, 0, 1, 0);
      new_text = numbered(1000, 6, 10, 100);
      break;
    case 1:
      old_text = prefixed(600, "a");
      new_text = prefixed(600, "b");
      break;
    default:
      old_text = prefixed(400, "a");
      new_text = prefixed(400, "b");
      break;
  }
  for (auto _ : state) {
    auto diff = fstool::BuildMutationDiffHunks(old_text, new_text, 2, 64, 800);
    auto count = fstool::CountLineDiff(old_text, new_text);
    benchmark::DoNotOptimize(diff);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_MutationDiff)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// SEARCH and GLOB beside ripgrep on one generated tree of about 20,000 files
// and 200 MB, whose root .gitignore excludes part of it. ripgrep comes from
// the Debian package ripgrep, which bench/search_vs_ripgrep.sh installs; it is
// never a build dependency. Each iteration times the tool, then ripgrep on one
// thread (SEARCH walks in order and stops at its limit), then ripgrep with its
// default threads; the counters give the ratios.
namespace tree_bench {

constexpr int kTopDirs = 20;
constexpr int kSubDirs = 10;
constexpr int kFilesPerDir = 100;   // 20 * 10 * 100 = 20,000 files
constexpr int kLinesPerFile = 190;  // about 10 KB each
// Occurs on fewer lines than SEARCH's default limit, so both read everything.
constexpr char kQuery[] = "Zebra Quokka";

struct Tree {
  std::string root;
  std::int64_t bytes = 0;

  Tree() {
    root = *base::MkdirTemp("", "nuvrel-bench-tree-*");
    std::FILE* gi = std::fopen((root + "/.gitignore").c_str(), "w");
    std::fputs("# generated\nbuild/\n*.log\nd1?/e9/\n", gi);
    std::fclose(gi);
    static const char* const kExts[] = {".go", ".txt", ".md", ".log"};
    static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                         "eta",   "theta", "iota",  "kappa", "lambda",  "mu"};
    std::uint64_t seed = 42;
    auto next = [&seed] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<unsigned>(seed >> 33);
    };
    int planted = 0;
    for (int d = 0; d < kTopDirs; ++d) {
      const std::string top = root + (d == 0 ? std::string("/build") : "/d" + std::to_string(d));
      for (int e = 0; e < kSubDirs; ++e) {
        const std::string dir = top + "/e" + std::to_string(e);
        (void)base::MkdirAll(dir, 0755);
        for (int f = 0; f < kFilesPerDir; ++f) {
          const std::string path = dir + "/f" + std::to_string(f) + kExts[(d + e + f) % 4];
          std::string text;
          for (int l = 0; l < kLinesPerFile; ++l) {
            text += "    ";
            for (int w = 0; w < 9; ++w) {
              text += kWords[next() % 12];
              text += ' ';
            }
            if (next() % 100000 == 0 && planted < 30) {
              text += (planted++ % 2 == 0) ? "zebra quokka" : kQuery;
            }
            text += "\n";
          }
          std::FILE* out = std::fopen(path.c_str(), "w");
          std::fwrite(text.data(), 1, text.size(), out);
          std::fclose(out);
          bytes += static_cast<std::int64_t>(text.size());
        }
      }
    }
    // Written back now, so that no flush competes with the measurements.
    ::sync();
  }
  ~Tree() { (void)base::RemoveAll(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double cpuSeconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Processor time of this process so far, every thread included.
double selfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return cpuSeconds(ru.ru_utime) + cpuSeconds(ru.ru_stime);
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Runs ripgrep to its end; its output is thrown away.
Timing runRipgrep(std::vector<std::string> args) {
  args.insert(args.begin(), "rg");
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto start = std::chrono::steady_clock::now();
  base::SpawnOptions opts;
  opts.args = std::move(args);
  (void)base::Run(base::Context(), opts);
  const double wall = seconds(std::chrono::steady_clock::now() - start);
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  return {wall, cpuSeconds(after.ru_utime) + cpuSeconds(after.ru_stime) -
                    cpuSeconds(before.ru_utime) - cpuSeconds(before.ru_stime)};
}

void sideBySide(benchmark::State& state, tool::Tool& t, const std::string& input,
                const std::vector<std::string>& rg_j1, std::vector<std::string> rg_default) {
  if (!base::LookPath("rg")) {
    state.SkipWithError("ripgrep is not installed: run bench/search_vs_ripgrep.sh");
    return;
  }
  // Once beforehand, so that every run finds the tree in the page cache.
  (void)t.Call(base::Context(), tool::Call{.Input = input});
  (void)runRipgrep(rg_j1);
  Timing tool;
  Timing j1;
  Timing threads;
  for (auto _ : state) {
    const double cpu = selfCpu();
    const auto start = std::chrono::steady_clock::now();
    auto result = t.Call(base::Context(), tool::Call{.Input = input});
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    if (!result) {
      state.SkipWithError(result.error().Message().c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    tool.wall += elapsed;
    tool.cpu += selfCpu() - cpu;
    const Timing one = runRipgrep(rg_j1);
    j1.wall += one.wall;
    j1.cpu += one.cpu;
    const Timing many = runRipgrep(rg_default);
    threads.wall += many.wall;
    threads.cpu += many.cpu;
  }
  // Wall times compare what a user waits for; on a busy machine processor
  // times are the steadier comparison with ripgrep on one thread.
  const double n = static_cast<double>(state.iterations());
  state.counters["tool_ms"] = 1000 * tool.wall / n;
  state.counters["rg_j1_ms"] = 1000 * j1.wall / n;
  state.counters["rg_ms"] = 1000 * threads.wall / n;
  state.counters["ratio_to_rg_j1"] = tool.wall / j1.wall;
  state.counters["ratio_to_rg"] = tool.wall / threads.wall;
  state.counters["cpu_ratio_to_rg_j1"] = tool.cpu / j1.cpu;
  state.counters["tree_MB"] = static_cast<double>(tree().bytes) / (1 << 20);
}

void BM_SearchTreeBesideRipgrep(benchmark::State& state) {
  const Tree& t = tree();
  auto runtime = sandbox::host::New(t.root);
  // Threads 0: as many as NewSearch takes on this machine.
  const auto threads = static_cast<unsigned>(state.range(1));
  auto search =
      threads == 0 ? fstool::NewSearch(*runtime) : fstool::NewSearchWithThreads(*runtime, threads);
  const bool respect = state.range(0) != 0;
  const std::string input =
      base::Json{{"path", t.root}, {"query", kQuery}, {"respect_gitignore", respect}}.dump();
  std::vector<std::string> rg = {"-F", "-i", "--hidden"};
  rg.push_back(respect ? "--no-require-git" : "--no-ignore-vcs");
  rg.push_back(kQuery);
  rg.push_back(t.root);
  std::vector<std::string> j1 = rg;
  j1.insert(j1.begin(), "-j1");
  sideBySide(state, **search, input, j1, rg);
  (void)(*runtime)->Close();
}
BENCHMARK(BM_SearchTreeBesideRipgrep)
    ->ArgNames({"respect_gitignore", "threads"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_GlobTreeBesideRipgrep(benchmark::State& state) {
  const Tree& t = tree();
  auto runtime = sandbox::host::New(t.root);
  auto glob = fstool::NewGlob(*runtime);
  const std::string input = base::Json{{"pattern", t.root + "/**/*.go"}}.dump();
  const std::vector<std::string> rg = {"--files", "--hidden", "--no-ignore-vcs",
                                       "-g",      "*.go",     t.root};
  std::vector<std::string> j1 = rg;
  j1.insert(j1.begin(), "-j1");
  sideBySide(state, **glob, input, j1, rg);
  (void)(*runtime)->Close();
}
BENCHMARK(BM_GlobTreeBesideRipgrep)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace tree_bench

}  // namespace
