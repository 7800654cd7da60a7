// Parsing with Go's rules and error texts. nlohmann's parser is not used: it
// rejects text Go accepts (invalid UTF-8, lone surrogate escapes), cannot report
// how far a value reaches or keep a number's digits, and words errors
// differently. The grammar is small; this parser follows Go's scanner state by
// state so that errors name the same character and context.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/internal.h"
#include "base/json/json.h"
#include "base/json/string_stop.h"

namespace nuvrel::base {
namespace {

using namespace json_internal;

// Go's limit on nesting; it keeps hostile input from exhausting the stack of
// the recursive encoder.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.IsPrint for U+0000..U+00FF.
bool IsPrintLatin1(unsigned c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return c >= 0xA1 && c != 0xAD;
}

// Go's quoteChar: the byte as a rune, quoted with single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (IsPrintLatin1(c)) {
        AppendRune(out, c);
      } else if (c < 0x80) {
        out += "\\x";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      } else {
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      }
  }
  out += '\'';
  return out;
}

// Go's unquote of a string body the scanner accepted: escapes resolved, a
// surrogate escape that is not part of a valid pair and every invalid UTF-8
// byte become U+FFFD.
std::string Unquote(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  auto hex4 = [&](std::size_t at) {
    char32_t r = 0;
    for (std::size_t k = 0; k < 4; ++k) r = r * 16 + static_cast<char32_t>(HexValue(body[at + k]));
    return r;
  };
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      const char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = hex4(i);
          i += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            const bool pair =
                r < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u';
            const char32_t r2 = pair ? hex4(i + 2) : 0;
            if (pair && r2 >= 0xDC00 && r2 <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              i += 6;
            } else {
              r = kRuneError;
            }
          }
          AppendRune(out, r);
          break;
        }
        default:  // '"', '\\', '/'
          out += e;
      }
      continue;
    }
    if (c < 0x80) {
      std::size_t end = i + 1;
      while (end < body.size() && static_cast<unsigned char>(body[end]) < 0x80 &&
             body[end] != '\\') {
        ++end;
      }
      out.append(body, i, end - i);
      i = end;
      continue;
    }
    const DecodedRune r = DecodeRune(body.substr(i));
    if (r.rune == kRuneError && r.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(body, i, r.width);
    }
    i += r.width;
  }
  return out;
}

// Whether an out-of-range number is tiny (Go rounds it to zero) rather than
// huge (an error): the sign of its decimal exponent decides.
bool Underflows(std::string_view t) {
  if (t.front() == '-') t.remove_prefix(1);
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  std::int64_t magnitude = first < dot ? static_cast<std::int64_t>(dot - first - 1)
                                       : -static_cast<std::int64_t>(first - dot);
  if (e != std::string_view::npos) {
    std::string_view exp = t.substr(e + 1);
    bool negative = false;
    if (exp.front() == '+' || exp.front() == '-') {
      negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    std::int64_t value = 0;
    for (char c : exp) value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    magnitude += negative ? -value : value;
  }
  return magnitude < 0;
}

class Parser {
 public:
  Parser(std::string_view text, std::size_t pos, bool keep_numbers, std::string_view eof_message)
      : s_(text), pos_(pos), keep_numbers_(keep_numbers), eof_message_(eof_message) {}

  // Parses one value at the current position into `*root`, or only checks it
  // when `root` is null. On success the position is just past the value.
  Status ParseValue(Json* root) {
    std::vector<Frame> stack;
    std::string key;
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (AtEnd()) return Eof();
      Json* slot = Slot(root, stack, key);
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return SyntaxFail("exceeded max depth");
        const bool is_object = c == '{';
        ++pos_;
        // An object's members gather in its frame and take their place when
        // it closes.
        if (slot) *slot = is_object ? Json::object() : Json::array();
        SkipSpace();
        if (AtEnd()) return Eof();
        if (s_[pos_] != (is_object ? '}' : ']')) {
          stack.push_back({slot, is_object});
          if (is_object) {
            if (auto st = ParseKey(root ? &key : nullptr); !st) return st;
          }
          continue;
        }
        ++pos_;  // empty container
      } else if (auto st = ParseScalar(slot); !st) {
        return st;
      }
      // After a value: close finished containers, then find the next element.
      for (;;) {
        if (stack.empty()) return Ok();
        SkipSpace();
        if (AtEnd()) return Eof();
        const bool is_object = stack.back().is_object;
        if (s_[pos_] == ',') {
          ++pos_;
          if (is_object) {
            if (auto st = ParseKey(root ? &key : nullptr); !st) return st;
          }
          break;
        }
        if (s_[pos_] == (is_object ? '}' : ']')) {
          ++pos_;
          if (is_object) Close(stack.back());
          stack.pop_back();
          continue;
        }
        return SyntaxFail(is_object ? "after object key:value pair" : "after array element");
      }
    }
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  std::size_t pos() const { return pos_; }

  // "invalid character 'x' <context>" for the byte at the current position.
  Error Syntax(std::string_view context) const {
    std::string message = "invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_]));
    message += ' ';
    message += context;
    return Error::WithPayload(std::move(message),
                              JsonSyntaxError(static_cast<std::int64_t>(pos_ + 1)));
  }

  // First error that is not a syntax error (Go reports it only once the whole
  // text proved well formed).
  const Error& deferred() const { return deferred_; }

 private:
  // Members an object holds before its frame indexes their names.
  static constexpr std::size_t kIndexedMembers = 16;

  // The object's members while it is read: an ordered object keeps them as
  // pairs with a const name, which its vector copies (values and all) rather
  // than moves each time it grows.
  using Members = std::vector<std::pair<std::string, Json>>;

  struct Frame {
    Json* node;  // null when only checking
    bool is_object;
    Members members = {};
    std::unordered_map<std::string, std::size_t> index = {};  // member position by name
  };

  // Moves the members read into the object, at its exact size.
  static void Close(Frame& frame) {
    if (frame.node == nullptr) return;
    auto& members = static_cast<Json::object_t::Container&>(frame.node->get_ref<Json::object_t&>());
    members.reserve(frame.members.size());
    for (auto& [name, value] : frame.members)
      members.emplace_back(std::move(name), std::move(value));
  }

  std::unexpected<Error> Eof() const {
    return std::unexpected(Error::WithPayload(
        std::string(eof_message_), JsonSyntaxError(static_cast<std::int64_t>(s_.size()))));
  }
  // The end of the input inside a literal, number or escape. Go's Unmarshal
  // feeds its scanner one blank at the end, so the text names that blank;
  // its Decoder reports "unexpected EOF" as anywhere else.
  std::unexpected<Error> EofInside(std::string_view context) const {
    if (eof_message_ != kEndOfInput) return Eof();
    return std::unexpected(
        Error::WithPayload("invalid character ' ' " + std::string(context),
                           JsonSyntaxError(static_cast<std::int64_t>(s_.size()))));
  }
  std::unexpected<Error> SyntaxFail(std::string_view context) const {
    return std::unexpected(Syntax(context));
  }

  // Where the next value goes: the root, a new array element, or the member
  // named by the pending key (a repeated key reuses its member, so the last
  // value wins).
  static Json* Slot(Json* root, std::vector<Frame>& stack, std::string& key) {
    if (stack.empty()) return root;
    Frame& frame = stack.back();
    Json* node = frame.node;
    if (node == nullptr) return nullptr;
    if (!frame.is_object) return &node->emplace_back();
    // The frame keeps the members in order and finds a name by walking them:
    // past a few members the frame's own index finds a repeated name instead,
    // so that a wide object costs linear time.
    Members& members = frame.members;
    if (members.size() < kIndexedMembers) {
      for (auto& [name, value] : members) {
        if (name == key) return &value;
      }
      members.emplace_back(std::move(key), Json());
      return &members.back().second;
    }
    if (frame.index.empty()) {
      frame.index.reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
    }
    auto [at, added] = frame.index.try_emplace(key, members.size());
    if (!added) return &members[at->second].second;
    members.emplace_back(std::move(key), Json());
    return &members.back().second;
  }

  // A member name and the colon after it.
  Status ParseKey(std::string* key) {
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] != '"') return SyntaxFail("looking for beginning of object key string");
    if (auto st = ParseString(key); !st) return st;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] != ':') return SyntaxFail("after object key");
    ++pos_;
    return Ok();
  }

  Status ParseScalar(Json* slot) {
    const char c = s_[pos_];
    switch (c) {
      case '"': {
        std::string text;
        if (auto st = ParseString(slot ? &text : nullptr); !st) return st;
        if (slot) *slot = std::move(text);
        return Ok();
      }
      case 't':
        if (slot) *slot = true;
        return ParseLiteral("true");
      case 'f':
        if (slot) *slot = false;
        return ParseLiteral("false");
      case 'n':
        if (slot) *slot = nullptr;
        return ParseLiteral("null");
      default:
        if (c == '-' || IsDigit(c)) return ParseNumber(slot);
        return SyntaxFail("looking for beginning of value");
    }
  }

  Status ParseLiteral(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      ++pos_;
      if (!AtEnd() && s_[pos_] == word[i]) continue;
      // Only a failure pays for its text.
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return AtEnd() ? EofInside(context) : SyntaxFail(context);
    }
    ++pos_;
    return Ok();
  }

  // At the opening quote; decodes into `*out` unless it is null.
  Status ParseString(std::string* out) {
    const std::size_t start = ++pos_;
    bool plain = true;  // no escapes and ASCII only: the body is the value
    for (;;) {
      pos_ = PlainRunEnd(s_, pos_);
      if (AtEnd()) return Eof();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++pos_;
        if (AtEnd()) return EofInside("in string escape code");
        switch (s_[pos_]) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            ++pos_;
            continue;
          case 'u':
            for (int k = 0; k < 4; ++k) {
              ++pos_;
              if (AtEnd()) return EofInside("in \\u hexadecimal character escape");
              if (HexValue(s_[pos_]) < 0) return SyntaxFail("in \\u hexadecimal character escape");
            }
            ++pos_;
            continue;
          default:
            return SyntaxFail("in string escape code");
        }
      }
      if (c < 0x20) return SyntaxFail("in string literal");
      if (c >= 0x80) plain = false;
      ++pos_;
    }
    const std::string_view body = s_.substr(start, pos_ - start);
    ++pos_;
    if (out) *out = plain ? std::string(body) : Unquote(body);
    return Ok();
  }

  Status ParseNumber(Json* slot) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return EofInside("in numeric literal");
      if (!IsDigit(s_[pos_])) return SyntaxFail("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return EofInside("after decimal point in numeric literal");
      if (!IsDigit(s_[pos_])) return SyntaxFail("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return EofInside("in exponent of numeric literal");
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return EofInside("in exponent of numeric literal");
      }
      if (!IsDigit(s_[pos_])) return SyntaxFail("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (slot) *slot = NumberValue(s_.substr(start, pos_ - start));
    return Ok();
  }

  Json NumberValue(std::string_view t) {
    if (keep_numbers_) return MakeRawUnchecked(std::string(t));
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (t.find_first_of(".eE") == std::string_view::npos) {
      if (t == "-0") return -0.0;  // Go decodes numbers as float64, which keeps the sign
      if (t.front() == '-') {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          return v;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          return v;
        }
      }
      // Too large for an integer: a double, as Go has it.
    }
    double d = 0;
    if (auto r = std::from_chars(first, last, d); r.ec == std::errc::result_out_of_range) {
      if (Underflows(t)) return t.front() == '-' ? -0.0 : 0.0;
      if (!deferred_) {
        deferred_ = Error::New("json: cannot unmarshal number " + std::string(t) +
                               " into Go value of type float64");
      }
      return nullptr;
    }
    return d;
  }

  std::string_view s_;
  std::size_t pos_;
  bool keep_numbers_;
  std::string_view eof_message_;
  Error deferred_;
};

Error DecodeError(const std::exception& e) {
  return Error::New(std::string("json: ") + e.what());
}

}  // namespace

namespace json_internal {

Status Validate(std::string_view text) {
  Parser p(text, 0, /*keep_numbers=*/true, kEndOfInput);
  if (auto st = p.ParseValue(nullptr); !st) return st;
  p.SkipSpace();
  if (!p.AtEnd()) return std::unexpected(p.Syntax("after top-level value"));
  return Ok();
}

}  // namespace json_internal

Result<Json> Parse(std::string_view text, JsonParseOptions options) {
  try {
    Parser p(text, 0, options.keep_number_text, kEndOfInput);
    Json root;
    if (auto st = p.ParseValue(&root); !st) return std::unexpected(st.error());
    p.SkipSpace();
    if (!p.AtEnd()) return std::unexpected(p.Syntax("after top-level value"));
    if (p.deferred()) return std::unexpected(p.deferred());
    return root;
  } catch (const std::exception& e) {
    return std::unexpected(DecodeError(e));
  }
}

Result<std::size_t> DecodeFirst(std::string_view text, Json& out, JsonParseOptions options) {
  try {
    Parser p(text, 0, options.keep_number_text, "unexpected EOF");
    p.SkipSpace();
    if (p.AtEnd()) return std::unexpected(ErrJsonEOF());
    Json root;
    if (auto st = p.ParseValue(&root); !st) return std::unexpected(st.error());
    if (p.deferred()) return std::unexpected(p.deferred());
    out = std::move(root);
    return p.pos();
  } catch (const std::exception& e) {
    return std::unexpected(DecodeError(e));
  }
}

const Error& ErrJsonEOF() {
  static const Error kEOF = Error::New("EOF");
  return kEOF;
}

}  // namespace nuvrel::base
