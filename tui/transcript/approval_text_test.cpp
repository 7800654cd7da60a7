/*
 * Table tests for the approval texts, where each case states its input and the expected output,
 * and a failure names the case. They pin the exact review statuses, the three signals that make an
 * event automatic, and the key order of the command preview with its JSON fallback. They also pin
 * how compactString trims text, shows control characters and cuts by code points, with and without
 * a limit.
 */
#include "tui/transcript/approval_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::tui::tuiapp {
namespace {

using gateway::core::ApprovalPayload;

TEST(ApprovalTextTest, ReviewDisplayText) {
  struct Case {
    std::string status, text, want;
  };
  const Case cases[] = {
      {"approved", "  looks safe ", "⚠ looks safe"},
      {"approved", " ", "⚠ Automatic approval review approved"},
      {"denied", "", "⚠ Automatic approval review denied"},
      {"denied", "writes outside", "⚠ writes outside"},
      {"failed", "", "⚠ Automatic approval review failed"},
      {"failed", "model down", "⚠ model down"},
      {"timed_out", "", "⚠ Automatic approval review timed_out"},
      {"timed_out", "slow", "⚠ slow"},
      {"in_progress", "", ""},
      {"in_progress", "checking", "⚠ checking"},
      {"Approved", "", ""},  // statuses are matched exactly
  };
  // Only the status and text are set, so the other payload fields keep their defaults.
  for (const Case& c : cases) {
    ApprovalPayload p{.ReviewStatus = c.status, .ReviewText = c.text};
    EXPECT_EQ(automaticApprovalReviewDisplayText(&p), c.want) << c.status << "/" << c.text;
  }
  EXPECT_EQ(automaticApprovalReviewDisplayText(nullptr), "");
}

TEST(ApprovalTextTest, IsAutomatic) {
  EXPECT_FALSE(isAutomaticApprovalEvent(nullptr));
  // A blank status together with a source other than auto-review leaves the event manual.
  ApprovalPayload manual{.ReviewStatus = " ", .DecisionSource = "user"};
  EXPECT_FALSE(isAutomaticApprovalEvent(&manual));
  // The source is compared without regard to case.
  ApprovalPayload source{.DecisionSource = "Auto-Review"};
  EXPECT_TRUE(isAutomaticApprovalEvent(&source));
  ApprovalPayload id{.ReviewID = "r1"};
  EXPECT_TRUE(isAutomaticApprovalEvent(&id));
  ApprovalPayload status{.ReviewStatus = "in_progress"};
  EXPECT_TRUE(isAutomaticApprovalEvent(&status));
}

TEST(ApprovalTextTest, CommandPreview) {
  struct Case {
    const char* name;
    base::Json input;
    std::string want;
  };
  const Case cases[] = {
      {"absent", nullptr, ""},
      {"empty", base::Json::object(), ""},
      {"command wins over path", {{"path", "a.txt"}, {"command", "ls -l"}}, "command: ls -l"},
      {"blank and non-text values skipped",
       {{"command", "  "}, {"cmd", 3}, {"file_path", "/tmp/x"}},
       "file_path: /tmp/x"},
      {"last key of the order", {{"text", "hi\nthere"}}, "text: hi there"},
      {"sorted-key JSON fallback", {{"z", 1}, {"a", "<b>"}}, R"({"a":"\u003cb\u003e","z":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvalCommandPreview(gateway::core::JSONMap(c.input), kApprovalPreviewLimit),
              c.want)
        << c.name;
  }
}

TEST(ApprovalTextTest, LongCommandCutOnlyWithALimit) {
  // "echo " plus 291 x's plus "\r\nend" gives 300 bytes; with "command: " prepended, the preview
  // source is 309 characters long.
  const std::string cmd = "echo " + std::string(291, 'x') + "\r\nend";  // 300 characters
  base::Json in = {{"command", cmd}};
  const std::string transcript = approvalCommandPreview(in, kApprovalPreviewLimit);
  // 237 kept characters plus "..." make 240. The \r lies past the cut, at character 306, so none
  // of it shows.
  EXPECT_EQ(transcript.size(), 240u);
  EXPECT_EQ(transcript, ("command: " + cmd).substr(0, 237) + "...");
  // The prompt's "Command" detail shows it whole, line by line.
  EXPECT_EQ(approvalCommandPreview(in, 0), "command: echo " + std::string(291, 'x') + "\nend");
}

TEST(CompactStringTest, Cases) {
  struct Case {
    std::string in;
    int limit;
    std::string want;
  };
  // The first case shows the order of steps: trim, \r shown as ^M, \n turned into a blank, and no
  // cut at limit 0. The last case shows that a string of exactly the limit is not cut.
  const Case cases[] = {
      {"  a\nb\rc  ", 0, "a b^Mc"},
      {"héllo wörld", 8, "héllo..."},
      {"abcdef", 3, "abc"},
      {"abcdef", 1, "a"},
      {"abc", 3, "abc"},
      {"abcd", 4, "abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(compactString(c.in, c.limit), c.want) << c.in;
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
