#pragma once
// Slash-separated paths with Go's path/filepath semantics on Unix. Everything
// but Abs is lexical: the file system is never consulted.

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::base::path {

// The shortest equivalent path: one slash between elements, no "." elements,
// each ".." removed with the element before it, ".." right after the root
// dropped, no trailing slash except for "/"; "" becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinElems(std::span<const std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
template <typename... Parts>
requires(std::convertible_to<const Parts&, std::string_view>&&...) std::string
    Join(const Parts&... parts) {
  const std::array<std::string_view, sizeof...(Parts)> elems{std::string_view(parts)...};
  return JoinElems(elems);
}

// The last element, trailing slashes ignored; "." for "", "/" for only slashes.
std::string Base(std::string_view path);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);
// The suffix from the last "." of the last element, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Splits right after the last slash: dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// The path joined to the working directory (the $PWD spelling when it names
// the same directory, as Go does), cleaned.
Result<std::string> Abs(std::string_view path);

// A relative path that leads from `base` to `target`, worked out lexically.
// Fails when one is absolute and the other not, or when `base` climbs out
// through "..": "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);

// Whether `path` is `root` or lies beneath it, compared lexically after Clean.
// Both should be absolute, or both relative to the same directory.
bool IsWithin(std::string_view path, std::string_view root);

// The error of a malformed pattern: "syntax error in pattern".
extern const Error ErrBadPattern;

// Go's filepath.Match: whether `name` matches the shell pattern. `*` matches
// any run of characters but "/", `?` one character but "/", `[...]` one
// character of a set or range (`[^...]` negated), and `\` quotes the next
// character. A malformed pattern fails with ErrBadPattern (possibly only once
// the name no longer decides the answer, as Go does).
Result<bool> Match(std::string_view pattern, std::string_view name);

// Whether the pattern holds any of the characters Match treats specially.
bool HasMeta(std::string_view pattern);

}  // namespace nuvrel::base::path
