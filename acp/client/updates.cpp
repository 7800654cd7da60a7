/*
 * Decodes the "session/update" payloads an agent sends into the Update variant. DecodeUpdate
 * parses the raw text, reads only the sessionUpdate kind, and hands the whole tree to DecodeAs for
 * the matching record. DecodeAs calls that record's FromJson overload. The overloads here list
 * each record's fields through RecordReader via base::DecodeRecord, passing a type name that the
 * decoding code receives along with the fields.
 */
#include "acp/client/updates.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::acp::client {
namespace {

using base::Json;
using base::RecordReader;

// Objects with free keys; null is an empty list, a null element an absent map.
base::Result<std::vector<base::JSONMap>> FreeObjectList(const Json& value) {
  // A null value gives an empty list; any other non-array fails with a type error. The first
  // element that is not a map stops decoding with that element's error.
  std::vector<base::JSONMap> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return std::unexpected(base::JsonTypeError(value, "[]map[string]interface {}"));
  }
  for (const Json& item : value) {
    auto map = base::JSONMapValue(item);
    if (!map) return std::unexpected(map.error());
    out.push_back(std::move(*map));
  }
  return out;
}

// Decodes the whole tree into T and wraps it in Update; the record's decode error passes through
// unchanged.
template <typename T>
base::Result<Update> DecodeAs(const Json& tree) {
  T out{};
  if (auto st = FromJson(tree, out); !st) return std::unexpected(st.error());
  return Update(std::move(out));
}

}  // namespace

base::Status FromJson(const Json& json, ContentChunk& out) {
  return base::DecodeRecord(json, "client.ContentChunk", out, [](RecordReader& r, ContentChunk& v) {
    r.String("sessionUpdate", v.SessionUpdate);
    // The content block is kept as raw text for owners to read on their own terms.
    r.Value("content", base::RawTextValue, v.Content);
  });
}

base::Status FromJson(const Json& json, ConfigOptionUpdate& out) {
  return base::DecodeRecord(json, "client.ConfigOptionUpdate", out,
                            [](RecordReader& r, ConfigOptionUpdate& v) {
                              r.String("sessionUpdate", v.SessionUpdate);
                              r.List("configOptions", v.ConfigOptions, "[]acp.SessionConfigOption");
                            });
}

base::Status FromJson(const Json& json, AvailableCommandsUpdate& out) {
  return base::DecodeRecord(json, "client.AvailableCommandsUpdate", out,
                            [](RecordReader& r, AvailableCommandsUpdate& v) {
                              r.String("sessionUpdate", v.SessionUpdate);
                              // Commands keep whatever keys came, through FreeObjectList.
                              r.Value("availableCommands", FreeObjectList, v.AvailableCommands);
                            });
}

base::Status FromJson(const Json& json, SessionNotification& out) {
  return base::DecodeRecord(json, "client.SessionNotification", out,
                            [](RecordReader& r, SessionNotification& v) {
                              r.String("sessionId", v.SessionID);
                              // The update stays raw here and goes to DecodeUpdate later.
                              r.Value("update", base::RawTextValue, v.Update);
                            });
}

base::Status FromJson(const Json& json, TextChunk& out) {
  return base::DecodeRecord(json, "client.TextChunk", out, [](RecordReader& r, TextChunk& v) {
    r.String("type", v.Type);
    r.String("text", v.Text);
  });
}

base::Result<Update> DecodeUpdate(std::string_view raw) {
  // Empty text is parsed as null, so an absent update goes through the same reader as a null one
  // instead of failing to parse.
  auto tree = base::Parse(raw.empty() ? std::string_view("null") : raw, {.keep_number_text = true});
  if (!tree) return std::unexpected(tree.error());
  std::string kind;
  RecordReader head(*tree, "struct { SessionUpdate string \"json:\\\"sessionUpdate\\\"\" }");
  head.String("sessionUpdate", kind);
  // A sessionUpdate that fails to read ends decoding here, before any record is chosen.
  if (auto st = head.Status(); !st) return std::unexpected(st.error());
  if (kind == schema::kUpdatePlan) return DecodeAs<schema::PlanUpdate>(*tree);
  if (kind == schema::kUpdateToolCall) return DecodeAs<schema::ToolCall>(*tree);
  if (kind == schema::kUpdateToolCallUpdate) return DecodeAs<schema::ToolCallUpdate>(*tree);
  // The three chunk kinds share ContentChunk, which keeps the kind in its SessionUpdate field.
  if (kind == schema::kUpdateUserMessageChunk || kind == schema::kUpdateAgentMessageChunk ||
      kind == schema::kUpdateAgentThoughtChunk) {
    return DecodeAs<ContentChunk>(*tree);
  }
  if (kind == schema::kUpdateCurrentMode) return DecodeAs<schema::CurrentModeUpdate>(*tree);
  if (kind == schema::kUpdateSessionInfo) return DecodeAs<schema::SessionInfoUpdate>(*tree);
  if (kind == schema::kUpdateConfigOption) return DecodeAs<ConfigOptionUpdate>(*tree);
  if (kind == schema::kUpdateAvailableCommands) return DecodeAs<AvailableCommandsUpdate>(*tree);
  // Kinds not listed, such as "usage_update", fail here; the client tests show such updates never
  // reach OnUpdate.
  return std::unexpected(base::Errorf("acp/client: unknown session update %q", kind));
}

}  // namespace nuvrel::acp::client
