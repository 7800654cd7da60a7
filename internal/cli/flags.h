#pragma once
// Command-line flags as Go's flag package reads them, so the program's flags
// behave the way its users know: "-name" or "--name", the value after "=" or
// in the next argument (booleans only with "="), parsing stops at the first
// argument that is not a flag or after "--", integers in any Go base prefix,
// the last of repeated flags wins, and Go's error texts. A parse error is
// returned, never acted on: the set writes its message and the usage text to
// its output first.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::internal::cli {

// "flag: help requested": "-h" or "-help" was given and is not a defined flag.
extern const base::Error ErrHelp;

// strconv.ParseInt(text, 0, 64): an optional sign, then decimal, "0x" hex,
// "0o" or a leading "0" octal, or "0b" binary, with "_" between digits.
// Errors: "parse error" or "value out of range".
base::Result<std::int64_t> ParseGoInt(std::string_view text);
// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
// Error: "parse error".
base::Result<bool> ParseGoBool(std::string_view text);

class FlagSet {
 public:
  // `output` receives error messages and the usage text.
  FlagSet(std::string name, std::ostream& output);

  // Each flag writes its default into `target` now and its parsed value later.
  // A secret flag never shows its default (it may come from the environment)
  // in the usage text, and no default shows the user-info of a URL in full
  // (see MaskURLUserInfo).
  void String(std::string* target, std::string name, std::string def, std::string usage,
              bool secret = false);
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);

  // Parses `args` (without the program name). Errors: "bad flag syntax: %s",
  // "flag provided but not defined: -%s", ErrHelp, "flag needs an argument:
  // -%s", "invalid value %q for flag -%s: %v", "invalid boolean value %q for
  // -%s: %v".
  base::Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the command line gave the flag (its value is not the default).
  bool WasSet(std::string_view name) const;

  // "Usage of <name>:" and every flag, by name.
  void Usage() const;
  void PrintDefaults() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind = Kind::kString;
    std::string def_value;  // as the usage text shows it
    bool secret = false;
    void* target = nullptr;
  };

  const Flag* find(std::string_view name) const;
  void define(Flag flag);
  base::Status fail(base::Error err) const;
  // One argument; false when parsing ends.
  base::Result<bool> parseOne();

  std::string name_;
  std::ostream& output_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  std::vector<std::string> set_;
};

// `text` with the password of every URL's user-info written as "***"
// ("https://user:***@proxy/v1"), and a user-info without a password (often a
// token) as "***"; other text as it is.
std::string MaskURLUserInfo(std::string_view text);

}  // namespace nuvrel::internal::cli
