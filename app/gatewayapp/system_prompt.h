#pragma once
// The system prompt the chat agent sends on every turn, assembled once per
// stack: built-in rules and guidance, the user's AGENTS.md files (global
// under ~/.agents and in the workspace), the session's override text, a
// dated description of the environment and the list of skills.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "sdk/skill/skill.h"

namespace nuvrel::app::gatewayapp {

// The delegation line of the capability guidance; the stack's tool
// augmenter appends the same line to a prompt that lacks the marker.
inline constexpr char kDelegationGuidance[] =
    "- Delegation: use SPAWN for bounded child ACP work that can run independently. Use TASK wait "
    "for progress, TASK cancel to stop a running child, and TASK write to send stdin to a running "
    "BASH task or a follow-up prompt to a completed SPAWN child.";
inline constexpr char kDelegationGuidanceMarker[] = "SPAWN for bounded child ACP work";

struct SystemPromptOptions {
  std::string AppName{};                 // blank: "nuvrel"
  std::string WorkspaceDir{};            // required
  std::string Override{};                // the session's override text
  std::vector<std::string> SkillDirs{};  // empty: the workspace's default discovery dirs
  // Only emptiness is read: a non-empty list adds the delegation line.
  std::vector<std::string> CapabilityOptions{};
  std::shared_ptr<base::Clock> Clock{};  // the date; null: the system clock
};

// An instruction file (AGENTS.md) that was left out of the prompt.
struct SkippedInstructionFile {
  std::string Path{};
  std::string Error{};  // why, e.g. "/w/AGENTS.md is not a regular file"

  friend bool operator==(const SkippedInstructionFile&, const SkippedInstructionFile&) = default;
};

// "instructions skipped: " and the error text.
std::string SkippedInstructionsWarning(const SkippedInstructionFile& skipped);

struct SystemPrompt {
  std::string Text{};
  // Skills and instruction files that could not be read; the caller reports
  // each once.
  std::vector<sdk::skill::SkippedSkill> SkippedSkills{};
  std::vector<SkippedInstructionFile> SkippedInstructions{};
};

// The prompt: the system group wrapped in <system_instructions>, the user
// group in <user_custom_instructions>, then the skills list and the
// environment block, separated by empty lines. Without a home directory
// there are no global instructions and no global skills. An instruction file
// that cannot be read safely (see ReadOptionalPromptFile) is left out and
// listed as skipped. Fails with "empty prompt path" for a blank workspace,
// the working directory's error, or discovery's.
base::Result<SystemPrompt> BuildSystemPrompt(const SystemPromptOptions& options);

// The parts of the prompt.

enum class PromptFragmentKind { kSystem, kUser, kMetadata, kContext };

struct PromptFragment {
  PromptFragmentKind Kind = PromptFragmentKind::kSystem;
  std::string Stage{};   // label only
  std::string Source{};  // label only
  std::string Content{};
};

// The fragments with empty (normalised) content dropped, the rest grouped
// by kind: system and user wrapped in their tags, then metadata, then
// context, joined by empty lines.
std::string RenderPromptFragments(const std::vector<PromptFragment>& fragments);

// The trimmed path with "~/" expanded, made absolute and cleaned; "empty
// prompt path" when blank.
base::Result<std::string> ResolvePromptPath(std::string_view path);
// The normalised text of the file, read with sdk::skill::ReadInstructionFile
// inside `root` (the workspace for its AGENTS.md, the home configuration
// folder for the global one); empty when it does not exist.
base::Result<std::string> ReadOptionalPromptFile(const std::string& path, const std::string& root);
// Line ends as line feeds, no leading byte-order mark, trimmed.
std::string NormalizePromptText(std::string_view text);

std::string BuiltInSystemIdentityPrompt(std::string_view app_name);
std::string BuiltInCapabilityGuidancePrompt(const std::vector<std::string>& capability_options);
// Empty for a blank directory; the local date and zone of `now`.
std::string BuiltInEnvironmentContextPrompt(std::string_view workspace_dir, base::Time now);
std::string BuildUserCustomInstructionsPrompt(std::string_view override_text,
                                              std::string_view workspace_text,
                                              std::string_view global_text);
std::string BuildSkillsMetaPrompt(const std::vector<sdk::skill::Meta>& skills);

// The last element of $SHELL; "unknown" when it is blank.
std::string CurrentShellName();
// "CET +01:00": the local zone's abbreviation at `now` and its offset.
std::string CurrentTimezoneLabel(base::Time now);

}  // namespace nuvrel::app::gatewayapp
