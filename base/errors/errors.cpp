#include "base/errors/errors.h"

#include <algorithm>
#include <string_view>

namespace nuvrel::base {

namespace {
const std::string kEmpty;

// The bytes of `text` from `at` that spell the byte `c`: the byte itself or
// its JSON escape ("\/", "\"", "\\", "\n", "\u002f", ...); 0 when they do not.
std::size_t spelledByte(std::string_view text, std::size_t at, char c) {
  if (at >= text.size()) return 0;
  if (text[at] == c) return 1;
  if (text[at] != '\\' || at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '/':
    case '"':
    case '\\':
      return text[at + 1] == c ? 2 : 0;
    case 'b':
      return c == '\b' ? 2 : 0;
    case 'f':
      return c == '\f' ? 2 : 0;
    case 'n':
      return c == '\n' ? 2 : 0;
    case 'r':
      return c == '\r' ? 2 : 0;
    case 't':
      return c == '\t' ? 2 : 0;
    case 'u': {
      if (at + 6 > text.size()) return 0;
      unsigned value = 0;
      for (char h : text.substr(at + 2, 4)) {
        const int digit = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
        if (digit < 0) return 0;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      return value < 0x80 && value == static_cast<unsigned char>(c) ? 6 : 0;
    }
    default:
      return 0;
  }
}

// The line breaks a wrapped text puts at `at`, as written or JSON-escaped.
std::size_t lineBreaks(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  for (bool more = true; more;) {
    more = false;
    for (std::string_view brk : {"\r\n", "\n", "\\r\\n", "\\n"}) {
      if (text.substr(at).starts_with(brk)) {
        at += brk.size();
        more = true;
        break;
      }
    }
  }
  return at - start;
}

// The length of the stretch of `text` from `at` that spells `secret` as
// written, JSON-escaped, or broken across lines; 0 when it does not.
std::size_t secretSpan(std::string_view text, std::size_t at, std::string_view secret) {
  std::size_t p = at;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    std::size_t n = spelledByte(text, p, secret[i]);
    if (n == 0 && i > 0) {
      p += lineBreaks(text, p);
      n = spelledByte(text, p, secret[i]);
    }
    if (n == 0) return 0;
    p += n;
  }
  return p - at;
}

}  // namespace

Error Error::New(std::string message) { return Make(std::move(message), {}, nullptr); }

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

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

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

Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  constexpr std::size_t kShortest = 4;
  const std::string& text = err.rep_->message;
  std::string message;
  bool changed = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t span = 0;
    for (const std::string& secret : secrets) {
      if (secret.size() >= kShortest) span = std::max(span, secretSpan(text, at, secret));
    }
    if (span > 0) {
      message += "***";
      at += span;
      changed = true;
    } else {
      message += text[at++];
    }
  }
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
