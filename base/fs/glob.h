#pragma once
// Go's filepath.Glob: the existing paths that match a shell pattern.

#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::base {

// The paths matching `pattern` (see path::Match; no recursive wildcard),
// directory by directory in name order. Fails only on a malformed pattern
// (path::ErrBadPattern); directories that cannot be read are skipped. A
// pattern without special characters gives itself when it exists.
Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace nuvrel::base
