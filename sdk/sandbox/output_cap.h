#pragma once
// The output a blocking command run keeps: its head and its tail, with a line
// naming how many bytes between them were read and dropped, so a command that
// prints gigabytes costs a bounded amount of memory and of model context.

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvrel::sdk::sandbox {

// Bytes kept at each end of one stream of a blocking run.
inline constexpr std::size_t kOutputKeepBytes = 64 << 10;

class CappedOutput {
 public:
  explicit CappedOutput(std::size_t keep = kOutputKeepBytes) : keep_(keep) {}

  // Takes the next bytes of the stream; beyond the head only the latest
  // `keep` bytes stay (at most twice that is held while they are collected).
  void Append(std::string_view data);

  // The whole stream when nothing was dropped; otherwise the head, the line
  // "\n[... N bytes left out ...]\n" and the tail.
  std::string Text() const;

  // Bytes read and not kept.
  std::int64_t Omitted() const;

 private:
  std::size_t keep_;
  std::string head_;
  std::string tail_;
  std::int64_t omitted_ = 0;
};

// `head`, the line "\n[... N bytes left out ...]\n" for `omitted` bytes and
// `tail`; the two joined when nothing was left out. The form of every
// output kept by its ends.
std::string JoinKeptEnds(std::string_view head, std::int64_t omitted, std::string_view tail);

}  // namespace nuvrel::sdk::sandbox
