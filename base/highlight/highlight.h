#pragma once
// Syntax highlighting of fenced code: one table per language over a shared
// single-pass scanner. Deterministic and linear in the code's length.

#include <string_view>
#include <vector>

#include "base/markdown/render.h"

namespace nuvrel::base::highlight {

// The code as classed tokens whose texts, joined, give the code back byte for
// byte. `language` is a fence info string; only its first word counts, case
// aside, with the usual aliases. An unknown or empty language gives one text
// token (none for empty code). Fits markdown::Options::highlighter as is.
std::vector<markdown::Token> Highlight(std::string_view language, std::string_view code);

// Whether `language` names a language with a table of its own.
bool Known(std::string_view language);

}  // namespace nuvrel::base::highlight
