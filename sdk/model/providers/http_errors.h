#pragma once
// What the adapters that speak HTTP themselves share: the error of a failure
// status (which recognises a prompt too long for the context window), the
// reader of a server-sent-events body, and tool-call arguments between JSON
// object and text.
//
// Failure texts name "http status " and the number: the retry wrapper reads
// the status from them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/http/line_reader.h"
#include "base/json/json.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// How much of a failure body the status error keeps and searches.
inline constexpr std::size_t kStatusErrorBodyLimit = 4096;

// Whether a failure answer says the prompt does not fit the context window:
// only statuses 400 and 413, and only by the fixed phrases, in any case.
bool LooksLikeContextOverflow(std::string_view body, int status);

// "model: http status %d body=%s" (the body's first 4096 bytes, trimmed) or
// "model: http status %d" for an empty body; a model::ContextOverflowError
// wrapping it when LooksLikeContextOverflow holds. A null response gives
// "model: empty http response".
base::Error StatusError(const base::Response* resp);
base::Error StatusError(int status, std::string_view body);

// Returned by an event handler (itself or wrapped) to stop reading early;
// ReadSSE then reports success.
extern const base::Error ErrStopSSE;  // "providers: stop sse"

// Receives one event's data, trimmed, in stream order.
using SSEHandler = std::function<base::Status(std::string_view data)>;

// Reads a server-sent-events body that arrives in chunks. Only "data:" lines
// in the first column count; a blank line dispatches the pending event, whose
// lines are joined with "\n" and trimmed; "[DONE]" ends reading.
class SSEReader {
 public:
  explicit SSEReader(SSEHandler handler) : handler_(std::move(handler)) {}

  // Feeds body bytes as they arrive. False once reading has ended ("[DONE]",
  // the stop sentinel, a handler failure or a line over 8 MiB): stop feeding
  // and call Finish, which reports the outcome.
  bool Feed(std::string_view chunk);

  // Ends the body. `read_error` is the body's failure, nil when the body
  // ended cleanly; it comes back as "providers: sse scanner: %w". Otherwise
  // the last event is dispatched even without a closing blank line.
  base::Status Finish(const base::Error& read_error = {});

 private:
  bool Consume();
  bool Dispatch();

  SSEHandler handler_;
  base::LineReader lines_;
  std::string pending_;
  bool has_pending_ = false;
  bool ended_ = false;
  base::Error result_;
};

// The whole body at once.
base::Status ReadSSE(std::string_view body, const SSEHandler& handler);

// Sends `req` through `client` and reads the answer as server-sent events. A
// status above 299 gives StatusError over the first 4096 bytes of the body;
// a failure before the answer's head arrives is returned unchanged, one while
// the body streams as "providers: sse scanner: %w".
base::Status StreamSSE(HttpClient& client, const base::Context& ctx, const base::Request& req,
                       const SSEHandler& handler);

// Tool-call arguments as JSON text, object keys in ascending byte order; "{}"
// for an empty or missing object.
std::string ToolArgsRaw(const base::Json& args);

// Tool-call arguments as an object, forgiving fences and quoting as
// model::ParseToolCallArgs does; an empty object when the text holds none.
base::Json ToolArgsMap(std::string_view args);

}  // namespace nuvrel::sdk::model::providers
