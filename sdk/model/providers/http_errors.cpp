/*
 * Turns failed HTTP answers into errors for the model adapters, and streams answer bodies, mostly
 * as server-sent events. StatusError builds the status text and wraps it as a context-overflow
 * error when the body says so. InStreamError finds failures reported inside a success answer and
 * can send a numeric code back through the same status wording. StreamBody runs one client.Stream
 * call: it keeps a failure body up to the limit and caps a success body. StreamSSE passes those
 * chunks to an SSEReader, whose ended_, saw_done_ and result_ decide when reading stops and what
 * Finish reports.
 */
#include "sdk/model/providers/http_errors.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/model.h"
#include "sdk/model/retry.h"
#include "sdk/model/tool_args.h"

namespace nuvrel::sdk::model::providers {

namespace {

// These are matched as substrings of the lower-cased body, so each phrase must be lower case;
// "Prompt is too long: 210000 tokens" matches the third entry.
constexpr std::array<std::string_view, 8> kOverflowPhrases = {
    "context length",  "context window",    "prompt is too long", "too many tokens",
    "maximum context", "input is too long", "token limit",        "max context",
};

}  // namespace

const base::Error ErrStopSSE = base::Error::New("providers: stop sse");

bool LooksLikeContextOverflow(std::string_view body, int status) {
  // A 500 that says "token limit" stays a plain status error.
  if (status != 400 && status != 413) return false;
  const std::string lower = base::ToLower(body);
  for (std::string_view phrase : kOverflowPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

base::Error StatusError(const base::Response* resp) {
  if (resp == nullptr) return base::Error::New("model: empty http response");
  return WithRetryAfter(StatusError(resp->status, resp->body), resp->Get("Retry-After"));
}

base::Error StatusError(int status, std::string_view body) {
  // Status 0 or below means no answer arrived, so it gets the null-response text.
  if (status <= 0) return StatusError(nullptr);
  // The body is cut before it is trimmed: a 10000-byte body keeps its first 4096 bytes. The
  // overflow check below searches only this kept part.
  const std::string text = base::TrimSpace(body.substr(0, kStatusErrorBodyLimit));
  base::Error err = text.empty() ? base::Errorf("model: http status %d", status)
                                 : base::Errorf("model: http status %d body=%s", status, text);
  if (LooksLikeContextOverflow(text, status)) return NewContextOverflowError(err);
  return err;
}

namespace {

// The HTTP-like status an error object names in "code": a number, or a
// text of digits; 0 when it names none in 100..599.
int ErrorObjectStatus(const base::Json& error) {
  const base::Json* code = base::Field(error, "code");
  if (code == nullptr) return 0;
  std::int64_t value = 0;
  if (code->is_string()) {
    const std::string text = base::TrimSpace(code->get<std::string>());
    // At most three digits, so stoi cannot overflow or throw: "429" gives 429, while "4290" or
    // "rate_limit" give 0.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    value = std::stoi(text);
  } else if (auto number = base::IntValue(*code)) {
    value = *number;
  }
  // A numeric 1000 or 42 is out of range and gives 0.
  return value >= 100 && value <= 599 ? static_cast<int>(value) : 0;
}

}  // namespace

base::Error InStreamError(const base::Json& doc, std::string_view data, std::string_view prefix,
                          StatusErrorFn status_error) {
  if (!doc.is_object()) return base::Error();
  const base::Json* error = base::Field(doc, "error");
  // A null "error" counts as absent. The whole doc must then say "object": "error", and it becomes
  // the object whose "code" is read.
  if (error == nullptr || error->is_null()) {
    const base::Json* object = base::Field(doc, "object");
    if (object == nullptr || !object->is_string() || *object != "error") return base::Error();
    error = &doc;
  }
  const std::string text = base::TrimSpace(data);
  // The whole trimmed data text, not just the error object, becomes the body passed to
  // status_error.
  if (const int status = ErrorObjectStatus(*error); status > 0) return status_error(status, text);
  return base::Errorf("%s: %s", prefix, text);
}

base::Error IncompleteStreamError(std::string_view who) {
  return base::Error::Wrap(std::string(who) + " stream ended before the answer was complete",
                           {base::ErrUnexpectedEOF});
}

std::string MediaType(std::string_view content_type) {
  // Takes the text up to the first ';', or all of it when there is none: " Text/Event-Stream;
  // charset=utf-8" gives "text/event-stream".
  return base::ToLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

SSEReader::SSEReader(SSEHandler handler)
    : handler_(std::move(handler)), events_({.dispatch_unterminated = true}) {}

bool SSEReader::Feed(std::string_view chunk) {
  // Once reading has ended, later chunks are ignored.
  if (ended_) return false;
  events_.Feed(chunk);
  return Drain();
}

base::Status SSEReader::Finish(const base::Error& read_error) {
  // A second Finish skips this block and reports the stored result_ again.
  if (!ended_) {
    // With a read error, any event still buffered is dropped, not dispatched.
    if (read_error) {
      ended_ = true;
      result_ = base::Errorf("providers: sse scanner: %w", read_error);
    } else {
      events_.Finish();
      Drain();
      ended_ = true;
    }
  }
  // result_ stays nil after "[DONE]" or ErrStopSSE, so both report success.
  if (result_) return std::unexpected(result_);
  return base::Ok();
}

// Hands out every complete event; false once reading has ended.
bool SSEReader::Drain() {
  for (;;) {
    auto event = events_.Next();
    if (!event) {
      ended_ = true;
      result_ = base::Errorf("providers: sse scanner: %w", event.error());
      return false;
    }
    // An empty optional means no complete event is buffered yet.
    if (!event->has_value()) return true;
    // Event names, ids and comments carry nothing the adapters use.
    if (!Dispatch((*event)->data)) return false;
  }
}

// Hands one event's data to the handler; false once reading has ended.
bool SSEReader::Dispatch(std::string_view raw) {
  const std::string data = base::TrimSpace(raw);
  if (data.empty()) return true;
  // "[DONE]" is never passed to the handler.
  if (data == "[DONE]") {
    ended_ = true;
    saw_done_ = true;
    return false;
  }
  base::Status status = handler_(data);
  if (status) return true;
  ended_ = true;
  // ErrStopSSE, even wrapped, ends reading without keeping an error.
  if (!base::Is(status.error(), ErrStopSSE)) result_ = status.error();
  return false;
}

base::Status ReadSSE(std::string_view body, const SSEHandler& handler) {
  SSEReader reader(handler);
  reader.Feed(body);
  return reader.Finish();
}

StreamedBody StreamBody(HttpClient& client, const base::Context& ctx, const base::Request& req,
                        const base::OnChunk& on_chunk, const HeadCheck& check_head,
                        StatusErrorFn status_error) {
  StreamedBody out;
  std::string failure_body;
  // A streamed answer is capped like a whole one: an endless stream must not
  // grow the answer without bound.
  std::size_t streamed = 0;
  bool too_large = false;
  auto on_head = [&](const base::Response& head) {
    out.head = head;
    // The head check runs only for statuses up to 299. Its error becomes failed, and returning
    // false stops the transfer.
    if (head.status <= 299 && check_head) out.failed = check_head(head);
    return !out.failed;
  };
  auto on_body = [&](std::string_view chunk) {
    if (out.head.status > 299) {
      // Only what fits under the limit is appended: chunks of 3000 and 3000 keep 3000, then 1096,
      // and reading stops. The size never exceeds the limit, so the subtraction cannot wrap.
      failure_body.append(chunk.substr(0, kStatusErrorBodyLimit - failure_body.size()));
      return failure_body.size() < kStatusErrorBodyLimit;
    }
    streamed += chunk.size();
    // The chunk that crosses the cap is not passed to on_chunk.
    if (streamed > base::kMaxResponseBody) {
      too_large = true;
      return false;
    }
    return on_chunk(chunk);
  };
  base::Status sent = client.Stream(ctx, req, on_head, on_body);
  // A refused head is reported before any transport error.
  if (out.failed) return out;
  // Status 0 means on_head never ran: a transport error is returned unchanged, otherwise
  // status_error(0, "").
  if (out.head.status == 0) {
    out.failed = sent ? status_error(0, "") : sent.error();
    return out;
  }
  // What a failure answer managed to send is used even when reading it failed.
  if (out.head.status > 299) {
    out.failed = WithRetryAfter(status_error(out.head.status, failure_body),
                                out.head.Get("Retry-After"));
    return out;
  }
  if (too_large) {
    // too_large is checked before sent, so the size cap is what gets reported.
    out.read_error = base::ErrBodyTooLarge;
  } else if (!sent) {
    out.read_error = sent.error();
  }
  return out;
}

HeadCheck RequireContentType(std::vector<std::string> types, std::string what) {
  return [types = std::move(types), what = std::move(what)](const base::Response& head) {
    const std::string raw = head.Get("Content-Type");
    const std::string type = MediaType(raw);
    // A missing Content-Type passes the check.
    if (type.empty() || std::ranges::find(types, type) != types.end()) return base::Error();
    return base::Errorf("providers: streamed answer has content type %q, not %s",
                        base::TrimSpace(raw), what);
  };
}

base::Result<bool> StreamSSE(HttpClient& client, const base::Context& ctx, const base::Request& req,
                             const SSEHandler& handler, StatusErrorFn status_error) {
  static const HeadCheck kEventStream =
      RequireContentType({"text/event-stream"}, "an event stream");
  // After "[DONE]" what little is left of the body is read and dropped, so
  // the transfer ends cleanly and its connection can serve the next call.
  constexpr std::size_t kDrainAfterDone = 64 << 10;
  std::size_t drained = 0;
  SSEReader reader(handler);
  auto on_chunk = [&](std::string_view chunk) {
    // After "[DONE]", chunks only count toward the drain allowance; any other end stops the
    // transfer at once.
    if (reader.Feed(chunk)) return true;
    if (!reader.SawDone()) return false;
    drained += chunk.size();
    // Past 64 KiB the transfer is stopped instead of drained to its end.
    return drained <= kDrainAfterDone;
  };
  StreamedBody got = StreamBody(client, ctx, req, on_chunk, kEventStream, status_error);
  if (got.failed) return std::unexpected(got.failed);
  // Finish wraps the body's read error as "providers: sse scanner: %w".
  if (auto finished = reader.Finish(got.read_error); !finished) {
    return std::unexpected(finished.error());
  }
  return reader.SawDone();
}

std::string ToolArgsRaw(const base::Json& args) {
  if (!args.is_object() || args.empty()) return "{}";
  // Sorting the keys gives equal objects the same text.
  auto text = base::Marshal(base::SortKeys(args));
  // A marshal failure also yields "{}".
  if (!text) return "{}";
  return *text;
}

base::Json ToolArgsMap(std::string_view args) {
  if (base::IsBlank(args)) return base::Json::object();
  auto parsed = ParseToolCallArgs(args);
  // Text that does not parse yields an empty object rather than an error.
  if (!parsed) return base::Json::object();
  return *parsed;
}

}  // namespace nuvrel::sdk::model::providers
