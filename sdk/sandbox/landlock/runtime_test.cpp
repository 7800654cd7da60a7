/*
 * Checks that the landlock factory reports the name "landlock" and never builds: unavailableError
 * advises bwrap on Linux and names Linux elsewhere, and Build fails for an empty and a filled
 * Config alike.
 */
#include "sdk/sandbox/landlock/runtime.h"

#include <gtest/gtest.h>

namespace nuvrel::sdk::sandbox::landlock {
namespace {

TEST(LandlockTest, BuildingAlwaysFailsWithAdviceForThePlatform) {
  EXPECT_EQ(unavailableError("linux").Message(), "landlock sandbox is not implemented; use bwrap");
  EXPECT_EQ(unavailableError("darwin").Message(), "landlock sandbox is only supported on linux");

  auto factory = NewFactory();
  EXPECT_EQ(factory->Backend(), "landlock");
  for (const Config& config : {Config{}, Config{.CWD = "/", .WritableRoots = {"."}}}) {
    auto built = factory->Build(config);
    ASSERT_FALSE(built);
    // The expected text is the Linux message, because Build passes CurrentPlatform(), so this line
    // holds only when the test runs on Linux.
    EXPECT_EQ(built.error().Message(), "landlock sandbox is not implemented; use bwrap");
  }
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::landlock
