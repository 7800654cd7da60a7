/*
 * Creates a uniquely named per-test directory on construction and deletes it with its contents on
 * destruction, turning either failure into a non-fatal test failure instead of throwing.
 */
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include "base/fs/fs.h"

namespace nuvrel::base::testkit {

TempDir::TempDir() {
  auto dir = MkdirTemp("", "nuvrel-test-*");
  if (!dir) {
    ADD_FAILURE() << "temp dir: " << dir.error().Message();
    // On failure path_ stays empty, which the destructor reads as nothing to remove.
    return;
  }
  path_ = *dir;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (auto removed = RemoveAll(path_); !removed) {
    ADD_FAILURE() << "temp dir: " << removed.error().Message();
  }
}

std::string TempDir::Join(std::string_view name) const {
  std::string out = path_;
  out += '/';
  out += name;
  return out;
}

}  // namespace nuvrel::base::testkit
