#pragma once
// Reading a stored event straight from its JSON text. A session's document
// holds thousands of events, and resuming it reads every one: building each
// event's whole JSON tree first, only to copy its strings into the record and
// free it, is most of what a long session costs to load.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors/errors.h"
#include "base/json/json_map.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {

// Decoded objects by their exact text, so that events repeating one (a
// tool's name in the `_meta` of each of its results, a model round's usage
// on each of its calls, a tool's input on its result) share one decoded
// copy, which the maps' copy on write keeps safe, and a text seen before is
// not decoded again.
class ObjectTexts {
 public:
  // The map decoded from this very text before, or null.
  const base::JSONMap* Find(std::string_view text) const;
  void Keep(std::string_view text, const base::JSONMap& value);

 private:
  // A long session repeats a few texts; past this many, all are let go and
  // sharing starts over.
  static constexpr std::size_t kLimit = 256;
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  std::unordered_map<std::string, base::JSONMap, textHash, std::equal_to<>> known_;
};

// The event `text` holds: what FromJson makes of Parse(text), or an error.
// Text shaped as the store writes events (the members this package writes,
// each once, holding strings and objects) is read in place; anything else
// (a repeated or case-folded name, a null, another kind of value) goes
// through the general decoder, which also words its errors. With `shared`,
// the event's and its update's `_meta` and the update's raw input are shared
// through it.
base::Result<Event> DecodeEventText(std::string_view text, ObjectTexts* shared = nullptr);

}  // namespace nuvrel::sdk::session
