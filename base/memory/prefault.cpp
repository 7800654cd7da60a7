#include "base/memory/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// Linux 5.14; older headers lack the name, older kernels refuse the advice.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace nuvrel::base {

void PrefaultForWrite(void* data, std::size_t size) {
  if (data == nullptr || size < kPrefaultMinBytes) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last <= first) return;
  // Only a hint: on failure the pages fault in one by one as before.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void ReservePrefaulted(std::string& s, std::size_t size) {
  if (s.capacity() >= size) return;
  const std::size_t kept = s.size();
  s.reserve(size);
  // The room asked for is what the caller is about to fill. The library may
  // give more (it doubles a string's room): that stays unmapped until used,
  // or a buffer kept for long would hold its unused half resident.
  PrefaultForWrite(s.data() + kept, size - kept);
}

}  // namespace nuvrel::base
