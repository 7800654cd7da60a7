/*
 * Tests SseReader with a table of streams. Each stream is fed through ReadChunks in every split
 * that Splits makes, and the result is compared with the expected events and no error. Separate
 * tests cover dispatch as soon as the blank line arrives, the dispatch_unterminated option, the
 * per-event data limit at its exact bound, and the line limit. PrintTo lets gtest print events
 * readably in failure messages.
 */
#include "base/http/sse_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/http/reader_test_util.h"

namespace nuvrel::base {

// It is declared in the namespace of SseEvent so that gtest finds it by argument-dependent lookup.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{event=" << ::testing::PrintToString(e.event)
      << " data=" << ::testing::PrintToString(e.data) << " id=" << ::testing::PrintToString(e.id)
      << "}";
}

namespace {

using Events = std::vector<SseEvent>;

TEST(SseReaderTest, Table) {
  struct Case {
    std::string name;
    std::string input;
    Events want;
  };
  const std::vector<Case> cases = {
      {"named event",
       "event: message_start\ndata: {\"a\":1}\n\n",
       {{"message_start", "{\"a\":1}", ""}}},
      {"unnamed events", "data: 1\n\ndata: 2\n\n", {{"", "1", ""}, {"", "2", ""}}},
      {"crlf", "event: e\r\ndata: x\r\n\r\n", {{"e", "x", ""}}},
      {"data lines join with newline", "data: a\ndata: b\ndata:\n\n", {{"", "a\nb\n", ""}}},
      {"one space after the colon goes",
       "data:x\n\ndata:  two\n\n",
       {{"", "x", ""}, {"", " two", ""}}},
      {"colon inside the value stays", "data: {\"k\":\"v:w\"}\n\n", {{"", "{\"k\":\"v:w\"}", ""}}},
      {"field without colon has empty value", "data\n\n", {{"", "", ""}}},
      {"comments are skipped", ": ping\n\n:\ndata: a\n: mid\ndata: b\n\n", {{"", "a\nb", ""}}},
      {"event without data is not dispatched", "event: ping\n\ndata: x\n\n", {{"", "x", ""}}},
      {"unknown fields and retry ignored", "retry: 100\nfoo: bar\ndata: z\n\n", {{"", "z", ""}}},
      {"id carries over until changed",
       "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"", "a", "7"}, {"", "b", "7"}, {"", "c", ""}}},
      {"event name does not carry over",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", ""}, {"", "2", ""}}},
      {"last event name wins", "event: a\nevent: b\ndata: 1\n\n", {{"b", "1", ""}}},
      {"unclosed event at end is dropped", "data: a\n\ndata: b\n", {{"", "a", ""}}},
      {"unclosed event without newline is dropped", "data: a\n\ndata: b", {{"", "a", ""}}},
      {"leading byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a", ""}}},
      {"field names are case-sensitive", "Data: a\nDATA: b\ndata: c\n\n", {{"", "c", ""}}},
      {"a line of blanks is a blank line",
       "data: a\n  \t\ndata: b\n \n",
       {{"", "a", ""}, {"", "b", ""}}},
  };
  for (const auto& c : cases) {
    // Running every split puts line ends, CRLF pairs and the byte-order mark across chunk
    // boundaries, so the results cannot depend on how the body arrives.
    for (const auto& chunks : Splits(c.input)) {
      // The chunk count and the size of the first chunk identify which split failed.
      SCOPED_TRACE(c.name + " in " + std::to_string(chunks.size()) + " chunks, first " +
                   std::to_string(chunks[0].size()) + " bytes");
      SseReader reader;
      auto out = ReadChunks<SseEvent>(reader, chunks);
      EXPECT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(out.items, c.want);
    }
  }
}

TEST(SseReaderTest, EventComesOutAsSoonAsItsBlankLineArrives) {
  SseReader reader;
  reader.Feed("data: a\n");
  auto none = reader.Next();
  ASSERT_TRUE(none);
  // No blank line has arrived yet, so Next reports that nothing is ready rather than an error.
  EXPECT_FALSE(none->has_value());
  // The leading newline completes the blank line that closes "a". The "data: b" line starts an
  // event that stays pending.
  reader.Feed("\ndata: b\n");
  auto first = reader.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, "a");
  auto second = reader.Next();
  ASSERT_TRUE(second);
  // The second event has no closing blank line and the input is not finished, so it is held back.
  EXPECT_FALSE(second->has_value());
}

TEST(SseReaderTest, UnterminatedEventIsDispatchedWhenAsked) {
  for (const auto& chunks : Splits("data: a\n\nevent: e\ndata: b\ndata: c")) {
    SseReader reader({.dispatch_unterminated = true});
    auto out = ReadChunks<SseEvent>(reader, chunks);
    EXPECT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.items, (Events{{"", "a", ""}, {"e", "b\nc", ""}}));
  }
  SseReader reader({.dispatch_unterminated = true});
  // At the end there is only a name and no data, so has_data_ is false and even this option
  // dispatches nothing.
  auto out = ReadChunks<SseEvent>(reader, {"data: a\n\nevent: only a name\n"});
  EXPECT_EQ(out.items, (Events{{"", "a", ""}}));
}

TEST(SseReaderTest, EventOverTheLimitFails) {
  // Each line fits; together they do not. "12345678" joined with "\n" twice
  // is 26 bytes.
  SseReader reader({.max_line = 64, .max_event = 25});
  // "short" is dispatched first. Then the data grows to 8, then 17, then 26 bytes, which is over
  // 25, so the read fails and "data: x" is never reached.
  auto out = ReadChunks<SseEvent>(
      reader, {"data: short\n\ndata: 12345678\ndata: 12345678\ndata: 12345678\n\ndata: x\n\n"});
  EXPECT_EQ(out.items, (Events{{"", "short", ""}}));
  EXPECT_TRUE(Is(out.err, ErrSseEventTooLong));
  // The failure sticks: another Next returns the same error without reading any more.
  auto again = reader.Next();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrSseEventTooLong));

  // A limit equal to the joined size passes, because Field fails only when the size is strictly
  // greater.
  SseReader exact({.max_line = 64, .max_event = 26});
  auto fits = ReadChunks<SseEvent>(exact, {"data: 12345678\ndata: 12345678\ndata: 12345678\n\n"});
  EXPECT_FALSE(fits.err);
  EXPECT_EQ(fits.items, (Events{{"", "12345678\n12345678\n12345678", ""}}));
}

TEST(SseReaderTest, OverLongLineFails) {
  SseReader reader({.max_line = 16});
  // The 11-byte "data: short" line fits within 16 bytes. The 32-byte line does not, so the line
  // reader fails before Field ever sees it.
  auto out = ReadChunks<SseEvent>(reader, {"data: short\n\ndata: far too long for the limit\n\n"});
  EXPECT_EQ(out.items, (Events{{"", "short", ""}}));
  EXPECT_TRUE(Is(out.err, ErrTokenTooLong));
}

}  // namespace
}  // namespace nuvrel::base
