#pragma once
// What the output terminal can show, and the process-wide profile that
// rendering downsamples colours to.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::base::term {

// Ordered: a higher value can show everything a lower one can.
enum class Profile : int {
  kUnknown = 0,
  kNotATerminal = 1,  // no escape sequences at all
  kNoColor = 2,       // text attributes, no colours
  kANSI = 3,          // 16 colours
  kANSI256 = 4,
  kTrueColor = 5,
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The profile of an output: not a terminal → kNotATerminal; TERM "dumb" →
// kNotATerminal; NO_COLOR set and not empty → kNoColor; COLORTERM holding
// "truecolor" or "24bit", or TERM holding "truecolor", "24bit" or "direct" →
// kTrueColor; TERM holding "256color" → kANSI256; otherwise kANSI. Values
// are trimmed and lower-cased, tests are substring tests.
Profile DetectProfile(const EnvLookup& lookup, bool is_terminal);

// The profile Render uses when none is given; kTrueColor until set.
// kUnknown renders as kTrueColor.
void SetOutputProfile(Profile p);
Profile OutputProfile();

}  // namespace nuvrel::base::term
