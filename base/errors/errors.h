#pragma once
// Failures as values: an immutable, cheaply copied error with a message, the
// causes it wraps and an optional typed payload, plus Result/Status aliases.

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::base {

// Base of typed error payloads. A payload type may derive from several role
// types (derive roles with `virtual ErrorPayload`); As<Role>() finds it
// through dynamic_cast.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // The nil error: no failure. Result and Status never hold one.
  Error() = default;

  static Error New(std::string message);
  // An error whose text is `message` and which wraps `causes` (nil ones are skipped).
  static Error Wrap(std::string message, std::initializer_list<Error> causes);
  static Error Wrap(std::string message, const std::vector<Error>& causes);
  // An error carrying a typed payload, found later with As<T>().
  template <typename T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    return Make(std::move(message), causes, std::make_shared<const T>(std::move(payload)));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The full text; empty for the nil error.
  const std::string& Message() const;
  // Causes this error wraps directly (Go's Unwrap).
  std::vector<Error> Causes() const;
  const ErrorPayload* Payload() const { return rep_ ? rep_->payload.get() : nullptr; }

  // Identity: two errors are the same when they are copies of one value.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  friend Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets);

 private:
  struct Rep {
    std::string message;
    std::vector<std::shared_ptr<const Rep>> causes;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error Make(std::string message, const std::vector<Error>& causes,
                    std::shared_ptr<const ErrorPayload> payload);

  std::shared_ptr<const Rep> rep_;
};

// Reports whether `target` is `err` or any error `err` wraps, by identity.
bool Is(const Error& err, const Error& target);

// Visits `err` and everything it wraps, depth first, until `visit` returns true.
template <typename F>
bool Walk(const Error& err, F&& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& cause : err.Causes()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}

// The first payload of type T (or derived from T) in the wrap chain, or null.
// The pointer lives as long as any copy of `err`.
template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.Payload());
    return found != nullptr;
  });
  return found;
}

// `text` with every occurrence of each secret replaced by "***", in each
// spelling a body, a URL or a page may give it: as written, byte by byte
// JSON-escaped ("sk-x\/y"), percent-encoded ("sk-x%2Fy", either case) or as
// HTML entities ("&#115;", "&#x73;", "&sol;"), with spaces or line breaks
// ("\n" or its JSON escape) between any two of its bytes; and
// base64-encoded, standard or URL-safe, padded or not, at any of the three
// alignments it may have inside longer encoded data (the characters wholly
// of the secret, at least six of them, with the one it shares at each end).
// Blank secrets and those shorter than four bytes are left alone: masking
// them would garble the text and hide nothing. One of four to seven bytes may
// be an ordinary word ("test", "EMPTY"): it is masked, in any of those
// spellings but spaced out, only where it stands as a whole token (no letter,
// digit, "_", "-", or "." followed by one of those, joins it on either side)
// and in base64.
std::string MaskSecretsIn(std::string_view text, const std::vector<std::string>& secrets);

// `err` with the secrets in its text, and in the texts of the errors it
// wraps, masked as MaskSecretsIn does. Payloads stay; an error whose chain
// held no secret is returned itself, so sentinels still match by identity.
Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets);

// Joins several errors into one whose text is their texts on separate lines;
// nil ones are dropped, and no error at all gives nil.
Error Join(const std::vector<Error>& errs);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() {
  return {};
}

// The error of a failed Status/Result, or nil when it succeeded.
template <typename T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

}  // namespace nuvrel::base
