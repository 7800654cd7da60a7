/*
 * Returns the heap's freed pages to the system on glibc; elsewhere, nothing.
 */
#include "base/proc/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nuvrel::base {

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace nuvrel::base
