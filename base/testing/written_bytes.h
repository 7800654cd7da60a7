#pragma once
// The bytes this process has handed to write(2) and its kin so far, for
// tests that bound what a store writes over its life.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/fs/fs.h"

namespace nuvrel::base::testkit {

inline std::uint64_t WrittenBytes() {
  auto io = base::ReadFile("/proc/self/io");
  EXPECT_TRUE(io);
  const std::size_t at = io ? io->find("wchar: ") : std::string::npos;
  return at == std::string::npos ? 0 : std::stoull(io->substr(at + 7));
}

}  // namespace nuvrel::base::testkit
