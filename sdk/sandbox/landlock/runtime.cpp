#include "sdk/sandbox/landlock/runtime.h"

#include <mutex>

#include "sdk/sandbox/runtime.h"

namespace nuvrel::sdk::sandbox::landlock {
namespace {

class LandlockFactory final : public BackendFactory {
 public:
  sandbox::Backend Backend() override { return kBackendLandlock; }
  base::Result<std::shared_ptr<Runtime>> Build(const Config&) override {
    return std::unexpected(unavailableError(std::string(CurrentPlatform())));
  }
};

}  // namespace

// On Linux, "only supported on linux" would tell the user nothing they can
// act on.
base::Error unavailableError(const std::string& goos) {
  if (goos == "linux") return base::Error::New("landlock sandbox is not implemented; use bwrap");
  return base::Error::New("landlock sandbox is only supported on linux");
}

std::shared_ptr<BackendFactory> NewFactory() {
  return std::make_shared<LandlockFactory>();
}

void Register() {
  static std::once_flag once;
  RegisterBackendFactoryOnce(once, NewFactory);
}

}  // namespace nuvrel::sdk::sandbox::landlock
