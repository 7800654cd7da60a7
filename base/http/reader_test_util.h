#pragma once
// Feeds a whole stream to a reader in the chunks a test chooses and collects
// what it yields.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::base {

template <typename T>
struct ReadOutcome {
  std::vector<T> items;
  Error err;  // nil when the stream read cleanly
};

// Feeds `chunks` in order, draining after each, then finishes and drains.
template <typename T, typename Reader>
ReadOutcome<T> ReadChunks(Reader& reader, const std::vector<std::string_view>& chunks) {
  ReadOutcome<T> out;
  auto drain = [&]() {
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        out.err = next.error();
        return false;
      }
      if (!*next) return true;
      out.items.push_back(std::move(**next));
    }
  };
  for (std::string_view chunk : chunks) {
    reader.Feed(chunk);
    if (!drain()) return out;
  }
  reader.Finish();
  drain();
  return out;
}

// The ways a test splits a stream: whole, in two at every byte boundary, and
// byte by byte.
inline std::vector<std::vector<std::string_view>> Splits(std::string_view s) {
  std::vector<std::vector<std::string_view>> out;
  out.push_back({s});
  for (size_t i = 0; i <= s.size(); ++i) out.push_back({s.substr(0, i), s.substr(i)});
  if (s.size() > 1) {
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    out.push_back(bytes);
  }
  return out;
}

}  // namespace nuvrel::base
