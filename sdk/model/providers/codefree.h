#pragma once
// The CodeFree chat adapter: an OpenAI-style chat-completions body sent to
// the CodeFree service with its fixed client headers and the user's id and
// decrypted API key (loaded, and refreshed when due, from the credential file
// before every request). The service answers with an event stream or one JSON
// document, whichever it likes, and reports some failures inside a
// successful answer as a non-zero return code; code 51 means it is
// overloaded, which the retry wrapper treats as backpressure.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/codefree_creds.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

inline constexpr char kCodeFreeChatPath[] = "/api/acbackend/codechat/v1/completions";
inline constexpr char kCodeFreeDefaultClientVersion[] = "0.3.6";

// A failure the service reports inside a 2xx answer.
struct CodeFreeProviderError : RetryableError, BackpressureError {
  std::string CodeField{};    // "retCode", "retcode" or "code"
  std::int64_t Code = 0;      // never 0
  std::string Message{};      // may be empty
  std::string ContentType{};  // of the answer
  std::string Raw{};          // the JSON that carried the error
  bool Transient = false;     // code 51: the server is overloaded

  bool Retryable() const override { return Transient; }
  bool Backpressure() const override { return Transient; }
};

// "model: codefree error (code=401 message=\"expired\" ...)", or "model:
// codefree server overloaded (...)" for a transient one.
std::string CodeFreeProviderErrorText(const CodeFreeProviderError& e);

// The service's error in `body`, or nil when it reports none.
base::Error CodeFreeResponseError(std::string_view body, std::string_view content_type);
// " (content-type=\"...\" body=...)" for error texts; empty when there is neither.
std::string CodeFreeResponseContext(std::string_view body, std::string_view content_type);
// The body as it may appear in an error text: JSON redacted and compacted
// with sorted keys, anything else quoted; at most 2048 characters.
std::string SummarizeCodeFreeResponseBody(std::string_view body);

// Whether an answer whose first bytes are `head` is an event stream.
bool CodeFreeResponseLooksLikeSSE(std::string_view head, std::string_view content_type);

// The chat URL under `base_url` (the default base URL when empty).
base::Result<std::string> CodeFreeChatEndpoint(std::string_view base_url);
// CODEFREE_CLIENT_VERSION, or the built-in version.
std::string CodeFreeClientVersion();
// The service's headers, with a fresh Sessionid.
base::Status ApplyCodeFreeHeaders(base::Request& req, std::string_view model_name,
                                  const CodeFreeCredentials& credentials);

// The adapter of `config` (its provider, model, base URL, client, time-out,
// output limit and context window). It also offers ProviderNamer and
// ContextWindowReporter. Building touches neither network nor files.
std::shared_ptr<LLM> NewCodeFree(const Config& config);

}  // namespace nuvrel::sdk::model::providers
