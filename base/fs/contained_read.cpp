#include "base/fs/contained_read.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fs/fs.h"
#include "base/fs/nofollow.h"
#include "base/fs/path_error.h"
#include "base/text/path.h"

namespace nuvrel::base {
namespace {

// realpath reads links but never opens the final file, so a FIFO cannot hold it.
Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(NewPathError("realpath", path, errno));
  return std::string(real.get());
}

}  // namespace

Result<std::string> ReadFileContained(const std::string& path, const std::string& root,
                                      std::size_t max_bytes) {
  auto real_root = realPath(root);
  if (!real_root) return std::unexpected(real_root.error());
  auto real = realPath(path);
  if (!real) return std::unexpected(real.error());
  if (!path::IsWithin(*real, *real_root)) {
    return std::unexpected(Error::New(path + " resolves outside " + root));
  }
  auto file = File::OpenNonblockingNoFollow(*real, path);
  if (!file) return std::unexpected(file.error());
  auto info = (*file)->Stat();
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular()) return std::unexpected(Error::New(path + " is not a regular file"));
  const auto too_large = [&] {
    return Error::New(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::size_t>(info->size) > max_bytes) return std::unexpected(too_large());
  // The size was checked, but the file may grow while it is read: read one
  // byte past the bound to notice.
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= max_bytes) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
  return std::unexpected(too_large());
}

}  // namespace nuvrel::base
