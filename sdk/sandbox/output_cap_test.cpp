/*
 * Feeds sequences of writes into a CappedOutput with a 4-byte cap and checks both the joined text
 * and the count of omitted bytes.
 */
#include "sdk/sandbox/output_cap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvrel::sdk::sandbox {
namespace {

TEST(CappedOutputTest, KeepsHeadAndTailAndNamesWhatWasLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  };
  // A cap of 4 bytes at each end.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"within the head", {"ab", "c"}, "abc"},
      {"head and tail exactly", {"abcd", "efgh"}, "abcdefgh"},
      {"one byte over", {"abcdefghi"}, "abcd\n[... 1 bytes left out ...]\nfghi"},
      {"many small writes",
       {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr"},
       "abcd\n[... 10 bytes left out ...]\nopqr"},
      {"one large write",
       {std::string(1000, 'x') + "tail"},
       "xxxx\n[... 996 bytes left out ...]\ntail"},
  };
  for (const Case& c : cases) {
    CappedOutput out(4);
    std::size_t total = 0;
    for (const std::string& w : c.writes) {
      out.Append(w);
      total += w.size();
    }
    // For "many small writes": abcd fills the head, tail_ trims at 8 bytes twice (8 omitted), ends
    // as mnopqr, so Omitted is 10 and the tail shown is opqr.
    EXPECT_EQ(out.Text(), c.want) << c.name;
    // The count expected is every byte beyond the 8 kept at the two ends, and 0 when the writes
    // total 8 or fewer.
    EXPECT_EQ(out.Omitted(), total > 8 ? static_cast<std::int64_t>(total - 8) : 0) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox
