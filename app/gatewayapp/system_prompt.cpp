/*
 * Builds the chat agent's system prompt text from fixed built-in sections, the user's instruction
 * files, the session override, an environment block and the discovered skills. BuildSystemPrompt
 * resolves the workspace, reads the global and workspace AGENTS.md through ReadOptionalPromptFile,
 * discovers and sorts the skills, and wraps each piece in a PromptFragment tagged with a kind.
 * RenderPromptFragments normalises every fragment, drops the empty ones and groups the rest by
 * kind, so the output order follows kind, not listing order. Unreadable instruction files and
 * skills do not fail the build; they come back in the result's skipped lists.
 */
#include "app/gatewayapp/system_prompt.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"

namespace nuvrel::app::gatewayapp {
namespace {

constexpr char kDefaultAppName[] = "nuvrel";
// Resolved through ResolvePromptPath, so "~" is expanded against HOME; with HOME unset, resolution
// fails with ErrHomeNotDefined, which BuildSystemPrompt accepts.
constexpr char kGlobalInstructionsDir[] = "~/.agents";
constexpr char kWorkspaceInstructions[] = "AGENTS.md";
// Put in front of the user sections only when at least two of them have text.
constexpr char kPrecedence[] =
    "Session overrides workspace instructions, and workspace instructions override global "
    "instructions on conflict.";

std::string JoinLines(const std::vector<std::string>& lines) {
  return base::Join(lines, "\n");
}

std::string BuiltInRolePrompt() {
  return JoinLines({
      "## Main Session Role",
      "",
      "- You are the primary session, responsible for end-to-end progress.",
      "- You choose tools, plan when useful and integrate results into one user-facing answer.",
  });
}

// Fixed text, the same on every call; the golden test pins it word for word.
std::string BuiltInBashPermissionsPrompt() {
  return JoinLines({
      "## BASH Permissions",
      "",
      "- Use the default BASH permissions first for read-only commands and workspace-local builds "
      "or tests.",
      "- For extra sandboxed access, set `sandbox_permissions` to `with_additional_permissions` "
      "and include only the needed `additional_permissions.network.enabled`, "
      "`additional_permissions.file_system.read` or `additional_permissions.file_system.write` "
      "entries.",
      "- For host execution, set `sandbox_permissions` to `require_escalated` with a short "
      "`justification`; add `prefix_rule` only for a narrow, reusable, non-destructive command "
      "prefix.",
      "- When the policy denies a command or a file tool, retry with a smaller scope or request "
      "the missing permission with `request_permissions`.",
  });
}

// "<open>\n<text>\n<close>"
std::string Wrap(std::string_view open, const std::string& text, std::string_view close) {
  return std::string(open) + "\n" + text + "\n" + std::string(close);
}

// The contents of the fragments, normalised, joined by an empty line.
std::string RenderRawFragments(const std::vector<std::string>& contents) {
  return base::Join(contents, "\n\n");
}

}  // namespace

// Instruction files, the override and every fragment go through the same normalisation that
// sdk::skill applies to its text.
std::string NormalizePromptText(std::string_view text) {
  return sdk::skill::NormalizeText(text);
}

base::Result<std::string> ResolvePromptPath(std::string_view path) {
  // A blank path is refused here with a fixed message and never reaches sdk::skill::ResolvePath; a
  // blank workspace surfaces as "empty prompt path".
  if (base::TrimSpace(path).empty()) return std::unexpected(base::Error::New("empty prompt path"));
  return sdk::skill::ResolvePath(path);
}

std::string SkippedInstructionsWarning(const SkippedInstructionFile& skipped) {
  return "instructions skipped: " + skipped.Error;
}

base::Result<std::string> ReadOptionalPromptFile(const std::string& path, const std::string& root) {
  auto data = sdk::skill::ReadInstructionFile(path, root);
  if (!data) {
    // Only a missing file counts as empty text. Every other failure, such as a wrong file type, a
    // link resolving outside the root or an oversized file, is returned so the caller can list it
    // as skipped.
    if (base::IsNotExist(data.error())) return std::string();
    return std::unexpected(data.error());
  }
  return NormalizePromptText(*data);
}

std::string BuiltInSystemIdentityPrompt(std::string_view app_name) {
  // Trims the name and falls back to the default when blank: " Nuvrel Test " becomes "Nuvrel
  // Test", and "  " becomes "nuvrel".
  std::string name = base::TrimSpace(app_name);
  if (name.empty()) name = kDefaultAppName;
  return JoinLines({
      "## Core Stable Rules",
      "",
      "You are " + name + ", a coding-oriented assistant working in the user's workspace.",
      "- Work in a tight loop: understand the goal, inspect the minimum context, act, verify and "
      "report.",
      "- Prefer direct progress, and ask the user only when a missing answer would materially "
      "change the next step.",
      "- Use the least powerful tool that can finish the step; read and search before writing; "
      "avoid unnecessary retries.",
      "- After a recoverable tool error, correct the call using what the error says and continue "
      "with the task.",
      "- Keep outputs concise, factual and action-oriented; do not restate long context that the "
      "user has already seen.",
      "- Be token disciplined: keep instructions compact, never repeat stable rules, and carry "
      "only the active state.",
  });
}

std::string BuiltInCapabilityGuidancePrompt(const std::vector<std::string>& capability_options) {
  std::vector<std::string> lines = {
      "## Capability Guidance",
      "",
      "- Tool families: READ, SEARCH, GLOB and LIST to inspect; WRITE and PATCH for targeted file "
      "changes; BASH for shell work; TASK for async follow-up.",
      "- Permissions: use `request_permissions` for a narrow read or write directory or for a "
      "network grant before you retry file tools that need access outside the workspace policy.",
      "- Skills: load a skill only when its description clearly matches the task, and read only "
      "the minimum needed from its `SKILL.md`.",
      "- Modes: obey the active approval mode; auto-review denials come back with a concrete "
      "reason and without user interaction.",
  };
  // Only emptiness is tested; any non-empty list appends the delegation line last, so it ends the
  // section.
  if (!capability_options.empty()) lines.push_back(kDelegationGuidance);
  return JoinLines(lines);
}

std::string CurrentShellName() {
  const char* shell = std::getenv("SHELL");
  // An unset SHELL is treated like a blank one and yields "unknown".
  const std::string value = base::TrimSpace(shell == nullptr ? "" : shell);
  if (value.empty()) return "unknown";
  // Keeps the last path element: " /usr/bin/fish " gives "fish". When that element is empty, "."
  // or "/", as for SHELL="/", the whole trimmed value is returned instead.
  const std::string last = base::TrimSpace(base::path::Base(value));
  if (last.empty() || last == "." || last == "/") return value;
  return last;
}

std::string CurrentTimezoneLabel(base::Time now) {
  const base::LocalZone zone = base::LocalZoneAt(now);
  std::string name = base::TrimSpace(zone.Abbreviation);
  // The zone's own name, as the local zone calls itself when it has no abbreviation.
  if (name.empty()) name = "Local";
  // Takes the absolute offset and writes the sign separately, so both fields stay positive. For
  // -12600 s: 12600/3600 = 3 and (12600%3600)/60 = 30, giving "-03:30".
  const int offset = std::abs(zone.OffsetSeconds);
  return base::Sprintf("%s %s%02d:%02d", name, zone.OffsetSeconds < 0 ? "-" : "+", offset / 3600,
                       (offset % 3600) / 60);
}

std::string BuiltInEnvironmentContextPrompt(std::string_view workspace_dir, base::Time now) {
  // Returns nothing for a blank directory, so the context fragment is dropped.
  if (base::TrimSpace(workspace_dir).empty()) return "";
  // Shifts `now` by the local offset at that instant before taking the civil fields, so a
  // late-evening UTC time can land on the next local day.
  const base::CivilTime date = now.In(base::LocalZoneAt(now).OffsetSeconds).Civil();
  return JoinLines({
      "<environment_context>",
      base::Sprintf("  <cwd>%s</cwd>", workspace_dir),
      base::Sprintf("  <shell>%s</shell>", CurrentShellName()),
      base::Sprintf("  <current_date>%04d-%02d-%02d</current_date>", date.year, date.month,
                    date.day),
      base::Sprintf("  <timezone>%s</timezone>", CurrentTimezoneLabel(now)),
      "</environment_context>",
  });
}

std::string BuildUserCustomInstructionsPrompt(std::string_view override_text,
                                              std::string_view workspace_text,
                                              std::string_view global_text) {
  std::vector<std::string> sections;
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"## Session Overrides", override_text},
      {"## Workspace Instructions", workspace_text},
      {"## Global Instructions", global_text},
  };
  // Each part is normalised, and gets its heading only when text remains, in the order override,
  // workspace, global.
  for (const auto& [heading, text] : parts) {
    const std::string normalized = NormalizePromptText(text);
    if (!normalized.empty()) sections.push_back(std::string(heading) + "\n\n" + normalized);
  }
  // A single section is returned bare, with no precedence line; none at all gives empty text,
  // which drops the user fragment.
  if (sections.size() < 2) return sections.empty() ? "" : sections[0];
  // The empty element puts three empty lines after the precedence line.
  sections.insert(sections.begin(), {kPrecedence, ""});
  return base::Join(sections, "\n\n");
}

std::string BuildSkillsMetaPrompt(const std::vector<sdk::skill::Meta>& skills) {
  // No skills give empty text, so the metadata fragment and its heading are dropped.
  if (skills.empty()) return "";
  std::vector<std::string> lines = {
      "## Skills",
      "Use a skill only when its description clearly matches the task; read the minimum needed "
      "from its `SKILL.md`.",
      "### Available skills",
  };
  // Lists the skills in the given order; BuildSystemPrompt sorts them by path beforehand.
  for (const sdk::skill::Meta& s : skills) {
    lines.push_back(base::Sprintf("- %s: %s (file: %s)", s.Name, s.Description, s.Path));
  }
  return base::TrimSpace(JoinLines(lines));
}

std::string RenderPromptFragments(const std::vector<PromptFragment>& fragments) {
  std::vector<std::string> system, user, metadata, context;
  // Buckets by kind and keeps the relative order within each kind.
  for (const PromptFragment& f : fragments) {
    std::string content = NormalizePromptText(f.Content);
    // Normalising before the emptiness test means whitespace-only content vanishes along with its
    // wrapper tags.
    if (content.empty()) continue;
    switch (f.Kind) {
      case PromptFragmentKind::kUser:
        user.push_back(std::move(content));
        break;
      case PromptFragmentKind::kMetadata:
        metadata.push_back(std::move(content));
        break;
      case PromptFragmentKind::kContext:
        context.push_back(std::move(content));
        break;
      case PromptFragmentKind::kSystem:
        system.push_back(std::move(content));
        break;
    }
  }
  std::vector<std::string> parts;
  // Fixed output order: system, user, metadata, context, whatever the input order; only system and
  // user get tags.
  if (!system.empty()) {
    parts.push_back(
        Wrap("<system_instructions>", RenderRawFragments(system), "</system_instructions>"));
  }
  if (!user.empty()) {
    parts.push_back(Wrap("<user_custom_instructions>", RenderRawFragments(user),
                         "</user_custom_instructions>"));
  }
  if (!metadata.empty()) parts.push_back(RenderRawFragments(metadata));
  if (!context.empty()) parts.push_back(RenderRawFragments(context));
  return base::Join(parts, "\n\n");
}

base::Result<SystemPrompt> BuildSystemPrompt(const SystemPromptOptions& options) {
  // A blank or unresolvable workspace fails the build before any file is read.
  auto workspace = ResolvePromptPath(options.WorkspaceDir);
  if (!workspace) return std::unexpected(workspace.error());

  std::vector<SkippedInstructionFile> skipped;
  // A file the workspace's author controls must not stop the program: one
  // that cannot be read safely is left out and reported.
  const auto read = [&](const std::string& root) {
    // Each AGENTS.md is read confined to its own root folder, so a link in it must resolve inside
    // that folder.
    const std::string path = base::path::Join(root, kWorkspaceInstructions);
    auto text = ReadOptionalPromptFile(path, root);
    if (text) return std::move(*text);
    // The path and message are recorded, and that section's text is empty.
    skipped.push_back({path, text.error().Message()});
    return std::string();
  };
  // Without a home directory there are simply no global instructions.
  std::string global_text;
  if (auto global_dir = ResolvePromptPath(kGlobalInstructionsDir)) {
    global_text = read(*global_dir);
  } else if (!base::Is(global_dir.error(), base::ErrHomeNotDefined())) {
    return std::unexpected(global_dir.error());
  }
  const std::string workspace_text = read(*workspace);

  // Discovery failing as a whole, for example for a blank skill directory, fails the build; single
  // skills it could not read come back in Skipped.
  auto discovered = sdk::skill::DiscoverMeta(options.SkillDirs, *workspace);
  if (!discovered) return std::unexpected(discovered.error());
  std::vector<sdk::skill::Meta> skills = std::move(discovered->Skills);
  // Sorting by path makes the listing independent of discovery order; the stable sort keeps
  // discovery order for equal paths.
  std::stable_sort(
      skills.begin(), skills.end(),
      [](const sdk::skill::Meta& a, const sdk::skill::Meta& b) { return a.Path < b.Path; });

  // An injected clock fixes the date for tests; without one the system clock supplies it.
  const base::Time now = (options.Clock ? options.Clock : base::SystemClock())->Now();
  using Kind = PromptFragmentKind;
  // Listing order matters only within a kind: the environment context is listed before the skills
  // metadata, yet it renders after it.
  const std::vector<PromptFragment> fragments = {
      {Kind::kSystem, "identity", "app:built-in-identity",
       BuiltInSystemIdentityPrompt(options.AppName)},
      {Kind::kSystem, "capability_guidance", "app:role-guidance", BuiltInRolePrompt()},
      {Kind::kSystem, "capability_guidance", "app:capability-guidance",
       BuiltInCapabilityGuidancePrompt(options.CapabilityOptions)},
      {Kind::kSystem, "permissions", "app:permission-boundaries", BuiltInBashPermissionsPrompt()},
      {Kind::kUser, "user_custom_instructions", "app:user-custom-instructions",
       BuildUserCustomInstructionsPrompt(options.Override, workspace_text, global_text)},
      {Kind::kContext, "dynamic_runtime_context", "app:workspace-context",
       BuiltInEnvironmentContextPrompt(*workspace, now)},
      {Kind::kMetadata, "skills_meta", "skills metadata", BuildSkillsMetaPrompt(skills)},
  };
  // Skipped skills are moved out of the discovery result, which is not used afterwards.
  return SystemPrompt{.Text = RenderPromptFragments(fragments),
                      .SkippedSkills = std::move(discovered->Skipped),
                      .SkippedInstructions = std::move(skipped)};
}

}  // namespace nuvrel::app::gatewayapp
