#pragma once
// The runtime New returns: the host, always there, and the sandbox chosen for
// the calls that do not choose the host. The sandbox is either known at
// construction or resolved by a probe that runs on a thread of the runtime's
// own, started by the first call that depends on its answer (a file system
// for a sandboxed call starts it without waiting); only the calls that
// depend on the answer wait for it.

#include <functional>
#include <map>
#include <memory>

#include "base/context/context.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

// Which sandbox serves the calls meant for one. `sandbox` may be null;
// `backends` holds the host and the sandbox under their names.
struct CompositeChoice {
  std::shared_ptr<Runtime> sandbox{};
  sandbox::Status status{};
  std::map<Backend, std::shared_ptr<Runtime>> backends{};
};

// Builds the choice; `ctx` ends when the runtime is closed before it is done.
using ResolveFunc = std::function<CompositeChoice(const base::Context& ctx)>;

// `config` is the normalised configuration the backends were built with: when
// an automatic request fell back to the host, the file systems of
// sandbox-routed calls are checked against its path policy.
std::shared_ptr<Runtime> NewCompositeRuntime(std::shared_ptr<Runtime> host, CompositeChoice choice,
                                             Config config);

// A composite whose choice `resolve` makes on a thread of its own, started by
// the first call that needs it. Until it is made, calls that choose the host
// go there at once, and file systems for calls meant for the sandbox are the
// host's checked against the sandbox's path policy (what every sandbox
// backend's file system is as well); every other operation waits for the
// choice, which is then kept for the runtime's life. Close ends the
// resolution's context (or keeps it from starting), waits for the thread and
// closes whatever was built.
std::shared_ptr<Runtime> NewResolvingCompositeRuntime(std::shared_ptr<Runtime> host,
                                                      ResolveFunc resolve, Config config);

}  // namespace nuvrel::sdk::sandbox
