#pragma once
// Mapping in ahead the memory a large buffer is about to be filled with.
//
// A fresh page costs a fault of its own when first touched; in a virtual
// machine each such fault is dear (measured here at 10-15 us a page, against
// about 1 us a page when the kernel maps a whole range in one call). A buffer
// of a megabyte filled byte by byte pays hundreds of them.

#include <cstddef>
#include <string>

namespace nuvrel::base {

// Below this, a buffer is mostly reused heap and the call is not worth it.
inline constexpr std::size_t kPrefaultMinBytes = std::size_t{128} << 10;

// Maps in, writable, the whole pages inside [data, data + size). Pages
// already there stay as they are; a kernel without the facility leaves them
// to their faults. The range must be memory this process may write.
void PrefaultForWrite(void* data, std::size_t size);

// Reserves room for `size` bytes in `s` and maps in the room up to `size`
// (not any further room the string takes).
void ReservePrefaulted(std::string& s, std::size_t size);

}  // namespace nuvrel::base
