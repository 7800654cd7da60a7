// Appending to a session rewrites its whole document; this measures what one
// append costs as the session grows.

#include <benchmark/benchmark.h>

#include "base/fs/fs.h"
#include "sdk/model/model.h"
#include "sdk/session/file/store.h"

namespace {

namespace session = nuvrel::sdk::session;
namespace model = nuvrel::sdk::model;

void BM_AppendEvent(benchmark::State& state) {
  auto dir = nuvrel::base::MkdirTemp("", "nuvrel-bench-*");
  auto store = session::file::NewStore(*dir);
  nuvrel::base::Context ctx;
  session::StartSessionRequest start;
  start.AppName = "nuvrel";
  start.UserID = "bench";
  start.Workspace = {.Key = "/bench", .CWD = "/bench"};
  auto created = store->GetOrCreate(ctx, start);
  const session::SessionRef ref = created->Ref();

  session::Event event;
  event.Type = "assistant";
  event.Message = model::NewTextMessage(model::kRoleAssistant,
                                        "An answer of a few sentences, as a model writes them.");
  for (int64_t i = 0; i < state.range(0); ++i) (void)store->AppendEvent(ctx, ref, &event);

  for (auto _ : state) {
    auto appended = store->AppendEvent(ctx, ref, &event);
    benchmark::DoNotOptimize(appended);
  }
  (void)nuvrel::base::RemoveAll(*dir);
}
BENCHMARK(BM_AppendEvent)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
