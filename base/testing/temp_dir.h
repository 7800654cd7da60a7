#pragma once
// A fresh directory under the temporary directory for one test, removed with
// everything in it when the object goes.

#include <string>
#include <string_view>

namespace nuvrel::base::testkit {

class TempDir {
 public:
  // A failure to create the directory fails the running test.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace nuvrel::base::testkit
