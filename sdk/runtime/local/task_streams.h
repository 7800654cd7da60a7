#pragma once
// The output streams of background tasks, for readers outside the agent's
// tool calls (the terminal UI, the gateway, the ACP terminal methods): each
// read goes to the live task by the reader's own cursor, and a task no longer
// in memory is served from its stored record.

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/stream/stream.h"

namespace nuvrel::sdk::runtime::local {

class taskRuntime;
struct bashTask;
struct subagentTask;

// The state a closed stream reports: the result's non-blank "state", else
// "failed" for an exit code other than 0, else "completed".
std::string streamClosedState(const stream::Snapshot& snapshot);

class streamService final : public stream::Service, public stream::Controller {
 public:
  // Holds the task runtime weakly: once its runtime is gone, every call
  // says the service is unavailable.
  explicit streamService(std::weak_ptr<taskRuntime> tasks) : tasks_(std::move(tasks)) {}

  // The output since the cursor, of a shell task, else of a sub-agent task;
  // a ref that names neither fails with the shell lookup's error.
  base::Result<stream::Snapshot> Read(const base::Context& ctx,
                                      const stream::ReadRequest& request) override;
  // Runs in the consumer's iteration: the frames of each read, then one
  // closing frame once the task stops; one error item when a read fails or
  // the context ends; nothing more once the consumer declines an item.
  base::Seq2<stream::Frame, base::Error> Subscribe(
      const base::Context& ctx, const stream::SubscribeRequest& request) override;
  // All the output from the start, once the task no longer runs.
  base::Result<stream::Snapshot> Wait(const base::Context& ctx, const stream::Ref& ref) override;
  // Terminates a shell task's command.
  base::Status Kill(const base::Context& ctx, const stream::Ref& ref) override;
  // Terminates a shell task's command if it still runs; the record stays.
  base::Status Release(const base::Context& ctx, const stream::Ref& ref) override;

 private:
  base::Result<std::shared_ptr<bashTask>> resolveTask(const base::Context& ctx,
                                                      const stream::Ref& ref);
  base::Result<std::shared_ptr<subagentTask>> resolveSubagent(const base::Context& ctx,
                                                              const stream::Ref& ref);
  base::Result<stream::Snapshot> readBash(const base::Context& ctx, bashTask& task,
                                          const stream::Ref& ref, const stream::Cursor& cursor);
  base::Result<stream::Snapshot> readSubagent(const base::Context& ctx,
                                              const std::shared_ptr<subagentTask>& task,
                                              const stream::Ref& ref, const stream::Cursor& cursor);

  const std::weak_ptr<taskRuntime> tasks_;
};

}  // namespace nuvrel::sdk::runtime::local
