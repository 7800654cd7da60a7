#pragma once
// String helpers with Go's `strings` semantics: Unicode white space and simple
// case mapping, splitting and joining, and the name lists the system trims and
// de-duplicates. Invalid UTF-8 bytes pass through unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::base {

// Go's unicode.IsSpace: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and the
// other Unicode White_Space runes.
bool IsSpace(char32_t r);

// Go's strings.TrimSpace.
std::string TrimSpace(std::string_view s);
// TrimSpace where `s` stands: no copy when it has no blanks at its ends.
void TrimSpaceInPlace(std::string& s);
// `s` without leading (trailing) white space, as a view into `s`.
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Whether `s` is empty or white space only (TrimSpace(s) would be empty).
bool IsBlank(std::string_view s);
// Go's strings.Trim: drops leading and trailing runes found in `cutset`.
std::string Trim(std::string_view s, std::string_view cutset);
// Go's strings.TrimRight: drops trailing runes found in `cutset`.
std::string TrimRight(std::string_view s, std::string_view cutset);
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
// The number n of an id that is `prefix` followed by the decimal digits of n
// ("event-12" with "event-"), else 0: where ids come from a counter, a new
// counter starts past the ones already given.
std::uint64_t CounterOf(std::string_view id, std::string_view prefix);

// Unicode simple case mapping, rune by rune.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strings.EqualFold: equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Whether `sub` occurs in `s` under simple case folding.
bool ContainsFold(std::string_view s, std::string_view sub);

// Go's strings.Split: "" as separator splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: the runs of non-space runes.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& elems, std::string_view sep);
// Go's strings.ReplaceAll: an empty `old` matches before every rune and at the end.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl);

// Trims each name, drops empty ones and keeps the first of each duplicate, in order.
std::vector<std::string> NormalizeNames(const std::vector<std::string>& names);
// NormalizeNames for names compared case-insensitively: each is also lower-cased.
std::vector<std::string> NormalizeNamesLower(const std::vector<std::string>& names);
// NormalizeNames with duplicates compared ignoring case: the first spelling stays.
std::vector<std::string> NormalizeNamesFold(const std::vector<std::string>& names);

}  // namespace nuvrel::base
