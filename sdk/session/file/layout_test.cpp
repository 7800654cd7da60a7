#include "sdk/session/file/layout.h"

#include <string>

#include <gtest/gtest.h>

namespace nuvrel::sdk::session::file {
namespace {

TEST(LayoutTest, SanitizeSessionID) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"s-abc", "s-abc"},
      {"a/b c", "a_b_c"},
      {"\xC3\xA9"
       "1",
       "_1"},                 // é is one character
      {"\xE2\x82\xAC", "_"},  // € too
      {"\xFF\xFE", "__"},     // each invalid byte counts alone
      {"\xC3", "_"},          // a cut sequence is one invalid byte
      {"  x.y_z  ", "x.y_z"},
      {"   ", "session"},
      {"", "session"},
      {"..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeSessionID(c.in), c.want) << c.in;

  // Long ids are cut so a document name stays within one file-name component.
  const std::string long_id = std::string(199, 'a') + "/" + std::string(300, 'b');
  EXPECT_EQ(SanitizeSessionID(long_id), std::string(199, 'a') + "_");
  EXPECT_EQ(SanitizeSessionID(std::string(300, '\xFF')), std::string(200, '_'));
  EXPECT_EQ(SanitizeSessionID(std::string(200, 'c')), std::string(200, 'c'));
}

TEST(LayoutTest, WorkspaceDirNameStaysOneDirectoryInsideTheRoot) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "workspace"},
      {"  ", "workspace"},
      {".", "_"},
      {"..", "__"},
      {" .. ", "__"},
      {"...", "..."},
      {"/home/u/proj", "_home_u_proj"},
      {".lock", "_lock"},  // the store's lock file
      {" .lock ", "_lock"},
      {".lock2", ".lock2"},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkspaceDirName(c.in), c.want) << c.in;
  EXPECT_EQ(WorkspaceDirName("/" + std::string(400, 'w')), "_" + std::string(199, 'w'));
}

TEST(LayoutTest, NewDocumentPathUsesTheUTCDate) {
  const base::Time created = base::Time::Date(2024, 12, 31, 23, 30, 0, 999'000'000, -2 * 3600);
  EXPECT_EQ(NewDocumentPath("/root", "/home/u/proj", "s-abcdefghijkl", created),
            "/root/_home_u_proj/2025/01/01/rollout-2025-01-01T01-30-00-s-abcdefghijkl.json");
  EXPECT_EQ(NewDocumentPath("/root/", "", "a/b", base::Time::Date(7, 2, 3, 4, 5, 6, 0, 0)),
            "/root/workspace/0007/02/03/rollout-0007-02-03T04-05-06-a_b.json");
  EXPECT_EQ(NewDocumentPath("/r", "w", "a_b", base::Time::Date(2025, 2, 3, 4, 5, 6, 0, 0), 2),
            "/r/w/2025/02/03/rollout-2025-02-03T04-05-06-2-a_b.json");

  // Whatever the id, key and copy number, every name fits a file-name component.
  const std::string path =
      NewDocumentPath("/r", std::string(1000, 'w'), std::string(1000, 'i'),
                      base::Time::Date(2025, 2, 3, 4, 5, 6, 0, 0), 2'000'000'000);
  for (std::size_t start = 1, end; start < path.size(); start = end + 1) {
    end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    EXPECT_LE(end - start, 255u) << path.substr(start, end - start);
  }
}

TEST(LayoutTest, PathCacheKeysTellApartNamesThatShareAFile) {
  EXPECT_NE(PathCacheKey("a/b", "/w"), PathCacheKey("a_b", "/w"));
  EXPECT_NE(PathCacheKey("s1", "/my proj"), PathCacheKey("s1", "/my_proj"));
  EXPECT_NE(PathCacheKey("s1", ""), PathCacheKey("s1", "*"));
  EXPECT_EQ(PathCacheKey(" s1 ", "  "), PathCacheKey("s1", ""));
  EXPECT_EQ(PathCacheKey("s1", " /w "), PathCacheKey("s1", "/w"));
}

}  // namespace
}  // namespace nuvrel::sdk::session::file
