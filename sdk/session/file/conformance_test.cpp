// The file store against the contract every session Service keeps.

#include <memory>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "sdk/session/file/store.h"
#include "sdk/session/sessiontest/conformance.h"

namespace nuvrel::sdk::session::file {
namespace {

const bool registered = [] {
  sessiontest::RegisterServiceConformance(
      "FileStoreConformance", [](std::shared_ptr<base::Clock> clock) {
        struct Holder {
          base::testkit::TempDir dir;
          std::shared_ptr<session::Service> service;
        };
        auto holder = std::make_shared<Holder>();
        holder->service =
            NewService(NewStore(holder->dir.Join("sessions"), nullptr, nullptr, std::move(clock)));
        // The directory lives exactly as long as the service.
        return std::shared_ptr<session::Service>(holder, holder->service.get());
      });
  return true;
}();

}  // namespace
}  // namespace nuvrel::sdk::session::file
