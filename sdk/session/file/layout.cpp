#include "sdk/session/file/layout.h"

#include <string>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"

namespace nuvrel::sdk::session::file {
namespace {

// The length of the UTF-8 sequence starting at s[i], or 1 for a byte that
// starts no valid sequence (Go's decoder then yields one replacement rune).
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 1;
  }
  return n;
}

// The longest name a session id or workspace key gives. A file-name
// component holds at most 255 bytes, and a document name adds under 50
// ("rollout-", the stamp, a copy number, ".json") to the session's part.
// Ids cut to the same name are told apart by the document's content, as
// other ids that share a name are.
constexpr std::size_t kMaxNameBytes = 200;

bool KeptByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string SanitizeSessionID(std::string_view id) {
  const std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return "session";
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t n = SequenceLength(trimmed, i);
    out.push_back(n == 1 && KeptByte(trimmed[i]) ? trimmed[i] : '_');
    i += n;
  }
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  return out;
}

std::string WorkspaceDirName(std::string_view workspace_key) {
  if (base::TrimSpace(workspace_key).empty()) return "workspace";
  std::string name = SanitizeSessionID(workspace_key);
  if (name == ".") return "_";
  if (name == "..") return "__";
  // The store's lock file sits beside the workspace directories.
  if (name == ".lock") return "_lock";
  return name;
}

std::string NewDocumentPath(std::string_view root, std::string_view workspace_key,
                            std::string_view session_id, base::Time created_at, int copy) {
  const base::CivilTime t = created_at.UTC().Civil();
  const std::string year = base::Sprintf("%04d", t.year);
  const std::string month = base::Sprintf("%02d", t.month);
  const std::string day = base::Sprintf("%02d", t.day);
  std::string stamp =
      base::Sprintf("%s-%s-%sT%02d-%02d-%02d", year, month, day, t.hour, t.minute, t.second);
  if (copy > 1) stamp += base::Sprintf("-%d", copy);
  const std::string name =
      base::Sprintf("rollout-%s-%s.json", stamp, SanitizeSessionID(session_id));
  return base::path::Join(root, WorkspaceDirName(workspace_key), year, month, day, name);
}

std::string PathCacheKey(std::string_view session_id, std::string_view workspace_key) {
  const std::string workspace = base::TrimSpace(workspace_key);
  std::string key = workspace.empty() ? "*" : "w:" + workspace;
  key.push_back('\0');
  key += base::TrimSpace(session_id);
  return key;
}

}  // namespace nuvrel::sdk::session::file
