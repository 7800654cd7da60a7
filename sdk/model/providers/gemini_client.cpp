/*
 * Speaks HTTP to the Gemini API: it builds request URLs and headers, posts JSON bodies to
 * generateContent or streamGenerateContent, and decodes the answers into GeminiResponse records.
 * BuildGeminiHTTPOptions splits a configured base URL into a base and an API version, using
 * CutURLPath and LooksLikeGeminiAPIVersion, and canonicalises header names. GeminiClient::New
 * stores those options together with the key header. URL then joins the base, the version, an
 * escaped model path and a method name. The FromJson overloads read each record from JSON parsed
 * with number text kept as written. Streaming turns each server-sent event into an optional
 * response, and a stream that ends with no finish reason counts as incomplete unless the handler
 * stopped it.
 */
#include "sdk/model/providers/gemini_client.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"
#include "base/encoding/url.h"
#include "base/json/json.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/http_errors.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Numbers keep their digits, so call arguments are passed on as written.
constexpr base::JsonParseOptions kGeminiKeepNumbers{.keep_number_text = true};

// These character tests are ASCII-only and do not depend on the locale.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An integer as strconv.Atoi reads it: an optional sign, then digits that fit.
bool IsWholeNumber(std::string_view s) {
  // A leading '+' is removed because from_chars does not accept it. "+-1" is refused so the sign
  // cannot appear twice.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed and must fit in int64: "12" passes, while "12a" and "" fail.
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// A URL cut around its path: what comes before it (scheme, authority), the
// path, and the query and fragment. nullopt when the text is no URL.
struct URLSplit {
  std::string_view head;
  std::string_view path;
  std::string_view tail;
};

std::optional<URLSplit> CutURLPath(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Control characters anywhere, including in the query, mean the text is not a URL.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Only the part before the first '?' or '#' is checked for escapes and split. The rest is
  // returned as the tail.
  std::size_t end = url.find_first_of("?#");
  if (end == std::string_view::npos) end = url.size();
  std::string_view rest = url.substr(0, end);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    // Every '%' needs two hex digits after it, so "a%2" and "a%zz" are not URLs.
    if (i + 2 >= rest.size() || !IsHex(rest[i + 1]) || !IsHex(rest[i + 2])) return std::nullopt;
  }

  std::size_t start = 0;  // where the part after the scheme begins
  bool has_scheme = false;
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', ending at ':'. Any other
  // character ends the scan with no scheme.
  if (!rest.empty() && IsLetter(rest[0])) {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == ':') {
        has_scheme = true;
        start = i + 1;
        break;
      }
      if (!IsLetter(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') break;
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return std::nullopt;  // a scheme cannot be empty
  }
  std::string_view after = rest.substr(start);
  if (has_scheme && !after.starts_with('/')) {
    // Opaque ("mailto:x"): no path at all.
    return URLSplit{.head = rest, .path = {}, .tail = url.substr(end)};
  }
  if (after.starts_with("//")) {
    std::size_t slash = after.find('/', 2);
    if (slash == std::string_view::npos) slash = after.size();
    // With no '/' after the authority, start reaches the end and the path is empty.
    start += slash;
  } else if (!has_scheme) {
    // A relative reference whose first segment holds a colon is no URL.
    std::string_view first = after.substr(0, after.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  return URLSplit{
      .head = rest.substr(0, start), .path = rest.substr(start), .tail = url.substr(end)};
}

base::Error HTTPStatusError(int status, std::string_view body) {
  // A status of zero or less means there was no response to report.
  if (status <= 0) return base::Error::New("gemini: empty http response");
  // At most kStatusErrorBodyLimit bytes of the body are kept, trimmed. An empty result leaves the
  // body out of the message.
  const std::string text = base::TrimSpace(body.substr(0, kStatusErrorBodyLimit));
  if (text.empty()) return base::Errorf("gemini: http status %d", status);
  return base::Errorf("gemini: http status %d body=%s", status, text);
}

// The API writes bytes in standard base64; the URL-safe alphabet and missing
// padding are accepted too, as protobuf's JSON reader accepts them.
base::Result<std::string> DecodeBytes(std::string_view text) {
  auto std_decoded = base::Base64StdDecode(text);
  if (std_decoded) return std_decoded;
  for (auto decode :
       {&base::Base64RawStdDecode, &base::Base64URLDecode, &base::Base64RawURLDecode}) {
    if (auto decoded = decode(text)) return decoded;
  }
  // When every decoder fails, the standard decoder's error is the one returned.
  return std_decoded;
}

// Bytes as protobuf's JSON form writes them: base64 text.
base::Result<std::string> BytesValue(const base::Json& value) {
  auto text = base::StringValue(value);
  // A failed read, or empty text, is returned as it is. Only non-empty text is decoded.
  if (!text || text->empty()) return text;
  return DecodeBytes(*text);
}

}  // namespace

base::Status FromJson(const base::Json& json, GeminiFunctionCall& out) {
  return base::DecodeRecord(json, "genai.FunctionCall", out,
                            [](base::RecordReader& r, GeminiFunctionCall& v) {
                              r.String("id", v.ID);
                              r.String("name", v.Name);
                              // args is read with the number-keeping parse, so values like 1.0
                              // keep their written form when passed on.
                              r.Map("args", v.Args);
                            });
}

base::Status FromJson(const base::Json& json, GeminiPart& out) {
  return base::DecodeRecord(json, "genai.Part", out, [](base::RecordReader& r, GeminiPart& v) {
    r.String("text", v.Text);
    r.Bool("thought", v.Thought);
    // The signature arrives as base64 and is stored as raw bytes. ToolCallOf re-encodes it with
    // the "b64:" prefix.
    r.Value("thoughtSignature", BytesValue, v.ThoughtSignature);
    r.Optional("functionCall", v.FunctionCall);
  });
}

base::Status FromJson(const base::Json& json, GeminiContent& out) {
  return base::DecodeRecord(json, "genai.Content", out,
                            [](base::RecordReader& r, GeminiContent& v) {
                              r.String("role", v.Role);
                              std::vector<std::optional<GeminiPart>> parts;
                              // Parts are read as optionals so that null entries can be recognised
                              // and left out.
                              r.List("parts", parts, "[]*genai.Part");
                              for (auto& part : parts) {
                                if (part)
                                  v.Parts.push_back(std::move(*part));  // null parts are left out
                              }
                            });
}

base::Status FromJson(const base::Json& json, GeminiCandidate& out) {
  return base::DecodeRecord(json, "genai.Candidate", out,
                            [](base::RecordReader& r, GeminiCandidate& v) {
                              // finishReason is what StreamGenerateContent checks to tell a
                              // finished stream from a cut one.
                              r.String("finishReason", v.FinishReason);
                              r.Optional("content", v.Content);
                            });
}

base::Status FromJson(const base::Json& json, GeminiUsageMetadata& out) {
  return base::DecodeRecord(json, "genai.GenerateContentResponseUsageMetadata", out,
                            [](base::RecordReader& r, GeminiUsageMetadata& v) {
                              r.Int("promptTokenCount", v.PromptTokenCount);
                              r.Int("cachedContentTokenCount", v.CachedContentTokenCount);
                              r.Int("candidatesTokenCount", v.CandidatesTokenCount);
                              r.Int("totalTokenCount", v.TotalTokenCount);
                            });
}

base::Status FromJson(const base::Json& json, GeminiResponse& out) {
  return base::DecodeRecord(json, "genai.GenerateContentResponse", out,
                            [](base::RecordReader& r, GeminiResponse& v) {
                              r.String("modelVersion", v.ModelVersion);
                              // Candidates may hold null entries, which FirstContent and the
                              // finish check both guard against.
                              r.List("candidates", v.Candidates, "[]*genai.Candidate");
                              r.Optional("usageMetadata", v.UsageMetadata);
                            });
}

namespace {

// One event of a stream: an answer, null, or the error the API reports in
// place of an answer once the stream has begun.
base::Result<std::optional<GeminiResponse>> ParseStreamItem(std::string_view data) {
  auto parsed = base::Parse(data, kGeminiKeepNumbers);
  if (!parsed) return std::unexpected(parsed.error());
  // An error object sent inside the stream is caught before record decoding, so it fails the
  // stream instead of decoding as an empty response.
  if (base::Error failed = InStreamError(*parsed, data, "gemini: stream error", HTTPStatusError)) {
    return std::unexpected(failed);
  }
  // A JSON null gives an empty optional, and the handler then receives nullptr.
  if (parsed->is_null()) return std::optional<GeminiResponse>();
  GeminiResponse response;
  if (auto s = FromJson(*parsed, response); !s) return std::unexpected(s.error());
  return std::optional<GeminiResponse>(std::move(response));
}

}  // namespace

bool LooksLikeGeminiAPIVersion(std::string_view segment) {
  const std::string s = base::ToLower(base::TrimSpace(segment));
  // Accepts "v" and digits, optionally followed by alpha, beta or alphabeta and an optional whole
  // number. The text is matched after trimming and lowering, so "v1", "v1beta", "V1Alpha2" and
  // "v2alphabeta" pass, while "v1-beta" and "version" fail.
  if (s.size() < 2 || s[0] != 'v' || !IsDigit(s[1])) return false;
  std::size_t i = 1;
  while (i < s.size() && IsDigit(s[i])) ++i;
  std::string_view rest = std::string_view(s).substr(i);
  if (rest.empty()) return true;
  for (std::string_view word : {"alphabeta", "alpha", "beta"}) {
    if (!rest.starts_with(word)) continue;
    std::string_view number = rest.substr(word.size());
    if (number.empty() || IsWholeNumber(number)) return true;
  }
  return false;
}

std::pair<std::string, std::string> SplitGeminiBaseURL(std::string_view base_url) {
  std::string url = base::TrimRight(base::TrimSpace(base_url), "/");
  if (url.empty()) return {};
  auto split = CutURLPath(url);
  // Text that is not a URL is kept whole as the base, with no version.
  if (!split) return {url, ""};
  std::string inner = base::Trim(split->path, "/");
  if (inner.empty()) return {url, ""};
  std::vector<std::string> segments = base::Split(inner, "/");
  if (!LooksLikeGeminiAPIVersion(segments.back())) return {url, ""};
  std::string version = segments.back();
  segments.pop_back();
  std::string path = base::Join(segments, "/");
  if (!path.empty() && split->path.starts_with('/')) path.insert(0, "/");
  std::string rebuilt = std::string(split->head) + path + std::string(split->tail);
  return {base::TrimRight(rebuilt, "/"), std::move(version)};
}

GeminiHTTPOptions BuildGeminiHTTPOptions(std::string_view base_url,
                                         const std::map<std::string, std::string>& headers) {
  GeminiHTTPOptions options;
  std::tie(options.BaseURL, options.APIVersion) = SplitGeminiBaseURL(base_url);
  // Header names are trimmed and canonicalised before being set, and blank names are skipped.
  for (const auto& [key, value] : headers) {
    std::string name = base::TrimSpace(key);
    if (name.empty()) continue;
    SetHeader(options.Headers, CanonicalHeaderKey(name), value);
  }
  return options;
}

base::Result<std::optional<GeminiResponse>> ParseGeminiResponse(std::string_view json) {
  auto parsed = base::Parse(json, kGeminiKeepNumbers);
  if (!parsed) return std::unexpected(parsed.error());
  // A JSON null body gives an empty optional. Unlike stream events, the body is not checked for an
  // error object.
  if (parsed->is_null()) return std::optional<GeminiResponse>();
  GeminiResponse response;
  if (auto s = FromJson(*parsed, response); !s) return std::unexpected(s.error());
  return std::optional<GeminiResponse>(std::move(response));
}

base::Result<GeminiClient> GeminiClient::New(std::string api_key, GeminiHTTPOptions options,
                                             std::shared_ptr<HttpClient> http) {
  // Only a completely empty key is refused here. The key is not trimmed.
  if (api_key.empty()) {
    return std::unexpected(base::Error::New("gemini: an API key is required"));
  }
  GeminiClient client;
  client.base_url_ = std::move(options.BaseURL);
  client.api_version_ = std::move(options.APIVersion);
  // A shared HTTP client lets every client of one adapter reuse its connections. Without one, a
  // new HTTP client is made.
  client.http_ = http ? std::move(http) : NewHttpClient();
  // Content-Type is set before the configured headers, so a configured Content-Type takes its
  // place.
  SetHeader(client.headers_, "Content-Type", "application/json");
  for (auto& [name, value] : options.Headers) SetHeader(client.headers_, name, std::move(value));
  // Last, so that a configured header of the same name cannot replace the key.
  SetHeader(client.headers_, kGeminiAPIKeyHeader, std::move(api_key));
  return client;
}

std::string GeminiClient::URL(std::string_view model, std::string_view method,
                              std::string_view query) const {
  // An empty base falls back to the default. A query in the base is split off here and put back
  // after the method.
  std::string base = base_url_.empty() ? std::string(kGeminiDefaultBaseURL) : base_url_;
  std::string base_query;
  if (std::size_t q = base.find('?'); q != std::string::npos) {
    base_query = base.substr(q + 1);
    base.resize(q);
  }
  // The model names one resource: whatever follows its collection is escaped
  // as a single path segment, so a '/', '?', '#' or ".." in it cannot reach
  // another path, the query or the fragment.
  std::string_view name = model;
  std::string_view collection = "models/";
  for (std::string_view prefix : {"models/", "tunedModels/"}) {
    if (name.starts_with(prefix)) {
      collection = prefix;
      name.remove_prefix(prefix.size());
      break;
    }
  }
  const std::string path = std::string(collection) + base::PathEscape(name);
  std::string url = base::TrimRight(base, "/") + "/" +
                    (api_version_.empty() ? std::string(kGeminiDefaultAPIVersion) : api_version_) +
                    "/" + path + ":" + std::string(method);
  std::string all_query = base_query;
  if (!query.empty()) all_query += (all_query.empty() ? "" : "&") + std::string(query);
  if (!all_query.empty()) url += "?" + all_query;
  return url;
}

base::Request GeminiClient::NewRequest(std::string url, std::string body) const {
  // Every API call is a POST carrying a copy of the client's headers, the API key included.
  return base::Request{
      .method = "POST", .url = std::move(url), .headers = headers_, .body = std::move(body)};
}

base::Result<GeminiResponse> GeminiClient::GenerateContent(const base::Context& ctx,
                                                           std::string_view model,
                                                           std::string body) const {
  auto resp = http_->Do(ctx, NewRequest(URL(model, "generateContent", ""), std::move(body)));
  if (!resp) return std::unexpected(resp.error());
  // Any status above 299 becomes an error carrying the trimmed body and the response's Retry-After
  // value.
  if (resp->status > 299) {
    return std::unexpected(
        WithRetryAfter(HTTPStatusError(resp->status, resp->body), resp->Get("Retry-After")));
  }
  auto parsed = ParseGeminiResponse(resp->body);
  if (!parsed) return std::unexpected(parsed.error());
  // A null body becomes an empty response, which GeminiResponseToMessage then reports as
  // ErrGeminiEmptyCandidates.
  return parsed->value_or(GeminiResponse{});
}

base::Status GeminiClient::StreamGenerateContent(const base::Context& ctx, std::string_view model,
                                                 std::string body,
                                                 const GeminiStreamHandler& on_item) const {
  // "alt=sse" asks for the answer as server-sent events, one JSON response per event.
  base::Request req = NewRequest(URL(model, "streamGenerateContent", "alt=sse"), std::move(body));
  bool finished = false;  // a candidate named its finish reason
  // Set when the handler asks to stop, so the missing-finish check does not report a stop as a cut
  // stream.
  bool stopped = false;
  auto streamed = StreamSSE(
      *http_, ctx, req,
      [&](std::string_view data) -> base::Status {
        auto item = ParseStreamItem(data);
        if (!item) return std::unexpected(item.error());
        if (*item) {
          for (const auto& candidate : (*item)->Candidates) {
            // A finish reason on any candidate of any event marks the stream as finished.
            if (candidate && !candidate->FinishReason.empty()) finished = true;
          }
        }
        if (!on_item(*item ? &**item : nullptr)) {
          stopped = true;
          // ErrStopSSE is returned to end the reading of events once the handler declines.
          return std::unexpected(ErrStopSSE);
        }
        return base::Ok();
      },
      HTTPStatusError);
  if (!streamed) return std::unexpected(streamed.error());
  // A stream that closes without any finish reason, and that the handler did not stop, is reported
  // as incomplete.
  if (!stopped && !finished) return std::unexpected(IncompleteStreamError("gemini:"));
  return base::Ok();
}

}  // namespace nuvrel::sdk::model::providers
