#include "base/errors/errors.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace nuvrel::base {

namespace {
const std::string kEmpty;

int hexDigit(char h) {
  return h >= '0' && h <= '9'   ? h - '0'
         : h >= 'a' && h <= 'f' ? h - 'a' + 10
         : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                : -1;
}

// The value of the digits of `text` from `at` in `base` (10 or 16), at most
// `most` of them, and how many there were.
std::pair<unsigned, std::size_t> digitsAt(std::string_view text, std::size_t at, unsigned base,
                                          std::size_t most) {
  unsigned value = 0;
  std::size_t n = 0;
  for (; n < most && at + n < text.size(); ++n) {
    const int digit = hexDigit(text[at + n]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
    value = value * base + static_cast<unsigned>(digit);
  }
  return {value, n};
}

// The named HTML entities of the ASCII characters a key may hold.
constexpr std::pair<std::string_view, char> kHtmlNames[] = {
    {"&amp;", '&'},    {"&lt;", '<'},     {"&gt;", '>'},     {"&quot;", '"'},   {"&apos;", '\''},
    {"&sol;", '/'},    {"&plus;", '+'},   {"&equals;", '='}, {"&lowbar;", '_'}, {"&period;", '.'},
    {"&colon;", ':'},  {"&semi;", ';'},   {"&comma;", ','},  {"&excl;", '!'},   {"&num;", '#'},
    {"&dollar;", '$'}, {"&percnt;", '%'}, {"&ast;", '*'},    {"&quest;", '?'},  {"&commat;", '@'},
    {"&bsol;", '\\'},  {"&Hat;", '^'},    {"&grave;", '`'},  {"&verbar;", '|'}, {"&tilde;", '~'},
    {"&lpar;", '('},   {"&rpar;", ')'},   {"&lsqb;", '['},   {"&rsqb;", ']'},   {"&lcub;", '{'},
    {"&rcub;", '}'},
};

// The byte that the JSON escape "\\" + `c` stands for, when it is one of the
// two-character escapes.
std::optional<char> jsonEscaped(char c) {
  switch (c) {
    case '/':
    case '"':
    case '\\':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

// The bytes of `text` from `at` that spell the byte `c`: the byte itself, its
// JSON escape ("\/", "\"", "\\", "\n", "\u002f", ...), its percent-encoding
// ("%2F" or "%2f") or an HTML entity ("&#47;", "&#x2F;", "&sol;"); 0 when
// they do not.
std::size_t spelledByte(std::string_view text, std::size_t at, char c) {
  if (at >= text.size()) return 0;
  if (text[at] == c) return 1;
  const auto byte = static_cast<unsigned char>(c);
  if (text[at] == '%') {
    const auto [value, n] = digitsAt(text, at + 1, 16, 2);
    return n == 2 && value == byte ? 3 : 0;
  }
  if (text[at] == '&') {
    if (text.substr(at + 1).starts_with("#")) {
      // "&#115;" or "&#x73;", leading zeros allowed, the ";" optional as a
      // browser reads it.
      const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
      const std::size_t digits_at = at + (hex ? 3 : 2);
      const auto [value, n] = digitsAt(text, digits_at, hex ? 16 : 10, 8);
      if (n == 0 || value != byte) return 0;
      std::size_t end = digits_at + n;
      if (end < text.size() && text[end] == ';') ++end;
      return end - at;
    }
    for (const auto& [name, named] : kHtmlNames) {
      if (named == c && text.substr(at).starts_with(name)) return name.size();
    }
    return 0;
  }
  if (text[at] != '\\' || at + 1 >= text.size()) return 0;
  if (text[at + 1] == 'u') {
    const auto [value, n] = digitsAt(text, at + 2, 16, 4);
    return n == 4 && value < 0x80 && value == byte ? 6 : 0;
  }
  const std::optional<char> escaped = jsonEscaped(text[at + 1]);
  return escaped && *escaped == c ? 2 : 0;
}

// The spaces and line breaks a wrapped or spaced-out text puts at `at`, as
// written or JSON-escaped.
std::size_t separators(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  for (bool more = true; more;) {
    more = false;
    for (std::string_view sep : {"\r\n", "\n", " ", "\t", "\\r\\n", "\\n", "\\t"}) {
      if (text.substr(at).starts_with(sep)) {
        at += sep.size();
        more = true;
        break;
      }
    }
  }
  return at - start;
}

// The length of the stretch of `text` from `at` that spells `secret` byte by
// byte (each byte as spelledByte reads it), with spaces or line breaks
// between any two of its bytes when `spaced`; 0 when it does not.
std::size_t secretSpan(std::string_view text, std::size_t at, std::string_view secret,
                       bool spaced) {
  std::size_t p = at;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    std::size_t n = spelledByte(text, p, secret[i]);
    if (n == 0 && i > 0 && spaced) {
      p += separators(text, p);
      n = spelledByte(text, p, secret[i]);
    }
    if (n == 0) return 0;
    p += n;
  }
  return p - at;
}

// The byte that the bytes of `text` just before `end` spell (JSON-escaped,
// percent-encoded or as itself) and how many bytes spell it; {0, 0} at the
// start of the text.
std::pair<char, std::size_t> byteBefore(std::string_view text, std::size_t end) {
  if (end == 0) return {0, 0};
  if (end >= 3 && text[end - 3] == '%') {
    const auto [value, n] = digitsAt(text, end - 2, 16, 2);
    if (n == 2) return {static_cast<char>(value), 3};
  }
  if (end >= 6 && text.substr(end - 6, 2) == "\\u") {
    const auto [value, n] = digitsAt(text, end - 4, 16, 4);
    if (n == 4 && value < 0x80) return {static_cast<char>(value), 6};
  }
  if (end >= 2 && text[end - 2] == '\\') {
    if (const std::optional<char> escaped = jsonEscaped(text[end - 1])) return {*escaped, 2};
  }
  return {text[end - 1], 1};
}

// The byte that the bytes of `text` from `at` spell, read as byteBefore reads
// them; {0, 0} at the end of the text.
std::pair<char, std::size_t> byteFrom(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {0, 0};
  if (text[at] == '%') {
    const auto [value, n] = digitsAt(text, at + 1, 16, 2);
    if (n == 2) return {static_cast<char>(value), 3};
  }
  if (text[at] == '\\' && at + 1 < text.size()) {
    if (text[at + 1] == 'u') {
      const auto [value, n] = digitsAt(text, at + 2, 16, 4);
      if (n == 4 && value < 0x80) return {static_cast<char>(value), 6};
    } else if (const std::optional<char> escaped = jsonEscaped(text[at + 1])) {
      return {*escaped, 2};
    }
  }
  return {text[at], 1};
}

// The bytes that words, names and keys are made of; a "." joins in only
// between two of them ("v1.test", "test.example"), not at a sentence's end.
bool tokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether the stretch of `text` from `at` to `end` stands as a token of its
// own: no byte of a word, a name or a key runs on from it on either side,
// in whichever spelling the text gives that byte.
bool wholeToken(std::string_view text, std::size_t at, std::size_t end) {
  const auto [before, before_n] = byteBefore(text, at);
  if (tokenByte(before) || (before == '.' && tokenByte(byteBefore(text, at - before_n).first))) {
    return false;
  }
  const auto [after, after_n] = byteFrom(text, end);
  return !tokenByte(after) && !(after == '.' && tokenByte(byteFrom(text, end + after_n).first));
}

// The six bits a base64 character stands for, in the standard alphabet or
// the URL-safe one; -1 for any other byte.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// `count` bits of `secret` from bit `from`, most significant first.
unsigned secretBits(std::string_view secret, std::size_t from, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    value = value << 1 | ((static_cast<unsigned char>(secret[i / 8]) >> (7 - i % 8)) & 1u);
  }
  return value;
}

// Fewer characters than this, and a base64 stretch is too likely by chance.
constexpr std::size_t kBase64Core = 6;

// The length of the stretch of `text` from `at` that is `secret` base64-encoded
// (either alphabet, padded or not, wrapped or not), wherever it sits in the
// encoded data: in its three-byte groups a secret starts 0, 8 or 16 bits in,
// so its characters start 0, 4 or 2 bits into it. The characters wholly of
// the secret must all be there; those it shares with the bytes around it
// (one before, one after) and the padding are taken with them when present.
// 0 when it is not there.
std::size_t base64Span(std::string_view text, std::size_t at, std::string_view secret) {
  const std::size_t bits = secret.size() * 8;
  std::size_t best = 0;
  for (const std::size_t shift : {0, 2, 4}) {
    for (const bool shared_first : {true, false}) {
      if (shift == 0 && shared_first) continue;
      std::size_t p = at;
      if (shared_first) {
        const int v = p < text.size() ? base64Value(text[p]) : -1;
        if (v < 0 ||
            (static_cast<unsigned>(v) & ((1u << shift) - 1)) != secretBits(secret, 0, shift)) {
          continue;
        }
        ++p;
      }
      std::size_t from = shift;
      bool whole = true;
      for (; from + 6 <= bits; from += 6) {
        if (p > at) p += separators(text, p);
        if (p >= text.size() ||
            base64Value(text[p]) != static_cast<int>(secretBits(secret, from, 6))) {
          whole = false;
          break;
        }
        ++p;
      }
      if (!whole || (from - shift) / 6 < kBase64Core) continue;
      if (const std::size_t rest = bits - from; rest > 0 && p < text.size()) {
        const int v = base64Value(text[p]);
        if (v >= 0 && static_cast<unsigned>(v) >> (6 - rest) == secretBits(secret, from, rest)) ++p;
      }
      while (p < text.size() && text[p] == '=') ++p;
      best = std::max(best, p - at);
    }
  }
  return best;
}

}  // namespace

Error Error::New(std::string message) {
  return Make(std::move(message), {}, nullptr);
}

Error Error::Wrap(std::string message, std::initializer_list<Error> causes) {
  return Make(std::move(message), std::vector<Error>(causes), nullptr);
}

Error Error::Wrap(std::string message, const std::vector<Error>& causes) {
  return Make(std::move(message), causes, nullptr);
}

Error Error::Make(std::string message, const std::vector<Error>& causes,
                  std::shared_ptr<const ErrorPayload> payload) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  for (const Error& c : causes) {
    if (c) rep->causes.push_back(c.rep_);
  }
  rep->payload = std::move(payload);
  return Error(std::move(rep));
}

const std::string& Error::Message() const {
  return rep_ ? rep_->message : kEmpty;
}

std::vector<Error> Error::Causes() const {
  std::vector<Error> out;
  if (!rep_) return out;
  out.reserve(rep_->causes.size());
  for (const auto& c : rep_->causes) out.push_back(Error(c));
  return out;
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e.SameAs(target); });
}

std::string MaskSecretsIn(std::string_view text, const std::vector<std::string>& secrets) {
  constexpr std::size_t kShortest = 4;
  // A shorter key may well be an ordinary word ("test", "EMPTY"), so only a
  // token that is the key and nothing more is taken for it.
  constexpr std::size_t kTellable = 8;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t span = 0;
    for (const std::string& secret : secrets) {
      if (secret.size() < kShortest) continue;
      span = std::max(span, base64Span(text, at, secret));
      if (secret.size() >= kTellable) {
        span = std::max(span, secretSpan(text, at, secret, true));
      } else if (const std::size_t n = secretSpan(text, at, secret, false);
                 n > 0 && wholeToken(text, at, at + n)) {
        span = std::max(span, n);
      }
    }
    if (span > 0) {
      out += "***";
      at += span;
    } else {
      out += text[at++];
    }
  }
  return out;
}

Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  std::string message = MaskSecretsIn(err.rep_->message, secrets);
  bool changed = message != err.rep_->message;
  std::vector<Error> causes;
  for (const Error& cause : err.Causes()) {
    causes.push_back(MaskSecrets(cause, secrets));
    changed = changed || !causes.back().SameAs(cause);
  }
  if (!changed) return err;
  return Error::Make(std::move(message), causes, err.rep_->payload);
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Wrap(std::move(text), kept);
}

}  // namespace nuvrel::base
