#pragma once
// How file checks see a path: resolved through symbolic links, also when the
// path does not exist yet, so that a link inside an allowed directory cannot
// carry a later access outside it.

#include <string>
#include <string_view>

namespace nuvrel::sdk::sandbox::internal::fsboundary {

// The trimmed, cleaned path with every symbolic link on it resolved; "" for a
// blank path. The part that exists is resolved as the file system has it and
// the rest is appended lexically, so a file not created yet under a linked
// directory reads as the file under the link's target. A link whose target
// does not exist is still followed to that target, since creating the path
// through it would create the target. When resolution fails (a link loop, an
// unreadable link) the cleaned path comes back unchanged.
std::string ResolvePathWithSymlinks(std::string_view path);

}  // namespace nuvrel::sdk::sandbox::internal::fsboundary
