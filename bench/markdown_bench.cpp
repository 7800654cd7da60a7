// Rendering a long mixed answer (prose, lists, tables, code) the way the
// transcript renders finished narrative.
#include <benchmark/benchmark.h>

#include <string>

#include "base/markdown/render.h"

namespace {

// Repeats one fixed Markdown chunk until the text reaches `bytes`, so the result ends on a whole
// chunk and can overshoot by nearly one chunk; zero bytes gives an empty string.
std::string MixedAnswer(std::size_t bytes) {
  const std::string chunk = R"md(## Step

The change touches **three** files; `parse.cpp` keeps its *old* entry point and
the new one lives beside it, see [the notes](https://example.com/notes/parse) for why.

- read the configuration
  - fall back to defaults
- [x] validate the input
- [ ] write the result

| file | change | risk |
|------|--------|------|
| parse.cpp | new entry point with a longer description that wraps | low |
| main.cpp | calls it | none |

```cpp
int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::puts(argv[i]);
  return 0;
}
```

> Note: the old path stays until callers move.

)md";
  std::string out;
  while (out.size() < bytes) out += chunk;
  return out;
}

void BM_MarkdownRenderMixed60K(benchmark::State& state) {
  // The text and renderer are built once before the loop, so only Render is timed; the word_wrap
  // of 100 sets the width it wraps to.
  const std::string text = MixedAnswer(60 * 1024);
  nuvrel::base::markdown::Options o;
  o.word_wrap = 100;
  const nuvrel::base::markdown::Renderer r(o);
  for (auto _ : state) {
    auto out = r.Render(text);
    benchmark::DoNotOptimize(out);
  }
  // Counts the text's real size, which can exceed 60 KiB because the last chunk is always appended
  // whole.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownRenderMixed60K)->Unit(benchmark::kMillisecond);

}  // namespace
