#pragma once
// The driver over the local application stack: the driver table filled from
// the stack's operations, and NewLocalDriver, which the interactive mode
// builds its driver with.

#include <memory>
#include <string>

#include "app/gatewayapp/stack.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "tui/gatewaydriver/driver_stack.h"
#include "tui/gatewaydriver/gateway_driver.h"

namespace nuvrel::tui::gatewaydriver {

// The table over `stack`; null without a stack. Its gateway reads the
// stack's current gateway at every call, since changing the sandbox backend
// rebuilds it, and begins turns through the stack, which keeps a rebuild
// from swapping the gateway while a turn begins.
std::shared_ptr<DriverStack> driverStack(const std::shared_ptr<app::gatewayapp::Stack>& stack);

// The driver over `stack`: fails with "tui/gatewaydriver: stack is required"
// without one; the rest as NewGatewayDriver.
base::Result<std::shared_ptr<GatewayDriver>> NewLocalDriver(
    const base::Context& ctx, const std::shared_ptr<app::gatewayapp::Stack>& stack,
    const std::string& session_id, const std::string& binding_key, const std::string& model_text);

}  // namespace nuvrel::tui::gatewaydriver
