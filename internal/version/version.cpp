#include "internal/version/version.h"

#include <cstdlib>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "internal/version/build_info.h"

namespace nuvrel::internal::version {

namespace {

// Texts that builds use when they know no version.
bool IsPlaceholder(const std::string& v) { return v.empty() || v == "dev" || v == "(devel)"; }

// The first non-blank line of the nearest readable VERSION file. A file with
// only blank lines ends the search: it says "no version" for this tree.
std::optional<std::string> FromVersionFile(const std::string& start) {
  std::string dir = start;
  while (true) {
    if (auto data = base::ReadFile(base::path::Join(dir, "VERSION"))) {
      for (const std::string& line : base::Split(*data, "\n")) {
        std::string t = base::TrimSpace(line);
        if (!t.empty()) return t;
      }
      return std::nullopt;
    }
    std::string parent = base::path::Dir(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

}  // namespace

Sources DefaultSources() {
  Sources s;
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.build_version = NUVREL_BUILD_VERSION;
  s.module_version = NUVREL_MODULE_VERSION;
  s.getwd = []() -> std::optional<std::string> {
    auto wd = base::Getwd();
    if (!wd) return std::nullopt;
    return *wd;
  };
  return s;
}

std::string StringFrom(const Sources& sources) {
  if (sources.getenv) {
    if (auto env = sources.getenv("NUVREL_VERSION")) {
      std::string v = base::TrimSpace(*env);
      if (!v.empty()) return v;
    }
  }
  if (std::string v = base::TrimSpace(sources.build_version); !IsPlaceholder(v)) return v;
  if (std::string v = base::TrimSpace(sources.module_version); !IsPlaceholder(v)) return v;
  if (sources.getwd) {
    if (auto wd = sources.getwd()) {
      if (auto v = FromVersionFile(*wd)) return *v;
    }
  }
  return "dev";
}

std::string String() { return StringFrom(DefaultSources()); }

}  // namespace nuvrel::internal::version
