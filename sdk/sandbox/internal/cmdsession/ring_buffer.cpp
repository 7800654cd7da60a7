#include "sdk/sandbox/internal/cmdsession/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sdk/sandbox/output_cap.h"

namespace nuvrel::sdk::sandbox::cmdsession {
namespace {

constexpr std::int64_t kDefaultCapacity = 65536;
// The first piece of memory taken; it doubles from there.
constexpr std::int64_t kFirstReserve = 4096;

}  // namespace

RingBuffer::RingBuffer(std::int64_t capacity, std::shared_ptr<base::Clock> clock)
    : capacity_(capacity < 1 ? kDefaultCapacity : capacity),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      last_write_(clock_->Now()) {}

void RingBuffer::ReserveLocked(std::int64_t end) {
  const auto have = static_cast<std::int64_t>(data_.size());
  if (end <= have) return;
  const std::int64_t want = std::min(capacity_, std::max({end, 2 * have, kFirstReserve}));
  data_.resize(static_cast<std::size_t>(want));
}

std::size_t RingBuffer::Write(std::string_view data) {
  const auto n = static_cast<std::int64_t>(data.size());
  if (n == 0) return 0;
  std::unique_lock lock(mu_);
  last_write_ = clock_->Now();
  total_bytes_ += n;
  const auto head_cap = std::min<std::size_t>(kOutputKeepBytes, capacity_);
  if (head_.size() < head_cap) head_.append(data.substr(0, head_cap - head_.size()));
  if (n < capacity_) {
    // What writing byte by byte would leave, copied in at most two pieces.
    const std::int64_t kept = LenLocked() + n;
    if (kept > capacity_) dropped_ += kept - capacity_;
    const std::int64_t first = std::min(n, capacity_ - write_pos_);
    ReserveLocked(first < n ? capacity_ : write_pos_ + n);
    std::memcpy(data_.data() + write_pos_, data.data(), static_cast<std::size_t>(first));
    std::memcpy(data_.data(), data.data() + first, static_cast<std::size_t>(n - first));
    write_pos_ = (write_pos_ + n) % capacity_;
    if (kept >= capacity_) {
      full_ = true;
      read_pos_ = write_pos_;
    }
  } else {
    dropped_ += n + LenLocked() - capacity_;
    ReserveLocked(capacity_);
    std::memcpy(data_.data(), data.data() + (n - capacity_), static_cast<std::size_t>(capacity_));
    write_pos_ = 0;
    read_pos_ = 0;
    full_ = true;
  }
  return data.size();
}

std::int64_t RingBuffer::LenLocked() const {
  if (full_) return capacity_;
  return ((write_pos_ - read_pos_) % capacity_ + capacity_) % capacity_;
}

std::string RingBuffer::ReadAllLocked() const {
  const char* base = data_.data();
  if (write_pos_ == read_pos_ && !full_) return {};
  if (full_ || write_pos_ < read_pos_) {
    std::string out(base + read_pos_, static_cast<std::size_t>(capacity_ - read_pos_));
    out.append(base, static_cast<std::size_t>(write_pos_));
    return out;
  }
  return std::string(base + read_pos_, static_cast<std::size_t>(write_pos_ - read_pos_));
}

std::string RingBuffer::ReadAll() const {
  std::shared_lock lock(mu_);
  return ReadAllLocked();
}

std::string RingBuffer::Kept() const {
  std::shared_lock lock(mu_);
  const std::int64_t earliest = total_bytes_ - LenLocked();
  const auto head = static_cast<std::int64_t>(head_.size());
  if (earliest <= head) {
    return head_.substr(0, static_cast<std::size_t>(earliest)) + ReadAllLocked();
  }
  return JoinKeptEnds(head_, earliest - head, ReadAllLocked());
}

std::string RingBuffer::ReadAndConsume() {
  std::unique_lock lock(mu_);
  std::string out = ReadAllLocked();
  read_pos_ = write_pos_;
  full_ = false;
  return out;
}

std::pair<std::string, std::int64_t> RingBuffer::ReadNewSince(std::int64_t offset) const {
  std::shared_lock lock(mu_);
  const std::int64_t total = total_bytes_;
  if (offset >= total) return {std::string(), total};
  const std::int64_t wanted = total - offset;
  std::string retained = ReadAllLocked();
  if (wanted < static_cast<std::int64_t>(retained.size())) {
    retained.erase(0, retained.size() - static_cast<std::size_t>(wanted));
  }
  return {std::move(retained), total};
}

std::int64_t RingBuffer::Len() const {
  std::shared_lock lock(mu_);
  return LenLocked();
}

std::int64_t RingBuffer::TotalWritten() const {
  std::shared_lock lock(mu_);
  return total_bytes_;
}

std::int64_t RingBuffer::DroppedBytes() const {
  std::shared_lock lock(mu_);
  return dropped_;
}

std::int64_t RingBuffer::EarliestMarker() const {
  std::shared_lock lock(mu_);
  return total_bytes_ - LenLocked();
}

std::int64_t RingBuffer::Reserved() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(data_.size());
}

base::Time RingBuffer::LastWriteTime() const {
  std::shared_lock lock(mu_);
  return last_write_;
}

void RingBuffer::Reset() {
  std::unique_lock lock(mu_);
  write_pos_ = 0;
  read_pos_ = 0;
  full_ = false;
  total_bytes_ = 0;
  dropped_ = 0;
  head_.clear();
  last_write_ = clock_->Now();
}

}  // namespace nuvrel::sdk::sandbox::cmdsession
