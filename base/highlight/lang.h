#pragma once
// A language's table: what the shared scanner needs to know of it.

#include <string_view>

namespace nuvrel::base::highlight {

enum class Mode { kCode, kMarkup, kDiff };

struct Lang {
  std::string_view name = {};
  Mode mode = Mode::kCode;
  // Space-separated word lists.
  std::string_view keywords = {}, reserved = {}, namespaces = {}, types = {}, constants = {},
                   builtins = {};
  // Words after which the next name is a class name.
  std::string_view class_intro = {};
  std::string_view line_comment = {};
  std::string_view block_open = {}, block_close = {};
  std::string_view quotes = "\"'";
  bool multiline_strings = false;     // shell, SQL, Rust: "..." may span lines
  bool single_quote_raw = false;      // shell, SQL: no escapes in '...'
  bool doubled_quote_escape = false;  // SQL: 'it''s'
  bool triple_quotes = false;         // Python
  bool backtick_raw = false;          // Go, shell
  bool backtick_template = false;     // JavaScript
  bool python_prefixes = false;       // r"", b"", f""
  bool rust_raw = false;              // r"", r#""#, lifetimes
  bool cpp_raw = false;               // R"d(...)d", digit separators
  bool preproc_hash = false;          // #include at line start
  bool shebang = false;
  bool decorators = false;        // @name
  bool hash_word_start = false;   // shell: # starts a comment only at a word start
  bool dollar_vars = false;       // shell: $x ${x}
  bool dollar_ident = false;      // JavaScript: $ inside names
  bool case_insensitive = false;  // SQL
  bool keys = false;              // JSON: "key": is a tag
  bool line_keys = false;         // YAML key: / TOML key =
  bool toml_headers = false;      // [table]
  bool css = false;
};

// The table for a fence's first word (lower-cased, aliases resolved), or null.
const Lang* FindLang(std::string_view language);
// Every table, for tests that go through each language.
const Lang* const* AllLangs(int* count);

}  // namespace nuvrel::base::highlight
