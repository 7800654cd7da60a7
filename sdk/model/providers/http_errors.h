#pragma once
// What the adapters that speak HTTP themselves share: the error of a failure
// status (which recognises a prompt too long for the context window), the
// failures a server reports inside an answer it began as a success, the one
// loop that streams an answer's body, the reader of a server-sent-events
// body, and tool-call arguments between JSON object and text.
//
// Failure texts name "http status " and the number: the retry wrapper reads
// the status from them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "base/http/sse_reader.h"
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
// wrapping it when LooksLikeContextOverflow holds. A null response, or a
// status of 0 (no answer arrived), gives "model: empty http response".
base::Error StatusError(const base::Response* resp);
base::Error StatusError(int status, std::string_view body);

// How an adapter words a failure status (and status 0: no answer at all).
using StatusErrorFn = base::Error (*)(int status, std::string_view body);

// The failure a server reports inside an answer it began with a success
// status: `doc` (one stream chunk, event or line) whose "error" member is
// present and not null, or which names itself {"object": "error"}. Nil when
// `doc` reports nothing. When the error object gives a numeric, HTTP-like
// code (100 to 599) the failure is `status_error(code, data)`, so the retry
// wrapper classifies it as it would the status; otherwise it reads
// "<prefix>: <data>" with `data` trimmed.
base::Error InStreamError(const base::Json& doc, std::string_view data,
                          std::string_view prefix = "model: stream error",
                          StatusErrorFn status_error = StatusError);

// "<who> stream ended before the answer was complete" ("model:", "gemini:",
// ...): the body ended without the provider's end marker. It wraps
// base::ErrUnexpectedEOF, so it is retried like a connection that broke off.
base::Error IncompleteStreamError(std::string_view who);

// The media type of a Content-Type value: lower case, without parameters.
std::string MediaType(std::string_view content_type);

// Returned by an event handler (itself or wrapped) to stop reading early;
// ReadSSE then reports success.
extern const base::Error ErrStopSSE;  // "providers: stop sse"

// Receives one event's data, trimmed, in stream order.
using SSEHandler = std::function<base::Status(std::string_view data)>;

// Reads a server-sent-events body that arrives in chunks, through
// base::SseReader: only "data" fields count; an event's data lines are joined
// with "\n" and trimmed, an empty result is skipped, "[DONE]" ends reading,
// and an event the body ends inside of is still dispatched. A line, and the
// joined data of one event, are bounded at 8 MiB.
class SSEReader {
 public:
  explicit SSEReader(SSEHandler handler);

  // Feeds body bytes as they arrive. False once reading has ended ("[DONE]",
  // the stop sentinel, a handler failure or a line or event over 8 MiB):
  // stop feeding and call Finish, which reports the outcome.
  bool Feed(std::string_view chunk);

  // Ends the body. `read_error` is the body's failure, nil when the body
  // ended cleanly; it comes back as "providers: sse scanner: %w". Otherwise
  // the last event is dispatched even without a closing blank line.
  base::Status Finish(const base::Error& read_error = {});

  // Whether "[DONE]" ended reading.
  bool SawDone() const { return saw_done_; }

 private:
  bool Drain();
  bool Dispatch(std::string_view data);

  SSEHandler handler_;
  base::SseReader events_;
  bool ended_ = false;
  bool saw_done_ = false;
  base::Error result_;
};

// The whole body at once.
base::Status ReadSSE(std::string_view body, const SSEHandler& handler);

// Checks the head of a success answer before its body is read; a non-nil
// error ends the call with it.
using HeadCheck = std::function<base::Error(const base::Response& head)>;

// How a streamed answer ended. `failed` is set when there was no usable
// answer: the transport failed before the head arrived (that error
// unchanged), no head came at all (`status_error(0, "")`), the status was
// above 299 (`status_error` over the first 4096 bytes of the body, kept even
// when reading them failed) or the head check refused it. Otherwise
// `read_error` is the body's own failure, nil when it ended cleanly or a
// chunk handler stopped it.
struct StreamedBody {
  base::Response head;  // status and headers; no body
  base::Error failed;
  base::Error read_error;
};

// Sends `req` and hands a success answer's body to `on_chunk` as it arrives.
StreamedBody StreamBody(HttpClient& client, const base::Context& ctx, const base::Request& req,
                        const base::OnChunk& on_chunk, const HeadCheck& check_head = nullptr,
                        StatusErrorFn status_error = StatusError);

// StreamBody read as server-sent events. An answer whose content type is
// neither an event stream nor missing is refused with an error naming the
// type. A failure while the body streams comes back as "providers: sse
// scanner: %w". On success, whether "[DONE]" ended the stream.
base::Result<bool> StreamSSE(HttpClient& client, const base::Context& ctx, const base::Request& req,
                             const SSEHandler& handler, StatusErrorFn status_error = StatusError);

// The head check of a streamed answer that must have one of `types` (media
// types in lower case) or none: "providers: streamed answer has content type
// %q, not <what>".
HeadCheck RequireContentType(std::vector<std::string> types, std::string what);

// Tool-call arguments as JSON text, object keys in ascending byte order; "{}"
// for an empty or missing object.
std::string ToolArgsRaw(const base::Json& args);

// Tool-call arguments as an object, forgiving fences and quoting as
// model::ParseToolCallArgs does; an empty object when the text holds none.
base::Json ToolArgsMap(std::string_view args);

}  // namespace nuvrel::sdk::model::providers
