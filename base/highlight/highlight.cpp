/*
 * Splits fenced code into classed tokens in one left-to-right pass, steered by a per-language Lang
 * table. Highlight finds the table, and Scanner dispatches on its mode to line-based Diff,
 * tag-based Markup or the general Code loop. Each branch moves the shared cursor i_ only through
 * Emit, which takes the bytes from i_ to a given end and merges them into the previous token when
 * the class matches, so the tokens concatenate back to the input. Word classes come from maps that
 * WordsOf builds once for all tables.
 */
#include "base/highlight/highlight.h"

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/highlight/lang.h"

namespace nuvrel::base::highlight {
namespace {

using markdown::Token;
using markdown::TokenClass;
// A listed word's class, plus whether it makes the following name a class name.
struct WordInfo {
  TokenClass cls;
  bool class_intro;  // the next name is a class name
};
using Words = std::unordered_map<std::string_view, WordInfo>;

// Bytes 0x80 and above count as identifier bytes, so multi-byte UTF-8 names stay one word.
bool IsIdentStart(unsigned char c) {
  return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool IsIdent(unsigned char c) {
  return std::isalnum(c) || c == '_' || c >= 0x80;
}
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Calls f on each space-separated word; runs of spaces give empty pieces, which are skipped, so
// "if  else" yields "if" then "else".
template <typename F>
void EachWord(std::string_view list, F f) {
  while (!list.empty()) {
    const std::size_t sp = list.find(' ');
    const std::string_view word = list.substr(0, sp);
    if (!word.empty()) f(word);
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
}

// Word lists are looked up per name, so each table's lists become one map,
// built once.
const Words& WordsOf(const Lang& l) {
  // Built on the first call from every table AllLangs lists and keyed by table address, so at()
  // below requires l to be one of those tables.
  static const auto* all = [] {
    auto* m = new std::unordered_map<const Lang*, Words>;
    int n = 0;
    const Lang* const* langs = AllLangs(&n);
    for (int i = 0; i < n; ++i) {
      const Lang& x = *langs[i];
      Words& w = (*m)[langs[i]];
      // emplace leaves an existing entry alone, so a word in two lists keeps the class of
      // whichever list is added first in the order below.
      auto add = [&w](std::string_view list, TokenClass cls) {
        EachWord(list, [&](std::string_view word) { w.emplace(word, WordInfo{cls, false}); });
      };
      add(x.keywords, TokenClass::kKeyword);
      add(x.reserved, TokenClass::kKeywordReserved);
      add(x.namespaces, TokenClass::kKeywordNamespace);
      add(x.types, TokenClass::kKeywordType);
      add(x.constants, TokenClass::kNameConstant);
      add(x.builtins, TokenClass::kNameBuiltin);
      // Runs after the other lists, and try_emplace keeps a listed word's class and only sets the
      // flag; an unlisted intro word becomes a plain keyword.
      EachWord(x.class_intro, [&](std::string_view word) {
        w.try_emplace(word, WordInfo{TokenClass::kKeyword, false}).first->second.class_intro = true;
      });
    }
    return m;
  }();
  return all->at(&l);
}

// Holds the cursor i_ and the state that crosses tokens: CSS brace depth and value flag, and
// whether the last word asked for a class name. One Scanner serves one Run.
class Scanner {
 public:
  Scanner(const Lang& l, std::string_view s) : l_(l), s_(s), words_(WordsOf(l)) {}

  std::vector<Token> Run() {
    // A capacity guess of one token per four bytes; it affects allocation only.
    out_.reserve(s_.size() / 4 + 1);
    switch (l_.mode) {
      case Mode::kDiff:
        Diff();
        break;
      case Mode::kMarkup:
        Markup();
        break;
      case Mode::kCode:
        Code();
        break;
    }
    return std::move(out_);
  }

 private:
  // Adjacent pieces of one class become one token.
  void Emit(TokenClass cls, std::size_t end) {
    // An end at or before the cursor emits nothing and leaves i_ unchanged, so each loop relies on
    // passing an end past i_ to make progress.
    if (end <= i_) return;
    const std::string_view text = s_.substr(i_, end - i_);
    if (!out_.empty() && out_.back().cls == cls) {
      out_.back().text.append(text);
    } else {
      out_.push_back({cls, std::string(text)});
    }
    i_ = end;
  }
  std::size_t LineEnd(std::size_t from) const {
    const std::size_t nl = s_.find('\n', from);
    return nl == std::string_view::npos ? s_.size() : nl;
  }
  // An empty w never matches, so a table with no line or block comment marker never takes those
  // branches in Code.
  bool StartsAt(std::size_t j, std::string_view w) const {
    return !w.empty() && s_.substr(j, w.size()) == w;
  }
  bool At(std::string_view w) const { return StartsAt(i_, w); }
  // Returns '\0' past the end, so look-ahead needs no bounds check at the call site.
  char Peek(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // Skips spaces, tabs and CRs but not newlines, so a key's ':' or '=' must be on the same line;
  // '\0' at the end.
  char NextNonSpace(std::size_t from) const {
    while (from < s_.size() && IsSpace(s_[from])) ++from;
    return from < s_.size() ? s_[from] : '\0';
  }

  // YAML: "  - key:" starts a mapping inside a list item.
  bool AfterListDashes() const {
    // Walks back over spaces and dashes: for "  - key:" with i_ at 'k', j reaches the line start
    // and the result is true; for "a - key" it stops after 'a' and is false.
    std::size_t j = i_;
    for (;;) {
      while (j > 0 && IsSpace(s_[j - 1])) --j;
      if (j == 0 || s_[j - 1] != '-') break;
      --j;
    }
    return j == 0 || s_[j - 1] == '\n';
  }

  // Braces and colons tell a selector from a declaration's property and value.
  void Css(char c) {
    // depth_ counts open braces and never drops below zero; in "li { color: #fff; }" the ':' sets
    // in_value_, so "#fff" is read as a value, and ';' clears it.
    if (c == '{') ++depth_;
    if (c == '}' && depth_ > 0) --depth_;
    if (c == '{' || c == '}' || c == ';') in_value_ = false;
    if (c == ':' && depth_ > 0) in_value_ = true;
  }

  void Diff() {
    // in_hunk turns on at "@@" and off at "diff ", so "---", "+++" and "index " are file headers
    // only before a file's first hunk; inside one, "--- gone" is a removed line.
    bool in_hunk = false;
    while (i_ < s_.size()) {
      const std::string_view line = s_.substr(i_, LineEnd(i_) - i_);
      TokenClass cls = TokenClass::kText;
      if (line.starts_with("diff ")) {
        in_hunk = false;
        cls = TokenClass::kGenericStrong;
      } else if (line.starts_with("@@")) {
        in_hunk = true;
        cls = TokenClass::kGenericSubheading;
      } else if (!in_hunk && (line.starts_with("+++") || line.starts_with("---") ||
                              line.starts_with("index "))) {
        cls = TokenClass::kGenericStrong;
      } else if (line.starts_with('+')) {
        cls = TokenClass::kGenericInserted;
      } else if (line.starts_with('-')) {
        cls = TokenClass::kGenericDeleted;
      }
      // Each line is one token and its newline a separate text emit, which merges into a text
      // line; on a last line with no newline the second emit is empty.
      Emit(cls, i_ + line.size());
      Emit(TokenClass::kText, std::min(s_.size(), i_ + 1));
    }
  }

  // Ends a string opened at i_ by `close`; escapes get a class of their own.
  // A string left open on a one-line kind ends with its line, so one stray
  // quote does not colour the rest of the block.
  void StringBody(std::size_t body, std::string_view close, bool escapes, bool one_line = false) {
    // The opening quote and any prefix before body become string.
    Emit(TokenClass::kLiteralString, body);
    while (i_ < s_.size()) {
      // Stops at the close, at a backslash when escapes apply, or at a newline for one-line kinds.
      std::size_t j = i_;
      while (j < s_.size() && s_.substr(j, close.size()) != close && !(escapes && s_[j] == '\\') &&
             !(one_line && s_[j] == '\n')) {
        ++j;
      }
      Emit(TokenClass::kLiteralString, j);
      // At the end or a newline the string stays unclosed and the newline is left to the caller.
      if (i_ >= s_.size() || s_[i_] == '\n') return;
      if (escapes && s_[i_] == '\\') {
        // A backslash and the byte after it, clamped at the end, form one escape token.
        Emit(TokenClass::kLiteralStringEscape, std::min(s_.size(), i_ + 2));
        continue;
      }
      // A doubled close, as in 'it''s', is an escape and the string goes on.
      if (l_.doubled_quote_escape && s_.substr(i_ + close.size(), close.size()) == close) {
        Emit(TokenClass::kLiteralStringEscape, i_ + 2 * close.size());
        continue;
      }
      Emit(TokenClass::kLiteralString, i_ + close.size());
      return;
    }
  }

  bool TryString() {
    const char c = s_[i_];
    // p is where the quote should be once prefix letters are skipped.
    std::size_t p = i_;
    // Prefixes that change a string: raw ones drop escapes.
    bool raw = false;
    if (l_.python_prefixes) {
      std::size_t k = p;
      while (k < s_.size() && k - p < 3 && s_[k] != '\0' && std::strchr("rRbBfFuU", s_[k])) ++k;
      if (k > p && k < s_.size() && (s_[k] == '"' || s_[k] == '\'')) {
        for (std::size_t q = p; q < k; ++q) raw = raw || s_[q] == 'r' || s_[q] == 'R';
        p = k;
      } else if (k > p) {
        return false;
      }
    }
    // r, optional hashes, then a quote opens a raw string closed by a quote and the same hashes,
    // so in r#"raw "q"\n"# the inner quotes do not end it. A plain b"..." moves p to the quote and
    // goes on as an escaping string.
    if (l_.rust_raw && (c == 'r' || c == 'b')) {
      std::size_t k = p + (c == 'b' && Peek(1) == 'r' ? 2 : 1);
      std::size_t hashes = 0;
      while (k < s_.size() && s_[k] == '#') ++hashes, ++k;
      if (k < s_.size() && s_[k] == '"' && (c == 'r' || s_[p + 1] == 'r')) {
        const std::string close = "\"" + std::string(hashes, '#');
        StringBody(k + 1, close, false);
        return true;
      }
      if (c == 'b' && Peek(1) == '"') p += 1;
    }
    // R"x( gives the close )x"; a delimiter longer than 16 bytes or a missing '(' falls through to
    // ordinary quoting.
    if (l_.cpp_raw && c == 'R' && Peek(1) == '"') {
      const std::size_t open = s_.find('(', i_ + 2);
      if (open != std::string_view::npos && open - i_ - 2 <= 16) {
        const std::string close = ")" + std::string(s_.substr(i_ + 2, open - i_ - 2)) + "\"";
        StringBody(open + 1, close, false);
        return true;
      }
    }
    if (p >= s_.size()) return false;
    const char q = s_[p];
    // Template backticks keep escapes, and "${...}" inside stays string; raw backticks have none.
    // Both may span lines.
    if (q == '`' && (l_.backtick_raw || l_.backtick_template)) {
      StringBody(p + 1, "`", l_.backtick_template);
      return true;
    }
    if (l_.quotes.find(q) == std::string_view::npos || q == '\0') return false;
    // Triple quotes close only on three of the same quote and may span lines, since one_line is
    // left false.
    if (l_.triple_quotes && s_.substr(p, 3) == std::string(3, q)) {
      StringBody(p + 3, std::string(3, q), !raw);
      return true;
    }
    // 'a followed by anything but a quote is a lifetime; 'x' has a quote at p+2 and is a char.
    if (l_.rust_raw && q == '\'' && p + 2 < s_.size() && IsIdentStart(s_[p + 1]) &&
        s_[p + 2] != '\'') {
      return false;  // a lifetime, not a char
    }
    const bool escapes = !raw && !(q == '\'' && l_.single_quote_raw);
    // The scan steps two bytes over each backslash so \" does not end the key; a closing quote
    // followed by ':' makes the whole key, quotes included, one kNameTag with no escape class.
    // Otherwise it is a value string.
    if (l_.keys && q == '"') {
      // A JSON key: the string followed by ':'.
      std::size_t j = p + 1;
      while (j < s_.size() && s_[j] != '"' && s_[j] != '\n') j += s_[j] == '\\' ? 2 : 1;
      if (j < s_.size() && s_[j] == '"' && NextNonSpace(j + 1) == ':') {
        Emit(TokenClass::kNameTag, j + 1);
        return true;
      }
    }
    StringBody(p + 1, std::string_view(&s_[p], 1), escapes, !l_.multiline_strings);
    return true;
  }

  void Number() {
    // Takes identifier bytes and dots, so 0x1F, 0xff_u8 and 1.5em are one token; a sign joins only
    // after e or E in a non-hex number, giving 1.5e-3 while 0x1e-2 stops at '-'. With cpp_raw,
    // 1'000 is one number.
    std::size_t j = i_;
    const bool hex = s_[j] == '0' && j + 1 < s_.size() && (s_[j + 1] == 'x' || s_[j + 1] == 'X');
    while (j < s_.size()) {
      const char c = s_[j];
      if (IsIdent(static_cast<unsigned char>(c)) || c == '.' || (l_.cpp_raw && c == '\'')) {
        ++j;
      } else if ((c == '+' || c == '-') && !hex && (s_[j - 1] == 'e' || s_[j - 1] == 'E')) {
        ++j;
      } else {
        break;
      }
    }
    Emit(TokenClass::kLiteralNumber, j);
  }

  void Word(bool at_line_start) {
    std::size_t j = i_;
    // '$' joins names where dollar_ident is set, and '-' joins YAML or TOML keys and CSS names
    // such as margin-top.
    while (j < s_.size() &&
           (IsIdent(static_cast<unsigned char>(s_[j])) || (l_.dollar_ident && s_[j] == '$') ||
            ((l_.line_keys || l_.css) && s_[j] == '-'))) {
      ++j;
    }
    std::string_view w = s_.substr(i_, j - i_);
    std::string lower;
    // The lower-cased copy serves lookup only; Emit still takes the original bytes from s_.
    if (l_.case_insensitive) {
      lower.assign(w);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      w = lower;
    }
    const char next = NextNonSpace(j);
    TokenClass cls = TokenClass::kName;
    bool intro = false;
    // Order of precedence: line key, then CSS position, then word lists, then a pending class
    // name, then a call.
    if (l_.line_keys && at_line_start && (next == ':' || (l_.toml_headers && next == '='))) {
      cls = TokenClass::kNameTag;
    } else if (l_.css) {
      // Inside a value a word is a plain name; inside braces before ':' a property; otherwise a
      // selector tag. A listed word overrides all three.
      cls = in_value_                   ? TokenClass::kName
            : depth_ > 0 && next == ':' ? TokenClass::kNameAttribute
                                        : TokenClass::kNameTag;
      if (const auto it = words_.find(w); it != words_.end()) cls = it->second.cls;
    } else if (const auto it = words_.find(w); it != words_.end()) {
      cls = it->second.cls;
      intro = it->second.class_intro;
    } else if (class_next_) {
      cls = TokenClass::kNameClass;
    } else if (next == '(' || (l_.rust_raw && next == '!')) {
      cls = TokenClass::kNameFunction;
    }
    // Each word clears the pending flag unless it is an intro word itself, so only the next word
    // becomes a class name; punctuation between leaves it set, as in "struct P<'a>".
    class_next_ = intro;
    Emit(cls, j);
  }

  void Code() {
    // Stays true until the first non-space byte of each line.
    bool line_start = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const auto uc = static_cast<unsigned char>(c);
      if (c == '\n') {
        line_start = true;
        Emit(TokenClass::kText, i_ + 1);
        continue;
      }
      if (IsSpace(c)) {
        Emit(TokenClass::kText, i_ + 1);
        continue;
      }
      const bool first = line_start;
      line_start = false;
      // Taken before the line-comment check, so a shell "#!" at offset 0 is a directive, not a
      // comment.
      if ((l_.shebang && i_ == 0 && At("#!")) || (l_.preproc_hash && c == '#' && first)) {
        std::size_t e = LineEnd(i_);
        // A backslash at the end carries a directive onto the next line.
        while (e < s_.size() && e > i_ && s_[e - 1] == '\\') e = LineEnd(e + 1);
        Emit(TokenClass::kCommentPreproc, e);
        continue;
      }
      // With hash_word_start, '#' opens a comment only at the start or after whitespace, so "a#b"
      // stays code.
      if (At(l_.line_comment) &&
          (!l_.hash_word_start || i_ == 0 || IsSpace(s_[i_ - 1]) || s_[i_ - 1] == '\n')) {
        Emit(TokenClass::kComment, LineEnd(i_));
        continue;
      }
      // An unclosed block comment runs to the end of the code.
      if (At(l_.block_open)) {
        const std::size_t e = s_.find(l_.block_close, i_ + l_.block_open.size());
        Emit(TokenClass::kComment,
             e == std::string_view::npos ? s_.size() : e + l_.block_close.size());
        continue;
      }
      if (l_.toml_headers && c == '[' && first) {
        Emit(TokenClass::kNameClass, LineEnd(i_));
        continue;
      }
      // "${...}" ends at the first '}' or, lacking one, at the line end; "$name" takes the
      // identifier; a lone '$' takes one more non-newline byte, as in "$?".
      if (l_.dollar_vars && c == '$') {
        std::size_t j = i_ + 1;
        if (Peek(1) == '{') {
          const std::size_t e = s_.find('}', i_);
          j = e == std::string_view::npos ? LineEnd(i_) : e + 1;
        } else {
          while (j < s_.size() && IsIdent(static_cast<unsigned char>(s_[j]))) ++j;
          if (j == i_ + 1 && j < s_.size() && s_[j] != '\n') ++j;
        }
        Emit(TokenClass::kName, j);
        continue;
      }
      // Tried before numbers and words, so prefixed strings such as r'x' are not read as names.
      if (TryString()) continue;
      // A dot followed by a digit, as in ".5", also starts a number.
      if (std::isdigit(uc) || (c == '.' && std::isdigit(static_cast<unsigned char>(Peek(1))))) {
        Number();
        continue;
      }
      // A '.' or '#' starting a name is a class or id selector; '#' inside a value falls to the
      // hex colour branch below.
      if (l_.css && (c == '.' || (c == '#' && !in_value_)) &&
          IsIdentStart(static_cast<unsigned char>(Peek(1)))) {
        std::size_t j = i_ + 1;
        while (j < s_.size() && (IsIdent(static_cast<unsigned char>(s_[j])) || s_[j] == '-')) ++j;
        Emit(TokenClass::kNameClass, j);
        continue;
      }
      if (l_.css && c == '#') {
        std::size_t j = i_ + 1;
        while (j < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[j]))) ++j;
        Emit(TokenClass::kLiteralNumber, j);
        continue;
      }
      if ((l_.decorators || l_.css) && c == '@' &&
          IsIdentStart(static_cast<unsigned char>(Peek(1)))) {
        std::size_t j = i_ + 1;
        while (j < s_.size() && (IsIdent(static_cast<unsigned char>(s_[j])) || s_[j] == '.')) ++j;
        // In CSS "@media" and its kin are keywords; elsewhere "@name" is a decorator.
        Emit(l_.css ? TokenClass::kKeyword : TokenClass::kNameDecorator, j);
        continue;
      }
      if (IsIdentStart(uc) || (l_.dollar_ident && c == '$')) {
        // A YAML key after list dashes counts as at line start.
        Word(first || (l_.line_keys && AfterListDashes()));
        continue;
      }
      // Runs before the operator branch so ':' and braces still update the CSS state.
      if (l_.css) Css(c);
      // ':' may start an operator but not extend one; a run stops where a comment marker begins,
      // so "=//" gives "=" then a comment.
      if (std::string_view("+-*/%=<>!&|^~?:").find(c) != std::string_view::npos) {
        std::size_t j = i_ + 1;
        while (j < s_.size() &&
               std::string_view("+-*/%=<>!&|^~?").find(s_[j]) != std::string_view::npos &&
               !StartsAt(j, l_.line_comment) && !StartsAt(j, l_.block_open))
          ++j;
        Emit(TokenClass::kOperator, j);
        continue;
      }
      if (std::string_view("()[]{},;.").find(c) != std::string_view::npos) {
        Emit(TokenClass::kPunctuation, i_ + 1);
        continue;
      }
      // Any other byte is emitted alone as text.
      Emit(TokenClass::kText, i_ + 1);
    }
  }

  void Markup() {
    while (i_ < s_.size()) {
      // An unclosed comment runs to the end of the code.
      if (At("<!--")) {
        const std::size_t e = s_.find("-->", i_ + 4);
        Emit(TokenClass::kComment, e == std::string_view::npos ? s_.size() : e + 3);
      } else if (s_[i_] == '<') {
        Tag();
      } else if (s_[i_] == '&') {
        // An entity is '&' plus up to eleven alphanumerics or '#', then ';', as in "&amp;";
        // otherwise the '&' alone is text.
        std::size_t j = i_ + 1;
        while (j < s_.size() && j - i_ < 12 &&
               (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '#'))
          ++j;
        if (j < s_.size() && s_[j] == ';') {
          Emit(TokenClass::kLiteralStringEscape, j + 1);
        } else {
          Emit(TokenClass::kText, i_ + 1);
        }
      } else {
        std::size_t j = i_;
        while (j < s_.size() && s_[j] != '<' && s_[j] != '&') ++j;
        Emit(TokenClass::kText, j);
      }
    }
  }

  void Tag() {
    std::size_t j = i_ + 1;
    while (j < s_.size() && (s_[j] == '/' || s_[j] == '?' || s_[j] == '!')) ++j;
    Emit(TokenClass::kPunctuation, j);
    // Names also take '-', ':' and '.', so "xlink:href" or "data-x" stay whole.
    auto name_end = [&](std::size_t k) {
      while (k < s_.size() && (IsIdent(static_cast<unsigned char>(s_[k])) || s_[k] == '-' ||
                               s_[k] == ':' || s_[k] == '.'))
        ++k;
      return k;
    };
    Emit(TokenClass::kNameTag, name_end(i_));
    // Stops at '<' too, so a tag missing its '>' ends there and Markup resumes at the next tag.
    while (i_ < s_.size() && s_[i_] != '>' && s_[i_] != '<') {
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        // A quoted value runs to the matching quote or the end, crossing any '>' inside.
        const std::size_t e = s_.find(c, i_ + 1);
        Emit(TokenClass::kLiteralString, e == std::string_view::npos ? s_.size() : e + 1);
      } else if (c == '=') {
        Emit(TokenClass::kOperator, i_ + 1);
      } else if (IsIdentStart(static_cast<unsigned char>(c))) {
        Emit(TokenClass::kNameAttribute, name_end(i_));
      } else if (c == '/' || c == '?') {
        Emit(TokenClass::kPunctuation, i_ + 1);
      } else {
        Emit(TokenClass::kText, i_ + 1);
      }
    }
    if (i_ < s_.size() && s_[i_] == '>') Emit(TokenClass::kPunctuation, i_ + 1);
  }

  const Lang& l_;
  std::string_view s_;
  const Words& words_;
  // The single cursor: each token starts here and Emit is the only thing that moves it.
  std::size_t i_ = 0;
  int depth_ = 0;
  bool in_value_ = false;
  // Set by an intro word such as "class" so Word makes the next name a class name.
  bool class_next_ = false;
  std::vector<Token> out_;
};

}  // namespace

bool Known(std::string_view language) {
  return FindLang(language) != nullptr;
}

std::vector<Token> Highlight(std::string_view language, std::string_view code) {
  // Empty code gives no tokens even for a known language.
  if (code.empty()) return {};
  const Lang* l = FindLang(language);
  // An unknown language keeps the code as one text token.
  if (l == nullptr) return {Token{TokenClass::kText, std::string(code)}};
  return Scanner(*l, code).Run();
}

}  // namespace nuvrel::base::highlight
