#include "acp/jsonrpc/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "acp/jsonrpc/test_pipe.h"

namespace nuvrel::acp::jsonrpc {
namespace {

using testing::Pipe;

TEST(FdReaderTest, ReadsUntilTheInputEnds) {
  Pipe pipe;
  auto reader = FdReader::New(pipe.TakeRead(), /*owned=*/true, "in");
  ASSERT_TRUE(reader);
  ASSERT_EQ(::write(pipe.write_fd, "abc", 3), 3);
  pipe.CloseWrite();
  char buf[16];
  auto got = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "abc");
  got = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST(FdReaderTest, CloseWakesABlockedReadAndFailsLaterOnes) {
  Pipe pipe;
  auto reader = FdReader::New(pipe.TakeRead(), /*owned=*/true, "in");
  ASSERT_TRUE(reader);
  // The read blocks: the pipe stays open and empty.
  auto blocked = std::async(std::launch::async, [&] {
    char buf[16];
    return (*reader)->Read(buf, sizeof buf);
  });
  (*reader)->Close();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto got = blocked.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrReaderClosed));
  // The descriptor was not closed under the reader: the pipe still has a reader.
  EXPECT_EQ(::write(pipe.write_fd, "x", 1), 1);
  char buf[1];
  EXPECT_FALSE((*reader)->Read(buf, 1));
}

TEST(FdWriterTest, WritesEverythingToANonBlockingPipe) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_fd, F_SETFL, O_NONBLOCK), 0);
  auto writer = std::make_unique<FdWriter>(pipe.TakeWrite(), /*owned=*/true, "out");
  // Four times a pipe's buffer: the writer must wait for room, not fail.
  const std::string data(256 * 1024, 'x');
  std::string read;
  std::thread drain([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(pipe.read_fd, buf, sizeof buf)) > 0)
      read.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writer->Write(data));
  writer.reset();  // closes the write end: the drain reads to its end
  drain.join();
  EXPECT_EQ(read.size(), data.size());
}

TEST(FdWriterTest, AGoneReaderFailsTheWriteInsteadOfKillingUs) {
  Pipe pipe;
  FdWriter writer(pipe.TakeWrite(), /*owned=*/true, "out");
  pipe.CloseRead();
  auto st = writer.Write("hello\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write out: broken pipe");
}

}  // namespace
}  // namespace nuvrel::acp::jsonrpc
