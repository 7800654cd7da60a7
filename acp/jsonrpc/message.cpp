#include "acp/jsonrpc/message.h"

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::acp::jsonrpc {
namespace {

constexpr std::string_view kTypeName = "jsonrpc.Message";

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsJsonSpace(s[pos])) ++pos;
  return pos;
}

base::Error Unexpected(std::string_view s, size_t pos, std::string_view context) {
  if (pos >= s.size()) return base::Error::New("unexpected end of JSON input");
  return base::Errorf("invalid character %q %s", std::string(1, s[pos]), context);
}

// Does a member name select a field? Exact names first, then Go's fold.
bool Selects(std::string_view key, std::string_view field) {
  return key == field || base::EqualFold(key, field);
}

// A text member: null leaves the field as it is, as Go's decoder does.
base::Status ReadText(const Json& value, std::string& out) {
  if (value.is_null()) return base::Ok();
  auto text = base::StringValue(value);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return base::Ok();
}

base::Result<RPCError> ReadError(const Json& value) {
  if (auto st = base::CheckObject(value, "jsonrpc.RPCError"); !st) {
    return std::unexpected(st.error());
  }
  RPCError e;
  auto code = base::GetInt(value, "code");
  if (!code) return std::unexpected(code.error());
  e.Code = *code;
  auto message = base::GetString(value, "message");
  if (!message) return std::unexpected(message.error());
  e.Message = std::move(*message);
  if (const Json* data = base::Field(value, "data"); data != nullptr && !data->is_null()) {
    e.Data = base::MustMarshal(*data);
  }
  return e;
}

// Stores one member; `raw` is its exact text.
base::Status Assign(Message& m, std::string_view key, const Json& value, std::string_view raw) {
  if (Selects(key, "jsonrpc")) return ReadText(value, m.JSONRPC);
  if (Selects(key, "method")) {
    if (!value.is_null()) m.HasMethod = true;
    return ReadText(value, m.Method);
  }
  if (Selects(key, "id")) {
    m.ID = value.is_null() ? std::string() : std::string(raw);
  } else if (Selects(key, "params")) {
    m.Params = std::string(raw);
  } else if (Selects(key, "result")) {
    m.Result = value.is_null() ? std::string() : std::string(raw);
  } else if (Selects(key, "error")) {
    if (value.is_null()) {
      m.Error.reset();
      return base::Ok();
    }
    auto e = ReadError(value);
    if (!e) return std::unexpected(e.error());
    m.Error = std::move(*e);
  }
  return base::Ok();
}

// Walks the members of the object that starts at `pos` (its "{"), handing
// each key, decoded value and exact value text to `member`: the members are
// walked one by one so that each raw value keeps the bytes it was read with;
// the values themselves are parsed by base/json. Returns the position after
// the closing "}". With `cut`, a member that ends the text early is given
// there by its key (when the key was read whole) and fails the walk.
using MemberFunc =
    std::function<base::Status(std::string_view key, const Json& value, std::string_view raw)>;
base::Result<size_t> WalkMembers(std::string_view line, size_t pos, const MemberFunc& member,
                                 std::string* cut = nullptr) {
  if (pos >= line.size()) return std::unexpected(Unexpected(line, pos, ""));
  ++pos;
  const base::JsonParseOptions options{.keep_number_text = true};
  pos = SkipSpace(line, pos);
  if (pos < line.size() && line[pos] == '}') return pos + 1;
  for (;;) {
    pos = SkipSpace(line, pos);
    if (pos >= line.size() || line[pos] != '"') {
      return std::unexpected(Unexpected(line, pos, "looking for beginning of object key string"));
    }
    Json key;
    auto used = base::DecodeFirst(line.substr(pos), key);
    if (!used) return std::unexpected(used.error());
    pos += *used;
    pos = SkipSpace(line, pos);
    if (pos >= line.size() || line[pos] != ':') {
      return std::unexpected(Unexpected(line, pos, "after object key"));
    }
    ++pos;
    pos = SkipSpace(line, pos);
    Json value;
    used = base::DecodeFirst(line.substr(pos), value, options);
    if (!used) {
      if (cut != nullptr) *cut = key.get<std::string>();
      if (base::Is(used.error(), base::ErrJsonEOF())) {
        return std::unexpected(Unexpected(line, line.size(), ""));
      }
      return std::unexpected(used.error());
    }
    if (auto st = member(key.get_ref<const std::string&>(), value, line.substr(pos, *used)); !st) {
      return std::unexpected(st.error());
    }
    pos = SkipSpace(line, pos + *used);
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < line.size() && line[pos] == '}') return pos + 1;
    return std::unexpected(Unexpected(line, pos, "after object key:value pair"));
  }
}

// Appends `,"key":` and the compacted raw text; empty text is left out.
base::Status AppendRaw(std::string& out, std::string_view key, std::string_view raw) {
  if (raw.empty()) return base::Ok();
  auto compact = base::CompactJson(raw);
  if (!compact) return std::unexpected(compact.error());
  out += ",\"";
  out += key;
  out += "\":";
  out += *compact;
  return base::Ok();
}

void AppendText(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  out += base::MustMarshal(Json(text));
}

}  // namespace

base::Result<std::string> EncodeMessage(const Message& m) {
  std::string out = "{\"jsonrpc\":";
  out += base::MustMarshal(Json(m.JSONRPC.empty() ? std::string("2.0") : m.JSONRPC));
  if (auto st = AppendRaw(out, "id", m.ID); !st) return std::unexpected(st.error());
  if (!m.Method.empty()) AppendText(out, "method", m.Method);
  if (auto st = AppendRaw(out, "params", m.Params); !st) return std::unexpected(st.error());
  if (auto st = AppendRaw(out, "result", m.Result); !st) return std::unexpected(st.error());
  if (m.Error) {
    out += ",\"error\":{\"code\":" + std::to_string(m.Error->Code);
    AppendText(out, "message", m.Error->Message);
    if (auto st = AppendRaw(out, "data", m.Error->Data); !st) return std::unexpected(st.error());
    out += '}';
  }
  out += '}';
  return out;
}

base::Result<Message> DecodeMessage(std::string_view line) {
  size_t pos = SkipSpace(line, 0);
  if (pos < line.size() && line[pos] != '{') {
    // Not an object: null is an empty message, anything else is refused.
    auto value = base::Parse(line, {.keep_number_text = true});
    if (!value) return std::unexpected(value.error());
    if (value->is_null()) return Message{};
    return std::unexpected(base::JsonTypeError(*value, kTypeName));
  }
  Message m;
  auto end =
      WalkMembers(line, pos, [&m](std::string_view key, const Json& value, std::string_view raw) {
        return Assign(m, key, value, raw);
      });
  if (!end) return std::unexpected(end.error());
  pos = SkipSpace(line, *end);
  if (pos < line.size()) {
    return std::unexpected(Unexpected(line, pos, "after top-level value"));
  }
  return m;
}

MessageHead DecodeMessageHead(std::string_view head) {
  MessageHead out;
  const size_t start = SkipSpace(head, 0);
  if (start >= head.size() || head[start] != '{') return out;
  std::string cut;
  // A member whose value the head cuts off, or that does not decode, ends
  // what the head tells; a reply's result may be what made it long.
  const char* head_end = head.data() + head.size();
  (void)WalkMembers(
      head, start,
      [&](std::string_view key, const Json& value, std::string_view raw) -> base::Status {
        // A value that reaches the end of the head may go on past it (a
        // number, 12 of 123).
        if (raw.data() + raw.size() == head_end) {
          cut = std::string(key);
          return std::unexpected(base::Error::New("cut"));
        }
        if (Selects(key, "id") && !value.is_null()) out.ID = std::string(raw);
        if (Selects(key, "result") || Selects(key, "error")) out.Reply = true;
        return base::Ok();
      },
      &cut);
  if (Selects(cut, "result") || Selects(cut, "error")) out.Reply = true;
  return out;
}

base::Error FormatRPCError(const std::optional<RPCError>& error) {
  if (!error) return base::Error();
  std::string text = base::Sprintf("acp rpc error %d: %s", error->Code, error->Message);
  std::string data;
  if (!error->Data.empty()) {
    auto value = base::Parse(error->Data, {.keep_number_text = true});
    if (value && value->is_string()) {
      data = value->get<std::string>();
    } else if (value) {
      data = base::MustMarshal(*value);
    } else {
      data = error->Data;
    }
  }
  if (!data.empty() && data != "null") text += " (data: " + data + ")";
  return base::Error::New(std::move(text));
}

std::string MustMarshalRaw(const Json* value) {
  if (value == nullptr) return "null";
  auto text = base::Marshal(*value);
  return text ? std::move(*text) : std::string("null");
}

std::optional<RPCError> DecodeParamsWith(std::string_view params,
                                         const std::function<base::Status(const Json&)>& decode) {
  if (params.empty() || params == "null") return std::nullopt;
  auto tree = base::Parse(params, {.keep_number_text = true});
  if (!tree) return RPCError{kInvalidParams, tree.error().Message(), ""};
  if (auto st = decode(*tree); !st) return RPCError{kInvalidParams, st.error().Message(), ""};
  return std::nullopt;
}

}  // namespace nuvrel::acp::jsonrpc
