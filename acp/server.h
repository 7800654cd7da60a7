#pragma once
// Serves one ACP client: a JSON-RPC connection over the two streams whose
// requests and notifications go to `agent` and to the adapters it also
// implements (agent.h).
//
//   auto in = jsonrpc::FdReader::New(0, false, "stdin");
//   auto out = std::make_shared<jsonrpc::FdWriter>(1, false, "stdout");
//   base::Status st = acp::ServeStdio(ctx, agent, std::move(*in), out);
//
// Requests run on the connection's request threads, so prompts run side by
// side (up to the connection's bound); "session/cancel" runs on the read
// loop. Returns when the input ends (no error), when ctx ends (its error) or
// when reading fails (the read error).
// Requests still running are then told to stop through their context, and
// the call returns once they have finished; their replies are written if the
// output still takes them, and permission requests still waiting fail with
// "connection closed before response".

#include <memory>

#include "acp/agent.h"
#include "acp/jsonrpc/stream.h"
#include "base/context/context.h"
#include "base/errors/errors.h"

namespace nuvrel::acp {

base::Status ServeStdio(const base::Context& ctx, std::shared_ptr<Agent> agent,
                        std::shared_ptr<jsonrpc::Reader> input,
                        std::shared_ptr<jsonrpc::Writer> output);

}  // namespace nuvrel::acp
