// The guided wizards on the model, key by key through the headless harness:
// the /connect steps, their skips and checks, and that a key typed at the
// hidden step reaches only the connection record.

#include <gtest/gtest.h>

#include <memory>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/bridge/connect_wizard.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/driver/connect_endpoints.h"
#include "tui/program/fake_driver_test.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuiapp/typing_test_util.h"

namespace nuvrel::tui::tuiapp {

namespace {

using namespace modeltest;
using Rows = std::vector<SlashArgCandidate>;

// A distinctive value that the tests search for in every output, to prove the key is never shown,
// logged or queried.
constexpr char kKey[] = "sk-test-123";

// Shared through a shared_ptr so the Config callbacks, which capture copies, and the test read the
// same record.
struct Recorder {
  std::vector<std::string> asked;  // "key|query" of every row request
  // Text of each line handed to ExecuteLine; a finished wizard must not add its built line here.
  std::vector<std::string> executed;
  // Each configuration handed to ExecuteConnect, in order.
  std::vector<driver::ConnectConfig> connected;
};

// Canned rows keyed by completion command. Endpoint rows exist only for xiaomi and
// openai-compatible. Every "connect-model:" key gets one listed model and the custom entry. Any
// other key gets no rows.
Rows connectRows(const std::string& key) {
  if (key == "connect") {
    return {{.Value = "openai"},
            {.Value = "openai-compatible"},
            {.Value = "xiaomi"},
            {.Value = "ollama", .NoAuth = true}};
  }
  if (key == "connect-baseurl:xiaomi") return {{.Value = driver::kXiaomiAPICNBaseURL}};
  if (key == "connect-baseurl:openai-compatible") return {{.Value = "http://127.0.0.1:8000/v1"}};
  if (key.starts_with("connect-model:")) {
    return {{.Value = "gpt-5"}, {.Value = kCustomModelValue, .Display = "custom"}};
  }
  return {};
}

// Wires the connect wizard and the three callbacks to the recorder. Each callback returns an empty
// TaskResultMsg. The third completion argument is ignored.
Config wizardConfig(const std::shared_ptr<Recorder>& rec) {
  Config cfg = baseConfig();
  cfg.Commands = {"connect", "help", "ask"};
  cfg.Wizards = {connectWizard()};
  cfg.SlashArgComplete = [rec](const std::string& key, const std::string& query,
                               int) -> base::Result<Rows> {
    rec->asked.push_back(key + "|" + query);
    return connectRows(key);
  };
  cfg.ExecuteLine = [rec](const driver::Submission& sub) {
    rec->executed.push_back(sub.Text);
    return TaskResultMsg{};
  };
  cfg.ExecuteConnect = [rec](const driver::ConnectConfig& c) {
    rec->connected.push_back(c);
    return TaskResultMsg{};
  };
  return cfg;
}

void enter(Fixture& f) {
  pressKey(f, base::term::kKeyEnter);
}
void clearComposer(Fixture& f) {
  while (!f.model->textarea().Value().empty()) pressKey(f, base::term::kKeyBackspace);
}

std::string stepKey(const Model& m) {
  // Empty when no wizard is open or when it has no current step.
  if (!m.wizard() || m.wizard()->currentStep() == nullptr) return "";
  return m.wizard()->currentStep()->Key;
}

// Starts the connect wizard and answers the provider step with `provider`.
void startConnect(Fixture& f, std::string_view provider) {
  typeKeys(f, "/connect");
  enter(f);
  ASSERT_EQ(stepKey(*f.model), "provider");
  typeKeys(f, provider);
  enter(f);
}

// Screen text plus each history entry, so one search covers both what is drawn and what is kept.
std::string everythingShown(Fixture& f) {
  std::string all = f.harness.ScreenText();
  for (const std::string& h : f.model->history()) all += "\n" + h;
  return all;
}

TEST(ConnectWizardTest, TheProviderStepFiltersAndTakesARowInAnyCase) {
  auto rec = std::make_shared<Recorder>();
  Fixture f(wizardConfig(rec));
  const Model& m = *f.model;
  // A one-word argument starts the wizard with that word as the provider query rather than running
  // the line.
  typeKeys(f, "/connect OpenAI");
  enter(f);
  EXPECT_EQ(stepKey(m), "provider");
  EXPECT_EQ(m.textarea().Value(), "OpenAI");
  EXPECT_EQ(rec->asked.back(), "connect|OpenAI");
  // Filtering ignores case: "OpenAI" keeps "openai" and "openai-compatible", which gives 2 rows.
  ASSERT_EQ(m.slashArgCandidates().size(), 2u);
  EXPECT_NE(modeltest::listText(m).find("openai-compatible"), std::string::npos);
  EXPECT_TRUE(modeltest::listText(m).starts_with("/connect provider\n"));
  enter(f);
  // Enter takes the highlighted row's value in its own case, not the typed "OpenAI".
  EXPECT_EQ(m.wizard()->answers.at("provider"), "openai");
  EXPECT_EQ(stepKey(m), "apikey");

  // A prefix of the highlighted row is taken as typed, without the row.
  Fixture g(wizardConfig(rec));
  startConnect(g, "open");
  EXPECT_EQ(g.model->wizard()->answers.at("provider"), "open");
}

TEST(ConnectWizardTest, ProvidersSkipTheStepsTheyDoNotHave) {
  struct Case {
    std::string provider;
    std::string next;
  };
  // The step that follows the provider differs by row: a key, a base URL, an endpoint, or straight
  // to the model for a row marked NoAuth.
  const Case cases[] = {
      {"openai", "apikey"},
      {"openai-compatible", "baseurl"},
      {"xiaomi", "endpoint"},
      {"ollama", "model"},  // a row that needs no key
  };
  // A fresh recorder and fixture per case, so no answers carry over.
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    Fixture f(wizardConfig(rec));
    startConnect(f, c.provider);
    EXPECT_EQ(stepKey(*f.model), c.next) << c.provider;
  }

  auto rec = std::make_shared<Recorder>();
  Fixture f(wizardConfig(rec));
  startConnect(f, "xiaomi");
  enter(f);  // the highlighted endpoint
  EXPECT_EQ(f.model->wizard()->answers.at("baseurl"), driver::kXiaomiAPICNBaseURL);
  EXPECT_EQ(stepKey(*f.model), "apikey");
  // The hint names the environment variable for the chosen provider.
  EXPECT_EQ(f.model->wizardHintText(),
            "/connect api_key: paste a key, or type env:XIAOMI_API_KEY to use an environment "
            "variable");
}

TEST(ConnectWizardTest, AProviderWithoutAuthSkipsTheKeyAndBuildsADash) {
  auto rec = std::make_shared<Recorder>();
  Fixture f(wizardConfig(rec));
  startConnect(f, "ollama");
  ASSERT_EQ(stepKey(*f.model), "model");
  const wizardRuntime& w = *f.model->wizard();
  const std::vector<std::string> words = base::Fields(w.def.BuildExecLine(w.answers));
  ASSERT_GE(words.size(), 6u);
  EXPECT_EQ(words[5], "-");
  // Enter at the model step takes the listed "gpt-5", which finishes the wizard with no key and no
  // token variable.
  enter(f);
  ASSERT_EQ(rec->connected.size(), 1u);
  EXPECT_EQ(rec->connected[0].Provider, "ollama");
  EXPECT_EQ(rec->connected[0].APIKey, "");
  EXPECT_EQ(rec->connected[0].TokenEnv, "");
}

TEST(ConnectWizardTest, TheKeyReachesOnlyTheConnectionRecord) {
  auto rec = std::make_shared<Recorder>();
  Fixture f(wizardConfig(rec));
  const Model& m = *f.model;
  startConnect(f, "openai");
  ASSERT_EQ(stepKey(m), "apikey");
  typeKeys(f, kKey);
  // The key step shows no regular cursor, and the rendered composer never contains the typed key.
  EXPECT_FALSE(m.regularInputCursor().has_value());
  EXPECT_EQ(base::Join(m.composeInputRender().plain, "\n").find(kKey), std::string::npos);
  enter(f);
  ASSERT_EQ(stepKey(m), "model");
  // The composer is cleared once the key is accepted, so the key does not stay on screen at the
  // model step.
  EXPECT_EQ(m.textarea().Value(), "");
  enter(f);  // the listed model: no token steps

  EXPECT_FALSE(m.wizard().has_value());
  ASSERT_EQ(rec->connected.size(), 1u);
  const driver::ConnectConfig& c = rec->connected[0];
  EXPECT_EQ(c.Provider, "openai");
  EXPECT_EQ(c.Model, "gpt-5");
  EXPECT_EQ(c.APIKey, kKey);
  // The default timeout is filled in and the context window stays 0 when a listed model is chosen.
  EXPECT_EQ(c.TimeoutSeconds, kConnectTimeoutSeconds);
  EXPECT_EQ(c.ContextWindowTokens, 0);
  EXPECT_TRUE(rec->executed.empty()) << "the built line never runs";
  EXPECT_TRUE(m.history().empty());
  EXPECT_FALSE(m.pendingFollowUpLine().has_value());
  // The key is typed into the composer, yet no completion query ever carries it.
  for (const std::string& a : rec->asked) EXPECT_EQ(a.find(kKey), std::string::npos) << a;
  // Only the command itself is echoed to the screen.
  EXPECT_NE(f.harness.ScreenText().find("> /connect"), std::string::npos);
  EXPECT_EQ(everythingShown(f).find(kKey), std::string::npos);
}

// Sends `line` as a chat message, so that the history has an entry to move to.
void sendEarlierMessage(Fixture& f, const std::string& line) {
  typeKeys(f, line);
  enter(f);
  // The history must hold exactly this line, so later checks can see that nothing else was added.
  ASSERT_EQ(f.model->history(), std::vector<std::string>{line});
}

TEST(ConnectWizardTest, CtrlCEscAndUpAtTheKeyStepNeverShowTheKey) {
  // A history to move through: Up there would otherwise keep the key as the
  // draft that Down brings back in clear.
  for (const char* how : {"ctrl+c", "esc", "up"}) {
    auto rec = std::make_shared<Recorder>();
    Fixture f(wizardConfig(rec));
    sendEarlierMessage(f, "an earlier message");
    startConnect(f, "openai");
    ASSERT_EQ(stepKey(*f.model), "apikey");
    typeKeys(f, kKey);
    // Ctrl+C goes through harness.Send as a control byte, while the other keys use pressKey.
    if (std::string(how) == "ctrl+c") f.harness.Send(ctrl('c'));
    if (std::string(how) == "esc") pressKey(f, base::term::kKeyEsc);
    if (std::string(how) == "up") {
      pressKey(f, base::term::kKeyUp);
      EXPECT_EQ(stepKey(*f.model), "apikey") << "Up leaves the key step as it is";
      EXPECT_EQ(f.model->textarea().Value(), kKey) << "the key is not swapped for an entry";
      EXPECT_EQ(f.model->historyDraft(), "");
      pressKey(f, base::term::kKeyEsc);
    }
    // Every one of the three ways, with Up followed by Esc, closes the wizard.
    EXPECT_FALSE(f.model->wizard().has_value()) << how;
    // Up then Down walks the earlier history; neither the recalled entry nor the restored draft
    // may hold the key.
    pressKey(f, base::term::kKeyUp);
    EXPECT_EQ(f.model->textarea().Value(), "an earlier message") << how;
    pressKey(f, base::term::kKeyDown);
    EXPECT_EQ(f.model->history(), std::vector<std::string>{"an earlier message"}) << how;
    EXPECT_EQ(f.model->historyDraft().find(kKey), std::string::npos) << how;
    EXPECT_EQ(f.model->textarea().Value().find(kKey), std::string::npos) << how;
    EXPECT_EQ(everythingShown(f).find(kKey), std::string::npos) << how;
    EXPECT_TRUE(rec->connected.empty()) << how;
  }
}

// The history keys themselves leave the key step alone, whatever else would
// have taken them first.
TEST(ConnectWizardTest, HistoryKeysAtTheKeyStepLeaveTheKeyAndTheHistoryAlone) {
  auto rec = std::make_shared<Recorder>();
  Fixture f(wizardConfig(rec));
  sendEarlierMessage(f, "an earlier message");
  startConnect(f, "openai");
  ASSERT_EQ(stepKey(*f.model), "apikey");
  typeKeys(f, kKey);
  // Closes the row list so the arrows are not taken by the open picker and reach the history
  // handling.
  ModelTestAccess::closeSlashArgPicker(*f.model);
  // Up, Down and Up again each leave the key in the composer and no draft behind.
  for (const char32_t k : {base::term::kKeyUp, base::term::kKeyDown, base::term::kKeyUp}) {
    pressKey(f, k);
    EXPECT_EQ(f.model->textarea().Value(), kKey);
    EXPECT_EQ(f.model->historyDraft(), "");
  }
  EXPECT_EQ(stepKey(*f.model), "apikey");
  EXPECT_EQ(f.model->history(), std::vector<std::string>{"an earlier message"});
  EXPECT_EQ(everythingShown(f).find(kKey), std::string::npos);
}

TEST(ConnectWizardTest, AnUnlistedModelAsksForTokensAndRefusesNonIntegers) {
  auto rec = std::make_shared<Recorder>();
  Fixture f(wizardConfig(rec));
  const Model& m = *f.model;
  // "ollama" goes straight to the model step, where an unlisted name leads to the token steps.
  startConnect(f, "ollama");
  typeKeys(f, "my-model");
  enter(f);
  ASSERT_EQ(stepKey(m), "context_window_tokens");
  // Neither "128k" nor "-" is an integer, so Enter keeps the step and the typed text.
  for (const char* refused : {"128k", "-"}) {
    clearComposer(f);
    typeKeys(f, refused);
    enter(f);
    EXPECT_EQ(stepKey(m), "context_window_tokens") << refused;
    EXPECT_EQ(m.textarea().Value(), refused);
  }
  clearComposer(f);
  typeKeys(f, "4096");
  enter(f);
  ASSERT_EQ(stepKey(m), "max_output_tokens");
  typeKeys(f, "2048");
  enter(f);
  ASSERT_EQ(stepKey(m), "reasoning_levels");
  typeKeys(f, "low,high");
  enter(f);
  ASSERT_EQ(rec->connected.size(), 1u);
  EXPECT_EQ(rec->connected[0].Model, "my-model");
  EXPECT_EQ(rec->connected[0].ContextWindowTokens, 4096);
  EXPECT_EQ(rec->connected[0].MaxOutputTokens, 2048);
  // The comma-separated answer is split into two levels.
  EXPECT_EQ(rec->connected[0].ReasoningLevels, (std::vector<std::string>{"low", "high"}));
}

TEST(ConnectWizardTest, EscOrCtrlCAtAnyStepEndsItAndTheNextStartIsFresh) {
  for (const char* how : {"esc", "ctrl+c"}) {
    // An empty provider means cancelling at the provider step itself, with a partial "op" typed.
    for (const char* provider : {"", "openai", "xiaomi", "ollama"}) {
      // Labels any failure with the key used and the provider, since every combination runs in one
      // test.
      SCOPED_TRACE(std::string(how) + " after provider '" + provider + "'");
      auto rec = std::make_shared<Recorder>();
      Fixture f(wizardConfig(rec));
      if (std::string(provider).empty()) {
        typeKeys(f, "/connect");
        enter(f);
        typeKeys(f, "op");
      } else {
        startConnect(f, provider);
      }
      ASSERT_TRUE(f.model->wizard().has_value());
      if (std::string(how) == "esc") {
        pressKey(f, base::term::kKeyEsc);
      } else {
        f.harness.Send(ctrl('c'));
      }
      EXPECT_FALSE(f.model->wizard().has_value());
      EXPECT_FALSE(f.model->slashArgActive());
      // Cancelling closes the row list and clears the composer.
      EXPECT_EQ(f.model->textarea().Value(), "");
      // The next line is a chat message again, never a step's answer.
      typeKeys(f, "hello there");
      enter(f);
      EXPECT_EQ(rec->executed, std::vector<std::string>{"hello there"});
      EXPECT_TRUE(rec->connected.empty());
      typeKeys(f, "/connect");
      enter(f);
      EXPECT_EQ(stepKey(*f.model), "provider");
      // A restart begins at the provider step with no answers kept from the cancelled run.
      EXPECT_TRUE(f.model->wizard()->answers.empty());
      EXPECT_TRUE(rec->connected.empty());
    }
  }
}

TEST(ConnectWizardTest, OnlyABareOrOneWordLineStartsTheWizard) {
  auto rec = std::make_shared<Recorder>();
  Fixture f(wizardConfig(rec));
  // Five arguments run as an ordinary line instead of starting the wizard.
  typeKeys(f, "/connect openai m http://h 60 sk-x");
  enter(f);
  EXPECT_FALSE(f.model->wizard().has_value());
  EXPECT_EQ(rec->executed, std::vector<std::string>{"/connect openai m http://h 60 sk-x"});
  // The key typed on that line appears neither on screen nor in history.
  EXPECT_EQ(everythingShown(f).find("sk-x"), std::string::npos);

  // The same recorder is reused, so the count of 1 below shows that the one-word line ran nothing.
  Fixture g(wizardConfig(rec));
  typeKeys(g, "/connect openai");
  enter(g);
  EXPECT_EQ(stepKey(*g.model), "provider");
  EXPECT_EQ(g.model->textarea().Value(), "openai");
  EXPECT_EQ(rec->executed.size(), 1u);
}

TEST(WizardTest, AStepWithoutCompletionAsksNothingAndEnterAnswersIt) {
  auto rec = std::make_shared<Recorder>();
  Config cfg = wizardConfig(rec);
  // A two-step wizard of its own: "name" has NoCompletion, and "color" reuses the "connect" rows,
  // so Enter there takes "openai".
  WizardDef ask;
  ask.Command = "ask";
  ask.Steps = {
      {.Key = "name",
       .NoCompletion = true,
       .CompletionCommand = [](const WizardAnswers&) { return std::string("ask-name"); }},
      {.Key = "color",
       .CompletionCommand = [](const WizardAnswers&) { return std::string("connect"); }},
  };
  ask.BuildExecLine = [](const WizardAnswers& a) {
    return "/ask " + a.at("name") + " " + a.at("color");
  };
  cfg.Wizards.push_back(ask);
  Fixture f(std::move(cfg));
  const Model& m = *f.model;
  typeKeys(f, "/ask");
  // Sends "/ask" through the harness helper instead of a bare Enter.
  pressEnterToSend(f.harness, m, "/ask");
  ASSERT_EQ(stepKey(m), "name");
  typeKeys(f, "bob");
  // A NoCompletion step shows no rows and never requests any under its completion command.
  EXPECT_TRUE(m.slashArgCandidates().empty());
  EXPECT_EQ(m.wizardHintText(), "/ask name: type and press enter");
  EXPECT_EQ(m.hintRowText().find("/ask name: type and press enter"), 0u);
  for (const std::string& a : rec->asked) EXPECT_FALSE(a.starts_with("ask-name")) << a;
  enter(f);
  ASSERT_EQ(stepKey(m), "color");
  // A blank label titles the list with the wizard's command.
  EXPECT_EQ(modeltest::listText(m).substr(0, 5), "/ask\n");
  enter(f);
  // With both answers given, the built line runs as an ordinary line and is echoed.
  EXPECT_EQ(rec->executed, std::vector<std::string>{"/ask bob openai"});
  EXPECT_NE(f.harness.ScreenText().find("> /ask bob openai"), std::string::npos);
}

// The program's wiring: the driver's rows and its Connect behind the
// configuration, with the wizard the program configures.
TEST(ConnectWizardDriverTest, TheGuidedConnectRunsOnTheDriver) {
  // The fake driver's rows stand behind the completion config, and its Connect records each
  // configuration.
  auto d = std::make_shared<testing::FakeDriver>();
  d->slash_args["connect"] = {{.Value = "openai"}, {.Value = "xiaomi"}};
  d->slash_args["connect-model"] = {{.Value = "gpt-5"}};
  Config given = baseConfig();
  given.Commands = {"connect", "model"};
  given.Wizards = {connectWizard()};
  Fixture f(ConfigFromDriver(d, nullptr, std::move(given)));
  const Model& m = *f.model;
  typeKeys(f, "/connect");
  enter(f);
  EXPECT_TRUE(m.slashArgActive());
  EXPECT_EQ(modeltest::listText(m).substr(0, 18), "/connect provider\n");
  typeKeys(f, "openai");
  enter(f);
  // The hint begins the hint row and names the variable for the chosen provider.
  EXPECT_EQ(m.hintRowText().find("/connect api_key: paste a key, or type env:OPENAI_API_KEY to "
                                 "use an environment variable"),
            0u);
  EXPECT_FALSE(m.regularInputCursor().has_value());
  typeKeys(f, kKey);
  // The first Enter accepts the key. The second takes the listed "gpt-5" and connects.
  enter(f);
  enter(f);
  ASSERT_EQ(d->connected.size(), 1u);
  EXPECT_EQ(d->connected[0].APIKey, kKey);
  // The driver is connected but receives no submitted line, and no slash-arg query it saw holds
  // the key.
  EXPECT_TRUE(d->Submitted().empty());
  for (const std::string& a : d->slash_arg_asks) EXPECT_EQ(a.find(kKey), std::string::npos) << a;

  // A second run cancelled by Esc leaves no wizard and an empty composer.
  typeKeys(f, "/connect");
  enter(f);
  pressKey(f, base::term::kKeyEsc);
  EXPECT_FALSE(m.wizard().has_value());
  EXPECT_EQ(m.textarea().Value(), "");

  // Ordinary slash-argument completion still works after the wizard: "/model " lists two rows, and
  // Tab descends into "model use" and its own rows.
  d->slash_args["model"] = {{.Value = "use"}, {.Value = "del"}};
  d->slash_args["model use"] = {{.Value = "fast"}, {.Value = "smart"}};
  typeKeys(f, "/model ");
  EXPECT_EQ(m.slashArgCandidates().size(), 2u);
  EXPECT_EQ(m.slashArgCandidates()[0].Value, "use");
  pressKey(f, base::term::kKeyTab);
  EXPECT_EQ(m.slashArgCommand(), "model use");
  ASSERT_EQ(m.slashArgCandidates().size(), 2u);
  EXPECT_EQ(m.slashArgCandidates()[1].Value, "smart");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
