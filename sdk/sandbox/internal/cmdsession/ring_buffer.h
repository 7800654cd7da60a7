#pragma once
// The most recent output of one stream in a bounded amount of memory,
// addressed by absolute byte offsets counted from the first byte ever written,
// so a reader that polls with the offset it was given last time gets only new
// bytes and can tell from EarliestMarker() when older ones were overwritten.
// The first bytes ever written are kept apart too, so the result of a command
// that printed far more than the capacity shows how it began as well as how it
// ended, as a blocking run's does.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/time/clock.h"
#include "base/time/time.h"

namespace nuvrel::sdk::sandbox::cmdsession {

class RingBuffer {
 public:
  // Below 1 means 65,536 bytes. Memory is taken as output arrives, never
  // more than the capacity: an exited session with a few lines of output is
  // kept for a long while and must not hold the whole capacity.
  explicit RingBuffer(std::int64_t capacity,
                      std::shared_ptr<base::Clock> clock = base::SystemClock());
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Keeps the last Cap() bytes of everything written; never fails. An empty
  // write changes nothing.
  std::size_t Write(std::string_view data);
  // The retained bytes, oldest first.
  std::string ReadAll() const;
  // The whole stream while no byte was lost; otherwise its first bytes, the
  // line JoinKeptEnds puts for the bytes lost and the retained ones.
  std::string Kept() const;
  // ReadAll, then the retained bytes count as consumed; the totals stay.
  std::string ReadAndConsume();
  // The retained bytes from absolute offset `offset` on (bytes older than the
  // earliest marker are skipped), and the stream's end as the next offset.
  std::pair<std::string, std::int64_t> ReadNewSince(std::int64_t offset) const;
  std::int64_t Len() const;
  std::int64_t Cap() const { return capacity_; }
  std::int64_t TotalWritten() const;
  // Bytes overwritten before anyone consumed them, or that did not fit.
  std::int64_t DroppedBytes() const;
  // The absolute offset of the oldest retained byte.
  std::int64_t EarliestMarker() const;
  // The time of the latest non-empty write; the creation time at first.
  base::Time LastWriteTime() const;
  // Empties the buffer and zeroes the counters; the memory is kept.
  void Reset();
  // Bytes of memory taken for the data so far, at most Cap().
  std::int64_t Reserved() const;

 private:
  std::int64_t LenLocked() const;
  std::string ReadAllLocked() const;
  // Grows the data to hold indexes below `end` (at most the capacity).
  void ReserveLocked(std::int64_t end);

  const std::int64_t capacity_;
  const std::shared_ptr<base::Clock> clock_;
  // Until the first wrap the bytes lie from index 0 on, so the data grows
  // like a string; a write that wraps needs the whole capacity.
  std::string data_;
  // The first bytes ever written: kOutputKeepBytes, at most the capacity.
  std::string head_;
  mutable std::shared_mutex mu_;
  std::int64_t write_pos_ = 0;
  std::int64_t read_pos_ = 0;
  bool full_ = false;
  base::Time last_write_;
  std::int64_t total_bytes_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace nuvrel::sdk::sandbox::cmdsession
