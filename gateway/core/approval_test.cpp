/*
 * Table tests for the approval helpers: mode names normalize to "manual" or "auto-review", and
 * review text is built from a verdict's fields.
 */
#include "gateway/core/approval.h"

#include <gtest/gtest.h>

namespace nuvrel::gateway::core {
namespace {

TEST(ApprovalModeTest, NormalizeApprovalMode) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only spellings of manual select manual; an empty or unknown name, including "plan", falls to
  // auto-review.
  const Case cases[] = {
      {"manual", "manual"},
      {" MANUAL ", "manual"},
      {"Manual\t", "manual"},
      {"auto-review", "auto-review"},
      {"auto_review", "auto-review"},
      {"autoreview", "auto-review"},
      {"", "auto-review"},
      {"plan", "auto-review"},
      {"man ual", "auto-review"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeApprovalMode(c.in), c.want) << c.in;
}

TEST(ApprovalModeTest, FormatApprovalReviewText) {
  struct Case {
    bool approved;
    const char* risk;
    const char* authorization;
    const char* rationale;
    const char* want;
  };
  // Blank risk or authorization reads "unknown", an empty rationale "no rationale provided", and
  // each field is trimmed.
  const Case cases[] = {
      {true, "  high  ", " ", "",
       "Automatic approval review approved (risk: high, authorization: unknown): no rationale "
       "provided"},
      {false, "low", "user", " reads a file ",
       "Automatic approval review denied (risk: low, authorization: user): reads a file"},
      {false, "", "", "automatic approval reviewer is unavailable",
       "Automatic approval review denied (risk: unknown, authorization: unknown): automatic "
       "approval reviewer is unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatApprovalReviewText(c.approved, c.risk, c.authorization, c.rationale), c.want);
  }
}

}  // namespace
}  // namespace nuvrel::gateway::core
