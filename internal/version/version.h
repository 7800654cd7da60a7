#pragma once
// The version text shown to users and reported to ACP clients.

#include <functional>
#include <optional>
#include <string>

namespace nuvrel::internal::version {

// The first usable of: $NUVREL_VERSION, the release version stamped into the
// build, the build's module version, the first non-blank line of the nearest
// "VERSION" file from the working directory up, else "dev". Never empty;
// nothing is cached.
std::string String();

// Where String() looks, replaceable for tests.
struct Sources {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::string build_version;
  std::string module_version;  // empty when the build recorded none
  std::function<std::optional<std::string>()> getwd;
};

Sources DefaultSources();
std::string StringFrom(const Sources& sources);

}  // namespace nuvrel::internal::version
