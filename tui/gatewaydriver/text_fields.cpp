/*
 * Trims, filters and joins short strings for menu rows and completion prefixes. menuDetail builds
 * on the others: each part is passed through menuText, then compactNonEmpty drops the blanks, and
 * the rest are joined.
 */
#include "tui/gatewaydriver/text_fields.h"

#include <algorithm>

#include "base/text/text.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::gatewaydriver {

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    // A string of spaces alone counts as blank, so {" ", " a "} gives "a".
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

std::vector<std::string> compactNonEmpty(const std::vector<std::string_view>& values) {
  std::vector<std::string> out;
  for (std::string_view v : values) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool hasSlashArgPrefix(std::string_view query, std::initializer_list<std::string_view> fields) {
  // An empty query matches every row, even one with no fields.
  if (query.empty()) return true;
  for (std::string_view field : fields) {
    const std::string f = base::ToLower(base::TrimSpace(field));
    // A blank field never matches a non-empty query.
    if (!f.empty() && f.starts_with(query)) return true;
  }
  return false;
}

std::string menuText(std::string_view text) {
  std::string out = tuikit::SanitizeLogText(text);
  // Line feeds become spaces, so the text keeps to one row.
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string menuDetail(const std::vector<std::string_view>& parts) {
  // Made safe before the blanks are judged, so a part of control
  // characters alone leaves no empty slot between separators.
  std::vector<std::string> shown;
  shown.reserve(parts.size());
  for (std::string_view part : parts) shown.push_back(menuText(part));
  // The views point into `shown`, which lives until Join has copied them.
  return base::Join(compactNonEmpty(std::vector<std::string_view>(shown.begin(), shown.end())),
                    " · ");
}

}  // namespace nuvrel::tui::gatewaydriver
