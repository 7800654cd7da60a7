#pragma once
// The bytes that end a run of plain JSON string text: the closing quote, an
// escape, a control byte and any byte of a multi-byte character. A run
// without them decodes to itself, so readers pass over it as fast as they
// can find its end.

#include <array>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nuvrel::base {

inline constexpr std::array<bool, 256> kJsonStringStop = [] {
  std::array<bool, 256> stop{};
  for (std::size_t c = 0; c < stop.size(); ++c)
    stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stop;
}();

// Where the run of plain string text at `from` in `text` ends: the first stop
// byte at or after `from`, or the end of `text`. Sixteen bytes at a time where
// the processor can, since most of a document is such text.
inline std::size_t PlainRunEnd(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (from + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    // Compared as signed bytes, those from 0x80 up are below 0x20 as well.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, escape)),
                     _mm_cmplt_epi8(bytes, space));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    from += 16;
  }
#endif
  while (from < text.size() && !kJsonStringStop[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

// Where the next quote or bracket at or after `from` in `text` stands, or the
// end of `text`: what a reader finding where a value ends by its brackets
// alone stops at, passing over the space, names and numbers between.
inline std::size_t NextQuoteOrBracket(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  // '[' and ']' differ from '{' and '}' in one bit (0x20): folded together.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  while (from + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const __m128i folded = _mm_or_si128(bytes, fold);
    const __m128i stop =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    from += 16;
  }
#endif
  while (from < text.size()) {
    const char c = text[from];
    if (c == '"' || c == '{' || c == '}' || c == '[' || c == ']') break;
    ++from;
  }
  return from;
}

}  // namespace nuvrel::base
