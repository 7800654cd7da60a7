/*
 * Checks PrefaultForWrite and ReservePrefaulted by asking mincore which pages are resident after a
 * call. The fixture maps a fresh anonymous region, skips when the kernel refuses
 * MADV_POPULATE_WRITE, and drops every page first, so whatever is resident afterwards was mapped
 * in by the call.
 */
#include "base/memory/prefault.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nuvrel::base {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Which pages of a mapping are resident.
std::vector<bool> Resident(void* map, std::size_t pages) {
  std::vector<unsigned char> in(pages);
  // mincore writes one byte per page, and its low bit tells whether that page is resident.
  EXPECT_EQ(::mincore(map, pages * kPage, in.data()), 0) << std::strerror(errno);
  std::vector<bool> out(pages);
  for (std::size_t i = 0; i < pages; ++i) out[i] = (in[i] & 1) != 0;
  return out;
}

class PrefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map_ =
        ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map_, MAP_FAILED);
    // A kernel without the advice leaves every page to its fault.
    if (::madvise(map_, kPage, 23 /* MADV_POPULATE_WRITE */) != 0) {
      GTEST_SKIP() << "madvise(MADV_POPULATE_WRITE): " << std::strerror(errno);
    }
    ASSERT_EQ(::madvise(map_, kPages * kPage, MADV_DONTNEED), 0);
  }
  void TearDown() override {
    if (map_ != MAP_FAILED) ::munmap(map_, kPages * kPage);
  }

  static constexpr std::size_t kPages = 64;
  void* map_ = MAP_FAILED;
};

TEST_F(PrefaultTest, MapsInTheWholePagesInsideTheRangeOnly) {
  char* base = static_cast<char*>(map_);
  struct Case {
    const char* name;
    std::size_t offset, size;
    std::size_t first, last;  // the resident pages expected, [first, last)
  };
  // At offset 100, page 0 is only partly covered and the end falls 100 bytes into page 48, so only
  // pages 1-47 are whole and resident. One byte under kPrefaultMinBytes maps nothing.
  const Case cases[] = {
      {"aligned", 0, 48 * kPage, 0, 48},
      {"ragged ends stay out", 100, 48 * kPage, 1, 48},
      {"below the floor", 0, kPrefaultMinBytes - 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no resident pages, so an earlier case cannot leave pages behind.
    ASSERT_EQ(::madvise(map_, kPages * kPage, MADV_DONTNEED), 0);
    PrefaultForWrite(base + c.offset, c.size);
    const std::vector<bool> resident = Resident(map_, kPages);
    for (std::size_t i = 0; i < kPages; ++i) {
      EXPECT_EQ(resident[i], i >= c.first && i < c.last) << "page " << i;
    }
  }
}

TEST_F(PrefaultTest, AReserveMapsInTheRoomAskedForOnly) {
  // Every large block fresh from the kernel, so that what is resident was
  // touched (a sanitizer's allocator, which refuses the setting, maps large
  // blocks afresh anyway).
  (void)::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  std::string s(std::size_t{1} << 20, 'x');
  // Asks for 1.25 MiB, a quarter more than the 1 MiB of text.
  const std::size_t want = s.size() + s.size() / 4;
  ReservePrefaulted(s, want);
  ASSERT_GE(s.capacity(), want);
  const auto at = [&](std::size_t offset) {
    return reinterpret_cast<std::uintptr_t>(s.data()) + offset;
  };
  const std::uintptr_t first = at(0) & ~(kPage - 1);
  // Spans from the page holding the string's first byte to the end of its capacity.
  const std::size_t pages = (at(s.capacity()) - first) / kPage;
  const std::vector<bool> resident = Resident(reinterpret_cast<void*>(first), pages);
  std::size_t beyond = 0;
  for (std::size_t i = 0; i < pages; ++i) {
    const std::uintptr_t page = first + i * kPage;
    // Pages wholly inside the text or the requested room must be resident. A page straddling the
    // requested end is checked neither way.
    if (page >= at(0) && page + kPage <= at(want)) {
      EXPECT_TRUE(resident[i]) << "page " << i << " holds the text or the room asked for";
    } else if (page >= at(want)) {
      ++beyond;
      EXPECT_FALSE(resident[i]) << "page " << i << " lies past the room asked for";
    }
  }
  // If the capacity reached no whole page past the room asked for, the check had nothing to look
  // at.
  if (beyond == 0) GTEST_SKIP() << "the string took no more room than asked";
}

TEST(ReservePrefaulted, KeepsWhatTheStringHolds) {
  std::string s = "kept text";
  ReservePrefaulted(s, std::size_t{1} << 20);
  EXPECT_EQ(s, "kept text");
  EXPECT_GE(s.capacity(), std::size_t{1} << 20);
  const char* room = s.data();
  // The capacity already exceeds 16, so the call returns early and the buffer keeps its address.
  ReservePrefaulted(s, 16);  // already room: nothing moves
  EXPECT_EQ(s.data(), room);
  // A null pointer returns before any address arithmetic.
  PrefaultForWrite(nullptr, std::size_t{1} << 20);  // nothing to map
}

}  // namespace
}  // namespace nuvrel::base
