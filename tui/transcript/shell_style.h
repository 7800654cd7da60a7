#pragma once
// Shell commands coloured the way a shell reads them: command words,
// reserved words, assignments, options, operators, redirections, paths,
// variables and quoted strings. A light tokenizer for display only: it never
// rejects input, and its tokens put together give back the input (with line
// breaks as "\n"), so styling never adds or drops a character.

#include <string>
#include <string_view>
#include <vector>

#include "base/term/style/style.h"
#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {

enum class shellTokenClass : int {
  Space = 0,
  Command = 1,
  Keyword = 2,
  Assignment = 3,
  Option = 4,
  Operator = 5,
  Redirect = 6,
  Path = 7,
  Variable = 8,
  Word = 9,
  String = 10,
};

struct shellCommandToken {
  std::string Text{};
  shellTokenClass Class = shellTokenClass::Word;

  friend bool operator==(const shellCommandToken&, const shellCommandToken&) = default;
};

std::vector<shellCommandToken> shellCommandTokens(std::string_view command);

shellTokenClass classifyShellToken(std::string_view word, bool quoted, bool command_expected,
                                   bool after_redirection);
// NAME=value with a name of letters, digits and "_" not starting with a digit.
bool isShellEnvAssignment(std::string_view word);
// Starts with "/", "./", "../" or "~/", or holds "/" but no "://".
bool isShellPathToken(std::string_view word);

base::term::Style shellTokenStyle(shellTokenClass cls, const BlockRenderContext& ctx);
// Spaces unstyled, every other token in its class's style.
std::string styleShellCommandText(std::string_view command, const BlockRenderContext& ctx);

}  // namespace nuvrel::tui::tuiapp
