/*
 * Formats values the way Go's fmt package does, and quotes strings the way Go's strconv does.
 * DoPrintf walks the format string, parses each directive's flags, width and precision into f_,
 * and hands the next argument to PrintArg. PrintArg dispatches on the argument's kind to the
 * integer, float, string, list, map and error/stringer printers, which all write into buf_ through
 * Pad and WritePadding. Mistakes are written into the text instead of failing: bad verbs, missing
 * or extra arguments and bad widths all produce "%!" markers. Several printers clear f_.zero while
 * they run and then restore it, because later directives read the same Flags.
 */
#include "base/strfmt/strfmt.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>

#include "base/text/utf8.h"

namespace nuvrel::base {
namespace {

using strfmt_internal::Arg;
using strfmt_internal::Kind;

// Index 16 holds the letter that the 0x prefix uses, so FmtInteger and FmtSx take digits[16] from
// whichever table they were given.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r) {
  // ASCII fast path: 0x20 through 0x7E are printable, so the space counts and DEL does not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  // Only the letter, mark, number, punctuation and symbol categories pass. Non-ASCII spaces,
  // controls, format characters and unassigned code points all fall to default and are escaped by
  // the callers.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Appends the prefix and then two lowercase hex digits, so 0x7F becomes "\x7f".
void AppendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // C0 controls without a named escape, and DEL, use two hex digits: 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, "\\x", static_cast<unsigned char>(r));
    return;
  }
  // Any rune that ValidRune rejects is shown as the replacement character's escape.
  if (!ValidRune(r)) r = kRuneError;
  // Uses four digits below 0x10000 and eight above. U+1F600 runs the shift from 28 down to 0 and
  // gives \U0001f600.
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  // The reservation covers only the unescaped case: the text plus the two quote characters.
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    // A one-byte decode that yields kRuneError is a stray invalid byte, and it is shown as that
    // raw byte (\xNN). A correctly encoded U+FFFD decodes with width 3 and takes the rune path
    // instead.
    if (d.width == 1 && d.rune == kRuneError) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    i += d.width;
  }
  out += quote;
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s) {
  // Multi-byte runes may appear in backquotes, except the byte-order mark. A single byte that
  // decodes to kRuneError rejects the string, and so do controls other than tab, the backquote
  // itself and DEL.
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    i += d.width;
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Decimal digits of a finite, non-negative value without trailing zeros, and
// where the point goes: value = 0.d1d2d3... * 10^point.
struct Digits {
  // Holds the significant digits only, with no sign and no point.
  std::string digits;
  int point = 0;
};

// Reads the digits and exponent of to_chars' scientific output ("1.25e-03").
Digits FromScientific(std::string_view text) {
  // Example: "1.25e-03" gives digits "125". The exponent digits after the sign character give 3,
  // which is negated to -3, so point = -2, and 0.125×10^-2 is 0.00125. This relies on to_chars
  // always writing a sign after the 'e'.
  const std::size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);
  if (text[e + 1] == '-') exp = -exp;
  d.point = exp + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits == "0") d.point = 1;
  return d;
}

Digits ShortestDigits(double v, bool float32) {
  char buf[64];
  // With no precision, to_chars gives the shortest digits that round-trip. The float path casts
  // first, so 0.1f yields one digit rather than the digits of its double widening.
  const auto res = float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                           std::chars_format::scientific)
                           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// The exponent always has at least two digits: -3 becomes "e-03" and 123 becomes "e+123".
void AppendExponent(std::string& out, char e, int exp) {
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Go's strconv.FormatFloat(v, fmt, prec, bits) for fmt in e E f F g G; prec -1
// means the shortest digits that read back to the same value.
std::string FormatFloat(double v, char fmt, int prec, bool float32) {
  // NaN and the infinities return before sign handling. signbit keeps the "-" of -0.0, and the
  // digits below always work on the magnitude.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  // Setting bit 0x20 lowercases an ASCII letter. `upper` then records whether E, F or G was asked
  // for.
  const char lower = static_cast<char>(fmt | 0x20);
  const bool upper = fmt != lower;
  // %e and %f with an explicit precision go straight to to_chars. The extra 400 characters cover
  // the roughly 309 integer digits of the largest double in fixed form.
  if (prec >= 0 && lower != 'g') {
    // Room for the largest double in fixed form plus the requested decimals.
    std::vector<char> buf(static_cast<std::size_t>(prec) + 400);
    const auto res = std::to_chars(
        buf.data(), buf.data() + buf.size(), v,
        lower == 'e' ? std::chars_format::scientific : std::chars_format::fixed, prec);
    if (res.ec != std::errc()) return out + "?";
    std::string body(buf.data(), res.ptr);
    // Only the exponent letter changes, so 'F' output is the same as 'f' output.
    if (upper) std::replace(body.begin(), body.end(), 'e', 'E');
    return out + body;
  }
  Digits d;
  if (prec < 0) {
    d = ShortestDigits(v, float32);
  } else {
    // Round to `prec` significant digits, then drop trailing zeros as Go does.
    const int p = prec == 0 ? 1 : prec;
    std::vector<char> buf(static_cast<std::size_t>(p) + 400);
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, p - 1);
    if (res.ec != std::errc()) return out + "?";
    d = FromScientific(
        std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
  }
  const int nd = static_cast<int>(d.digits.size());
  bool exp_form = lower == 'e';
  if (lower == 'g') {
    // Exponent form is used below 10^-4 and at or above 10^eprec. In shortest form eprec is 6: 1e6
    // has point 7, so exp is 6 and it prints "1e+06", while 123456 has exp 5 and stays fixed.
    const int eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
    const int exp = d.point - 1;
    exp_form = exp < -4 || exp >= eprec;
  }
  if (exp_form) {
    // Prints the first digit, then the remaining digits after a point, so digits "125" with point
    // -2 become "1.25e-03".
    out += d.digits[0];
    if (nd > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    AppendExponent(out, upper ? 'E' : 'e', d.digits == "0" ? 0 : d.point - 1);
    return out;
  }
  // Fixed form with exactly the digits we have.
  if (d.point <= 0) {
    // With the point at or before the first digit, leading zeros follow "0.": digits "125" with
    // point -2 become "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= nd) {
    // With the point past the last digit, zeros fill the gap: digits "12" with point 4 become
    // "1200".
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - nd), '0');
  } else {
    // Otherwise the point splits the digits: "125" with point 1 becomes "1.25".
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

// Go's %b and %x/%X of a float: the binary mantissa and exponent, as decimal
// ("4503599627370496p-52") or hexadecimal ("0x1.8p+01"). prec < 0 is shortest.
std::string FormatFloatBinary(double v, char fmt, int prec, bool float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const int mant_bits = float32 ? 23 : 52;
  const int exp_bits = float32 ? 8 : 11;
  const int bias = float32 ? -127 : -1023;
  const std::uint64_t bits = float32 ? std::bit_cast<std::uint32_t>(static_cast<float>(v))
                                     : std::bit_cast<std::uint64_t>(v);
  // The sign bit is the top bit, the only bit left after shifting out the mantissa and exponent
  // fields (31 bits for float, 63 for double).
  const bool neg = (bits >> (mant_bits + exp_bits)) != 0;
  int exp = static_cast<int>(bits >> mant_bits) & ((1 << exp_bits) - 1);
  std::uint64_t mant = bits & ((std::uint64_t{1} << mant_bits) - 1);
  // A subnormal has no implicit leading 1 and shares the exponent of the smallest normal, so the
  // zero exponent field is treated as 1.
  if (exp == 0) {
    ++exp;  // subnormal
  } else {
    mant |= std::uint64_t{1} << mant_bits;
  }
  exp += bias;
  std::string out = neg ? "-" : "";
  // %b prints the integer mantissa and a power of two. For 1.0, mant is 2^52 and exp is 0-52,
  // which gives "4503599627370496p-52". A non-negative exponent gets an explicit '+'.
  if (fmt == 'b') {
    out += std::to_string(mant);
    out += 'p';
    exp -= mant_bits;
    out += exp >= 0 ? "+" : "";
    out += std::to_string(exp);
    return out;
  }
  // Zero has no leading 1 to normalize, so its exponent is fixed at 0 and it prints as 0x0p+00.
  if (mant == 0) exp = 0;
  // Put the leading 1 (if any) at bit 60.
  mant <<= 60 - mant_bits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds to prec hex digits, half to even. `extra` holds the dropped bits, moved up so that
  // 1<<59 means exactly half. OR-ing in the kept value's low bit makes an exact half round up only
  // when that value is odd. Precision 15 or more keeps all the bits.
  if (prec >= 0 && prec < 15) {
    const auto shift = static_cast<unsigned>(prec * 4);
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // A carry can reach bit 61, for example 0x1.f rounded to no digits becomes 0x2. Shifting right
    // once and raising the exponent restores the form.
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  // Shortest form prints hex digits until no mantissa bits are left: 1.5 gives "0x1.8p+00". An
  // explicit precision instead prints exactly prec digits and pads with zeros.
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Per-directive state, reset at every '%'. For %v and %w the # and + flags are moved into sharp_v
// and plus_v.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// One instance builds one formatted string: buf_ collects the output and f_ holds the current
// directive's flags.
class Printer {
 public:
  explicit Printer(bool wrap_errs) : wrap_errs_(wrap_errs) {}

  void DoPrintf(std::string_view format, std::span<const Arg> args);
  std::string& Text() { return buf_; }
  const std::vector<Error>& Wrapped() const { return wrapped_; }

 private:
  void PrintArg(const Arg& a, char32_t verb, int depth);
  void BadVerb(const Arg* a, char32_t verb);
  bool HandleMethods(const Arg& a, char32_t verb);
  void PrintInteger(const Arg& a, char32_t verb);
  void PrintFloat(const Arg& a, char32_t verb);
  void PrintString(const Arg& a, std::string_view s, char32_t verb);
  void PrintList(const Arg& a, char32_t verb, int depth);
  void PrintMap(const Arg& a, char32_t verb, int depth);

  void WritePadding(int n);
  void Pad(std::string_view s);
  void PadString(std::string_view s) { Pad(s); }
  void FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtFloat(double v, bool float32, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtUnicode(std::uint64_t u);
  std::string_view Truncate(std::string_view s) const;
  std::string CallText(const Arg& a);

  std::string buf_;
  Flags f_;
  bool wrap_errs_;
  // True while BadVerb prints an argument, so that HandleMethods stays out of the way of the error
  // text.
  bool erroring_ = false;
  // The %w arguments in order, filled only when wrap_errs_ is set.
  std::vector<Error> wrapped_;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  // Zero or negative n (text already at or past the width) writes nothing.
  buf_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_ += s;
    return;
  }
  // Width counts runes, not bytes: %4s of "éa" (3 bytes, 2 runes) gets two spaces of padding.
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  // Precision counts runes. For %.2s of "héllo", n goes 1, 0, -1 at byte offsets 0, 1 and 3, so
  // the result is the first 3 bytes, "hé".
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) {
    if (--n < 0) return s.substr(0, i);
  }
  return s;
}

void Printer::FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb,
                         const char* digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Two's-complement negation gives the magnitude. INT64_MIN maps to 2^63, which an unsigned value
  // holds exactly.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // The zero flag with a width, and no precision, becomes a minimum digit count minus room for
    // the sign: %06d of -42 gives "00042" and then "-00042".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  // Prefixes are appended reversed ("b0", "x0", "o0") because the whole string is flipped
  // afterwards.
  std::string rev;  // built right to left
  do {
    rev += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  if (f_.sharp) {
    switch (base) {
      case 2:
        rev += "b0";
        break;
      case 8:
        // The octal # adds a 0 only if the leading digit is not already 0.
        if (rev.back() != '0') rev += '0';
        break;
      case 16:
        rev += digits[16];
        rev += '0';
        break;
      default:
        break;
    }
  }
  // %O always gets the 0o prefix, with or without #.
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  std::reverse(rev.begin(), rev.end());
  // Zero padding was done above as precision, or is overridden by it.
  const bool old_zero = f_.zero;
  // Leading zeros are already in the digits, so any padding left over from the width is spaces.
  f_.zero = false;
  Pad(rev);
  f_.zero = old_zero;
}

void Printer::FmtFloat(double v, bool float32, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = verb == 'b' || verb == 'x' || verb == 'X'
                        ? FormatFloatBinary(v, verb, prec, float32)
                        : FormatFloat(v, verb, prec, float32);
  // Every result is given an explicit sign first so the cases below can test num[0] uniformly.
  // That sign is dropped later unless it should show.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    std::string_view shown = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) shown.remove_prefix(1);
    Pad(shown);
    f_.zero = old_zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A positive number without + loses the sign added above. Pad then zero-pads it in front, since
  // no sign remains.
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtS(std::string_view s) {
  PadString(Truncate(s));
}

void Printer::FmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // Computes the width ahead of output so that left padding can come first. For % #x of "ab" the
  // digits take 4, # doubles that to 8 and the space adds 1, so "0x61 0x62" is 9 characters.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input (or precision 0) prints only the padding.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    buf_ += digits[b >> 4];
    buf_ += digits[b & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  // With #, backquotes are used when CanBackquote allows it. Otherwise + asks QuoteWith for
  // ASCII-only escapes.
  if (f_.sharp && CanBackquote(s)) {
    PadString("`" + std::string(s) + "`");
    return;
  }
  PadString(QuoteWith(s, '"', f_.plus));
}

void Printer::FmtC(std::uint64_t c) {
  std::string out;
  // Values above kMaxRune print as the replacement character.
  AppendRune(out, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(out);
}

void Printer::FmtQc(std::uint64_t c) {
  Pad(QuoteRune(c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f_.plus));
}

void Printer::FmtUnicode(std::uint64_t u) {
  // Prints at least 4 uppercase hex digits, or more if the precision asks: 0x1F becomes "U+001F",
  // and %#U of 'x' becomes "U+0078 'x'".
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string out = "U+";
  std::string hex;
  // Digits are collected least significant first; the loop always emits at least one.
  for (std::uint64_t v = u;; v >>= 4) {
    hex += kUpperHex[v & 0xF];
    if (v < 16) break;
  }
  if (static_cast<int>(hex.size()) < prec) out.append(prec - hex.size(), '0');
  out.append(hex.rbegin(), hex.rend());
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(out);
  f_.zero = old_zero;
}

std::string Printer::CallText(const Arg& a) {
  // Errors give their Message. Other values go through their text callback, and an exception
  // thrown there becomes a PANIC note in the output instead of escaping.
  if (a.kind == Kind::kError) return static_cast<const Error*>(a.obj)->Message();
  try {
    return a.text(a.obj);
  } catch (const std::exception& e) {
    return "%!v(PANIC=GoString method: " + std::string(e.what()) + ")";
  } catch (...) {
    return "%!v(PANIC=GoString method: unknown exception)";
  }
}

void Printer::BadVerb(const Arg* a, char32_t verb) {
  // Writes "%!verb(type=value)", printing the value with %v. erroring_ makes error and stringer
  // values skip HandleMethods during that %v.
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  if (a != nullptr && a->kind != Kind::kNil) {
    buf_ += a->type_name();
    buf_ += '=';
    PrintArg(*a, 'v', 0);
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
  erroring_ = false;
}

void Printer::PrintInteger(const Arg& a, char32_t verb) {
  const std::uint64_t v = a.bits;
  const bool s = a.is_signed;
  switch (verb) {
    case 'v':
      // %#v of an unsigned number prints Go syntax in hexadecimal: 255 becomes "0xff".
      if (f_.sharp_v && !s) {
        // Go syntax for unsigned numbers is hexadecimal.
        f_.sharp = true;
        FmtInteger(v, 16, s, verb, kLowerHex);
        f_.sharp = false;
      } else {
        FmtInteger(v, 10, s, verb, kLowerHex);
      }
      break;
    case 'd':
      FmtInteger(v, 10, s, verb, kLowerHex);
      break;
    case 'b':
      FmtInteger(v, 2, s, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      FmtInteger(v, 8, s, verb, kLowerHex);
      break;
    case 'x':
      FmtInteger(v, 16, s, verb, kLowerHex);
      break;
    case 'X':
      FmtInteger(v, 16, s, verb, kUpperHex);
      break;
    // %c, %q and %U treat the integer as a rune.
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      BadVerb(&a, verb);
      break;
  }
}

void Printer::PrintFloat(const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      // %v is the shortest %g, and %e/%f default to 6 digits after the point.
      FmtFloat(a.real, a.float32, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(a.real, a.float32, static_cast<char>(verb), -1);
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      FmtFloat(a.real, a.float32, static_cast<char>(verb), 6);
      break;
    default:
      BadVerb(&a, verb);
      break;
  }
}

void Printer::PrintString(const Arg& a, std::string_view s, char32_t verb) {
  // Zero padding does not apply to text.
  const bool old_zero = f_.zero;
  // Text is never zero-padded. The flag is restored before BadVerb so that the error text sees the
  // directive's own flags.
  f_.zero = false;
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSx(s, kLowerHex);
      break;
    case 'X':
      FmtSx(s, kUpperHex);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      f_.zero = old_zero;
      BadVerb(&a, verb);
      break;
  }
  f_.zero = old_zero;
}

// Errors and GoString values: their text serves the string verbs. Returns
// false when the value should print some other way.
bool Printer::HandleMethods(const Arg& a, char32_t verb) {
  // Returning false here hands error and stringer values back to PrintArg's fallbacks.
  if (erroring_) return false;
  if (verb == 'w') {
    if (a.kind != Kind::kError) {
      BadVerb(&a, verb);
      return true;
    }
    // %w records the error only when wrap_errs_ is set, that is under FormatError, and then prints
    // like %v. %w on a non-error is a bad verb.
    if (wrap_errs_) wrapped_.push_back(*static_cast<const Error*>(a.obj));
    verb = 'v';
  }
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q': {
      const std::string text = CallText(a);
      PrintString(a, text, verb);
      return true;
    }
    default:
      // Other verbs (such as %d) fall back in PrintArg to the number, if the value has one, or to
      // a bad verb.
      return false;
  }
}

void Printer::PrintList(const Arg& a, char32_t verb, int depth) {
  std::vector<Arg> elems;
  a.expand(a.obj, elems);
  // A byte list under a string verb prints as one string. Anything else prints as "[a b c]", with
  // each element at depth+1.
  if (a.bytes && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    std::string bytes;
    bytes.reserve(elems.size());
    for (const Arg& e : elems) bytes += static_cast<char>(e.bits);
    PrintString(a, bytes, verb);
    return;
  }
  buf_ += '[';
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) buf_ += ' ';
    PrintArg(elems[i], verb, depth + 1);
  }
  buf_ += ']';
}

// Go orders map keys: numbers by value, strings by bytes, false before true.
bool KeyLess(const Arg& x, const Arg& y) {
  // Kinds rank nil, bool, numbers, strings, then the rest. Numbers of different kinds share a rank
  // but compare false, so the stable sort keeps their input order.
  auto rank = [](const Arg& a) {
    switch (a.kind) {
      case Kind::kNil:
        return 0;
      case Kind::kBool:
        return 1;
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
        return 2;
      case Kind::kString:
        return 3;
      default:
        return 4;
    }
  };
  if (rank(x) != rank(y)) return rank(x) < rank(y);
  switch (x.kind) {
    case Kind::kBool:
      return !x.flag && y.flag;
    case Kind::kString:
      return x.str < y.str;
    case Kind::kInt:
      if (y.kind == Kind::kInt) {
        return static_cast<std::int64_t>(x.bits) < static_cast<std::int64_t>(y.bits);
      }
      break;
    case Kind::kUint:
      if (y.kind == Kind::kUint) return x.bits < y.bits;
      break;
    case Kind::kFloat:
      if (y.kind == Kind::kFloat)
        return x.real < y.real || (std::isnan(x.real) && !std::isnan(y.real));
      break;
    default:
      return false;
  }
  return false;
}

void Printer::PrintMap(const Arg& a, char32_t verb, int depth) {
  std::vector<Arg> flat;
  a.expand(a.obj, flat);
  std::vector<std::pair<Arg, Arg>> entries;
  // expand yields keys and values alternately; an unpaired last element is dropped.
  entries.reserve(flat.size() / 2);
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) entries.emplace_back(flat[i], flat[i + 1]);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return KeyLess(x.first, y.first); });
  buf_ += "map[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) buf_ += ' ';
    PrintArg(entries[i].first, verb, depth + 1);
    buf_ += ':';
    PrintArg(entries[i].second, verb, depth + 1);
  }
  buf_ += ']';
}

void Printer::PrintArg(const Arg& a, char32_t verb, int depth) {
  if (a.kind == Kind::kNil) {
    // A nil inside a list or map prints as <nil> whatever the verb.
    if (verb == 'v' || verb == 'T' || depth > 0) {
      PadString("<nil>");
    } else {
      BadVerb(&a, verb);
    }
    return;
  }
  if (verb == 'T') {
    PadString(a.type_name());
    return;
  }
  switch (a.kind) {
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        PadString(a.flag ? "true" : "false");
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Kind::kInt:
    case Kind::kUint:
      PrintInteger(a, verb);
      return;
    case Kind::kFloat:
      PrintFloat(a, verb);
      return;
    case Kind::kString:
      PrintString(a, a.str, verb);
      return;
    case Kind::kError:
    case Kind::kStringer:
      if (HandleMethods(a, verb)) return;
      // Fallback order: during BadVerb a value without a number shows its text. Otherwise a number
      // prints as an integer, and anything else is a bad verb.
      if (erroring_ && !a.has_number) {
        PrintString(a, CallText(a), 'v');
      } else if (a.has_number) {
        PrintInteger(a, verb);
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Kind::kList:
    case Kind::kMap:
      if (verb == 'w') {
        BadVerb(&a, verb);
      } else if (a.kind == Kind::kList) {
        PrintList(a, verb, depth);
      } else {
        PrintMap(a, verb, depth);
      }
      return;
    case Kind::kNil:
      return;
  }
}

// Parses a decimal number; values beyond a million are rejected as Go does.
bool ParseNum(std::string_view format, std::size_t& i, int& num) {
  num = 0;
  bool found = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    num = num * 10 + (format[i] - '0');
    // An overflowing number moves i to the end of the format, so DoPrintf then writes "%!(NOVERB)"
    // and stops.
    if (num > 1000000) {
      num = 0;
      i = format.size();
      return false;
    }
    found = true;
    ++i;
  }
  return found;
}

// Reads a '*' width or precision from the next argument, which must be an integer.
bool IntFromArg(std::span<const Arg> args, std::size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= args.size()) return false;
  // The argument is consumed even when it is rejected. Accepted values lie in [-1000000, 1000000].
  const Arg& a = args[arg_num++];
  if (a.kind != Kind::kInt && a.kind != Kind::kUint) return false;
  if (a.kind == Kind::kUint && a.bits > 1000000) return false;
  const auto v = static_cast<std::int64_t>(a.bits);
  if (a.kind == Kind::kInt && (v > 1000000 || v < -1000000)) return false;
  num = static_cast<int>(v);
  return true;
}

void Printer::DoPrintf(std::string_view format, std::span<const Arg> args) {
  std::size_t arg_num = 0;
  const std::size_t end = format.size();
  for (std::size_t i = 0; i < end;) {
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    // Literal text up to the next '%' is copied unchanged.
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // skip '%'
    f_ = Flags{};
    // The loop's ++i steps over each flag. On the first non-flag, --i cancels that step so i rests
    // on that character.
    for (bool flags = true; flags && i < end; ++i) {
      switch (format[i]) {
        case '#':
          f_.sharp = true;
          break;
        case '0':
          // '0' after '-' is ignored, because zero padding is only on the left.
          f_.zero = !f_.minus;
          break;  // zero padding only to the left
        case '+':
          f_.plus = true;
          break;
        case '-':
          f_.minus = true;
          f_.zero = false;
          break;
        case ' ':
          f_.space = true;
          break;
        default:
          flags = false;
          --i;
          break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative * width means left-justify: -5 becomes width 5 with minus set.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
    } else {
      f_.wid_present = ParseNum(format, i, f_.wid);
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        // A negative * precision counts as absent and is reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
      } else {
        f_.prec_present = ParseNum(format, i, f_.prec);
        // A bare '.' means precision 0, so %.f of 3.7 prints "4".
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }
    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t size = 1;
    // A verb may be any rune, decoded from UTF-8 when it is multi-byte.
    if (verb >= 0x80) {
      const DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.width;
    }
    i += size;

    if (verb == '%') {
      buf_ += '%';  // takes no argument and ignores width and precision
      continue;
    }
    if (arg_num >= args.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
      continue;
    }
    if (verb == 'v' || verb == 'w') {
      // Under %v and %w, # and + move to sharp_v and plus_v, so the number and string printers no
      // longer see them as plain flags.
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus_v = f_.plus;
      f_.plus = false;
    }
    PrintArg(args[arg_num++], verb, 0);
  }
  // Unused arguments are listed after the text: "%!(EXTRA type=value, ...)", with nil shown as
  // <nil>.
  if (arg_num < args.size()) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      const Arg& a = args[k];
      if (a.kind == Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += a.type_name();
        buf_ += '=';
        PrintArg(a, 'v', 0);
      }
    }
    buf_ += ')';
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  // Double-quoted with Go escapes; non-ASCII printable runes stay unescaped.
  return QuoteWith(s, '"', false);
}

namespace strfmt_internal {

std::string Format(std::string_view format, std::span<const Arg> args) {
  // Without wrapping, %w still prints the error's text but records nothing.
  Printer p(false);
  p.DoPrintf(format, args);
  return std::move(p.Text());
}

Error FormatError(std::string_view format, std::span<const Arg> args) {
  Printer p(true);
  p.DoPrintf(format, args);
  // With no %w arguments the result is a plain error. Otherwise it wraps the collected errors in
  // their order of appearance.
  if (p.Wrapped().empty()) return Error::New(std::move(p.Text()));
  return Error::Wrap(std::move(p.Text()), p.Wrapped());
}

}  // namespace strfmt_internal
}  // namespace nuvrel::base
