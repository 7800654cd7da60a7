/*
 * Tests the prompt builder end to end in a temporary directory with private HOME and workspace
 * folders, fixed SHELL and TZ, and a fake clock, so the whole text can be compared with a golden
 * string. Further tests cover which sections appear, how user instructions combine, the delegation
 * line, shell and zone labels, building without HOME, failures, and instruction files that are
 * skipped. The golden holds {W} and {H} placeholders, replaced at run time by the real workspace
 * and home paths.
 */
#include "app/gatewayapp/system_prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/time/clock.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::testing_fs::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Late on 4 March in UTC is already 5 March in the test's zone (CET, +1).
const base::Time kNow = base::Time::Date(2026, 3, 4, 23, 30, 0, 0, 0);

// Every part here reflects normalisation: the workspace file's prefix and CRLF ends, the global
// file's blank lines and the override's padding are all gone. The precedence line is followed by
// three empty lines from the empty element the builder inserts.
constexpr char kGolden[] = R"(<system_instructions>
## Core Stable Rules

You are Nuvrel Test, a coding-oriented assistant working in the user's workspace.
- Work in a tight loop: understand the goal, inspect the minimum context, act, verify and report.
- Prefer direct progress, and ask the user only when a missing answer would materially change the next step.
- Use the least powerful tool that can finish the step; read and search before writing; avoid unnecessary retries.
- After a recoverable tool error, correct the call using what the error says and continue with the task.
- Keep outputs concise, factual and action-oriented; do not restate long context that the user has already seen.
- Be token disciplined: keep instructions compact, never repeat stable rules, and carry only the active state.

## Main Session Role

- You are the primary session, responsible for end-to-end progress.
- You choose tools, plan when useful and integrate results into one user-facing answer.

## Capability Guidance

- Tool families: READ, SEARCH, GLOB and LIST to inspect; WRITE and PATCH for targeted file changes; BASH for shell work; TASK for async follow-up.
- Permissions: use `request_permissions` for a narrow read or write directory or for a network grant before you retry file tools that need access outside the workspace policy.
- Skills: load a skill only when its description clearly matches the task, and read only the minimum needed from its `SKILL.md`.
- Modes: obey the active approval mode; auto-review denials come back with a concrete reason and without user interaction.

## BASH Permissions

- Use the default BASH permissions first for read-only commands and workspace-local builds or tests.
- For extra sandboxed access, set `sandbox_permissions` to `with_additional_permissions` and include only the needed `additional_permissions.network.enabled`, `additional_permissions.file_system.read` or `additional_permissions.file_system.write` entries.
- For host execution, set `sandbox_permissions` to `require_escalated` with a short `justification`; add `prefix_rule` only for a narrow, reusable, non-destructive command prefix.
- When the policy denies a command or a file tool, retry with a smaller scope or request the missing permission with `request_permissions`.
</system_instructions>

<user_custom_instructions>
Session overrides workspace instructions, and workspace instructions override global instructions on conflict.



## Session Overrides

Be brief.

## Workspace Instructions

Workspace rule one.

Workspace rule two.

## Global Instructions

Global rule.
</user_custom_instructions>

## Skills
Use a skill only when its description clearly matches the task; read the minimum needed from its `SKILL.md`.
### Available skills
- alpha: Does alpha things. (file: {W}/skills/a/SKILL.md)
- Beta: Does beta things. (file: {H}/.agents/skills/b/SKILL.md)

<environment_context>
  <cwd>{W}</cwd>
  <shell>zsh</shell>
  <current_date>2026-03-05</current_date>
  <timezone>CET +01:00</timezone>
</environment_context>)";

// A private HOME ("zhome") and workspace ("awork"), SHELL and TZ fixed. The
// names make the workspace's skills sort before the global ones.
class SystemPromptTest : public base::testing_fs::TempDirTest {
 protected:
  // HOME sits in an optional so a test can release it and unset HOME; both folders exist before
  // HOME points at them.
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("zhome");
    workspace_ = P("awork");
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    ASSERT_TRUE(base::MkdirAll(workspace_, 0755));
    home_env_.emplace("HOME", home_);
  }

  // Creates the parent folders first, so nested skill and agents paths need no setup.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::path::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFile(path, text, 0644));
  }

  // The padded name shows trimming; the fake clock pins the date and zone in the golden.
  SystemPromptOptions Options() {
    return SystemPromptOptions{.AppName = " Nuvrel Test ",
                               .WorkspaceDir = workspace_,
                               .Clock = std::make_shared<base::FakeClock>(kNow)};
  }

  // Records a failure but still returns empty text, so the calling test goes on with its remaining
  // checks.
  std::string MustBuild(const SystemPromptOptions& options) {
    auto prompt = BuildSystemPrompt(options);
    EXPECT_TRUE(prompt) << prompt.error().Message();
    return prompt ? prompt->Text : "";
  }

  std::string home_, workspace_;
  std::optional<ScopedEnv> home_env_;
  ScopedEnv shell_{"SHELL", "/bin/zsh"};
  // In POSIX TZ notation CET-1 is one hour east of UTC, which gives "CET +01:00" in the golden.
  ScopedEnv tz_{"TZ", "CET-1"};
};

TEST_F(SystemPromptTest, Golden) {
  // The prefix and CRLF ends are removed by normalisation, leaving two plain paragraphs in the
  // golden.
  Write(workspace_ + "/AGENTS.md",
        "\xEF\xBB\xBFWorkspace rule one.\r\n\r\nWorkspace rule two.\r\n");
  Write(home_ + "/.agents/AGENTS.md", "\n  Global rule.\n\n");
  // Discovered b first (global directory), listed a first (by path).
  Write(home_ + "/.agents/skills/b/SKILL.md", "# Beta\nDoes beta things.");
  // Front matter gives this skill its name and description, while the global skill takes them from
  // a heading and the next line.
  Write(workspace_ + "/skills/a/SKILL.md",
        "---\nname: alpha\ndescription: \"Does alpha things.\"\n---\nBody.");
  SystemPromptOptions options = Options();
  options.Override = "  Be brief.\r\n";

  auto prompt = BuildSystemPrompt(options);
  ASSERT_TRUE(prompt) << prompt.error().Message();
  // Replacing the placeholders keeps the golden independent of where the temporary directory lies.
  std::string want = base::ReplaceAll(kGolden, "{W}", workspace_);
  want = base::ReplaceAll(want, "{H}", home_);
  EXPECT_EQ(prompt->Text, want);
  EXPECT_TRUE(prompt->SkippedSkills.empty());
}

TEST_F(SystemPromptTest, SectionsPresentOnlyWithContent) {
  // Nothing of the user's: the system group and the environment block.
  std::string bare = MustBuild(Options());
  EXPECT_THAT(bare, StartsWith("<system_instructions>\n## Core Stable Rules\n"));
  EXPECT_THAT(bare, HasSubstr("</system_instructions>\n\n<environment_context>\n"));
  EXPECT_THAT(bare, Not(HasSubstr("<user_custom_instructions>")));
  EXPECT_THAT(bare, Not(HasSubstr("## Skills")));
  EXPECT_THAT(bare, EndsWith("</environment_context>"));

  // Only the workspace file: its section alone, no precedence line.
  Write(workspace_ + "/AGENTS.md", "Local.");
  EXPECT_THAT(MustBuild(Options()),
              HasSubstr("<user_custom_instructions>\n## Workspace Instructions\n\nLocal.\n"
                        "</user_custom_instructions>"));

  // A blank application name.
  SystemPromptOptions options = Options();
  options.AppName = "  ";
  // A whitespace-only name falls back to the default name.
  EXPECT_THAT(MustBuild(options), HasSubstr("\nYou are nuvrel, a coding-oriented assistant"));
}

TEST_F(SystemPromptTest, UserInstructions) {
  // Spelled out here so that any change to kPrecedence is caught.
  const std::string precedence =
      "Session overrides workspace instructions, and workspace instructions override global "
      "instructions on conflict.";
  // Whitespace-only and CRLF-only inputs count as absent. Two present parts bring the precedence
  // line and three empty lines before the first heading. The prefix and CRLF in the global text
  // are normalised away.
  const struct {
    const char* name;
    std::string override_text, workspace_text, global_text, want;
  } cases[] = {
      {"none", " ", "\r\n", "", ""},
      {"override and global", "O", "", "G",
       precedence + "\n\n\n\n## Session Overrides\n\nO\n\n## Global Instructions\n\nG"},
      {"global alone", "", "", "\xEF\xBB\xBFG\r\nH", "## Global Instructions\n\nG\nH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildUserCustomInstructionsPrompt(c.override_text, c.workspace_text, c.global_text),
              c.want)
        << c.name;
  }
}

TEST_F(SystemPromptTest, CapabilityOptionsAddTheDelegationLine) {
  // Pins the length of the delegation line, so any change to its wording shows up here.
  EXPECT_EQ(std::string(kDelegationGuidance).size(), 245u);
  EXPECT_THAT(kDelegationGuidance, HasSubstr(kDelegationGuidanceMarker));
  // An empty options list leaves the line out; a non-empty one ends the section with it.
  EXPECT_THAT(BuiltInCapabilityGuidancePrompt({}), Not(HasSubstr(kDelegationGuidanceMarker)));
  EXPECT_THAT(BuiltInCapabilityGuidancePrompt({"spawn"}),
              EndsWith(std::string("\n") + kDelegationGuidance));
}

TEST_F(SystemPromptTest, ShellAndTimeZone) {
  const struct {
    std::optional<std::string> shell;
    std::string want;
  } shells[] = {
      {"/bin/zsh", "zsh"},
      {" /usr/bin/fish ", "fish"},
      {std::nullopt, "unknown"},
      {"  ", "unknown"},
      {"/", "/"},
      {"bash", "bash"},
  };
  // "/" has no usable last element, so the whole value is returned; "bash" has no slash and is its
  // own last element; unset and blank give "unknown".
  for (const auto& s : shells) {
    ScopedEnv shell("SHELL", s.shell);
    EXPECT_EQ(CurrentShellName(), s.want) << s.shell.value_or("<unset>");
  }

  const struct {
    const char* tz;
    std::string want;
  } zones[] = {
      {"CET-1", "CET +01:00"},
      {"XYZ+3:30", "XYZ -03:30"},
      {"UTC0", "UTC +00:00"},
      {"IST-5:30", "IST +05:30"},
  };
  // POSIX TZ offsets count west as positive, so XYZ+3:30 is behind UTC and is printed with a minus
  // sign.
  for (const auto& z : zones) {
    ScopedEnv tz("TZ", z.tz);
    EXPECT_EQ(CurrentTimezoneLabel(kNow), z.want) << z.tz;
  }
  {
    // The date is the local one.
    ScopedEnv tz("TZ", "XYZ+3:30");
    // Behind UTC, the late UTC time is still on the same local day, unlike under CET in the
    // golden.
    EXPECT_THAT(BuiltInEnvironmentContextPrompt("/w", kNow),
                HasSubstr("<current_date>2026-03-04</current_date>"));
  }
  // A blank workspace gives no environment block at all.
  EXPECT_EQ(BuiltInEnvironmentContextPrompt(" ", kNow), "");
}

TEST_F(SystemPromptTest, NoHomeDirectory) {
  Write(home_ + "/.agents/AGENTS.md", "Global rule.");
  Write(workspace_ + "/skills/w/SKILL.md", "# W\nWorkspace skill.");
  // With HOME unset, the global AGENTS.md written above is left out, while workspace skills are
  // still discovered.
  home_env_.reset();
  ScopedEnv no_home("HOME", std::nullopt);
  const std::string prompt = MustBuild(Options());
  EXPECT_THAT(prompt, Not(HasSubstr("Global rule.")));
  EXPECT_THAT(prompt,
              HasSubstr("- W: Workspace skill. (file: " + workspace_ + "/skills/w/SKILL.md)"));
}

TEST_F(SystemPromptTest, Failures) {
  SystemPromptOptions blank = Options();
  // A blank workspace fails with the fixed message from ResolvePromptPath.
  blank.WorkspaceDir = " ";
  auto empty = BuildSystemPrompt(blank);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty prompt path");

  // A skill that cannot be read is reported, and the prompt is still built.
  Write(workspace_ + "/skills/broken/SKILL.md", "  \n");
  Write(workspace_ + "/skills/fine/SKILL.md", "# Fine\nWorks.");
  auto prompt = BuildSystemPrompt(Options());
  ASSERT_TRUE(prompt) << prompt.error().Message();
  EXPECT_THAT(prompt->Text, HasSubstr("- Fine: Works."));
  ASSERT_EQ(prompt->SkippedSkills.size(), 1u);
  EXPECT_EQ(sdk::skill::SkippedWarning(prompt->SkippedSkills[0]),
            "skill skipped: empty SKILL.md: " + workspace_ + "/skills/broken/SKILL.md");

  // A caller's blank skill directory.
  SystemPromptOptions dirs = Options();
  // A blank skill directory from the caller fails the whole build, unlike a single unreadable
  // skill.
  dirs.SkillDirs = {" "};
  auto blank_dir = BuildSystemPrompt(dirs);
  ASSERT_FALSE(blank_dir);
  EXPECT_EQ(blank_dir.error().Message(), "empty skill path");
}

// An AGENTS.md belongs to whoever wrote the workspace (or to a command the
// model ran): what cannot be read safely is left out and reported, and the
// prompt is still built.
TEST_F(SystemPromptTest, UnsafeInstructionFilesAreSkipped) {
  const std::string agents = workspace_ + "/AGENTS.md";
  const std::string global = home_ + "/.agents/AGENTS.md";
  // The secret lies in the temporary root, outside both the workspace and the home configuration
  // folder, so any case that leaked it would show it in the prompt.
  Write(dir_ + "/secret.md", "Leaked secret.");
  Write(global, "Global rule.");
  // Each case turns the workspace AGENTS.md into a different unreadable entry. A link to a device
  // counts as resolving outside the workspace. The oversized file is one byte over the limit.
  const struct {
    const char* name;
    std::function<void()> make;  // the workspace's AGENTS.md
    std::string says;
  } cases[] = {
      {"directory", [&] { ASSERT_TRUE(base::MkdirAll(agents, 0755)); },
       agents + " is not a regular file"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(agents.c_str(), 0644), 0); },
       agents + " is not a regular file"},
      {"device", [&] { ASSERT_EQ(::symlink("/dev/zero", agents.c_str()), 0); },
       agents + " resolves outside " + workspace_},
      {"outside", [&] { ASSERT_EQ(::symlink("../secret.md", agents.c_str()), 0); },
       agents + " resolves outside " + workspace_},
      {"huge", [&] { Write(agents, std::string(sdk::skill::kMaxInstructionFileBytes + 1, 'x')); },
       agents + " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto prompt = BuildSystemPrompt(Options());
    ASSERT_TRUE(prompt) << prompt.error().Message();
    // The global rule still appears, neither the secret nor the oversized content does, and
    // exactly one skipped entry records the workspace path with its message.
    EXPECT_THAT(prompt->Text, HasSubstr("Global rule."));
    EXPECT_THAT(prompt->Text, Not(HasSubstr("Leaked secret.")));
    EXPECT_THAT(prompt->Text, Not(HasSubstr("xxxx")));
    ASSERT_EQ(prompt->SkippedInstructions.size(), 1u);
    EXPECT_EQ(prompt->SkippedInstructions[0], (SkippedInstructionFile{agents, c.says}));
    EXPECT_EQ(SkippedInstructionsWarning(prompt->SkippedInstructions[0]),
              "instructions skipped: " + c.says);
    // Clears whatever the case made, whether a directory, fifo, link or file, before the next
    // case.
    ASSERT_TRUE(base::RemoveAll(agents));
  }

  // The global file is confined to the home configuration folder, and a
  // link that stays inside its root is read.
  ASSERT_TRUE(base::Remove(global));
  // This link climbs out of the home configuration folder to the secret, so it is skipped, while
  // the workspace link to docs/rules.md stays inside its root and is read.
  ASSERT_EQ(::symlink("../../secret.md", global.c_str()), 0);
  Write(workspace_ + "/docs/rules.md", "Linked workspace rule.");
  ASSERT_EQ(::symlink("docs/rules.md", agents.c_str()), 0);
  auto prompt = BuildSystemPrompt(Options());
  ASSERT_TRUE(prompt) << prompt.error().Message();
  EXPECT_THAT(prompt->Text, HasSubstr("Linked workspace rule."));
  EXPECT_THAT(prompt->Text, Not(HasSubstr("Leaked secret.")));
  ASSERT_EQ(prompt->SkippedInstructions.size(), 1u);
  EXPECT_EQ(prompt->SkippedInstructions[0].Path, global);
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
