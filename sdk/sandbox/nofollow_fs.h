#pragma once
// An optional capability of a FileSystem, found with std::dynamic_pointer_cast:
// the operations through which the policy-checked file system acts on exactly
// the path it checked. That path is absolute, clean and already resolved
// through its symbolic links; these operations never follow a link on it, so
// a link swapped in after the check makes them fail with ELOOP instead of
// leading elsewhere. `name` is the path as the caller gave it: errors and file
// information name it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/fs/fs.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

class NoFollowFileSystem {
 public:
  virtual ~NoFollowFileSystem() = default;
  virtual base::Result<std::unique_ptr<File>> OpenResolved(const std::string& resolved,
                                                           const std::string& name) = 0;
  virtual base::Result<std::vector<DirEntry>> ReadDirResolved(const std::string& resolved,
                                                              const std::string& name) = 0;
  virtual base::Result<std::string> ReadFileResolved(const std::string& resolved,
                                                     const std::string& name) = 0;
  // The information of what `resolved` names; a link at its end is not followed
  // (there is none on a resolved path) and fails with ELOOP.
  virtual base::Result<base::FileInfo> StatResolved(const std::string& resolved,
                                                    const std::string& name) = 0;
  // FileSystem::WriteFile at `resolved`: the temporary file is created in the
  // parent directory opened the same way and renamed there.
  virtual base::Status WriteFileResolved(const std::string& resolved, const std::string& name,
                                         const std::string& data, mode_t perm) = 0;
};

}  // namespace nuvrel::sdk::sandbox
