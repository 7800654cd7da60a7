#include "base/errors/errors.h"

namespace nuvrel::base {

namespace {
const std::string kEmpty;
}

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
  std::string message = err.rep_->message;
  bool changed = false;
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortest) continue;
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
      changed = true;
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
