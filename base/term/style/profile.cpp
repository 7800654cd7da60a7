/*
 * Classifies an output from environment values read through an injected lookup. It also keeps the
 * process-wide profile in an atomic int, which SetOutputProfile stores and OutputProfile loads.
 */
#include "base/term/style/profile.h"

#include <atomic>

#include "base/text/text.h"

namespace nuvrel::base::term {
namespace {

std::atomic<int> output_profile{static_cast<int>(Profile::kTrueColor)};

// A missing variable becomes "" after trimming and lower-casing.
std::string Normalized(const EnvLookup& lookup, std::string_view key) {
  return ToLower(TrimSpace(lookup(key).value_or("")));
}

}  // namespace

Profile DetectProfile(const EnvLookup& lookup, bool is_terminal) {
  if (!is_terminal) return Profile::kNotATerminal;
  const std::string term = Normalized(lookup, "TERM");
  if (term == "dumb") return Profile::kNotATerminal;
  // NO_COLOR is tested raw rather than normalized, so a value of one space selects kNoColor. It is
  // checked after "dumb", which wins.
  if (!lookup("NO_COLOR").value_or("").empty()) return Profile::kNoColor;
  const std::string colorterm = Normalized(lookup, "COLORTERM");
  if (colorterm.find("truecolor") != std::string::npos ||
      colorterm.find("24bit") != std::string::npos || term.find("truecolor") != std::string::npos ||
      term.find("24bit") != std::string::npos || term.find("direct") != std::string::npos) {
    return Profile::kTrueColor;
  }
  if (term.find("256color") != std::string::npos) return Profile::kANSI256;
  return Profile::kANSI;
}

void SetOutputProfile(Profile p) {
  output_profile.store(static_cast<int>(p));
}

Profile OutputProfile() {
  return static_cast<Profile>(output_profile.load());
}

}  // namespace nuvrel::base::term
