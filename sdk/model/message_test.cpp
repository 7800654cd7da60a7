/*
 * Tests for the message model: the constructors that build a Message from text, reasoning, content
 * parts and tool calls, the accessors that read parts back, tool-result JSON encoding, tool
 * responses and deep cloning. Most tests compare whole messages through Shape, which flattens each
 * part to one string, so a single ElementsAre or vector comparison checks kind, payload and order
 * together. Clone and copy tests use Encode instead: they serialise the source, mutate the copy at
 * every depth, and require the source's encoding to be unchanged. ImageInput and FullMessage come
 * from the shared test records; the expectations here show ImageInput is an inline PNG named a.png
 * with data b64.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/model/message.h"
#include "sdk/model/test_records.h"
#include "sdk/model/tool_input.h"

namespace nuvrel::sdk::model {
namespace {

using base::Json;

using test_records::FullMessage;
using test_records::ImageInput;

// Serialising through ToJson turns a message into one string, so equality and later mutation of a
// copy can be checked by comparing strings.
std::string Encode(const Message& m) {
  return test_records::Encode(ToJson(m));
}

// A compact description of a message's parts, to compare whole messages in
// one line: "text:hi", "media:image/png:b64", "reasoning:...", "tool_use:id".
std::vector<std::string> Shape(const Message& m) {
  std::vector<std::string> out;
  for (const Part& p : m.Parts) {
    if (p.Text) {
      out.push_back(p.Kind + ":" + p.Text->Text);
    } else if (p.Media) {
      out.push_back(p.Kind + ":" + p.Media->MimeType + ":" + p.Media->Source.Data);
    } else if (p.Reasoning) {
      // Absent visible text prints as <absent>, so a reasoning part with no text is told apart
      // from one whose text is empty.
      out.push_back(p.Kind + ":" + p.Reasoning->VisibleText.value_or("<absent>") + ":" +
                    p.Reasoning->Visibility);
    } else if (p.ToolUse) {
      // The input is shown as stored, that is after any normalisation the constructors apply.
      out.push_back(p.Kind + ":" + p.ToolUse->ID + ":" + p.ToolUse->Input);
    } else {
      // A part with none of these four payloads, such as a tool result or file reference, shows
      // only its kind followed by a question mark.
      out.push_back(p.Kind + ":?");
    }
  }
  return out;
}

// The input form that the content-part constructors take, here with the text type.
ContentPart TextInput(std::string text) {
  return ContentPart{.Type = "text", .Text = std::move(text)};
}

// An empty string gives no parts at all, while white space alone is kept verbatim as a text part,
// and a fresh message carries no Origin.
TEST(TextMessageTest, EmptyTextHasNoPartsButBlankTextIsKept) {
  EXPECT_TRUE(NewTextMessage("user", "").Parts.empty());
  Message blank = NewTextMessage("user", "  ");
  EXPECT_EQ(blank.Role, "user");
  EXPECT_THAT(Shape(blank), testing::ElementsAre("text:  "));
  EXPECT_FALSE(blank.Origin.has_value());
}

// Empty reasoning text gives no part even when a visibility is given; an empty visibility becomes
// visible, and the text is kept untrimmed as " why " shows.
TEST(ReasoningMessageTest, VisibilityDefaultsToVisible) {
  EXPECT_TRUE(NewReasoningMessage("assistant", "", "redacted").Parts.empty());
  EXPECT_THAT(Shape(NewReasoningMessage("assistant", " why ", "")),
              testing::ElementsAre("reasoning: why :visible"));
  EXPECT_THAT(Shape(NewReasoningMessage("assistant", "x", "redacted")),
              testing::ElementsAre("reasoning:x:redacted"));
}

TEST(MessageFromTextAndContentPartsTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ContentPart> parts;
    std::vector<std::string> want;
  };
  // The prompt text is dropped when the attached parts already hold non-blank text and prepended
  // otherwise; blank prompt text adds nothing, and kept text is never trimmed.
  const std::vector<Case> cases = {
      {"blank text, no parts", "  ", {}, {}},
      {"text only", "hi", {}, {"text:hi"}},
      {"text and image", "hi", {ImageInput()}, {"text:hi", "media:image/png:b64"}},
      {"attached text carries the prompt",
       "hi",
       {TextInput("hello"), ImageInput()},
       {"text:hello", "media:image/png:b64"}},
      {"blank attached text does not", "hi", {TextInput("  ")}, {"text:hi", "text:  "}},
      {"text kept untrimmed", " hi ", {ImageInput()}, {"text: hi ", "media:image/png:b64"}},
      {"blank text with parts", "", {ImageInput()}, {"media:image/png:b64"}},
  };
  // Each failure is reported with the case name so a table row can be found.
  for (const Case& c : cases) {
    Message m = MessageFromTextAndContentParts("user", c.text, c.parts);
    EXPECT_EQ(m.Role, "user") << c.name;
    EXPECT_EQ(Shape(m), c.want) << c.name;
  }
}

// Any content type other than image becomes a text part, even audio with empty text, and the input
// order is kept.
TEST(MessageFromContentPartsTest, ImagesBecomeInlineMediaEverythingElseText) {
  Message m = MessageFromContentParts(
      "user", {ImageInput(), ContentPart{.Type = "audio", .Text = ""}, TextInput(" x ")});
  ASSERT_EQ(m.Parts.size(), 3u);
  const Part& image = m.Parts[0];
  ASSERT_TRUE(image.Media.has_value());
  EXPECT_EQ(image.Kind, "media");
  EXPECT_EQ(image.Media->Modality, "image");
  EXPECT_EQ(image.Media->Source.Kind, "inline");
  EXPECT_EQ(image.Media->Name, "a.png");
  EXPECT_THAT(Shape(m), testing::ElementsAre("media:image/png:b64", "text:", "text: x "));
  // No content parts give a message with no parts.
  EXPECT_TRUE(MessageFromContentParts("user", {}).Parts.empty());
}

// Starts from one text and one inline image part, then appends four variants that must all be
// dropped: an image by URL, a non-image inline medium, a text kind with no payload, and a text
// payload under another kind.
TEST(ContentPartsFromPartsTest, KeepsTextAndInlineImagesOnly) {
  Message source = MessageFromContentParts("user", {TextInput(""), ImageInput()});
  std::vector<Part> parts = source.Parts;

  Part url_image = parts[1];
  url_image.Media->Source = MediaSource{.Kind = "url", .URI = "https://x"};
  Part audio = parts[1];
  audio.Media->Modality = "audio";
  Part text_without_payload{.Kind = "text"};
  Part payload_under_wrong_kind = parts[0];
  payload_under_wrong_kind.Kind = "json";
  parts.insert(parts.end(), {url_image, audio, text_without_payload, payload_under_wrong_kind});

  std::vector<ContentPart> got = ContentPartsFromParts(parts);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "text");
  // An empty text part still converts, so text is kept by kind and payload, not by content.
  EXPECT_EQ(got[0].Text, "");
  EXPECT_EQ(got[1].Type, "image");
  EXPECT_EQ(got[1].MimeType, "image/png");
  EXPECT_EQ(got[1].Data, "b64");
  EXPECT_EQ(got[1].FileName, "a.png");
  EXPECT_TRUE(ContentPartsFromParts({}).empty());
}

TEST(ToolCallMessagesTest, ToolCallsBecomeToolUseParts) {
  std::vector<ToolCall> calls = {
      {.ID = "c1", .Name = "BASH", .Args = " ls -la ", .ThoughtSignature = " sig "},
      {.ID = "c2", .Name = "READ", .Args = R"( {"path":"a"} )", .ThoughtSignature = "   "},
      {.ID = "c3", .Name = "PLAN", .Args = "", .ThoughtSignature = ""},
  };
  // The note comes first as an untrimmed text part, then one tool_use part per call in the given
  // order.
  Message m = MessageFromToolCalls("assistant", calls, " note ");
  ASSERT_EQ(m.Parts.size(), 4u);
  EXPECT_EQ(m.Parts[0].Text->Text, " note ");
  const ToolUsePart& bash = *m.Parts[1].ToolUse;
  EXPECT_EQ(m.Parts[1].Kind, "tool_use");
  // Plain-text args are trimmed and then stored in NormalizeToolUseInput's form, while the JSON
  // args of c2 are stored just trimmed.
  EXPECT_EQ(bash.Input, NormalizeToolUseInput("ls -la"));
  ASSERT_TRUE(bash.Replay.has_value());
  EXPECT_EQ(bash.Replay->Token, " sig ");  // stored untrimmed
  // No provider is passed to MessageFromToolCalls, so the replay record has an empty provider.
  EXPECT_EQ(bash.Replay->Provider, "");
  EXPECT_EQ(m.Parts[2].ToolUse->Input, R"({"path":"a"})");
  // A signature of only spaces gives no Replay at all rather than an empty one.
  EXPECT_FALSE(m.Parts[2].ToolUse->Replay.has_value());
  EXPECT_EQ(m.Parts[3].ToolUse->Input, "");

  // ToolCalls reverses the conversion: args come back as the trimmed original text rather than the
  // stored form, and signatures come back trimmed.
  std::vector<ToolCall> back = m.ToolCalls();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Args, "ls -la");
  EXPECT_EQ(back[0].ThoughtSignature, "sig");  // read back trimmed
  EXPECT_EQ(back[1].Args, R"({"path":"a"})");
  EXPECT_EQ(back[1].ThoughtSignature, "");
  EXPECT_EQ(back[2].Args, "");

  // With no calls and a blank note the message has no parts at all.
  EXPECT_THAT(Shape(MessageFromToolCalls("assistant", {}, "  ")), testing::IsEmpty());
}

TEST(ToolCallMessagesTest, AssistantPartsComeReasoningTextThenCalls) {
  // The text is passed before the reasoning, yet reasoning is placed first in the result.
  Message m = MessageFromAssistantParts(" answer ", " thought ", {{.ID = "c1", .Args = "{}"}});
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_THAT(Shape(m), testing::ElementsAre("reasoning: thought :visible", "text: answer ",
                                             "tool_use:c1:{}"));
  // Blank text and reasoning of only a newline are both dropped.
  EXPECT_THAT(Shape(MessageFromAssistantParts(" ", "\n", {})), testing::IsEmpty());
}

// Parts are interleaved so that the joins must skip the empty text and the absent reasoning while
// keeping the order of the rest.
TEST(AccessorsTest, TextAndReasoningJoinNonEmptyTexts) {
  Message m;
  m.Parts.push_back(NewTextMessage("user", "a").Parts[0]);
  m.Parts.push_back(NewReasoningMessage("user", "r1", "").Parts[0]);
  m.Parts.push_back(Part{.Kind = "text", .Text = TextPart{""}});
  m.Parts.push_back(NewTextMessage("user", "b").Parts[0]);
  m.Parts.push_back(Part{.Kind = "reasoning", .Reasoning = ReasoningPart{}});  // absent text
  m.Parts.push_back(NewReasoningMessage("user", "r2", "").Parts[0]);
  EXPECT_EQ(m.TextContent(), "a\nb");
  EXPECT_EQ(m.ReasoningText(), "r1\nr2");
  // ReasoningParts returns every reasoning part, including the one with absent text that
  // ReasoningText skips.
  EXPECT_EQ(m.ReasoningParts().size(), 3u);
  // A message with no parts gives an empty string, not an error.
  EXPECT_EQ(Message{}.TextContent(), "");
}

TEST(AccessorsTest, HasMediaComparesModalityExactly) {
  Message with_image = MessageFromContentParts("user", {ImageInput()});
  Message text_only = NewTextMessage("user", "x");
  struct Case {
    const Message* message;
    std::string modality;
    bool want;
  };
  // An empty modality matches any media, and the comparison is case-sensitive, so "Image" does not
  // match "image".
  const std::vector<Case> cases = {
      {&with_image, "", true},       {&with_image, "image", true}, {&with_image, "Image", false},
      {&with_image, "audio", false}, {&text_only, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message->HasMedia(c.modality), c.want) << c.modality;
  }
  EXPECT_TRUE(with_image.HasImages());
  EXPECT_FALSE(text_only.HasImages());
}

TEST(ToolResultTest, JSONPartHoldsSortedEncodingOfTheResult) {
  Json result = Json::object();
  result["z"] = 1;
  result["a"] = Json{{"y", true}, {"b", "<x>"}};
  Part p = NewToolResultJSONPart("c1", "READ", result, true);
  EXPECT_EQ(p.Kind, "tool_result");
  ASSERT_TRUE(p.ToolResult.has_value());
  EXPECT_EQ(p.ToolResult->ToolUseID, "c1");
  EXPECT_EQ(p.ToolResult->Name, "READ");
  EXPECT_TRUE(p.ToolResult->IsError);
  ASSERT_EQ(p.ToolResult->Content.size(), 1u);
  EXPECT_EQ(p.ToolResult->Content[0].Kind, "json");
  EXPECT_EQ(p.ToolResult->Content[0].JSONValue(), R"({"a":{"b":"\u003cx\u003e","y":true},"z":1})");

  // A null result still makes a JSON part, whose value is the text null.
  EXPECT_EQ(NewToolResultJSONPart("c", "n", Json(), false).ToolResult->Content[0].JSON->Value,
            "null");
  // NaN cannot be encoded: the part keeps a JSON payload with an empty value, and JSONValue
  // reports it as absent rather than as an empty string.
  Json bad = Json::object();
  bad["nan"] = std::nan("");
  const Part unencodable = NewToolResultJSONPart("c", "n", bad, false);
  ASSERT_TRUE(unencodable.ToolResult->Content[0].JSON.has_value());
  EXPECT_EQ(unencodable.ToolResult->Content[0].JSON->Value, "");
  EXPECT_FALSE(unencodable.ToolResult->Content[0].JSONValue().has_value());
}

// The cases cover nested objects, objects inside arrays, a top-level array, mixed-case keys and a
// bare string, each checked against the sorted marshalling of the same value.
TEST(ToolResultTest, JSONPartIsSortedAtEveryDepthWhateverOrderTheResultHolds) {
  const char* results[] = {
      R"({"a":1,"b":{"c":[{"d":1,"e":2}],"f":"<"}})",  // already in order
      R"({"b":1,"a":2})",
      R"({"a":{"c":1,"b":2}})",
      R"({"a":[{"y":1,"x":2}],"b":3})",
      R"([{"b":1,"a":2},3])",
      R"({"A":1,"B":2,"a":3,"b":4})",
      R"({"b":1,"B":2})",
      R"("text")",
  };
  for (const char* text : results) {
    // Each string is valid JSON here; an unparsable one would fall back to null and still be
    // compared.
    const Json result = base::Parse(text).value_or(Json());
    EXPECT_EQ(NewToolResultJSONPart("c", "n", result, false).ToolResult->Content[0].JSON->Value,
              base::Marshal(base::SortKeys(result)).value_or("<failed>"))
        << text;
  }
}

// Each message built here holds a first tool result under test and a second, valid one, to show
// that only the first tool result is read.
TEST(ToolResultTest, ToolResponseDecodesFirstResultObjectOrGivesEmptyMap) {
  auto response_of = [](std::vector<Part> content) {
    Message m{.Role = "tool"};
    m.Parts.push_back(Part{.Kind = "tool_result",
                           .ToolResult = ToolResultPart{
                               .ToolUseID = "c1", .Name = "READ", .Content = std::move(content)}});
    m.Parts.push_back(NewToolResultJSONPart("c2", "LIST", Json{{"second", 1}}, false));
    return m.ToolResponse();
  };
  auto json_part = [](std::string value) {
    return Part{.Kind = "json", .JSON = JSONPart{std::move(value)}};
  };

  auto object = response_of({json_part(R"({"ok":true,"n":2})")});
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->ID, "c1");
  EXPECT_EQ(object->Name, "READ");
  // The decoded object keeps the key order of the stored text, ok before n.
  EXPECT_EQ(base::Marshal(*object->Result).value_or(""), R"({"ok":true,"n":2})");

  // Plain text, an array, null, broken JSON and no content all give an empty object result rather
  // than no response.
  const std::vector<std::vector<Part>> empty_results = {
      {NewTextMessage("tool", "plain").Parts[0]},
      {json_part("[1,2]")},
      {json_part("null")},
      {json_part("{broken")},
      {},
  };
  for (const auto& content : empty_results) {
    auto got = response_of(content);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->Result->is_object());
    EXPECT_TRUE(got->Result->empty());
  }

  // A message without any tool result part has no tool response.
  EXPECT_FALSE(NewTextMessage("tool", "x").ToolResponse().has_value());
}

TEST(CloneTest, ClonesShareNothingWithTheSource) {
  const Message source = FullMessage();
  const std::string before = Encode(source);

  Message clone = CloneMessage(source);
  EXPECT_EQ(Encode(clone), before);

  // Every nested level of the clone is mutated in turn, from the reasoning text, replay token and
  // provider details to tool input, result content, file reference, origin and the part list
  // itself.
  clone.Role = "user";
  clone.Parts[0].Reasoning->VisibleText->append("!");
  clone.Parts[0].Reasoning->Replay->Token = "changed";
  clone.Parts[0].Reasoning->ProviderDetails["anthropic"][2] = 'X';
  clone.Parts[1].Text->Text = "changed";
  clone.Parts[2].ToolUse->Input[0] = '[';
  clone.Parts[2].ToolUse->ProviderDetails.clear();
  clone.Parts[3].ToolResult->Content[0].JSON->Value = "{}";
  clone.Parts[3].ToolResult->Content[1].Media->Source.Data = "other";
  clone.Parts[3].ToolResult->Content.pop_back();
  clone.Parts[4].FileRef->Name = "g";
  clone.Origin->Model = "other";
  clone.Parts.pop_back();

  // The source's encoding is unchanged, so none of those levels is shared with the clone.
  EXPECT_EQ(Encode(source), before);

  // Clearing one element of the cloned list leaves the other intact, so list elements share
  // nothing either.
  std::vector<Message> list = CloneMessages({source, source});
  list[1].Parts.clear();
  EXPECT_EQ(Encode(list[0]), before);
  EXPECT_TRUE(CloneMessages({}).empty());
  EXPECT_TRUE(CloneParts({}).empty());
}

// An empty visible text and an absent one must survive cloning as different values.
TEST(CloneTest, KeepsAbsentAndEmptyVisibleTextApart) {
  Message m;
  m.Parts.push_back(Part{.Kind = "reasoning", .Reasoning = ReasoningPart{.VisibleText = ""}});
  m.Parts.push_back(Part{.Kind = "reasoning", .Reasoning = ReasoningPart{}});
  std::vector<ReasoningPart> got = CloneMessage(m).ReasoningParts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].VisibleText, std::optional<std::string>(""));
  EXPECT_EQ(got[1].VisibleText, std::nullopt);
}

// The accessors return copies: editing the replay token, a result's JSON or reasoning provider
// details leaves the source's encoding unchanged.
TEST(AccessorsTest, ToolUsesAndResultsAreCopies) {
  const Message source = FullMessage();
  const std::string before = Encode(source);
  std::vector<ToolUsePart> uses = source.ToolUses();
  ASSERT_EQ(uses.size(), 1u);
  // Tool-use input is returned in its stored, normalised form, unlike ToolCalls which returns the
  // plain args.
  EXPECT_EQ(uses[0].Input, NormalizeToolUseInput("ls"));  // still wrapped
  uses[0].Replay->Token = "x";
  std::vector<ToolResultPart> results = source.ToolResults();
  ASSERT_EQ(results.size(), 1u);
  results[0].Content[0].JSON->Value = "1";
  std::vector<ReasoningPart> reasoning = source.ReasoningParts();
  reasoning[0].ProviderDetails.clear();
  EXPECT_EQ(Encode(source), before);
}

}  // namespace
}  // namespace nuvrel::sdk::model
