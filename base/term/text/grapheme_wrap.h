#pragma once
// Cutting and wrapping plain lines in terminal cells without splitting a
// grapheme cluster. Unlike Truncate and WrapHard these do not interpret
// escape sequences: the printable bytes of a sequence count like any other
// character, which is what the transcript's plain-text mirror needs.

#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::base::term {

// The clusters between display columns [start, end). Zero-width clusters are
// skipped; a wide cluster starting before `start` is left out, one starting
// before `end` is kept whole.
std::string graphemeSlice(std::string_view s, int start, int end);

// Pieces of at most `width` cells, cut between clusters; zero-width clusters
// ride with the piece they follow, and a cluster wider than the width stands
// alone. Never empty; text that fits (or width <= 0) comes back whole.
std::vector<std::string> graphemeHardWrap(std::string_view s, int width);

// The clusters of `s`, zero-width ones included; joined they give `s`.
std::vector<std::string> splitGraphemeClusters(std::string_view s);

// Words with at most one trailing white-space cluster (further white space
// leads the next word); every CJK cluster is a token of its own. Joined they
// give `s`.
std::vector<std::string> splitWrapTokens(std::string_view s);

// Lines of at most `width` cells broken at word boundaries and around CJK
// characters; only a word wider than the width is hard-wrapped. Spaces are
// trimmed at line ends, spaces and tabs at the start of wrapped lines; the
// first line keeps its indentation. Never empty.
std::vector<std::string> graphemeWordWrap(std::string_view s, int width);

// Han, Hiragana, Katakana or Hangul, CJK symbols and punctuation, and the
// full-width forms and signs: characters that may stand alone on a line.
bool isCJKRune(char32_t r);

}  // namespace nuvrel::base::term
