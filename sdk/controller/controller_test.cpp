/*
 * Tests the controller contract's normalising copies and its JSON form: which text gets trimmed,
 * what is left untouched, which keys an encoding omits, round trips through FromJson, and that a
 * failed decode leaves its target as it was. Helpers build padded references and sessions whose
 * trimmed forms every normalise test checks in the same way. JSON is turned into text so each case
 * compares a whole encoding, including key order and missing keys, as one string.
 */
#include "sdk/controller/controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::controller {
namespace {

using base::Json;

// Comparing the marshalled text rather than JSON values means an extra key, a missing key or a
// change in key order each fails the test.
std::string Encode(const Json& json) {
  return base::MustMarshal(json);
}

// Encoding of a default session: even an empty one writes its controller's attachment time and its
// creation and update times as the zero time, so every encoded request that holds a session
// carries this text.
constexpr char kZeroSession[] =
    R"({"controller":{"attached_at":"0001-01-01T00:00:00Z"},)"
    R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})";

// Approves any tool call; the tests use it only to check that the shared pointer survives
// normalising and that JSON drops it.
class AllowAll : public ApprovalRequester {
 public:
  base::Result<ApprovalResponse> RequestControllerApproval(const base::Context&,
                                                           const ApprovalRequest&) override {
    return ApprovalResponse{.Outcome = "selected", .OptionID = "allow", .Approved = true};
  }
};

// Each of the four fields has padding (spaces, a tab and a newline) so that comparing with
// kTrimmedRef proves every field is trimmed.
session::SessionRef PaddedRef() {
  return {.AppName = " nuvrel ", .UserID = " u ", .SessionID = "\ts-1\n", .WorkspaceKey = " w "};
}
const session::SessionRef kTrimmedRef{
    .AppName = "nuvrel", .UserID = "u", .SessionID = "s-1", .WorkspaceKey = "w"};

// Mixes fields that CloneSession trims with fields it keeps as they are: Controller.Kind and the
// participant Role keep their padding.
session::Session PaddedSession() {
  session::Session s;
  s.SessionID = " s-1 ";
  s.Title = "  Fix the build  ";
  s.Controller.Kind = " acp ";
  s.Controller.AgentName = " claude ";
  s.Participants = {{.ID = " p1 ", .Role = " sidecar ", .Label = " helper "}};
  return s;
}

// Shared check on the session inside each normalised request, so all five normalisers must clone
// the session in the same way.
void ExpectSessionCloned(const session::Session& s) {
  EXPECT_EQ(s.SessionID, "s-1");
  EXPECT_EQ(s.Title, "Fix the build");
  EXPECT_EQ(s.Controller.Kind, " acp ") << "named kinds are not trimmed";
  EXPECT_EQ(s.Controller.AgentName, "claude");
  ASSERT_EQ(s.Participants.size(), 1u);
  EXPECT_EQ(s.Participants[0].ID, "p1");
  EXPECT_EQ(s.Participants[0].Role, " sidecar ");
  EXPECT_EQ(s.Participants[0].Label, "helper");
}

// Both parts carry padding that must survive normalising: the text part's Text and the image
// part's FileName.
std::vector<model::ContentPart> Parts() {
  return {
      {.Type = "text", .Text = "  keep my spaces  ", .MimeType = "", .Data = "", .FileName = ""},
      {.Type = "image",
       .Text = "",
       .MimeType = "image/png",
       .Data = "aGk=",
       .FileName = " a.png "}};
}

// Encodes a list of parts as one string, so two lists compare by order and by every encoded value.
std::string PartsJson(const std::vector<model::ContentPart>& parts) {
  Json list = Json::array();
  for (const auto& p : parts) list.push_back(model::ToJson(p));
  return Encode(list);
}

// Input and ContentParts are treated differently: "  \n  run the tests  \n " becomes "run the
// tests", while the text part's "  keep my spaces  " is passed on unchanged.
TEST(NormalizeTest, TurnAndParticipantPrompt) {
  const auto approvals = std::make_shared<AllowAll>();
  TurnRequest turn;
  turn.SessionRef = PaddedRef();
  turn.Session = PaddedSession();
  turn.TurnID = " turn-1 ";
  turn.Input = "  \n  run the tests  \n ";
  turn.ContentParts = Parts();
  turn.ContextPrelude = "\n prior context \n";
  turn.ContextSyncSeq = 17;
  turn.Stream = true;
  turn.Mode = " ask ";
  turn.ApprovalRequester = approvals;

  const TurnRequest t = NormalizeTurnRequest(turn);
  EXPECT_EQ(t.SessionRef, kTrimmedRef);
  ExpectSessionCloned(t.Session);
  EXPECT_EQ(t.TurnID, "turn-1");
  EXPECT_EQ(t.Input, "run the tests");
  EXPECT_EQ(PartsJson(t.ContentParts), PartsJson(Parts())) << "content parts keep order and values";
  EXPECT_EQ(t.ContextPrelude, "prior context");
  EXPECT_EQ(t.ContextSyncSeq, 17);
  EXPECT_TRUE(t.Stream);
  EXPECT_EQ(t.Mode, "ask");
  EXPECT_EQ(t.ApprovalRequester, approvals);
  // An empty request normalises without trouble and gives an empty part list.
  EXPECT_TRUE(NormalizeTurnRequest(TurnRequest{}).ContentParts.empty());

  ParticipantPromptRequest prompt;
  prompt.SessionRef = PaddedRef();
  prompt.Session = PaddedSession();
  prompt.TurnID = " turn-2";
  prompt.ParticipantID = " p1 ";
  prompt.Input = " review this \n";
  prompt.ContentParts = Parts();
  prompt.ContextPrelude = " c ";
  prompt.Stream = true;
  prompt.Mode = "auto ";
  prompt.ApprovalRequester = approvals;

  const ParticipantPromptRequest p = NormalizeParticipantPromptRequest(prompt);
  EXPECT_EQ(p.SessionRef, kTrimmedRef);
  ExpectSessionCloned(p.Session);
  EXPECT_EQ(p.TurnID, "turn-2");
  EXPECT_EQ(p.ParticipantID, "p1");
  EXPECT_EQ(p.Input, "review this");
  EXPECT_EQ(PartsJson(p.ContentParts), PartsJson(Parts()));
  EXPECT_EQ(p.ContextPrelude, "c");
  EXPECT_TRUE(p.Stream);
  EXPECT_EQ(p.Mode, "auto");
  EXPECT_EQ(p.ApprovalRequester, approvals);
}

// ContextPrelude is trimmed only at its ends: "\n\nUser: hi\nAssistant: hello\n\n" keeps the
// newline between its two lines.
TEST(NormalizeTest, HandoffAttachDetach) {
  const HandoffRequest h =
      NormalizeHandoffRequest({.SessionRef = PaddedRef(),
                               .Session = PaddedSession(),
                               .Agent = " claude ",
                               .Source = " slash ",
                               .Reason = " user asked ",
                               .ContextPrelude = "\n\nUser: hi\nAssistant: hello\n\n",
                               .ContextSyncSeq = 9});
  EXPECT_EQ(h.SessionRef, kTrimmedRef);
  ExpectSessionCloned(h.Session);
  EXPECT_EQ(h.Agent, "claude");
  EXPECT_EQ(h.Source, "slash");
  EXPECT_EQ(h.Reason, "user asked");
  EXPECT_EQ(h.ContextPrelude, "User: hi\nAssistant: hello");
  EXPECT_EQ(h.ContextSyncSeq, 9);

  const AttachRequest a = NormalizeAttachRequest({.SessionRef = PaddedRef(),
                                                  .Session = PaddedSession(),
                                                  .Agent = " gemini ",
                                                  .Role = " delegated ",
                                                  .Source = " tool ",
                                                  .Label = " Gemini helper "});
  EXPECT_EQ(a.SessionRef, kTrimmedRef);
  ExpectSessionCloned(a.Session);
  EXPECT_EQ(a.Agent, "gemini");
  // Role is the only text field of AttachRequest that normalising leaves padded.
  EXPECT_EQ(a.Role, " delegated ");
  EXPECT_EQ(a.Source, "tool");
  EXPECT_EQ(a.Label, "Gemini helper");

  const DetachRequest d = NormalizeDetachRequest({.SessionRef = PaddedRef(),
                                                  .Session = PaddedSession(),
                                                  .ParticipantID = " p1\n",
                                                  .Source = " ui "});
  EXPECT_EQ(d.SessionRef, kTrimmedRef);
  ExpectSessionCloned(d.Session);
  EXPECT_EQ(d.ParticipantID, "p1");
  EXPECT_EQ(d.Source, "ui");
}

// The cases show the omission rules: empty strings, a zero ContextSyncSeq and a false Stream are
// left out, while session_ref and session always appear, an empty reference as {}.
TEST(ControllerJsonTest, RequestEncoding) {
  TurnRequest turn;
  turn.SessionRef.SessionID = "s-1";
  turn.TurnID = "turn-1";
  turn.Input = "hi";
  turn.ContentParts = {{.Type = "text", .Text = "a", .MimeType = "", .Data = "", .FileName = ""}};
  turn.Stream = true;
  turn.ApprovalRequester = std::make_shared<AllowAll>();

  struct Case {
    const char* name;
    Json json;
    std::string want;
  };
  // In "turn result" the handle has no JSON form, so only the zero updated_at is left; in
  // "approval" the empty tool call is still written as {}.
  const Case cases[] = {
      {"turn", ToJson(turn),
       std::string(R"({"session_ref":{"session_id":"s-1"},"session":)") + kZeroSession +
           R"(,"turn_id":"turn-1","input":"hi","content_parts":[{"type":"text","text":"a"}],"stream":true})"},
      {"empty handoff", ToJson(HandoffRequest{}),
       std::string(R"({"session_ref":{},"session":)") + kZeroSession + "}"},
      {"attach",
       ToJson(AttachRequest{.SessionRef = {},
                            .Session = {},
                            .Agent = "a",
                            .Role = "sidecar",
                            .Source = "",
                            .Label = "L"}),
       std::string(R"({"session_ref":{},"session":)") + kZeroSession +
           R"(,"agent":"a","role":"sidecar","label":"L"})"},
      {"prompt", ToJson(ParticipantPromptRequest{.ParticipantID = "p", .Mode = "ask"}),
       std::string(R"({"session_ref":{},"session":)") + kZeroSession +
           R"(,"participant_id":"p","mode":"ask"})"},
      {"mode", ToJson(SetControllerModeRequest{.SessionRef = {}, .Mode = "plan"}),
       R"({"session_ref":{},"mode":"plan"})"},
      {"model",
       ToJson(SetControllerModelRequest{.SessionRef = {}, .Model = "m", .ReasoningEffort = "high"}),
       R"({"session_ref":{},"model":"m","reasoning_effort":"high"})"},
      {"turn result", ToJson(TurnResult{}), R"({"updated_at":"0001-01-01T00:00:00Z"})"},
      {"approval", ToJson(ApprovalRequest{}),
       std::string(R"({"session_ref":{},"session":)") + kZeroSession + R"(,"tool_call":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.json), c.want) << c.name;

  // Round trip: the decoded turn re-encodes to the same text, and its requester comes back null
  // because it has no JSON form.
  TurnRequest back;
  ASSERT_TRUE(FromJson(ToJson(turn), back));
  EXPECT_EQ(Encode(ToJson(back)), Encode(ToJson(turn)));
  EXPECT_EQ(back.ApprovalRequester, nullptr);
}

TEST(ControllerJsonTest, StatusEncodingAndDecoding) {
  ControllerStatus status;
  status.SessionRef.SessionID = "s-1";
  status.Agent = "claude";
  status.Model = "sonnet";
  status.ModelOptions = {{.Value = "sonnet", .Name = "Sonnet", .Description = ""}};
  // The "Opus" entry has an empty list and is written as [] rather than dropped. Map keys come out
  // in byte order, so "Opus" precedes "sonnet" because uppercase letters sort before lowercase
  // ones.
  status.EffortOptionsByModel = {
      {"sonnet", {{.Value = "high", .Name = "", .Description = ""}}},
      {"Opus", {}},
  };
  status.Commands = {{.Name = "compact", .Description = "Compact"}};
  status.ConfigOptions = {{.ID = "effort",
                           .Name = "",
                           .Type = "select",
                           .Category = "",
                           .Description = "",
                           .CurrentValue = "low",
                           .Options = {{.Value = "low", .Name = "", .Description = ""}}}};
  status.ModeOptions = {{.ID = "plan", .Name = "Plan", .Description = ""}};
  // FromUnix(60, 0) is sixty seconds after the epoch and is encoded as "1970-01-01T00:01:00Z".
  status.UpdatedAt = base::Time::FromUnix(60, 0);

  EXPECT_EQ(
      Encode(ToJson(status)),
      R"({"session_ref":{"session_id":"s-1"},"agent":"claude","model":"sonnet",)"
      R"("model_options":[{"value":"sonnet","name":"Sonnet"}],)"
      R"("effort_options_by_model":{"Opus":[],"sonnet":[{"value":"high"}]},)"
      R"("commands":[{"name":"compact","description":"Compact"}],)"
      R"("config_options":[{"id":"effort","type":"select","current_value":"low","options":[{"value":"low"}]}],)"
      R"("mode_options":[{"id":"plan","name":"Plan"}],"updated_at":"1970-01-01T00:01:00Z"})");

  ControllerStatus back;
  ASSERT_TRUE(FromJson(ToJson(status), back));
  EXPECT_EQ(back, status);

  // Decoding into `back`, which still holds two map entries, leaves exactly one, so a successful
  // decode replaces the map instead of merging into it. A null list decodes as an empty one.
  ASSERT_TRUE(FromJson(Json::parse(R"({"effort_options_by_model":{"m":null}})"), back));
  EXPECT_EQ(back.EffortOptionsByModel.size(), 1u);
  EXPECT_TRUE(back.EffortOptionsByModel["m"].empty());

  struct Bad {
    const char* json;
    const char* error;
  };
  // A wrong shape for the map, for a map value and for a list element each fails with this exact
  // message text. A time that does not parse also fails, but its message is not checked (an empty
  // error skips the comparison).
  const Bad bad[] = {
      {R"({"effort_options_by_model":[]})",
       "json: cannot unmarshal array into Go value of type "
       "map[string][]controller.ControllerConfigChoice"},
      {R"({"effort_options_by_model":{"m":{}}})",
       "json: cannot unmarshal object into Go value of type []controller.ControllerConfigChoice"},
      {R"({"commands":[{"name":true}]})",
       "json: cannot unmarshal bool into Go value of type string"},
      {R"({"updated_at":"never"})", ""},
  };
  for (const Bad& b : bad) {
    // Agent is preset to check that a failed decode leaves the target untouched.
    ControllerStatus kept;
    kept.Agent = "kept";
    auto st = FromJson(Json::parse(b.json), kept);
    ASSERT_FALSE(st) << b.json;
    if (*b.error != '\0') {
      EXPECT_EQ(st.error().Message(), b.error) << b.json;
    }
    EXPECT_EQ(kept.Agent, "kept") << b.json;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::controller
