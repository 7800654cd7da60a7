#pragma once
// JSON-RPC 2.0 messages as they travel, one JSON object per line, and the
// error object they carry.
//
// Values the connection does not interpret (ids, params, results, error data)
// are kept as their raw JSON text, as they were read: an id is echoed byte for
// byte, and no number passes through a double on the way.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::acp::jsonrpc {

using base::Json;

// Codes the connection answers with itself.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kServerError = -32000;
inline constexpr int64_t kInvalidParams = -32602;

struct RPCError {
  int64_t Code = 0;
  std::string Message{};
  std::string Data{};  // raw JSON text; empty when missing (a read null is missing)
};

// One message; keys are written in the order of the fields, empty ones left
// out (the jsonrpc key always written).
struct Message {
  std::string JSONRPC{};  // "2.0" on everything written
  std::string ID{};       // raw JSON text; empty when there is no id (absent or null)
  std::string Method{};
  std::string Params{};  // raw JSON text; empty when absent (a read null stays "null")
  std::string Result{};  // raw JSON text; empty when missing (a read null is missing)
  std::optional<RPCError> Error{};
  // Read only: the line named a method, even a blank one ("method":""), so
  // it is no reply whatever else it holds. Never written.
  bool HasMethod = false;
};

// The line's JSON text, without "\n"; an empty JSONRPC is written as "2.0".
// Raw values are written compacted, so the text never spans lines; a raw
// value that is not valid JSON fails the encoding.
base::Result<std::string> EncodeMessage(const Message& message);

// Decodes one line (without its "\n"). The JSON value null gives an empty
// message; anything else that is not one message object fails, as do members
// of the wrong type ("method": 5) and a code that is not an integer. Member
// names match without regard to case, as Go's decoder matches them.
base::Result<Message> DecodeMessage(std::string_view line);

// What the head of a line too long to be read tells: the id, when a member
// within the head gives it, and whether the message is a reply (its
// "result" or "error" member begins within the head) rather than a request.
struct MessageHead {
  std::string ID{};  // raw JSON text; empty when the head gives none
  bool Reply = false;
};
MessageHead DecodeMessageHead(std::string_view head);

// "acp rpc error <code>: <message>", with " (data: <data>)" when the error
// carries data other than null or an empty text: a text as it is, any other
// value as its JSON text. None for none.
base::Error FormatRPCError(const std::optional<RPCError>& error);

// The value's JSON text, or "null" for none and for a value that cannot be
// encoded (a NaN).
std::string MustMarshalRaw(const Json* value);

// Decodes a request's params with `decode`: absent or null params are not
// decoded; a failure is -32602 with the parser's or the decoder's text.
std::optional<RPCError> DecodeParamsWith(std::string_view params,
                                         const std::function<base::Status(const Json&)>& decode);

// A request's params as a record, read by the ADL function
// `base::Status FromJson(const base::Json&, T&)`; absent or null params leave
// it empty.
template <typename T>
std::expected<T, RPCError> DecodeParams(std::string_view params) {
  T out{};
  auto err = DecodeParamsWith(params, [&out](const Json& tree) { return FromJson(tree, out); });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

}  // namespace nuvrel::acp::jsonrpc
