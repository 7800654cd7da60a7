#include "internal/cli/flags.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::internal::cli {
namespace {

const base::Error kParseError = base::Error::New("parse error");
const base::Error kRangeError = base::Error::New("value out of range");

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether underscores in `s` only ever stand between digits (after a base
// prefix counts as after a digit), as Go's number literals allow.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

const base::Error ErrHelp = base::Error::New("flag: help requested");

base::Result<std::int64_t> ParseGoInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::unexpected(kParseError);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kParseError);
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(kParseError);
    }
    if (d >= base) return std::unexpected(kParseError);
    if (overflow) continue;
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !underscoreOK(text)) return std::unexpected(kParseError);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (overflow || (!negative && n >= kLimit) || (negative && n > kLimit)) {
    return std::unexpected(kRangeError);
  }
  if (negative)
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

base::Result<bool> ParseGoBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected(kParseError);
}

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::define(Flag flag) {
  flags_.push_back(std::move(flag));
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage,
                     bool secret) {
  *target = def;
  define({.name = std::move(name),
          .usage = std::move(usage),
          .kind = Kind::kString,
          .def_value = std::move(def),
          .secret = secret,
          .target = target});
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  define({.name = std::move(name),
          .usage = std::move(usage),
          .kind = Kind::kInt,
          .def_value = base::Sprintf("%d", def),
          .target = target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  define({.name = std::move(name),
          .usage = std::move(usage),
          .kind = Kind::kBool,
          .def_value = def ? "true" : "false",
          .target = target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

base::Status FlagSet::fail(base::Error err) const {
  output_ << err.Message() << "\n";
  Usage();
  return std::unexpected(std::move(err));
}

bool FlagSet::WasSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  set_.clear();
  while (true) {
    auto more = parseOne();
    if (!more) return std::unexpected(more.error());
    if (!*more) return base::Ok();
  }
}

base::Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(fail(base::Errorf("bad flag syntax: %s", s)).error());
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  const Flag* flag = find(name);
  if (flag == nullptr) {
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected(ErrHelp);
    }
    return std::unexpected(fail(base::Errorf("flag provided but not defined: -%s", name)).error());
  }

  set_.push_back(flag->name);
  if (flag->kind == Kind::kBool) {
    if (!has_value) value = "true";
    auto parsed = ParseGoBool(value);
    if (!parsed) {
      return std::unexpected(
          fail(base::Errorf("invalid boolean value %q for -%s: %v", value, name, parsed.error()))
              .error());
    }
    *static_cast<bool*>(flag->target) = *parsed;
    return true;
  }
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) {
    return std::unexpected(fail(base::Errorf("flag needs an argument: -%s", name)).error());
  }
  if (flag->kind == Kind::kInt) {
    auto parsed = ParseGoInt(value);
    if (!parsed) {
      return std::unexpected(
          fail(base::Errorf("invalid value %q for flag -%s: %v", value, name, parsed.error()))
              .error());
    }
    *static_cast<std::int64_t*>(flag->target) = *parsed;
    return true;
  }
  *static_cast<std::string*>(flag->target) = std::move(value);
  return true;
}

void FlagSet::Usage() const {
  output_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* flag : sorted) {
    std::string line = "  -" + flag->name;
    if (flag->kind == Kind::kString) line += " string";
    if (flag->kind == Kind::kInt) line += " int";
    // A short flag and its help share the line; a longer one starts the help
    // on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += base::ReplaceAll(flag->usage, "\n", "\n    \t");
    const bool zero = flag->kind == Kind::kString ? flag->def_value.empty()
                      : flag->kind == Kind::kInt  ? flag->def_value == "0"
                                                  : flag->def_value == "false";
    if (!zero && !flag->secret) {
      line += flag->kind == Kind::kString
                  ? base::Sprintf(" (default %q)", MaskURLUserInfo(flag->def_value))
                  : " (default " + flag->def_value + ")";
    }
    output_ << line << "\n";
  }
}

std::string MaskURLUserInfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    // The authority ends at the first "/", "?", "#" or blank; its user-info
    // at the last "@" in it.
    const std::size_t end = std::min(text.find_first_of("/?# \t\n", start), text.size());
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      const std::string_view info = text.substr(start, at);
      const std::size_t colon = info.find(':');
      out.append(colon == std::string_view::npos ? "***"
                                                 : std::string(info.substr(0, colon)) + ":***");
      out.append(text.substr(start + at, end - start - at));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace nuvrel::internal::cli
