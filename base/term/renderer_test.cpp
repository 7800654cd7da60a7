#include "base/term/renderer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

// Frames written through a real pipe and read back, as a terminal gets them.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string Write(Renderer& r, std::string_view view, std::optional<CursorPos> c = {}) {
    EXPECT_TRUE(WriteAll(fds_[1], r.Frame(view, c)).has_value());
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  int fds_[2] = {-1, -1};
};

// Rows moved to by the frame ("ESC [ row ; 1 H"), in order.
std::vector<int> RowsWritten(const std::string& frame) {
  std::vector<int> rows;
  for (std::size_t i = frame.find("\x1b["); i != std::string::npos;
       i = frame.find("\x1b[", i + 1)) {
    const std::size_t h = frame.find_first_not_of("0123456789;", i + 2);
    if (h == std::string::npos || frame[h] != 'H' || h == i + 2) continue;
    rows.push_back(std::stoi(frame.substr(i + 2)));
  }
  return rows;
}

TEST_F(PipeTest, OnlyTheChangedRowIsRewritten) {
  Renderer r(20, 10);
  const std::string first = Write(r, "one\ntwo\nthree");
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);  // the first frame paints all
  const std::string second = Write(r, "one\nTWO\nthree");
  EXPECT_EQ(RowsWritten(second), std::vector<int>{2});
  EXPECT_NE(second.find("TWO\x1b[0m\x1b[K"), std::string::npos);
  EXPECT_EQ(second.find("one"), std::string::npos);
  EXPECT_TRUE(second.starts_with("\x1b[?2026h\x1b[?25l"));
  EXPECT_TRUE(second.ends_with("\x1b[?2026l"));
  EXPECT_EQ(Write(r, "one\nTWO\nthree"), "");  // unchanged: nothing at all
}

// A row that fills the width is not followed by an erase: with autowrap off
// the cursor stays on its last cell, which the erase would blank.
TEST_F(PipeTest, AFullRowKeepsItsLastCell) {
  Renderer r(4, 3);
  Write(r, "ab\ncd");
  const std::string frame = Write(r, "abcd\ncd");
  EXPECT_NE(frame.find("abcd\x1b[0m"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("\x1b[K"), std::string::npos) << frame;
  EXPECT_NE(Write(r, "abc\ncd").find("abc\x1b[0m\x1b[K"), std::string::npos);
}

TEST_F(PipeTest, RowsPastTheNewFrameAreCleared) {
  Renderer r(20, 10);
  Write(r, "a\nb\nc");
  const std::string frame = Write(r, "a");
  EXPECT_EQ(RowsWritten(frame), (std::vector<int>{2, 3}));
  EXPECT_NE(frame.find("\x1b[2;1H\x1b[2K"), std::string::npos);
}

TEST_F(PipeTest, TallFrameNeverScrolls) {
  Renderer r(10, 3);
  const std::string frame = Write(r, "r1\nr2\nr3\nr4\nr5 is far too long for ten");
  // Only the last three rows, each within the width, and no line feed that
  // could scroll the screen.
  EXPECT_EQ(frame.find('\n'), std::string::npos);
  EXPECT_EQ(frame.find("r2"), std::string::npos);
  EXPECT_NE(frame.find("r3"), std::string::npos);
  EXPECT_NE(frame.find("r5 is far "), std::string::npos);
  EXPECT_EQ(frame.find("r5 is far t"), std::string::npos);
  for (int row : RowsWritten(frame)) EXPECT_LE(row, 3);
}

TEST_F(PipeTest, CursorPlacedAfterDrawingAndResizeRepaints) {
  Renderer r(20, 5);
  Write(r, "ab");
  const std::string moved = Write(r, "ab", CursorPos{1, 0});
  EXPECT_TRUE(moved.ends_with("\x1b[1;2H\x1b[?25h\x1b[?2026l"));
  r.Resize(30, 5);
  const std::string repaint = Write(r, "ab", CursorPos{1, 0});
  EXPECT_NE(repaint.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(repaint.find("ab"), std::string::npos);
}

}  // namespace
}  // namespace nuvrel::base::term
