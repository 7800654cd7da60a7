#include "sdk/model/providers/http_errors.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/model.h"
#include "sdk/model/tool_args.h"

namespace nuvrel::sdk::model::providers {

namespace {

constexpr std::array<std::string_view, 8> kOverflowPhrases = {
    "context length",  "context window",    "prompt is too long", "too many tokens",
    "maximum context", "input is too long", "token limit",        "max context",
};

bool IsBlank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

}  // namespace

const base::Error ErrStopSSE = base::Error::New("providers: stop sse");

bool LooksLikeContextOverflow(std::string_view body, int status) {
  if (status != 400 && status != 413) return false;
  const std::string lower = base::ToLower(body);
  for (std::string_view phrase : kOverflowPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

base::Error StatusError(const base::Response* resp) {
  if (resp == nullptr) return base::Error::New("model: empty http response");
  return StatusError(resp->status, resp->body);
}

base::Error StatusError(int status, std::string_view body) {
  const std::string text = base::TrimSpace(body.substr(0, kStatusErrorBodyLimit));
  base::Error err = text.empty() ? base::Errorf("model: http status %d", status)
                                 : base::Errorf("model: http status %d body=%s", status, text);
  if (LooksLikeContextOverflow(text, status)) return NewContextOverflowError(err);
  return err;
}

bool SSEReader::Feed(std::string_view chunk) {
  if (ended_) return false;
  lines_.Feed(chunk);
  return Consume();
}

base::Status SSEReader::Finish(const base::Error& read_error) {
  if (!ended_) {
    if (read_error) {
      ended_ = true;
      result_ = base::Errorf("providers: sse scanner: %w", read_error);
    } else {
      lines_.Finish();
      if (Consume()) Dispatch();
      ended_ = true;
    }
  }
  if (result_) return std::unexpected(result_);
  return base::Ok();
}

// Takes out every complete line; false once reading has ended.
bool SSEReader::Consume() {
  for (;;) {
    auto line = lines_.Next();
    if (!line) {
      ended_ = true;
      result_ = base::Errorf("providers: sse scanner: %w", line.error());
      return false;
    }
    if (!line->has_value()) return true;
    const std::string& text = **line;
    if (IsBlank(text)) {
      if (!Dispatch()) return false;
      continue;
    }
    if (text.starts_with("data:")) {
      if (has_pending_) pending_ += '\n';
      pending_ += base::TrimSpace(std::string_view(text).substr(5));
      has_pending_ = true;
    }
    // Event names, ids, retry fields and comments carry nothing we use.
  }
}

// Hands the pending event to the handler; false once reading has ended.
bool SSEReader::Dispatch() {
  if (!has_pending_) return true;
  std::string data = base::TrimSpace(pending_);
  pending_.clear();
  has_pending_ = false;
  if (data.empty()) return true;
  if (data == "[DONE]") {
    ended_ = true;
    return false;
  }
  base::Status status = handler_(data);
  if (status) return true;
  ended_ = true;
  if (!base::Is(status.error(), ErrStopSSE)) result_ = status.error();
  return false;
}

base::Status ReadSSE(std::string_view body, const SSEHandler& handler) {
  SSEReader reader(handler);
  reader.Feed(body);
  return reader.Finish();
}

base::Status StreamSSE(HttpClient& client, const base::Context& ctx, const base::Request& req,
                       const SSEHandler& handler) {
  SSEReader reader(handler);
  int status = 0;
  std::string failure_body;
  auto on_head = [&](const base::Response& head) {
    status = head.status;
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (status > 299) {
      failure_body.append(chunk.substr(0, kStatusErrorBodyLimit - failure_body.size()));
      return failure_body.size() < kStatusErrorBodyLimit;
    }
    return reader.Feed(chunk);
  };
  base::Status sent = client.Stream(ctx, req, on_head, on_chunk);
  if (status == 0) {
    if (!sent) return sent;
    return std::unexpected(StatusError(nullptr));
  }
  // What a failure answer managed to send is used even when reading it failed.
  if (status > 299) return std::unexpected(StatusError(status, failure_body));
  return reader.Finish(sent ? base::Error() : sent.error());
}

std::string ToolArgsRaw(const base::Json& args) {
  if (!args.is_object() || args.empty()) return "{}";
  auto text = base::Marshal(base::SortKeys(args));
  if (!text) return "{}";
  return *text;
}

base::Json ToolArgsMap(std::string_view args) {
  if (IsBlank(args)) return base::Json::object();
  auto parsed = ParseToolCallArgs(args);
  if (!parsed) return base::Json::object();
  return *parsed;
}

}  // namespace nuvrel::sdk::model::providers
