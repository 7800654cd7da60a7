/*
 * Converts the SDK's model requests into Gemini API request bodies and turns the API's answers
 * back into assistant messages and stream events. GeminiState::Generate builds the body with
 * BuildBody, which uses ToGeminiContents for the history, FunctionDeclarations for tools, and a
 * generation config for output limits, JSON mode, response schema and thinking settings. It then
 * makes a GeminiClient for the call and either waits for one answer or streams. Both paths read
 * only the first candidate and split its parts into answer text, thought text and function calls.
 * Each path gives calls unique ids and ends with one turn_done event, while streaming also emits
 * part deltas as chunks arrive. Thought signatures are kept on ToolCall in a "b64:"-prefixed form
 * and are turned back into bytes when the history is replayed.
 */
#include "sdk/model/providers/gemini.h"
#include "sdk/model/providers/adapter.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/gemini_client.h"
#include "sdk/model/providers/http_errors.h"

namespace nuvrel::sdk::model::providers {

// Returned by GeminiResponseToMessage when the first candidate is missing, null or has no content.
const base::Error ErrGeminiEmptyCandidates = base::Error::New("model: empty candidates");

namespace {

// Joins the instruction text and each system message's text into the single systemInstruction
// text.
constexpr char kSystemSeparator[] = "\n\n";
// Joins the text parts, or the thought parts, of one whole answer or of one stream chunk.
constexpr char kPartSeparator[] = "\n";
// Sent as responseMimeType for both the JSON and the schema output modes.
constexpr char kJSONMimeType[] = "application/json";

// ---------------------------------------------------------------------------
// Tool calls

// Merges calls that share a key, in the position of the first.
std::vector<ToolCall> DedupBy(const std::vector<ToolCall>& calls,
                              const std::function<std::string(const ToolCall&, size_t)>& key) {
  std::vector<ToolCall> out;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    // index maps each key to the slot of its first call in out. emplace leaves an existing entry
    // untouched, so a later call with the same key gets fresh == false and finds that slot.
    auto [it, fresh] = index.emplace(key(call, i), out.size());
    if (fresh) {
      out.push_back(call);
      continue;
    }
    ToolCall& merged = out[it->second];
    // The earliest non-blank id and non-empty signature are kept, while a later non-blank name or
    // args replaces the earlier value. For example, {ID "", Name "f", Args "{}"} followed by {ID
    // "a", Name "f", Args ""} under one key merge to ID "a", Name "f", Args "{}".
    if (base::IsBlank(merged.ID)) merged.ID = call.ID;
    if (!base::IsBlank(call.Name)) merged.Name = call.Name;
    if (!base::IsBlank(call.Args)) merged.Args = call.Args;
    if (merged.ThoughtSignature.empty()) merged.ThoughtSignature = call.ThoughtSignature;
  }
  return out;
}

// Gives every call an id no other call of the answer has, so each tool
// result finds its own call. A call keeps the id the API gave it; one without
// takes its function name. When that id is taken already (parallel calls of
// one function, or an id the API repeated), the name or id gets "_2", "_3", ...
void AssignToolCallIDs(std::vector<ToolCall>& calls) {
  // Every id the API gave is collected first, so an id made from a name cannot take an id that a
  // later call already owns.
  std::set<std::string> api_ids;
  for (const ToolCall& call : calls) {
    if (!call.ID.empty()) api_ids.insert(call.ID);
  }
  std::set<std::string> used;
  for (ToolCall& call : calls) {
    const std::string own = call.ID;
    const std::string want = own.empty() ? call.Name : own;
    std::string id = want;
    // A call's own API id is refused only when an earlier call already used it, but a name-derived
    // id also steps past every API id. For example, calls {Name "f"}, {Name "f"}, {ID "f"} get
    // "f_2", "f_3" and "f".
    for (int n = 2; used.contains(id) || (id != own && api_ids.contains(id)); ++n) {
      id = want + "_" + std::to_string(n);
    }
    // used holds the final ids, so two calls that both came with API id "x" end up as "x" and
    // "x_2".
    used.insert(id);
    call.ID = std::move(id);
  }
}

// A call as the API delivered it; its id stays empty when the API gave none.
ToolCall ToolCallOf(const GeminiPart& part) {
  // Called only for parts whose FunctionCall is set. The id is trimmed, so an all-space id counts
  // as none and AssignToolCallIDs later replaces it.
  const GeminiFunctionCall& fn = *part.FunctionCall;
  ToolCall call;
  call.ID = base::TrimSpace(fn.ID);
  call.Name = fn.Name;
  call.Args = ToolArgsRaw(fn.Args.Get());
  if (!part.ThoughtSignature.empty()) {
    // Raw signature bytes are stored in the "b64:" form. AssistantContent decodes them back to
    // bytes before sending them to the API again.
    call.ThoughtSignature = EncodeGeminiThoughtSignature(part.ThoughtSignature);
  }
  return call;
}

// ---------------------------------------------------------------------------
// Request

base::Json TextPartJson(std::string text) {
  base::Json part = base::Json::object();
  part["text"] = std::move(text);
  return part;
}

// Builds one "user" content. Image items become inlineData parts and every other item becomes a
// text part. An image that does not decode fails the whole request.
base::Result<base::Json> UserContent(const Message& message) {
  base::Json parts = base::Json::array();
  std::vector<ContentPart> items = ContentPartsFromParts(message.Parts);
  for (const ContentPart& item : items) {
    if (item.Type == kContentPartImage) {
      // DecodeBase64Image accepts four base64 variants, and re-encoding with the standard alphabet
      // gives the API one form whatever the input used.
      auto bytes = DecodeBase64Image(item.Data);
      if (!bytes) return std::unexpected(bytes.error());
      base::Json blob = base::Json::object();
      blob["mimeType"] = item.MimeType;
      blob["data"] = base::Base64StdEncode(*bytes);
      base::Json part = base::Json::object();
      part["inlineData"] = std::move(blob);
      parts.push_back(std::move(part));
    } else {
      parts.push_back(TextPartJson(item.Text));
    }
  }
  // With no content items, the message's plain text is sent as one part, so the parts list is
  // never empty.
  if (items.empty()) parts.push_back(TextPartJson(message.TextContent()));
  base::Json content = base::Json::object();
  content["role"] = "user";
  content["parts"] = std::move(parts);
  return content;
}

// Whether an assistant message's calls can be replayed. The API wants back
// the signature it gave with a turn's calls; it gives one only on the first
// of parallel calls, so the siblings of a signed call travel with it. Calls
// of a message without any signature (another model's, say) are left out.
bool CallsReplayable(const std::vector<ToolCall>& calls) {
  for (const ToolCall& call : calls) {
    if (!call.ThoughtSignature.empty()) return true;
  }
  return false;
}

// Builds one "model" content from the trimmed text and, when replayable, every call of the
// message, unsigned siblings included. Returns nullopt when neither is left, so an assistant turn
// with nothing to replay disappears from the history.
std::optional<base::Json> AssistantContent(const Message& message) {
  base::Json parts = base::Json::array();
  std::string text = base::TrimSpace(message.TextContent());
  if (!text.empty()) parts.push_back(TextPartJson(std::move(text)));
  std::vector<ToolCall> calls = message.ToolCalls();
  if (CallsReplayable(calls)) {
    for (const ToolCall& call : calls) {
      base::Json fn = base::Json::object();
      fn["name"] = call.Name;
      // The stored args text is turned back into a JSON object with its keys sorted, so equal
      // arguments serialise in one order.
      fn["args"] = base::SortKeys(ToolArgsMap(call.Args));
      base::Json part = base::Json::object();
      part["functionCall"] = std::move(fn);
      if (!call.ThoughtSignature.empty()) {
        // The stored "b64:" form is decoded to the raw bytes and re-encoded as plain standard
        // base64, the form the API's JSON carries for bytes.
        part["thoughtSignature"] =
            base::Base64StdEncode(DecodeGeminiThoughtSignature(call.ThoughtSignature));
      }
      parts.push_back(std::move(part));
    }
  }
  if (parts.empty()) return std::nullopt;
  base::Json content = base::Json::object();
  content["role"] = "model";
  content["parts"] = std::move(parts);
  return content;
}

// Wraps a tool result as a "user" content holding a single functionResponse part. The id goes out
// only when it is not blank, while the name and result are always written.
base::Json ToolContent(const ToolResponse& response) {
  base::Json fn = base::Json::object();
  if (!base::IsBlank(response.ID)) fn["id"] = response.ID;
  fn["name"] = response.Name;
  fn["response"] = base::SortKeys(response.Result.Get());
  base::Json part = base::Json::object();
  part["functionResponse"] = std::move(fn);
  base::Json content = base::Json::object();
  content["role"] = "user";
  content["parts"] = base::Json::array({std::move(part)});
  return content;
}

// contents holds the turns in order. system is the joined instruction text that BuildBody sends as
// systemInstruction.
struct GeminiContents {
  base::Json contents = base::Json::array();
  std::string system;
};

base::Result<GeminiContents> ToGeminiContents(const std::vector<Part>& instructions,
                                              const MessageList& messages) {
  std::vector<std::string> system;
  // The instruction parts are wrapped in a system message only to reuse TextContent. Instruction
  // text comes before any system message's text.
  Message instruction_message{.Role = kRoleSystem, .Parts = CloneParts(instructions)};
  if (std::string text = base::TrimSpace(instruction_message.TextContent()); !text.empty()) {
    system.push_back(std::move(text));
  }

  // A result whose call was left out must go too: the API refuses a function
  // response that answers no call.
  std::set<std::string> replayed_ids;
  // An id lands here when its call sat in a message with no signature. The tool branch skips a
  // result only when its id is here and not also in replayed_ids.
  std::set<std::string> dropped_ids;
  // This pass covers every assistant message before any tool result is placed, so each result is
  // judged against its call wherever the two appear.
  for (const Message& message : messages) {
    if (message.Role != kRoleAssistant) continue;
    std::vector<ToolCall> calls = message.ToolCalls();
    std::set<std::string>& ids = CallsReplayable(calls) ? replayed_ids : dropped_ids;
    for (const ToolCall& call : calls) {
      if (std::string id = base::TrimSpace(call.ID); !id.empty()) ids.insert(std::move(id));
    }
  }

  GeminiContents out;
  // Messages whose role is none of system, user, assistant or tool are left out.
  for (const Message& message : messages) {
    // System messages anywhere in the history move into the system text instead of contents.
    if (message.Role == kRoleSystem) {
      if (std::string text = base::TrimSpace(message.TextContent()); !text.empty()) {
        system.push_back(std::move(text));
      }
    } else if (message.Role == kRoleUser) {
      auto content = UserContent(message);
      if (!content) return std::unexpected(content.error());
      out.contents.push_back(std::move(*content));
    } else if (message.Role == kRoleAssistant) {
      if (auto content = AssistantContent(message)) out.contents.push_back(std::move(*content));
    } else if (message.Role == kRoleTool) {
      std::optional<ToolResponse> response = message.ToolResponse();
      // A tool-role message without a tool response is skipped.
      if (!response) continue;
      const std::string id = base::TrimSpace(response->ID);
      // Results with a blank id, or with an id no assistant call used, are kept. dropped_ids never
      // holds an empty id, because only non-empty trimmed ids are inserted.
      if (dropped_ids.contains(id) && !replayed_ids.contains(id)) continue;
      out.contents.push_back(ToolContent(*response));
    }
  }
  // The result is empty when there is no system text at all, and BuildBody then sends no
  // systemInstruction.
  out.system = base::Join(system, kSystemSeparator);
  return out;
}

// Writes one declaration per function tool. Parameters go out as the full JSON schema under
// parametersJsonSchema, not through GeminiSchemaFromMap.
base::Json FunctionDeclarations(const std::vector<ToolSpec>& specs) {
  base::Json declarations = base::Json::array();
  for (const FunctionToolSpec& fn : FunctionToolDefinitions(specs)) {
    base::Json decl = base::Json::object();
    decl["name"] = fn.Name;
    if (!fn.Description.empty()) decl["description"] = fn.Description;
    // Absent parameters leave the key out rather than sending null or an empty schema.
    if (!fn.Parameters.IsAbsent())
      decl["parametersJsonSchema"] = base::SortKeys(fn.Parameters.Get());
    declarations.push_back(std::move(decl));
  }
  return declarations;
}

// Matching ignores case and surrounding spaces: " Integer " gives "INTEGER". A name outside the
// table, such as "int", gives "TYPE_UNSPECIFIED".
std::string GeminiSchemaType(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"null", "NULL"},     {"array", "ARRAY"},     {"number", "NUMBER"},   {"object", "OBJECT"},
      {"string", "STRING"}, {"boolean", "BOOLEAN"}, {"integer", "INTEGER"},
  };
  auto it = kTypes.find(base::ToLower(base::TrimSpace(type)));
  return it == kTypes.end() ? "TYPE_UNSPECIFIED" : it->second;
}

// The texts of a JSON list, trimmed, without blank ones and non-texts.
std::vector<std::string> StringsOf(const base::Json* value) {
  std::vector<std::string> out;
  // A null or non-array value gives an empty list, which makes the caller omit the key.
  if (value == nullptr || !value->is_array()) return out;
  for (const base::Json& item : *value) {
    if (!item.is_string()) continue;
    std::string text = base::TrimSpace(item.get<std::string>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// The subset of a JSON schema the API's own schema form can carry.
std::optional<base::Json> GeminiSchemaFromMap(const base::Json& schema) {
  // Returns nullopt for non-objects and empty objects, so an unusable property or items schema is
  // dropped instead of being written as {}.
  if (!schema.is_object() || schema.empty()) return std::nullopt;
  base::Json out = base::Json::object();
  // A non-string type, such as a list of types, is not copied.
  if (const base::Json* type = base::Field(schema, "type"); type && type->is_string()) {
    out["type"] = GeminiSchemaType(type->get<std::string>());
  }
  if (const base::Json* desc = base::Field(schema, "description");
      desc && desc->is_string() && !desc->get<std::string>().empty()) {
    out["description"] = *desc;
  }
  // enum and required keep only their non-blank strings, and a list left empty is omitted.
  for (const char* key : {"enum", "required"}) {
    std::vector<std::string> values = StringsOf(base::Field(schema, key));
    if (!values.empty()) out[key] = values;
  }
  // Each property is reduced recursively. properties is written only if at least one property
  // survives, and it is built through a std::map, so names come out sorted.
  if (const base::Json* props = base::Field(schema, "properties");
      props && props->is_object() && !props->empty()) {
    std::map<std::string, base::Json> properties;
    for (const auto& [name, value] : props->items()) {
      if (auto property = GeminiSchemaFromMap(value)) properties[name] = std::move(*property);
    }
    if (!properties.empty()) out["properties"] = base::ObjectFromMap(properties);
  }
  // items is reduced the same way, and it is dropped when it reduces to nothing.
  if (const base::Json* items = base::Field(schema, "items"); items && items->is_object()) {
    if (auto item_schema = GeminiSchemaFromMap(*items)) out["items"] = std::move(*item_schema);
  }
  // Keywords other than type, description, enum, required, properties and items are not copied. An
  // object holding only such keywords, like {"anyOf": [...]}, therefore becomes {} rather than
  // nullopt.
  return out;
}

// The major version in a model name ("models/gemini-2.5-flash" gives 2).
std::optional<std::int64_t> GeminiMajorVersion(std::string_view model) {
  // Everything up to the last '/' is dropped, so "models/gemini-2.5-flash" is read as
  // "gemini-2.5-flash".
  std::string name = base::ToLower(base::TrimSpace(model));
  if (std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t at = name.find("gemini-");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(at + 7);
  std::int64_t version = 0;
  // from_chars stops at the first non-digit, so "2.5-flash" gives 2. A name like "gemini-exp" has
  // no leading digits and gives nullopt.
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
  if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
  return version;
}

// Models from version 3 take a thinking level; older ones a token budget.
std::optional<base::Json> GeminiThinkingConfig(std::string_view model,
                                               const ReasoningConfig& reasoning) {
  const std::string effort = base::ToLower(base::TrimSpace(reasoning.Effort));
  // No thinking config is sent when there is neither an effort nor a positive budget.
  if (effort.empty() && reasoning.BudgetTokens <= 0) return std::nullopt;
  base::Json config = base::Json::object();
  // includeThoughts is false only for effort "none", so an empty effort with only a budget still
  // asks for thoughts.
  config["includeThoughts"] = effort != "none";
  std::optional<std::int64_t> version = GeminiMajorVersion(model);
  // A model whose version cannot be read is treated as version 3 or later.
  if (!version || *version >= 3) {
    static const std::map<std::string, std::string, std::less<>> kLevels = {
        {"minimal", "MINIMAL"}, {"none", "MINIMAL"}, {"low", "LOW"},
        {"medium", "MEDIUM"},   {"high", "HIGH"},    {"xhigh", "HIGH"},
    };
    auto it = kLevels.find(effort);
    // On this path an effort outside the table gives no thinking config at all. That includes an
    // empty effort where only a budget was set.
    if (it == kLevels.end()) return std::nullopt;
    config["thinkingLevel"] = it->second;
    return config;
  }
  static const std::map<std::string, std::int64_t, std::less<>> kBudgets = {
      {"none", 0},      {"minimal", 512}, {"low", 1024},
      {"medium", 4096}, {"high", 8192},   {"xhigh", 8192},
  };
  // For older models, a named effort overrides the budget, and otherwise the given budget or 4096
  // is used. For example, "low" with a budget of 2000 sends 1024, "" with 2000 sends 2000, and
  // "extreme" with none sends 4096.
  std::int64_t budget = reasoning.BudgetTokens > 0 ? reasoning.BudgetTokens : 4096;
  if (auto it = kBudgets.find(effort); it != kBudgets.end()) budget = it->second;
  config["thinkingBudget"] = budget;
  return config;
}

// ---------------------------------------------------------------------------
// Answers

Usage UsageOf(const std::optional<GeminiUsageMetadata>& metadata) {
  // Missing metadata gives a Usage of all zeros.
  if (!metadata) return Usage{};
  return Usage{.PromptTokens = metadata->PromptTokenCount,
               .CachedInputTokens = metadata->CachedContentTokenCount,
               .CompletionTokens = metadata->CandidatesTokenCount,
               .TotalTokens = metadata->TotalTokenCount};
}

const GeminiContent* FirstContent(const GeminiResponse& response) {
  // Only the first candidate is read. The result is null when the list is empty, when that
  // candidate is null or when it has no content.
  if (response.Candidates.empty() || !response.Candidates.front()) return nullptr;
  const auto& content = response.Candidates.front()->Content;
  return content ? &*content : nullptr;
}

// Blank text parts are skipped, and thought-flagged text goes to reasoning. Each joined text is
// trimmed as a whole.
base::Result<Message> GeminiResponseToMessage(const GeminiResponse& response) {
  const GeminiContent* content = FirstContent(response);
  if (content == nullptr) return std::unexpected(ErrGeminiEmptyCandidates);
  std::vector<std::string> texts;
  std::vector<std::string> thoughts;
  std::vector<ToolCall> calls;
  for (const GeminiPart& part : content->Parts) {
    if (part.FunctionCall) {
      calls.push_back(ToolCallOf(part));
    } else if (!base::IsBlank(part.Text)) {
      (part.Thought ? thoughts : texts).push_back(part.Text);
    }
  }
  // Ids are assigned after every call is collected, so suffixes such as "_2" count across the
  // whole answer. Unlike the stream path, calls are not merged first.
  AssignToolCallIDs(calls);
  return MessageFromAssistantParts(base::TrimSpace(base::Join(texts, kPartSeparator)),
                                   base::TrimSpace(base::Join(thoughts, kPartSeparator)), calls);
}

// Every delta uses part index 0. kind alone tells reasoning text from answer text.
StreamEvent DeltaEvent(const char* kind, std::string text) {
  return StreamEvent{
      .Type = kStreamEventPartDelta,
      .PartDelta = model::PartDelta{.Index = 0, .Kind = kind, .TextDelta = std::move(text)}};
}

// ---------------------------------------------------------------------------
// The adapter

struct GeminiState {
  // The model name, used both in the request URL and as Response::Model on every turn_done event.
  std::string name;
  std::string provider;
  // The API key handed to each GeminiClient. When it is empty, every call fails in
  // GeminiClient::New.
  std::string token;
  GeminiHTTPOptions http_options;
  std::shared_ptr<HttpClient> http_client;
  // Zero or less means non-streaming calls get no timeout of their own.
  base::Duration request_timeout{0};
  // The default maxOutputTokens. A positive per-request value replaces it.
  std::int64_t max_output_tok = 0;
  std::int64_t context_window_tokens = 0;

  base::Result<std::string> BuildBody(const Request& request) const {
    auto contents = ToGeminiContents(request.Instructions, request.Messages);
    if (!contents) return std::unexpected(contents.error());
    base::Json body = base::Json::object();
    body["contents"] = std::move(contents->contents);
    // systemInstruction is left out when there is no non-blank system text.
    if (!base::IsBlank(contents->system)) {
      base::Json system = base::Json::object();
      system["parts"] = base::Json::array({TextPartJson(contents->system)});
      body["systemInstruction"] = std::move(system);
    }
    // tools is sent only when at least one function declaration exists, wrapped as a single tool
    // entry.
    base::Json declarations = FunctionDeclarations(request.Tools);
    if (!declarations.empty()) {
      base::Json tool = base::Json::object();
      tool["functionDeclarations"] = std::move(declarations);
      body["tools"] = base::Json::array({std::move(tool)});
    }

    base::Json config = base::Json::object();
    // For example, an adapter default of 2048 with a request value of 0 sends 2048, and a request
    // value of 512 sends 512. When both are zero the key is omitted.
    std::int64_t max_tokens = max_output_tok;
    if (request.Output && request.Output->MaxOutputTokens > 0) {
      max_tokens = request.Output->MaxOutputTokens;
    }
    if (max_tokens > 0) config["maxOutputTokens"] = max_tokens;
    if (request.Output) {
      const std::string& mode = request.Output->Mode;
      // Both the JSON and schema modes ask for JSON output. Only schema mode adds responseSchema,
      // and only when the schema reduces to something.
      if (mode == kOutputModeJSON || mode == kOutputModeSchema) {
        config["responseMimeType"] = kJSONMimeType;
      }
      if (mode == kOutputModeSchema) {
        if (auto schema = GeminiSchemaFromMap(request.Output->JSONSchema.Get())) {
          config["responseSchema"] = std::move(*schema);
        }
      }
    }
    // Thinking settings depend on the adapter's model name, because version 3 models take a level
    // and older ones take a budget.
    if (auto thinking = GeminiThinkingConfig(name, request.Reasoning)) {
      config["thinkingConfig"] = std::move(*thinking);
    }
    // generationConfig is omitted entirely when no setting was added.
    if (!config.empty()) body["generationConfig"] = std::move(config);
    return base::Marshal(body);
  }

  // Every outcome reaches the caller through yield. That is either one error with an empty event,
  // or the stream's events, or one turn_done event for a single call.
  void Generate(const base::Context& ctx, const Request& request,
                const base::Yield2<StreamEvent, base::Error>& yield) const {
    auto body = BuildBody(request);
    if (!body) {
      yield(StreamEvent{}, body.error());
      return;
    }
    // A client is made for each call. This is where a missing API key turns into an error.
    auto client = GeminiClient::New(token, http_options, http_client);
    if (!client) {
      yield(StreamEvent{}, client.error());
      return;
    }
    if (request.Stream) {
      Stream(ctx, *client, std::move(*body), yield);
      return;
    }

    base::Context call_ctx = ctx;
    std::function<void()> cancel;
    // The timeout is applied only to the single-call path. Streaming uses ctx as given.
    if (request_timeout.count() > 0)
      std::tie(call_ctx, cancel) = base::WithTimeout(ctx, request_timeout);
    auto reply = client->GenerateContent(call_ctx, name, std::move(*body));
    // The timeout's cancel function is released as soon as the call returns, before the reply is
    // examined.
    if (cancel) cancel();
    if (!reply) {
      yield(StreamEvent{}, reply.error());
      return;
    }
    auto message = GeminiResponseToMessage(*reply);
    if (!message) {
      yield(StreamEvent{}, message.error());
      return;
    }
    // Usage comes from the reply's metadata, and it is all zeros when the reply has none.
    yield(TurnDone(std::move(*message), UsageOf(reply->UsageMetadata)), base::Error());
  }

  // Streams are bounded only by the caller's context.
  void Stream(const base::Context& ctx, const GeminiClient& client, std::string body,
              const base::Yield2<StreamEvent, base::Error>& yield) const {
    // text and reasoning collect every chunk for the final message, while each chunk's new text is
    // also forwarded as a delta.
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> calls;
    Usage usage;
    // Records that the caller's yield returned false. The stream then stops, and nothing more is
    // yielded, not even an error or turn_done.
    bool declined = false;
    auto pass = [&](const char* kind, std::string delta) {
      if (!yield(DeltaEvent(kind, std::move(delta)), base::Error())) declined = true;
      return !declined;
    };
    base::Status streamed =
        client.StreamGenerateContent(ctx, name, std::move(body), [&](const GeminiResponse* item) {
          // Null events carry nothing and are passed over without ending the stream.
          if (item == nullptr) return true;
          // Usage is replaced on every chunk, and a chunk without metadata sets it back to zeros.
          // The final value is the last chunk's.
          usage = UsageOf(item->UsageMetadata);
          const GeminiContent* content = FirstContent(*item);
          if (content == nullptr) return true;
          std::vector<std::string> texts;
          std::vector<std::string> thoughts;
          // Unlike the whole-answer path, whitespace-only text is kept and forwarded here.
          for (const GeminiPart& part : content->Parts) {
            if (part.FunctionCall) {
              // Calls are stored as delivered. Repeats are merged only after the stream ends.
              calls.push_back(ToolCallOf(part));
            } else if (!part.Text.empty()) {
              (part.Thought ? thoughts : texts).push_back(part.Text);
            }
          }
          // Within one chunk, the reasoning delta is sent before the text delta.
          if (!thoughts.empty()) {
            std::string delta = base::Join(thoughts, kPartSeparator);
            reasoning += delta;
            if (!pass(kPartReasoning, std::move(delta))) return false;
          }
          if (!texts.empty()) {
            std::string delta = base::Join(texts, kPartSeparator);
            text += delta;
            if (!pass(kPartText, std::move(delta))) return false;
          }
          return true;
        });
    // This is checked before the status, so a stop asked for by the caller never yields an error,
    // whatever status the stream returned.
    if (declined) return;
    if (!streamed) {
      yield(StreamEvent{}, streamed.error());
      return;
    }
    // A call the API delivers again carries the id it had; calls without an
    // id are each their own call.
    calls = DedupBy(calls, [](const ToolCall& call, size_t i) {
      // For example, two calls with ID "a" and Name "f" merge into one. Two calls without ids get
      // keys "#0" and "#1" and stay apart even when they are identical.
      return call.ID.empty() ? "#" + std::to_string(i) : call.ID + "|" + call.Name;
    });
    AssignToolCallIDs(calls);
    // The collected text is passed untrimmed, unlike the whole-answer path.
    yield(TurnDone(MessageFromAssistantParts(text, reasoning, calls), usage), base::Error());
  }

  // Builds the single closing event with StepComplete and TurnComplete set, a completed status,
  // the given usage, and the adapter's model and provider names.
  StreamEvent TurnDone(Message message, Usage usage) const {
    Response response;
    response.Message = std::move(message);
    response.StepComplete = true;
    response.TurnComplete = true;
    response.Status = kResponseStatusCompleted;
    response.Model = name;
    response.Provider = provider;
    response.Usage = usage;
    return StreamEvent{.Type = kStreamEventTurnDone, .Response = std::move(response)};
  }
};

using GeminiLLM = AdapterLLM<GeminiState>;

}  // namespace

std::shared_ptr<LLM> NewGemini(std::string token, Config config) {
  auto state = std::make_shared<GeminiState>();
  state->name = config.Model;
  state->provider = config.Provider;
  state->token = std::move(token);
  // The base URL is split into a base and an API version, and headers are stored under canonical
  // names. See BuildGeminiHTTPOptions.
  state->http_options = BuildGeminiHTTPOptions(config.BaseURL, config.Headers);
  // Each call makes its own API client; they share one HTTP client, so the
  // calls of this adapter reuse its connections.
  state->http_client = config.HTTPClient ? config.HTTPClient : NewHttpClient();
  // A zero timeout leaves non-streaming calls bounded only by the caller's context.
  state->request_timeout = config.Timeout;
  state->max_output_tok = config.MaxOutputTok;
  state->context_window_tokens = config.ContextWindowTokens;
  return std::make_shared<GeminiLLM>(std::move(state));
}

std::vector<ToolCall> DedupToolCalls(const std::vector<ToolCall>& calls) {
  return DedupBy(calls, [](const ToolCall& call, size_t) {
    std::string id = base::TrimSpace(call.ID);
    // For example, two id-less calls to "f" with args {"x":1} merge, while args {"x":1} and
    // {"x":2} stay separate. Two id-less calls to "f" with blank args merge on the name alone.
    if (!id.empty()) return id + "|" + call.Name;
    std::string args = base::TrimSpace(call.Args);
    if (!args.empty()) return call.Name + "|" + args;
    return call.Name;
  });
}

std::string DecodeGeminiThoughtSignature(std::string_view signature) {
  if (signature.starts_with(kGeminiSignaturePrefix)) {
    auto bytes =
        base::Base64StdDecode(signature.substr(std::string_view(kGeminiSignaturePrefix).size()));
    // A "b64:" prefix followed by invalid base64 falls through, and the whole text, prefix
    // included, comes back as the bytes.
    if (bytes) return std::move(*bytes);
  }
  return std::string(signature);
}

std::string EncodeGeminiThoughtSignature(std::string_view bytes) {
  return kGeminiSignaturePrefix + base::Base64StdEncode(bytes);
}

base::Result<std::string> DecodeBase64Image(std::string_view data) {
  const std::string text = base::TrimSpace(data);
  if (text.empty()) return std::unexpected(base::Error::New("model: invalid empty image content"));
  // The decoders are tried in order (standard, unpadded standard, URL-safe, unpadded URL-safe) and
  // the first success is returned.
  for (auto decode : {&base::Base64StdDecode, &base::Base64RawStdDecode, &base::Base64URLDecode,
                      &base::Base64RawURLDecode}) {
    if (auto bytes = decode(text)) return bytes;
  }
  return std::unexpected(base::Error::New("model: invalid base64 image content"));
}

}  // namespace nuvrel::sdk::model::providers
