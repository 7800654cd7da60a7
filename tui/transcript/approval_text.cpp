/*
 * Produces one-line approval texts. compactString cleans text and cuts it by code points. The
 * review helpers read the payload's review fields. approvalCommandPreview picks the first usable
 * key from the tool input, or falls back to sorted-key JSON, and cuts either through
 * compactString.
 */
#include "tui/transcript/approval_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

std::string compactString(std::string_view text, int limit) {
  std::string t = tuikit::ShowControlCharacters(base::TrimSpace(text));
  std::replace(t.begin(), t.end(), '\n', ' ');
  // Code points are counted here, not bytes, so accented text is not cut early.
  if (limit <= 0 || base::RuneCount(t) <= static_cast<std::size_t>(limit)) return t;
  // A limit of 3 or less leaves no room for the dots: "abcdef" at 3 gives "abc". At 8, "héllo
  // wörld" keeps 5 code points and adds "...", giving "héllo...".
  const int keep = limit > 3 ? limit - 3 : limit;
  std::size_t pos = 0;
  // pos advances by each decoded rune's byte width, so the cut never splits a multi-byte
  // character.
  for (int n = 0; n < keep && pos < t.size(); ++n) pos += base::DecodeRune(t.substr(pos)).width;
  std::string out = t.substr(0, pos);
  if (limit > 3) out += "...";
  return out;
}

bool isAutomaticApprovalEvent(const gateway::core::ApprovalPayload* approval) {
  if (approval == nullptr) return false;
  return base::EqualFold(base::TrimSpace(approval->DecisionSource), "auto-review") ||
         !base::IsBlank(approval->ReviewStatus) || !base::IsBlank(approval->ReviewID);
}

std::string automaticApprovalReviewDisplayText(const gateway::core::ApprovalPayload* approval) {
  if (approval == nullptr) return "";
  const std::string text = base::TrimSpace(approval->ReviewText);
  const std::string& status = approval->ReviewStatus;
  // Only these four exact, case-sensitive statuses count as finished; any other status shows its
  // text alone, or nothing.
  if (status == "approved" || status == "denied" || status == "failed" || status == "timed_out") {
    if (!text.empty()) return "⚠ " + text;
    return "⚠ Automatic approval review " + base::TrimSpace(status);
  }
  return text.empty() ? "" : "⚠ " + text;
}

std::string approvalCommandPreview(const gateway::core::JSONMap& rawInput, int limit) {
  const base::Json& in = rawInput.Get();
  if (!in.is_object() || in.empty()) return "";
  // Keys are tried in this fixed order, so "command" wins over "path" whatever order the JSON
  // holds them in.
  for (const char* key :
       {"command", "cmd", "file_path", "path", "query", "url", "pattern", "text"}) {
    auto it = in.find(key);
    if (it == in.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    if (base::IsBlank(value)) continue;
    const std::string preview = std::string(key) + ": " + value;
    // Whole, its lines kept: a line break shown as a blank would make two
    // commands read as one.
    if (limit <= 0) return base::TrimSpace(tuikit::ShowControlCharacters(base::TrimSpace(preview)));
    return compactString(preview, limit);
  }
  // Sorting the keys makes the fallback text the same for any key order in the input.
  base::Result<std::string> encoded = base::Marshal(base::SortKeys(in));
  return encoded ? compactString(*encoded, limit) : "";
}

}  // namespace nuvrel::tui::tuiapp
