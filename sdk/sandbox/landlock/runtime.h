#pragma once
// The name "landlock" in the backend registry, for configurations that ask
// for it: building it always fails and says what to use instead.

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::landlock {

// The factory registered under "landlock": Build always fails with
// unavailableError() of this platform.
std::shared_ptr<BackendFactory> NewFactory();

// Registers the factory with sandbox::RegisterBackendFactory once; later calls
// do nothing. A failed registration stops the program.
void Register();

// Why the backend cannot be built on `goos`: on "linux" that it is not
// implemented and bwrap is the sandbox there; elsewhere that it is a Linux
// mechanism.
base::Error unavailableError(const std::string& goos);

}  // namespace nuvrel::sdk::sandbox::landlock
