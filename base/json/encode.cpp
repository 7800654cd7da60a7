// The one encoder: Go's encoding/json bytes for a Json tree, plus raw values
// and the text-level Compact/Indent helpers.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/internal.h"
#include "base/json/json.h"

namespace nuvrel::base {
namespace json_internal {


// Go writes float64 with the shortest digits that round-trip, in %f form unless
// the magnitude is below 1e-6 or at least 1e21. std::to_chars in fixed form
// would print large integral values exactly (2^63 as 9223372036854775808, where
// Go writes 9223372036854776000), so the fixed form is laid out here from the
// shortest scientific digits.
void AppendFloat(std::string& out, double value) {
  // Zero is handled before the magnitude test, which would otherwise send it to the exponent form.
  // The sign bit keeps -0 apart from 0.
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double; for
  // example, 0.0015 comes out as "1.5e-03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double abs = std::fabs(value);
  if (abs < 1e-6 || abs >= 1e21) {
    // Same layout as Go's 'e' format; Go then trims "e-07" to "e-7".
    const std::size_t n = sci.size();
    // Only a negative exponent with a leading zero is trimmed, so "1e-07" becomes "1e-7". Positive
    // exponents here are at least 21 and already have two digits.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // The sign is written first so that sci holds only digits, the point and the exponent.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  // digits is the mantissa without its point, and exp is the decimal exponent: "1.2345e+02" gives
  // "12345" and 2.
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int ndigits = static_cast<int>(digits.size());
  // A negative exponent puts -exp-1 zeros after "0.", so "1.5e-03" gives 0.0015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= ndigits - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (ndigits - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
}

// Integers print exactly through to_chars. Floats go to AppendFloat without the NaN and Inf check
// that Encoder::Write makes. A non-number gives an empty string.
std::string NumberToText(const Json& value) {
  std::string out;
  char buf[32];
  switch (value.type()) {
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.assign(buf, r.ptr);
      break;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.assign(buf, r.ptr);
      break;
    }
    case Json::value_t::number_float:
      AppendFloat(out, value.get<double>());
      break;
    default:
      break;
  }
  return out;
}

// Raw text is stored as binary bytes tagged with kRawSubtype. Nothing here validates it; MakeRaw
// does that before calling.
Json MakeRawUnchecked(std::string text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

std::string_view RawView(const Json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Only the first non-blank byte is checked, so the text is expected to be valid JSON already. A
// leading '-' or digit means a number.
bool IsNumberText(std::string_view raw) {
  const std::size_t i = raw.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (raw[i] == '-' || (raw[i] >= '0' && raw[i] <= '9'));
}

// Kind names are the ones Go's unmarshal errors use. Plain binary reports "string", matching the
// base64 text Write makes of it. A raw value is judged by its first non-blank byte, and one with
// no such byte counts as null.
std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      break;
    case Json::value_t::discarded:
      return "null";
  }
  if (!IsRaw(value)) return "string";
  const std::string_view raw = RawView(value);
  const std::size_t i = raw.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return "null";
  switch (raw[i]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Drops whitespace outside strings and copies strings byte for byte. A backslash inside a string
// copies the next byte with it, so an escaped quote does not end the string. The text is expected
// to be valid JSON.
void AppendCompact(std::string& out, std::string_view text, bool escape_html) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escape_html) {
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 0xF];
        continue;
      }
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Clearing the low bit of the third
      // byte matches both, and its low nibble, 8 or 9, completes the escape.
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
          static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
        out += "\\u202";
        out += kHex[text[i + 2] & 0xF];
        i += 2;
        continue;
      }
    }
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out += c;
  }
}

// The input must be compact, because a blank outside a string would be copied as it is. Each ','
// starts a new line at the current depth and ':' gets one space. depth is the level of the first
// line, so raw text can sit inside an enclosing indented value.
void AppendIndented(std::string& out, std::string_view compact, std::string_view prefix,
                    std::string_view indent, int depth) {
  auto newline = [&](int level) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < level; ++i) out += indent;
  };
  bool in_string = false;
  bool escaped = false;
  bool need_indent = false;  // delayed so that empty containers stay {} and []
  for (const char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The break after an opening bracket is made only here, once the next byte is known not to
    // close the container at once.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      newline(++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // For an empty container no break was made and the depth was not raised, so there is
        // nothing to undo.
        if (need_indent) {
          need_indent = false;
        } else {
          newline(--depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace json_internal

namespace {

using namespace json_internal;

// With `escape_html` off, `<` `>` `&` are written as they are (Go's
// SetEscapeHTML(false)); the other escapes stay.
// The bytes written as they are, with and without HTML escaping: most of a
// string is passed over a byte at a time with one test each.
constexpr auto kPlainBytes = [] {
  // Row 0 is used without HTML escaping and row 1 with it. Control bytes and bytes from 0x80 up
  // stay false in both rows and take the slow path.
  std::array<std::array<bool, 256>, 2> plain{};
  for (std::size_t b = 0x20; b < 0x80; ++b) {
    const bool special = b == '"' || b == '\\';
    const bool html = b == '<' || b == '>' || b == '&';
    plain[0][b] = !special;
    plain[1][b] = !special && !html;
  }
  return plain;
}();

// Copies runs of plain bytes in one append each. start is the first byte not yet written, and
// flush writes from start up to i before each escape.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  const std::array<bool, 256>& plain = kPlainBytes[escape_html ? 1 : 0];
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s, start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' &&
          (!escape_html || (b != '<' && b != '>' && b != '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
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
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    // Bytes from 0x80 up are decoded as UTF-8, and a valid character stays in the run for a later
    // flush.
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.width == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped whether or not HTML escaping is on.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      out += "\\u202";
      out += kHex[r.rune & 0xF];
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush(s.size());
  out += '"';
}

// Writes standard base64 with '=' padding, in quotes. Every 3 bytes make 4 characters; 2 leftover
// bytes make 3 characters and one '=', and 1 leftover byte makes 2 and "==".
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Writes a value straight into its final layout: compact, or indented as
// Go's MarshalIndent lays it out (which is Marshal followed by Indent) in the
// same single pass.
class Encoder {
 public:
  // With `null_on_error`, a value that cannot be encoded is written as null.
  Encoder(std::string& out, bool null_on_error, bool escape_html = true)
      : out_(out), null_on_error_(null_on_error), escape_html_(escape_html) {}
  // line_ starts as a line break plus the prefix, and Newline adds indents to it as depth grows.
  // HTML escaping keeps its default of on.
  Encoder(std::string& out, std::string_view prefix, std::string_view indent)
      : out_(out), null_on_error_(false), indented_(true), prefix_(prefix), indent_(indent) {
    line_ = '\n';
    line_ += prefix;
  }

  Status Write(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return Ok();
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return Ok();
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        out_ += NumberToText(v);
        return Ok();
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        // NaN and infinities have no JSON form and fail with Go's texts; with null_on_error they
        // become null instead.
        if (std::isnan(d)) return Fail("json: unsupported value: NaN");
        if (std::isinf(d))
          return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        AppendFloat(out_, d);
        return Ok();
      }
      case Json::value_t::string:
        AppendQuoted(out_, v.get_ref<const Json::string_t&>(), escape_html_);
        return Ok();
      case Json::value_t::array:
        return WriteArray(v);
      case Json::value_t::object:
        return WriteObject(v);
      case Json::value_t::binary:
        // Binary values tagged as raw are written as their text, and other binary values become
        // base64 strings.
        if (IsRaw(v)) return WriteRaw(RawView(v));
        AppendBase64(out_, v.get_binary());
        return Ok();
      case Json::value_t::discarded:
        break;
    }
    return Fail("json: unsupported value: discarded");
  }

 private:
  // An empty array stays [] with no line break. The depth is raised before the first item's break
  // so items sit one level in, and lowered before the closing break. A failing item returns at
  // once and leaves depth_ raised.
  Status WriteArray(const Json& v) {
    if (v.empty()) {
      out_ += "[]";
      return Ok();
    }
    out_ += '[';
    ++depth_;
    bool first = true;
    for (const Json& item : v) {
      if (!first) out_ += ',';
      first = false;
      Newline();
      if (auto st = Write(item); !st) return st;
    }
    --depth_;
    Newline();
    out_ += ']';
    return Ok();
  }

  Status WriteObject(const Json& v) {
    const auto& members = v.get_ref<const Json::object_t&>();
    if (members.empty()) {
      out_ += "{}";
      return Ok();
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    // Members are written in the order the object stores them; SortKeys is what gives sorted
    // order.
    for (const auto& [key, item] : members) {
      if (!first) out_ += ',';
      first = false;
      Newline();
      AppendQuoted(out_, key, escape_html_);
      out_ += indented_ ? ": " : ":";
      if (auto st = Write(item); !st) return st;
    }
    --depth_;
    Newline();
    out_ += '}';
    return Ok();
  }

  // A line break followed by the prefix and one indent per open level; the
  // text of the deepest break so far is kept for the next ones.
  void Newline() {
    if (!indented_) return;
    // The break for depth d is the first 1 + prefix + d indents of line_, and line_ only grows, so
    // going back up a level reuses it. With an empty prefix and a two-space indent, depth 2 takes
    // "\n" and four spaces.
    const std::size_t want = 1 + prefix_.size() + indent_.size() * static_cast<std::size_t>(depth_);
    while (line_.size() < want) line_ += indent_;
    out_.append(line_, 0, want);
  }

  Status WriteRaw(std::string_view text) {
    // MakeRaw validated the text, but a tree may have been copied from
    // elsewhere; Go validates raw text on every write as well.
    if (auto st = Validate(text); !st) {
      return Fail("json: error calling MarshalJSON for type json.RawMessage: " +
                  st.error().Message());
    }
    if (!indented_) {
      AppendCompact(out_, text, escape_html_);
      return Ok();
    }
    // Text is compacted first because AppendIndented needs compact input. It is then indented from
    // the current depth so the raw value lines up with its surroundings.
    std::string compact;
    AppendCompact(compact, text, escape_html_);
    AppendIndented(out_, compact, prefix_, indent_, depth_);
    return Ok();
  }

  // With null_on_error the failing value is replaced by null and encoding goes on, so an array [1,
  // NaN] becomes [1,null].
  Status Fail(std::string message) {
    if (null_on_error_) {
      out_ += "null";
      return Ok();
    }
    return std::unexpected(Error::New(std::move(message)));
  }

  std::string& out_;
  bool null_on_error_;
  bool escape_html_ = true;
  bool indented_ = false;
  std::string_view prefix_;
  std::string_view indent_;
  std::string line_;  // "\n", the prefix and indents
  int depth_ = 0;
};

// The buffer each encode of a thread writes into, handed back as one
// exact-size copy. A fresh string grown by doubling gets new pages from the
// kernel for every large document, and faulting them in made the encoder
// slower per byte the larger the document; a kept buffer is already mapped.
// One larger than kMaxKept is let go after use.
class KeptBuffer {
 public:
  // Binds to this thread's buffer and empties it, while its capacity stays from earlier encodes.
  KeptBuffer() : buf_(Buffer()) { buf_.clear(); }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;
  ~KeptBuffer() {
    // A buffer past 64 MiB is released, so one huge document does not hold its memory for the life
    // of the thread.
    if (buf_.capacity() > kMaxKept) std::string().swap(buf_);
  }

  std::string& Get() { return buf_; }
  // Returns a copy sized to the output; the buffer itself stays for the next encode on this
  // thread.
  std::string Copy() const { return buf_; }

 private:
  static constexpr std::size_t kMaxKept = std::size_t{64} << 20;

  static std::string& Buffer() {
    thread_local std::string buf;
    return buf;
  }

  std::string& buf_;
};

// Any exception during encoding becomes an error whose text starts with "json: ".
Error FromException(const std::exception& e) {
  return Error::New(std::string("json: ") + e.what());
}

}  // namespace

Result<std::string> Marshal(const Json& value, MarshalOptions options) {
  try {
    KeptBuffer buf;
    Encoder enc(buf.Get(), /*null_on_error=*/false, options.EscapeHTML);
    // On failure nothing is returned, and the partial output stays in the kept buffer until the
    // next encode clears it.
    if (auto st = enc.Write(value); !st) return std::unexpected(st.error());
    return buf.Copy();
  } catch (const std::exception& e) {
    return std::unexpected(FromException(e));
  }
}

// Quotes one string with the same escaping Marshal uses.
void AppendJsonString(std::string& out, std::string_view text, MarshalOptions options) {
  AppendQuoted(out, text, options.EscapeHTML);
}

// Indented encoding always escapes HTML, because the indented Encoder constructor leaves that
// option at its default.
Result<std::string> MarshalIndent(const Json& value, std::string_view prefix,
                                  std::string_view indent) {
  try {
    KeptBuffer buf;
    Encoder enc(buf.Get(), prefix, indent);
    if (auto st = enc.Write(value); !st) return std::unexpected(st.error());
    return buf.Copy();
  } catch (const std::exception& e) {
    return std::unexpected(FromException(e));
  }
}

// Never fails. Each value that cannot be encoded is written as null where it stands, and an
// exception yields the single text null.
std::string MustMarshal(const Json& value) {
  try {
    KeptBuffer buf;
    Encoder enc(buf.Get(), /*null_on_error=*/true);
    (void)enc.Write(value);
    return buf.Copy();
  } catch (const std::exception&) {
    return "null";
  }
}

// Makes a deep copy with object keys sorted by byte order at every level. Arrays keep their order
// and scalars are copied.
Json SortKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(SortKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Pointers are sorted so that no subtree is copied before its place is known.
  std::vector<const Json::object_t::value_type*> items;
  for (const auto& kv : value.get_ref<const Json::object_t&>()) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // Keys are already unique: append without ordered_map's linear search.
  for (const auto* kv : items) members.Container::emplace_back(kv->first, SortKeys(kv->second));
  return out;
}

// True when every object in the tree has strictly ascending keys, so a repeated key gives false.
// Arrays and member values are checked in turn.
bool KeysAscend(const Json& value) {
  if (value.is_array()) {
    for (const Json& item : value) {
      if (!KeysAscend(item)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  const std::string* previous = nullptr;
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    if (previous != nullptr && !(*previous < key)) return false;
    if (!KeysAscend(item)) return false;
    previous = &key;
  }
  return true;
}

// std::map is already sorted with unique keys, so members are appended directly and the result
// passes KeysAscend.
Json ObjectFromMap(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map)
    out.get_ref<Json::object_t&>().Container::emplace_back(key, value);
  return out;
}

Json ObjectFromMap(const std::map<std::string, Json>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map)
    out.get_ref<Json::object_t&>().Container::emplace_back(key, value);
  return out;
}

// Empty text yields null rather than a raw value. Any other text must validate as JSON before it
// is stored.
Result<Json> MakeRaw(std::string text) {
  if (text.empty()) return Json();
  if (auto st = Validate(text); !st) return std::unexpected(st.error());
  return MakeRawUnchecked(std::move(text));
}

// Only binary values tagged with kRawSubtype are raw; other binary values are byte data.
bool IsRaw(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kRawSubtype;
}

// Raw text comes back exactly as stored. Anything else is encoded with MustMarshal, so a part that
// cannot be encoded reads as null.
std::string RawText(const Json& value) {
  if (IsRaw(value)) return std::string(RawView(value));
  return MustMarshal(value);
}

// Plain numbers print as the encoder would write them. Raw numbers give their text with blanks
// removed, so 1.50 stays 1.50. Anything else fails with Go's message naming its kind.
Result<std::string> NumberText(const Json& value) {
  if (value.is_number()) return NumberToText(value);
  if (IsRaw(value) && IsNumberText(RawView(value))) {
    std::string out;
    AppendCompact(out, RawView(value), /*escape_html=*/false);
    return out;
  }
  return std::unexpected(Error::New("json: cannot unmarshal " + std::string(KindName(value)) +
                                    " into Go value of type json.Number"));
}

bool ValidJson(std::string_view text) {
  return Validate(text).has_value();
}

// Validates first because AppendCompact assumes valid input. HTML characters are left as they are.
Result<std::string> CompactJson(std::string_view text) {
  if (auto st = Validate(text); !st) return std::unexpected(st.error());
  std::string out;
  AppendCompact(out, text, /*escape_html=*/false);
  return out;
}

// Compacting first removes the input's own whitespace, so only the new layout remains. Reserving
// twice the compact size only sets a starting capacity.
Result<std::string> IndentJson(std::string_view text, std::string_view prefix,
                               std::string_view indent) {
  auto compact = CompactJson(text);
  if (!compact) return compact;
  std::string out;
  out.reserve(compact->size() * 2);
  AppendIndented(out, *compact, prefix, indent);
  return out;
}

}  // namespace nuvrel::base
