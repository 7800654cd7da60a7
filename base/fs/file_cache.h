#pragma once
// What a program last read from or wrote to files, each value kept with the
// version of the file it matches (SameFileVersion), so that a later use can
// skip reading and decoding a file nobody changed meanwhile. The least
// recently used values go once there are more than `max_entries` of them or
// their sizes add up to more than `max_bytes` (the newest always stays). Not
// synchronised: its owner's lock guards it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/fs/fs.h"

namespace nuvrel::base {

// T has a member `FileInfo File`, the version it matches, and a method
// `std::size_t Bytes() const`, what it costs to keep.
template <typename T>
class FileCache {
 public:
  FileCache(std::size_t max_entries, std::size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The value for `path` when the file there is still the version it was
  // kept with; null otherwise, and then the value is dropped.
  T* Fresh(const std::string& path) {
    auto it = slots_.find(path);
    if (it == slots_.end()) return nullptr;
    auto info = Stat(path);
    if (!info || !SameFileVersion(it->second.value->File, *info)) {
      slots_.erase(it);
      return nullptr;
    }
    it->second.last_use = ++uses_;
    return it->second.value.get();
  }

  // Keeps `value` for `path` in place of any earlier one and returns it.
  T* Keep(const std::string& path, std::unique_ptr<T> value) {
    T* kept = value.get();
    slots_.insert_or_assign(path, Slot{std::move(value), ++uses_});
    std::size_t bytes = 0;
    for (const auto& [_, slot] : slots_) bytes += slot.value->Bytes();
    while (slots_.size() > 1 && (slots_.size() > max_entries_ || bytes > max_bytes_)) {
      auto oldest = std::min_element(slots_.begin(), slots_.end(), [](auto& a, auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      bytes -= oldest->second.value->Bytes();
      slots_.erase(oldest);
    }
    return kept;
  }

  void Forget(const std::string& path) { slots_.erase(path); }

 private:
  struct Slot {
    std::unique_ptr<T> value;
    std::uint64_t last_use = 0;
  };

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::map<std::string, Slot> slots_;
  std::uint64_t uses_ = 0;
};

}  // namespace nuvrel::base
