// The file tools on large inputs. READ of the last window of a 100 MB file
// streams it once: compare its time with one plain sequential read of the same
// file, and its peak memory (growth of the resident set while it runs) with
// the file's size. The mutation diff on the sizes WRITE and PATCH cap it at.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "sdk/sandbox/host/runtime.h"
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

}  // namespace
