#pragma once
// Handing memory the process freed back to the system.

namespace nuvrel::base {

// Returns the free pages the allocator keeps, in every arena, to the system.
// Freed memory otherwise stays resident where it lies between live blocks,
// so a large structure freed in pieces (a long turn's log) would keep the
// process's resident size at its peak. Costs a walk over the heap: call it
// after such a structure is gone, not per allocation.
void ReleaseFreedMemory();

}  // namespace nuvrel::base
