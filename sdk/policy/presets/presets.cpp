#include "sdk/policy/presets/presets.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "sdk/policy/presets/internal.h"

namespace nuvrel::sdk::policy::presets {
namespace {

using base::Json;

std::string toolName(std::string_view name) {
  return base::ToUpper(base::TrimSpace(name));
}

std::string commandArg(const Json& args) {
  const Json* command = argValue(args, "command");
  if (command == nullptr || !command->is_string()) return "";
  return base::TrimSpace(command->get_ref<const std::string&>());
}

// The argument when it is a string that is not blank, as given.
const std::string* titleArg(const Json& args, std::string_view key) {
  const Json* value = argValue(args, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return base::TrimSpace(text).empty() ? nullptr : &text;
}

// Every constraint the policy hands out carries the workspace it checked
// paths against, so tools and backends resolve relative paths from there.
std::string constraintsWorkspace(const ModeOptions& options) {
  const std::string workspace = base::TrimSpace(options.WorkspaceRoot);
  return workspace.empty() ? "" : base::path::Clean(workspace);
}

Decision allow(sandbox::Constraints constraints) {
  return Decision{.Action = kActionAllow, .Constraints = std::move(constraints)};
}

Decision deny(std::string_view reason) {
  return Decision{.Action = kActionDeny, .Reason = base::TrimSpace(reason)};
}

Decision askApproval(const ToolContext& input, const Json& args, std::string_view reason,
                     sandbox::Constraints constraints) {
  const std::string name = toolName(input.Tool.Name);
  session::ProtocolApproval approval;
  approval.ToolCall.ID = base::TrimSpace(input.Call.ID);
  approval.ToolCall.Name = name;
  approval.ToolCall.Kind = toolKind(name);
  approval.ToolCall.Title = approvalTitle(name, args);
  approval.ToolCall.Status = "pending";
  approval.ToolCall.RawInput = args;
  approval.Options = {
      {.ID = "allow_once", .Name = "Allow once", .Kind = "allow_once"},
      {.ID = "reject_once", .Name = "Reject once", .Kind = "reject_once"},
  };
  return Decision{.Action = kActionAskApproval,
                  .Reason = base::TrimSpace(reason),
                  .Constraints = std::move(constraints),
                  .Approval = std::move(approval)};
}

// The command's working directory as BASH will take it: joined to the
// workspace when relative (no home expansion), then followed through links.
// Empty when the call names none.
std::string bashWorkdir(const Json& args, const ModeOptions& options) {
  const Json* value = argValue(args, "workdir");
  if (value == nullptr || !value->is_string()) return "";
  const std::string dir = base::TrimSpace(value->get_ref<const std::string&>());
  if (dir.empty()) return "";
  std::string base = base::TrimSpace(options.WorkspaceRoot);
  if (base.empty()) base = "/";
  const std::string lexical =
      dir.starts_with('/') ? base::path::Clean(dir) : base::path::Join(base, dir);
  return resolveLinks(lexical);
}

// Whether the directory lies within what the call's constraints let it read.
bool workdirWithinRoots(const std::string& workdir, const sandbox::Constraints& constraints) {
  std::vector<std::string> roots;
  for (const sandbox::PathRule& rule : constraints.PathRules) {
    const std::string root = base::TrimSpace(rule.Path);
    if (root.empty()) continue;
    roots.push_back(resolveLinks(root.starts_with('/') ? base::path::Clean(root)
                                                       : base::path::Join("/", root)));
  }
  return withinAnyRoot(workdir, roots);
}

Decision decideBash(const ToolContext& input, const Json& args, std::string_view mode_word,
                    const sandbox::Constraints& strict) {
  if (commandLooksDangerous(commandArg(args))) {
    return deny(base::Sprintf("dangerous command is blocked even in %s mode", mode_word));
  }
  auto request = parseBashSandboxRequest(input);
  if (!request) return deny(request.error().Message());
  if (request->sandbox_permission == kBashRequireEscalated) {
    Decision decision =
        askApproval(input, args, kHostExecutionReason, hostConstraints(input.Options));
    decision.Metadata = request->approvalMetadata(kHostExecutionReason);
    return decision;
  }

  sandbox::Constraints constraints = strict;
  std::string reason;
  if (request->sandbox_permission == kBashWithAdditionalPermissions) {
    constraints = applyBashAdditionalPermissions(strict, *request);
    reason = kAdditionalPermissionsReason;
  }
  if (commandRunsUnconfined(input.Sandbox)) {
    // Nothing would hold the command to these constraints.
    reason = kUnconfinedReason;
  } else if (const std::string workdir = bashWorkdir(args, input.Options);
             !workdir.empty() && !workdirWithinRoots(workdir, constraints)) {
    reason = base::Sprintf("workdir %q is outside allowed roots", workdir);
  }
  if (reason.empty()) return allow(std::move(constraints));
  Decision decision = askApproval(input, args, reason, std::move(constraints));
  decision.Metadata = request->approvalMetadata(reason);
  return decision;
}

}  // namespace

bool commandRunsUnconfined(const sandbox::Descriptor& descriptor) {
  const std::string isolation = base::TrimSpace(descriptor.Isolation);
  if (isolation == sandbox::kIsolationContainer) return false;
  // A host backend is the user's choice unless it stands in for a sandbox
  // that could not be built.
  if (isolation == sandbox::kIsolationHost)
    return !base::TrimSpace(descriptor.FallbackReason).empty();
  return true;
}

namespace {

// One simple command of a command line: its words, and whether a pipe feeds
// it (a single "|", not "||").
struct simpleCommand {
  std::vector<std::string> words;
  bool piped = false;
};

// The simple commands of `text` (already lower-cased): quotes and backslashes
// are dropped, so r''m and \rm read as rm, and the shell's separators end a
// command.
std::vector<simpleCommand> commandWords(const std::string& text) {
  std::vector<simpleCommand> commands(1);
  std::string word;
  std::string separators;  // those since the last word
  auto endWord = [&] {
    if (word.empty()) return;
    if (commands.back().words.empty()) {
      commands.back().piped = separators == "|" || separators == "|&";
    }
    commands.back().words.push_back(std::move(word));
    word.clear();
    separators.clear();
  };
  for (const char c : text) {
    if (c == '\'' || c == '"' || c == '\\') continue;
    if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\n') {
      endWord();
      separators.push_back(c);
      if (!commands.back().words.empty()) commands.emplace_back();
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      endWord();
    } else {
      word.push_back(c);
    }
  }
  endWord();
  return commands;
}

// The word names the program itself or a path to it (/bin/rm).
bool isProgram(const std::string& word, std::string_view name) {
  return word == name || word.ends_with("/" + std::string(name));
}

// A short option group such as -rf or -Rv holding one of `letters`.
bool shortOptionHas(const std::string& word, std::string_view letters) {
  return word.size() > 1 && word[0] == '-' && word[1] != '-' &&
         word.find_first_of(letters, 1) != std::string::npos;
}

// rm with -r, -R or --recursive, in any order and spelling, of an absolute
// path, of the home directory or of a parent directory.
bool removesRecursivelyOutside(const std::vector<std::string>& words, std::size_t rm) {
  bool recursive = false;
  bool outside = false;
  for (std::size_t i = rm + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--recursive" || shortOptionHas(w, "r")) recursive = true;
    if (w.starts_with('/') || w.starts_with('~') || w.starts_with("$home") ||
        w.starts_with("${home}") || w == ".." || w.starts_with("../")) {
      outside = true;
    }
  }
  return recursive && outside;
}

// git push with a forcing option or a forced refspec (+main), or git reset
// with --hard, wherever the options stand.
bool gitDiscardsWork(const std::vector<std::string>& words, std::size_t git) {
  std::string sub;
  for (std::size_t i = git + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (sub.empty()) {
      if (w == "push" || w == "reset") sub = w;
      continue;
    }
    if (sub == "reset" && w == "--hard") return true;
    if (sub == "push" &&
        (w.starts_with("--force") || w.starts_with('+') || shortOptionHas(w, "f"))) {
      return true;
    }
  }
  return false;
}

// Whether the command runs a shell, past the wrappers that run what follows
// them (sudo bash, env X=1 sh).
bool runsAShell(const std::vector<std::string>& words) {
  static const char* const kWrappers[] = {"sudo",    "doas",  "env",  "exec",
                                          "command", "nohup", "time", "nice"};
  static const char* const kShells[] = {"bash", "sh", "zsh", "dash", "ksh"};
  for (const std::string& w : words) {
    const bool wrapper = std::any_of(std::begin(kWrappers), std::end(kWrappers),
                                     [&](const char* name) { return isProgram(w, name); });
    if (wrapper || w.starts_with('-') || w.find('=') != std::string::npos) continue;
    return std::any_of(std::begin(kShells), std::end(kShells),
                       [&](const char* name) { return isProgram(w, name); });
  }
  return false;
}

// A shell function that pipes itself into itself in the background, under any
// name (bomb(){ bomb|bomb& };bomb). `text` has no white space.
bool definesAForkBomb(const std::string& text) {
  for (std::size_t at = text.find("(){"); at != std::string::npos; at = text.find("(){", at + 1)) {
    std::size_t start = at;
    while (start > 0 && text[start - 1] != ';' && text[start - 1] != '&' &&
           text[start - 1] != '|' && text[start - 1] != '\n') {
      --start;
    }
    const std::string name = text.substr(start, at - start);
    if (!name.empty() && text.find(name + "|" + name + "&", at) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool commandLooksDangerous(std::string_view command) {
  const std::string text = base::ToLower(base::Join(base::Fields(base::TrimSpace(command)), ""));
  if (text.empty()) return false;
  auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  const bool piped_to_shell = has("|bash") || has("|sh");
  if (has(":(){") || has("yes>/dev/null") || has("/dev/tcp/") || (has("curl") && piped_to_shell) ||
      (has("wget") && piped_to_shell) || has("rm-rf/") || has("rm-rf~") || has("rm-rf$home") ||
      has("gitreset--hard") || has("gitpush--force") || has("gitpush-f")) {
    return true;
  }
  if (definesAForkBomb(text)) return true;
  // The same removals, git commands and downloads run by a shell written
  // another way: rm -fr /, git push origin main --force, curl x | sudo bash,
  // bash <(curl x), sh -c "$(wget -O- x)".
  const bool downloads = has("curl") || has("wget");
  const bool substituted = has("<(curl") || has("$(curl") || has("`curl") || has("<(wget") ||
                           has("$(wget") || has("`wget");
  for (const simpleCommand& cmd : commandWords(base::ToLower(command))) {
    const std::vector<std::string>& words = cmd.words;
    if (downloads && (cmd.piped || substituted) && runsAShell(words)) return true;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (isProgram(words[i], "rm") && removesRecursivelyOutside(words, i)) return true;
      if (isProgram(words[i], "git") && gitDiscardsWork(words, i)) return true;
    }
  }
  return false;
}

sandbox::Constraints baseStrictConstraints(const ModeOptions& options) {
  sandbox::Constraints out;
  out.Route = sandbox::kRouteSandbox;
  out.Permission = sandbox::kPermissionWorkspaceWrite;
  out.Isolation = sandbox::kIsolationContainer;
  out.Network = sandbox::kNetworkInherit;
  auto add = [&out](const std::string& root, const char* access) {
    std::string trimmed = base::TrimSpace(root);
    if (!trimmed.empty()) out.PathRules.push_back({.Path = std::move(trimmed), .Access = access});
  };
  add(options.WorkspaceRoot, sandbox::kPathAccessReadWrite);
  add(options.TempRoot, sandbox::kPathAccessReadWrite);
  for (const std::string& root : options.ExtraWriteRoots) add(root, sandbox::kPathAccessReadWrite);
  for (const std::string& root : options.ExtraReadRoots) add(root, sandbox::kPathAccessReadOnly);
  out.Workspace = constraintsWorkspace(options);
  return out;
}

sandbox::Constraints hostConstraints(const ModeOptions& options) {
  sandbox::Constraints out;
  out.Route = sandbox::kRouteHost;
  out.Backend = sandbox::kBackendHost;
  out.Permission = sandbox::kPermissionDangerFullAccess;
  out.Isolation = sandbox::kIsolationHost;
  out.Network = sandbox::kNetworkInherit;
  out.Workspace = constraintsWorkspace(options);
  return out;
}

std::string toolKind(std::string_view name) {
  return displaypolicy::ToolKindForName(name);
}

std::string approvalTitle(std::string_view name, const Json& args) {
  const std::string upper = toolName(name);
  std::string title = upper;
  auto append = [&title](const std::string* value) {
    if (value != nullptr) title += " " + *value;
    return value != nullptr;
  };
  if (upper == "BASH") {
    append(titleArg(args, "command"));
  } else if (upper == "READ" || upper == "LIST" || upper == "GLOB" || upper == "WRITE" ||
             upper == "PATCH" || upper == "SEARCH") {
    append(titleArg(args, "path"));
  } else if (upper == "SPAWN") {
    append(titleArg(args, "agent"));
  } else if (upper == "TASK") {
    if (append(titleArg(args, "action"))) append(titleArg(args, "task_id"));
  }
  return base::TrimSpace(title);
}

Decision decide(const ToolContext& input, std::string_view mode_word) {
  const sandbox::Constraints strict = baseStrictConstraints(input.Options);
  const std::string name = toolName(input.Tool.Name);
  const Json args = decodeArgs(input.Call.Input);
  if (name == "BASH") return decideBash(input, args, mode_word, strict);
  if (name == "READ" || name == "LIST" || name == "GLOB" || name == "SEARCH") {
    auto ok = ensureReadPathsWithinRoots(candidatePaths(name, args, input.Options), input.Options);
    return ok ? allow(strict) : deny(ok.error().Message());
  }
  if (name == "WRITE" || name == "PATCH") {
    auto ok = ensureWritePathsWithinRoots(candidatePaths(name, args, input.Options), input.Options);
    return ok ? allow(strict) : deny(ok.error().Message());
  }
  if (name == "PLAN" || name == "SPAWN" || name == "TASK" || name == "REQUEST_PERMISSIONS") {
    return allow(strict);
  }
  return deny(base::Sprintf("tool %q is not allowed in %s mode", input.Tool.Name, mode_word));
}

NamedMode AutoReviewMode() {
  return NamedMode("auto-review", [](const base::Context&, const ToolContext& input) {
    return base::Result<Decision>(decide(input, "auto-review"));
  });
}

NamedMode ManualMode() {
  return NamedMode("manual", [](const base::Context&, const ToolContext& input) {
    return base::Result<Decision>(decide(input, "manual"));
  });
}

base::Result<std::shared_ptr<MemoryRegistry>> NewRegistry() {
  return NewMemory(
      {std::make_shared<NamedMode>(AutoReviewMode()), std::make_shared<NamedMode>(ManualMode())});
}

}  // namespace nuvrel::sdk::policy::presets
