/*
 * Recognises a permission failure of a sandboxed command. A result qualifies only when its route
 * and backend show it ran inside a sandbox backend. Its stderr, stdout and error text are then
 * trimmed, deduplicated and joined line by line. The joined text is searched, lowered, for fixed
 * substrings, and a match yields the hint followed by that text.
 */
#include "sdk/sandbox/errors.h"

#include <algorithm>
#include <vector>

#include "base/text/text.h"

namespace nuvrel::sdk::sandbox {
namespace {

// Lower case; the first hit ends the search.
constexpr std::string_view kDeniedMarkers[] = {
    "read-only file system",
    "只读文件系统",
    "permission denied",
    "operation not permitted",
    "could not lock config file",
    "cannot lock config file",
    "unable to lock config file",
    "无法锁定配置文件",
    "eacces",
    "eperm",
};

// The route is compared exactly: "Sandbox" or "host" never qualifies, and neither does an empty
// backend or one named as the host.
bool IsSandboxExecutionResult(const CommandResult& result) {
  return result.Route == kRouteSandbox && !result.Backend.empty() && result.Backend != kBackendHost;
}

// stderr, stdout and the error text, trimmed, each kept once.
std::string RawDetail(const CommandResult& result, const base::Error& err) {
  // Deduplication happens after trimming: stdout "x\n" and stderr " x" both become "x" and it is
  // kept once, in stderr's place.
  std::vector<std::string> parts;
  auto add = [&parts](std::string_view text) {
    std::string part = base::TrimSpace(text);
    if (part.empty() || std::find(parts.begin(), parts.end(), part) != parts.end()) return;
    parts.push_back(std::move(part));
  };
  add(result.Stderr);
  add(result.Stdout);
  // An unset error adds nothing, so the joined text may come only from the streams.
  if (err) add(err.Message());
  return base::Join(parts, "\n");
}

}  // namespace

std::optional<std::string> SandboxPermissionDetail(const CommandResult& result,
                                                   const base::Error& err) {
  if (!IsSandboxExecutionResult(result)) return std::nullopt;
  std::string raw = RawDetail(result, err);
  if (!IsSandboxPermissionDeniedText(raw)) return std::nullopt;
  // The hint always comes first, so callers can tell the detail apart from the raw output beneath
  // it.
  return std::string(kSandboxPermissionHint) + "\n" + raw;
}

bool IsSandboxPermissionDeniedText(std::string_view text) {
  const std::string lowered = base::ToLower(base::TrimSpace(text));
  // Blank or whitespace-only text never matches, even though no marker is empty.
  if (lowered.empty()) return false;
  return std::any_of(
      std::begin(kDeniedMarkers), std::end(kDeniedMarkers),
      [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

}  // namespace nuvrel::sdk::sandbox
