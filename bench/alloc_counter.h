#pragma once
// Counts what the program asks of the heap: the benchmark binary that links
// alloc_counter.cpp replaces the global operator new and delete with ones
// that count.

#include <cstdint>

namespace nuvrel::bench {

// Allocations and bytes asked for so far.
std::uint64_t Allocations();
std::uint64_t AllocatedBytes();
// Bytes of the blocks handed out and not yet freed, as the allocator sized
// them.
std::int64_t LiveBytes();

}  // namespace nuvrel::bench
