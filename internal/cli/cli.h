#pragma once
// The command line: turns the arguments, the environment and the standard
// streams into one of the program's modes, builds the local stack once and
// hands it to that mode: the ACP server on the standard streams, one headless
// turn, or the diagnostic report. The interactive terminal UI is not
// available yet and says so.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/gatewayapp/stack.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "sdk/plugin/plugin.h"

namespace nuvrel::internal::cli {

// Everything the program does for `args` (without the program name). Every
// failure comes back as the error whose text the entry point prints.
base::Status run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
                 std::ostream& out, std::ostream& err);

// ---------------------------------------------------------------------------
// The pieces

// The variable's value trimmed, or `def` when that is empty.
std::string envOr(const char* name, std::string_view def);
// The variable's trimmed value read as a decimal integer from its start (an
// optional sign and the digits; anything after them ignored); `def` when it
// is empty, starts with no digit or is out of the 64-bit range.
std::int64_t envInt(const char* name, std::int64_t def);
// The leading integer of `text` as envInt reads it.
std::optional<std::int64_t> leadingInt(std::string_view text);

// The last element of `cwd`; "workspace" for "", "." or "/".
std::string defaultWorkspaceKey(std::string_view cwd);

// The API kinds -api accepts, as "openai, openai_compatible, ...".
std::string apiTypeList();

// The provider's defaults filled into the model part; without a model name
// only the alias and the output limit stay. Errors: "provider %q requires
// --api (one of: ...)" for a provider without defaults and without an API;
// "unsupported -api %q (one of: ...)" for an API kind no adapter speaks.
base::Result<app::gatewayapp::LocalStackConfig> normalizeConfig(
    app::gatewayapp::LocalStackConfig config);

// Fails with "invalid permission mode %q, expected
// default|manual|auto-review|full_control" for a word that names no policy
// mode, so a typo never silently selects automatic review.
base::Status validatePermissionMode(std::string_view mode);

// A blank directory (the working one) or an existing directory. Errors:
// "invalid -workspace-cwd: <stat error>" or "invalid -workspace-cwd: <dir>
// is not a directory", so the file tools never start in a workspace that
// is not there.
base::Status validateWorkspaceDir(std::string_view dir);

// The agent of NUVREL_ACP_SELF_AGENT_CMD when set, else nothing.
sdk::plugin::ResolvedAssembly assemblyFromEnv();

// Whether `fd` is a character device (a terminal, or /dev/null).
bool isTTY(int fd);

// Everything on the descriptor. Error: "read standard input: <errno text>"
// ("is a directory" for "< /some/dir").
base::Result<std::string> readStandardInput(int fd);

// The trimmed `-p` text, else (unless standard input is a terminal) the whole
// trimmed input. Errors: "stdin prompt is empty", the read error.
base::Result<std::optional<std::string>> resolveInput(std::string_view prompt, std::istream& in,
                                                      bool char_device);
// No prompt at all with `-interactive`; resolveInput otherwise.
base::Result<std::optional<std::string>> resolveTurnInput(std::string_view prompt, std::istream& in,
                                                          bool char_device, bool interactive);

// "text" or "json" (trimmed, any case; empty is "text"). Error: "invalid
// format %q, expected text|json".
base::Result<std::string> parseOutputFormat(std::string_view format);

// The answer as text (nothing for a blank one), or as one JSON line with
// "session_id", "output" and "prompt_tokens" (left out when 0), `<>&` as they are.
// For a `terminal` the line loses escape sequences and control characters.
base::Status writeResult(std::ostream& out, std::string_view format, std::string_view session_id,
                         std::string_view output, std::int64_t prompt_tokens,
                         bool terminal = false);

// Why a model request is tried again: the failure's first line, cut short,
// since a body can be a whole page.
std::string retryReason(const base::Error& reason);
// "model request failed (model: http status 429); retrying in 5s (retry 1)":
// what headless mode says on its error stream before each wait.
std::string retryWarning(const base::Error& reason, base::Duration wait, int attempt);

// "provider/model", either alone, or "not configured".
std::string renderModelText(const app::gatewayapp::LocalStackConfig& config);

// One turn of the session (trimmed id; blank starts a new one) under the
// binding key "cli-headless", every approval request rejected; the answer
// written in `format`.
base::Status runHeadless(const base::Context& ctx, app::gatewayapp::Stack& stack,
                         std::string_view session_id, std::string_view prompt,
                         std::string_view format, std::ostream& out);

// The terminal UI over the stack until the user quits: its driver under the
// binding key "cli-tui" with the session id and model label (both trimmed),
// input from `in` and output to `out` when these are the process's standard
// streams. The sender is closed before the UI's context is cancelled.
base::Status runTUI(const base::Context& ctx, std::shared_ptr<app::gatewayapp::Stack> stack,
                    std::string_view session_id, std::string_view model_label, std::istream& in,
                    std::ostream& out);

// Serves the stack as an ACP agent on `in` and `out` until the input ends
// (no error); the process's own standard streams are used through their
// descriptors.
base::Status runACP(const base::Context& ctx, std::shared_ptr<app::gatewayapp::Stack> stack,
                    std::istream& in, std::ostream& out);

// The diagnostic report of the session (trimmed id; blank for none), written
// in `format`: one compact JSON object, or its text, each with a newline.
base::Status runDoctor(const base::Context& ctx, app::gatewayapp::Stack& stack,
                       std::string_view session_id, std::string_view format, std::ostream& out);
base::Status writeDoctorResult(std::ostream& out, std::string_view format,
                               const app::gatewayapp::DoctorReport& report);

}  // namespace nuvrel::internal::cli
