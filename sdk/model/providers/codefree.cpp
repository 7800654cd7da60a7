/*
 * Builds chat requests for the CodeFree service and turns its replies into stream events. Generate
 * loads credentials, encodes an OpenAI-compatible body, adds the service headers, then takes the
 * whole-answer path (Whole) or the streaming path (Stream). Each path ends in either a final
 * turn-done event or a single error yield. The service may answer a streaming request with plain
 * JSON, so Stream buffers the first bytes and picks a path from them and the content type. The
 * error helpers read a non-zero return code out of a 2xx body and build messages that carry a
 * redacted, size-capped summary of that body.
 */
#include "sdk/model/providers/codefree.h"
#include "sdk/model/providers/adapter.h"

#include <charconv>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/random.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/model/providers/codefree_oauth.h"
#include "sdk/model/providers/codefree_settings.h"
#include "sdk/model/providers/http_errors.h"
#include "sdk/model/providers/openai_compat_shared.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Bytes that Stream buffers before CodeFreeResponseLooksLikeSSE picks the SSE or the JSON path. A
// body that ends sooner is judged on whatever arrived.
constexpr std::size_t kLookAhead = 1024;
// Counted with base::RuneCount, and CutRunes cuts on the same character boundaries, so a
// multi-byte character is never split by truncation.
constexpr std::size_t kSummaryLimit = 2048;  // characters
// The only return code that makes a CodeFreeProviderError Transient, and with it Retryable and
// Backpressure.
constexpr std::int64_t kOverloadedCode = 51;

// The size check comes first, so substr never gets an offset past the end; the comparison ignores
// case, so ".../V1/Completions" matches kCodeFreeChatPath.
bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// A whole base-10 int64, as Go's strconv.ParseInt reads it.
std::optional<std::int64_t> ParseWholeInt(std::string_view text) {
  // One leading '+' is dropped because std::from_chars does not accept it. A second sign is
  // refused, so "+-5" gives nullopt instead of -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  // from_chars fails on non-digits and on values outside int64. The end check rejects trailing
  // text, so "-7" gives -7 but "12a" and "1.0" give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A return code: a JSON integer, or a text that starts with one.
std::optional<std::int64_t> CodeFreeIntValue(const base::Json& value) {
  // A number kept as its source text (decoding with keep_number_text) is read back through
  // ParseWholeInt, so only a whole-integer literal counts as a code.
  if (base::IsRaw(value)) {
    auto text = base::NumberText(value);
    if (!text) return std::nullopt;
    return ParseWholeInt(*text);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  // A string counts when it begins with an optional sign and digits after trimming: " 401
  // Unauthorized" gives 401, while "abc" and a lone "-" give nullopt because no digit follows.
  const std::string text = base::TrimSpace(value.get<std::string>());
  std::size_t end = 0;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  const std::size_t digits_start = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits_start) return std::nullopt;
  return ParseWholeInt(std::string_view(text).substr(0, end));
}

// The first non-blank text member among `keys`, trimmed.
std::string FirstText(const base::Json& obj, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, and non-string or blank values are skipped, so {"message":"
  // ","msg":"bad"} gives "bad".
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    std::string text = base::TrimSpace(it->get<std::string>());
    if (!text.empty()) return text;
  }
  return "";
}

// The top-level keys win. Otherwise "error" is read as an object with its own keys or as a trimmed
// string; any other shape, or no message at all, gives "".
std::string CodeFreeResponseErrorMessage(const base::Json& obj) {
  std::string message =
      FirstText(obj, {"message", "msg", "errMsg", "error_description", "description"});
  if (!message.empty()) return message;
  auto error = obj.find("error");
  if (error == obj.end()) return "";
  if (error->is_object()) return FirstText(*error, {"message", "msg", "description"});
  if (error->is_string()) return base::TrimSpace(error->get<std::string>());
  return "";
}

std::string ContentTypeDetail(std::string_view content_type) {
  const std::string ct = base::TrimSpace(content_type);
  return ct.empty() ? "" : "content-type=" + base::Quote(ct);
}

std::string BodyDetail(std::string_view body) {
  std::string summary = SummarizeCodeFreeResponseBody(body);
  return summary.empty() ? "" : "body=" + summary;
}

// Empty parts are dropped and the rest are wrapped as " (a b)" with a leading space, so the result
// can be appended directly; all-empty input gives "".
std::string JoinDetails(const std::vector<std::string>& details) {
  std::vector<std::string> present;
  for (const std::string& d : details) {
    if (!d.empty()) present.push_back(d);
  }
  return present.empty() ? "" : " (" + base::Join(present, " ") + ")";
}

// The first `limit` characters of `s`.
std::string CutRunes(std::string_view s, std::size_t limit) {
  // Advances by the byte width of each decoded character and stops after `limit` characters or at
  // the end, then returns the bytes up to that offset.
  std::size_t offset = 0;
  for (std::size_t n = 0; n < limit && offset < s.size(); ++n) {
    offset += base::DecodeRune(s.substr(offset)).width;
  }
  return std::string(s.substr(0, offset));
}

// ---------------------------------------------------------------------------
// The adapter

struct CodeFreeState {
  // The trimmed model name: sent as the wire model and the Modelname header, and used as the model
  // of the turn that the SSE path reports.
  std::string name;
  std::string provider;
  std::string base_url;
  std::shared_ptr<HttpClient> client;
  // Applied only by Whole, and only when positive; Stream hands ctx to StreamBody as it is.
  base::Duration request_timeout{0};
  std::int64_t max_output_tok = 0;
  std::int64_t context_window_tokens = 0;
  // No reasoning is ever written back, and the effort is not sent.
  OpenAICompatOptions options{.StructuredOutput = kStructuredOutputJSONObject};

  // Temperature 0 and top_p 1 are fixed, the output limit comes from config, and the output format
  // goes through the JSON-object structured-output mode set in `options`.
  base::Result<std::string> EncodeRequest(const Request& request) const {
    OpenAICompatRequest wire;
    wire.Model = name;
    wire.Messages = FromKernelMessages(request.Instructions, request.Messages, options);
    wire.Tools = OpenAICompatTools(request.Tools);
    wire.Stream = request.Stream;
    // Usage is requested for streams so that the accumulator has acc.Usage to put into the final
    // turn-done.
    if (request.Stream) wire.StreamOptions = OpenAICompatStreamOptions{.IncludeUsage = true};
    wire.MaxTokens = max_output_tok;
    wire.Temperature = 0.0;
    wire.TopP = 1.0;
    ApplyOpenAICompatOutput(wire, request.Output, options.StructuredOutput);
    return base::Marshal(ToJson(wire));
  }

  // The URL is resolved and the service headers are added on every call; an unresolvable base URL
  // or a failed session id ends the request before it is sent.
  base::Result<base::Request> NewRequest(std::string body, bool stream,
                                         const CodeFreeCredentials& credentials) const {
    auto url = CodeFreeChatEndpoint(base_url);
    if (!url) return std::unexpected(url.error());
    base::Request req;
    req.method = "POST";
    req.url = std::move(*url);
    req.body = std::move(body);
    SetHeader(req.headers, "Content-Type", "application/json");
    // A streaming request accepts JSON as well, since the service may answer a stream request with
    // one JSON document.
    SetHeader(req.headers, "Accept",
              stream ? "application/json, text/event-stream" : "application/json");
    if (auto applied = ApplyCodeFreeHeaders(req, name, credentials); !applied) {
      return std::unexpected(applied.error());
    }
    return req;
  }

  // The JSON path: one turn_done from a whole answer.
  base::Result<StreamEvent> DecodeJSON(std::string_view body, std::string_view content_type,
                                       bool streamed) const {
    // A blank body is rejected before parsing, so the error names the empty body and not a JSON
    // decode failure.
    if (base::IsBlank(body))
      return std::unexpected(base::Error::New("model: empty codefree response body"));
    auto reply = ParseOpenAICompatResponse(body);
    if (!reply) {
      return std::unexpected(base::Errorf("model: decode codefree JSON response: %w%s",
                                          reply.error(),
                                          CodeFreeResponseContext(body, content_type)));
    }
    // With no choices, the body is first checked for a service return code (retCode 51, for
    // instance, gives a retryable error); only otherwise is it a plain "empty choices" error with
    // the body context.
    if (reply->Choices.empty()) {
      if (base::Error service = CodeFreeResponseError(body, content_type)) {
        return std::unexpected(service);
      }
      return std::unexpected(
          base::Errorf("model: empty choices%s", CodeFreeResponseContext(body, content_type)));
    }
    const OpenAICompatChoice& choice = reply->Choices.front();
    std::string model = reply->Model;
    // Only the streamed-JSON case falls back to the configured name for a blank model, matching
    // the SSE path, which always reports `name`. The non-streamed path keeps the reply's model as
    // sent.
    if (streamed) {
      model = base::TrimSpace(model);
      if (model.empty()) model = base::TrimSpace(name);
    }
    return OpenAICompatTurnDone(ToKernelMessage(choice.Message),
                                NormalizeOpenAICompatFinishReason(choice.FinishReason),
                                UsageFromOpenAICompat(reply->Usage), std::move(model), provider);
  }

  void Generate(const base::Context& ctx, const Request& request,
                const base::Yield2<StreamEvent, base::Error>& yield) const {
    // Credentials come first because loading them may refresh over the network. Each failing step
    // yields one error with an empty event and stops.
    auto credentials = LoadCodeFreeCredentials(ctx);
    if (!credentials) {
      yield(StreamEvent{}, credentials.error());
      return;
    }
    auto body = EncodeRequest(request);
    if (!body) {
      yield(StreamEvent{}, body.error());
      return;
    }
    auto req = NewRequest(std::move(*body), request.Stream, *credentials);
    if (!req) {
      yield(StreamEvent{}, req.error());
      return;
    }
    if (request.Stream) {
      Stream(ctx, *req, yield);
    } else {
      Whole(ctx, *req, yield);
    }
  }

  void Whole(const base::Context& ctx, const base::Request& req,
             const base::Yield2<StreamEvent, base::Error>& yield) const {
    // The timeout covers only Do; cancel runs as soon as it returns, and the answer is then read
    // from resp.
    base::Context call_ctx = ctx;
    std::function<void()> cancel;
    if (request_timeout.count() > 0)
      std::tie(call_ctx, cancel) = base::WithTimeout(ctx, request_timeout);
    auto resp = client->Do(call_ctx, req);
    if (cancel) cancel();
    if (!resp) {
      yield(StreamEvent{}, resp.error());
      return;
    }
    // A 2xx answer can still carry a service error, which DecodeJSON finds when it has no choices.
    if (resp->status >= 300) {
      yield(StreamEvent{}, StatusError(&*resp));
      return;
    }
    auto done = DecodeJSON(resp->body, resp->Get("Content-Type"), /*streamed=*/false);
    if (!done) {
      yield(StreamEvent{}, done.error());
      return;
    }
    yield(std::move(*done), base::Error());
  }

  void Stream(const base::Context& ctx, const base::Request& req,
              const base::Yield2<StreamEvent, base::Error>& yield) const {
    std::string content_type;
    // Once the SSE path is chosen this is emptied and never filled again; on the JSON path it
    // grows to the whole body.
    std::string pending;  // the look-ahead, then the whole JSON body
    enum class Path { kUndecided, kSSE, kJSON } path = Path::kUndecided;
    // Set when the consumer's yield returns false; Stream then returns without a final event or
    // error.
    bool declined = false;
    base::Error too_large;

    OpenAIStreamAccumulator acc;
    // Each SSE data payload is first checked for a service return code, so an error object inside
    // the stream ends it with that error. Otherwise it is folded into acc, and its deltas are
    // yielded until the consumer declines, which stops reading through ErrStopSSE.
    SSEReader sse([&](std::string_view data) -> base::Status {
      if (base::Error service = CodeFreeResponseError(data, content_type)) {
        return std::unexpected(service);
      }
      std::vector<StreamEvent> deltas;
      if (auto s = FoldOpenAICompatEvent(data, acc, deltas); !s) return s;
      for (StreamEvent& delta : deltas) {
        if (!yield(std::move(delta), base::Error())) {
          declined = true;
          return std::unexpected(ErrStopSSE);
        }
      }
      return base::Ok();
    });

    // Picks the path from what has arrived; false once reading should stop.
    auto decide = [&]() {
      // substr is safe on a shorter buffer and then passes all of it.
      path = CodeFreeResponseLooksLikeSSE(pending.substr(0, kLookAhead), content_type)
                 ? Path::kSSE
                 : Path::kJSON;
      // The JSON path leaves pending in place to be decoded once the body ends; the SSE path feeds
      // the buffered head to the reader and empties pending, and later chunks go straight to sse.
      if (path == Path::kJSON) return true;
      std::string head = std::move(pending);
      pending.clear();
      return sse.Feed(head);
    };
    auto keep = [&](std::string_view chunk) {
      // The cap covers everything buffered, which on the JSON path is the whole body; going over
      // records too_large and stops reading.
      if (pending.size() + chunk.size() > base::kMaxResponseBody) {
        too_large = base::Errorf("model: read codefree response: %w", base::ErrBodyTooLarge);
        return false;
      }
      pending.append(chunk);
      return true;
    };

    auto on_chunk = [&](std::string_view chunk) {
      switch (path) {
        case Path::kSSE:
          return sse.Feed(chunk);
        case Path::kJSON:
          return keep(chunk);
        case Path::kUndecided:
          // Keeps buffering until kLookAhead bytes are in and only then decides. A failed keep
          // skips decide. With chunks of 600 and 600, the first is only buffered and the second
          // brings pending to 1200, so the first 1024 bytes pick the path.
          return keep(chunk) && (pending.size() < kLookAhead || decide());
      }
      return false;
    };
    auto note_type = [&](const base::Response& head) {
      // Recorded from the response head for the path choice and for the content-type detail in
      // error texts.
      content_type = head.Get("Content-Type");
      return base::Error();
    };
    StreamedBody got = StreamBody(*client, ctx, req, on_chunk, note_type);
    // A failed exchange, then an over-size body, are reported before any path work.
    if (got.failed) {
      yield(StreamEvent{}, got.failed);
      return;
    }
    if (too_large) {
      yield(StreamEvent{}, too_large);
      return;
    }
    // A body shorter than the look-ahead is judged on what there is.
    if (path == Path::kUndecided) decide();

    if (path == Path::kJSON) {
      // A read error on the JSON path is reported rather than decoding a partial body.
      if (got.read_error) {
        yield(StreamEvent{}, got.read_error);
        return;
      }
      auto done = DecodeJSON(pending, content_type, /*streamed=*/true);
      if (!done) {
        yield(StreamEvent{}, done.error());
        return;
      }
      yield(std::move(*done), base::Error());
      return;
    }

    // The reader gets the read error to finish with. A consumer that declined has already been
    // told to stop, so nothing more is yielded to it.
    base::Status finished = sse.Finish(got.read_error);
    if (declined) return;
    if (!finished) {
      yield(StreamEvent{}, finished.error());
      return;
    }
    // A stream that OpenAICompatStreamComplete does not accept, given acc and whether a done
    // marker was seen, yields IncompleteStreamError instead of a partial turn.
    if (!OpenAICompatStreamComplete(acc, sse.SawDone())) {
      yield(StreamEvent{}, IncompleteStreamError("model: codefree"));
      return;
    }
    yield(OpenAICompatTurnDone(acc.ToMessage(), acc.FinishReason, acc.Usage, name, provider),
          base::Error());
  }
};

using CodeFreeLLM = AdapterLLM<CodeFreeState>;

}  // namespace

// The code detail appears only when a field name is set and the code is non-zero. retCode 51 with
// message "busy" gives "model: codefree server overloaded (retCode=51 message=\"busy\" ...)",
// followed by the content-type and body details.
std::string CodeFreeProviderErrorText(const CodeFreeProviderError& e) {
  std::string head =
      std::string("model: ") + (e.Transient ? "codefree server overloaded" : "codefree error");
  std::string code;
  if (!e.CodeField.empty() && e.Code != 0) code = base::Sprintf("%s=%d", e.CodeField, e.Code);
  const std::string message = base::TrimSpace(e.Message);
  return head + JoinDetails({code, message.empty() ? "" : "message=" + base::Quote(message),
                             ContentTypeDetail(e.ContentType), BodyDetail(e.Raw)});
}

// Only the first JSON value is decoded, and a parse failure, a non-object or an empty object
// counts as no error. Keys are tried in order and the first readable integer wins even when it is
// zero, so {"retCode":0,"code":500} reports no error.
base::Error CodeFreeResponseError(std::string_view body, std::string_view content_type) {
  if (base::IsBlank(body)) return base::Error();
  base::Json doc;
  if (!base::DecodeFirst(body, doc, {.keep_number_text = true}) || !doc.is_object() ||
      doc.empty()) {
    return base::Error();
  }
  CodeFreeProviderError e;
  for (const char* key : {"retCode", "retcode", "code"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (auto code = CodeFreeIntValue(*it)) {
      e.CodeField = key;
      e.Code = *code;
      break;
    }
  }
  if (e.CodeField.empty() || e.Code == 0) return base::Error();
  e.Message = CodeFreeResponseErrorMessage(doc);
  e.ContentType = std::string(content_type);
  e.Raw = std::string(body);
  e.Transient = e.Code == kOverloadedCode;
  std::string text = CodeFreeProviderErrorText(e);
  // The payload lets callers reach the CodeFreeProviderError, and through it Retryable and
  // Backpressure, from the returned error.
  return base::Error::WithPayload(std::move(text), std::move(e));
}

std::string CodeFreeResponseContext(std::string_view body, std::string_view content_type) {
  return JoinDetails({ContentTypeDetail(content_type), BodyDetail(body)});
}

std::string SummarizeCodeFreeResponseBody(std::string_view body) {
  const std::string trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return "";
  std::string summary;
  // JSON is redacted, its keys sorted and the result compacted; anything that does not parse is
  // quoted after trimming.
  if (auto parsed = base::Parse(body, {.keep_number_text = true})) {
    summary = base::TrimSpace(
        base::MustMarshal(base::SortKeys(RedactCodeFreeResponseValue("", *parsed))));
  } else {
    summary = base::Quote(trimmed);
  }
  // A 3000-character summary becomes its first 2048 characters plus "...[truncated]".
  if (base::RuneCount(summary) > kSummaryLimit) {
    summary = CutRunes(summary, kSummaryLimit) + "...[truncated]";
  }
  return summary;
}

// The body's own first bytes win over the header: "data:" or "event:" means SSE, and "{" or "["
// means JSON even under text/event-stream. Only otherwise does the content type decide, by a
// case-insensitive substring match, so an empty body with text/event-stream counts as SSE.
bool CodeFreeResponseLooksLikeSSE(std::string_view head, std::string_view content_type) {
  const std::string seen = base::TrimSpace(head);
  if (seen.starts_with("data:") || seen.starts_with("event:")) return true;
  if (seen.starts_with('{') || seen.starts_with('[')) return false;
  return base::ToLower(base::TrimSpace(content_type)).find("text/event-stream") !=
         std::string::npos;
}

base::Result<std::string> CodeFreeChatEndpoint(std::string_view base_url) {
  // Trailing slashes are stripped and a blank base URL falls back to the default. A URL ending in
  // the full chat path is kept, one ending in the version path gets "/completions", and any other
  // gets the whole chat path appended.
  std::string url = base::TrimRight(base::TrimSpace(base_url), "/");
  if (url.empty()) url = NormalizeCodeFreeBaseURL("");
  if (url.empty()) {
    return std::unexpected(base::Error::New("providers: codefree base url is not configured"));
  }
  constexpr std::string_view kVersionPath = "/api/acbackend/codechat/v1";
  if (EndsWithFold(url, kCodeFreeChatPath)) return url;
  if (EndsWithFold(url, kVersionPath)) return url + "/completions";
  return url + kCodeFreeChatPath;
}

std::string CodeFreeClientVersion() {
  // An unset or empty variable gives the built-in version.
  std::string version = CodeFreeEnv(kCodeFreeClientVersionEnv);
  return version.empty() ? kCodeFreeDefaultClientVersion : version;
}

base::Status ApplyCodeFreeHeaders(base::Request& req, std::string_view model_name,
                                  const CodeFreeCredentials& credentials) {
  // A new UUID is made for each request, and failing to make one ends the call before any header
  // is set.
  auto session_id = base::NewUUID();
  if (!session_id) return std::unexpected(session_id.error());
  const std::string authorization = CodeFreeSettings().ChatAuthorization;
  // Authorization is set only when the settings provide one, and Modelname only for a non-blank
  // model name.
  if (!authorization.empty()) SetHeader(req.headers, "Authorization", authorization);
  SetHeader(req.headers, "Subservice", "cli_chat");
  SetHeader(req.headers, "Clienttype", "codefree-cli");
  SetHeader(req.headers, "Clientversion", CodeFreeClientVersion());
  SetHeader(req.headers, "Userid", credentials.UserID);
  SetHeader(req.headers, "Apikey", credentials.APIKey);
  SetHeader(req.headers, "Sessionid", std::move(*session_id));
  const std::string model = base::TrimSpace(model_name);
  if (!model.empty()) SetHeader(req.headers, "Modelname", model);
  return base::Ok();
}

std::shared_ptr<LLM> NewCodeFree(const Config& config) {
  auto state = std::make_shared<CodeFreeState>();
  // Model and BaseURL are trimmed once here, while Provider is kept as given. A caller's HTTP
  // client is used when present; otherwise a CodeFree client is built with a zero duration.
  state->name = base::TrimSpace(config.Model);
  state->provider = config.Provider;
  state->base_url = base::TrimSpace(config.BaseURL);
  state->client = config.HTTPClient ? config.HTTPClient : NewCodeFreeHTTPClient(base::Duration(0));
  state->request_timeout = config.Timeout;
  state->max_output_tok = config.MaxOutputTok;
  state->context_window_tokens = config.ContextWindowTokens;
  return std::make_shared<CodeFreeLLM>(std::move(state));
}

}  // namespace nuvrel::sdk::model::providers
