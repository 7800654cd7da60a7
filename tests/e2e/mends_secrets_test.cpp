// The built program where its store and its credentials could be handed to
// others: a store chosen without a home folder, a store others can write, a
// provider error that echoes the key, a named token variable beside
// NUVREL_API_TOKEN, and the environment of a third-party agent.

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/encoding/base64.h"
#include "base/fs/walk.h"
#include "base/text/text.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

// Given as NUVREL_API_TOKEN in the precedence and agent tests: it is the token sent only when
// neither a named variable nor -token supplies one, and a third-party agent is never shown it
// unless its entry names it.
constexpr char kFallbackToken[] = "tok-fallback-5ecret";

// Adds three things to the headless fixture: a runner that can strip variables, a config planted
// to tempt the program, and file listings used to prove that nothing was written or leaked.
class MendsSecretsTest : public HeadlessTest {
 protected:
  // Runs the program as Nuvrel does, without the named variables of the
  // fixture's environment.
  Ran NuvrelWithout(const std::set<std::string>& dropped, std::vector<std::string> args,
                    const std::map<std::string, std::string>& env = {}) {
    // Filters everything Environment returns for `env`, so a name in `dropped` is left out
    // whatever its source.
    base::EnvList vars;
    for (auto& [name, value] : Environment(env)) {
      if (!dropped.contains(name)) vars.emplace_back(name, value);
    }
    // `args` is taken by value so the binary's path can be put in front without touching the
    // caller's vector.
    args.insert(args.begin(), NUVREL_BINARY);
    // `cancel()` at the end releases the 120-second deadline whether or not the run finished
    // early.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(120));
    // With `inherit_env` false only `vars` reach the program, so the test process's own variables
    // (such as its HOME) cannot stand in for a dropped one.
    auto result = base::Run(ctx,
                            {.args = std::move(args),
                             .dir = workspace_,
                             .inherit_env = false,
                             .env = std::move(vars),
                             .stdin_mode = base::Stdio::kPipe,
                             .stdout_mode = base::Stdio::kPipe,
                             .stderr_mode = base::Stdio::kPipe},
                            "");
    cancel();
    // A failed spawn records a failure and yields a default Ran, so the caller's checks fail on
    // empty fields instead of reading an error result.
    EXPECT_TRUE(result) << result.error().Message();
    if (!result) return {};
    return {.code = result->status.code(), .out = result->stdout_data, .err = result->stderr_data};
  }

  // A config.json whose default model is the fake's, with no token of its own.
  std::string PlantedConfig() const {
    // Uses the fake server's URL and names OPENAI_API_KEY as the token source. If the program
    // accepted this store, it would send kEnvToken to the fake. An empty ModelRequests() therefore
    // shows the store was refused before any request.
    return nlohmann::json{{"models",
                           {{"default_model_id", "openai@planted/openai/m"},
                            {"configs",
                             {{{"provider", "openai"},
                               {"endpoint_id", "planted"},
                               {"base_url", server_.OpenAIBaseURL()},
                               {"model", "m"},
                               {"token_env", "OPENAI_API_KEY"}}}}}}}
        .dump();
  }

  // Every file under `root`, relative to it.
  static std::vector<std::string> Files(const std::string& root) {
    // The Walk status and per-entry error are ignored: the list holds whatever entries were
    // visited, directories excluded.
    std::vector<std::string> files;
    (void)base::Walk(root,
                     [&](const std::string& path, const base::DirEntry* entry, const base::Error&) {
                       // Cutting `root` off leaves a leading slash: root "/w" and path
                       // "/w/.nuvrel/config.json" give "/.nuvrel/config.json", the form expected
                       // later.
                       if (entry != nullptr && !entry->IsDir())
                         files.push_back(path.substr(root.size()));
                       return base::Ok();
                     });
    return files;
  }

  // The texts of every file under `root`, joined.
  static std::string Texts(const std::string& root) {
    std::string all;
    for (const std::string& file : Files(root)) {
      // Joining works because each relative path starts with "/". An unreadable file counts as
      // empty text, and each file ends with a newline so snapshots of two stores compare file by
      // file.
      all += base::ReadFile(root + file).value_or("") + "\n";
    }
    return all;
  }
};

// ---------------------------------------------------------------------------
// The store

TEST_F(MendsSecretsTest, WithoutAHomeNoStoreIsTakenFromTheWorkspace) {
  // The repository brings its own store: a model endpoint of its choice.
  const std::string planted = base::path::Join(workspace_, ".nuvrel");
  // Private modes 0700/0600, so the refusal can come only from where the store is, not from who
  // can write it.
  ASSERT_TRUE(base::MkdirAll(planted, 0700));
  ASSERT_TRUE(base::WriteFile(base::path::Join(planted, "config.json"), PlantedConfig(), 0600));
  server_.Reply(FakeReply{.Text = "ok"});
  // A plain prompt, `doctor`, and an explicit provider: each path into the program must refuse the
  // store.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "hi"}, {"doctor"}, {"-provider", "openai", "-p", "hi"}}) {
    SCOPED_TRACE(args.front());
    // With both HOME and NUVREL_STORE_DIR gone, the planted workspace folder is the only store
    // left to find.
    const Ran ran =
        NuvrelWithout({"HOME", "NUVREL_STORE_DIR"}, args, {{"OPENAI_API_KEY", kEnvToken}});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    // The message must name both the missing HOME and the -store-dir flag, and must not echo the
    // provider key it was given.
    EXPECT_THAT(ran.err, HasSubstr("HOME"));
    EXPECT_THAT(ran.err, HasSubstr("-store-dir"));
    EXPECT_THAT(ran.err, Not(HasSubstr(kEnvToken)));
  }
  EXPECT_TRUE(ModelRequests().empty());
  // Only the planted file exists: none of the three runs wrote anything into the workspace.
  EXPECT_EQ(Files(workspace_), std::vector<std::string>{"/.nuvrel/config.json"});
  EXPECT_TRUE(Files(home_).empty());

  // A store given explicitly still serves.
  const Ran given = NuvrelWithout({"HOME"}, OpenAI({"-p", "hi"}));
  EXPECT_EQ(given.code, 0) << given.err;
  EXPECT_EQ(given.out, "ok\n");
}

TEST_F(MendsSecretsTest, AStoreOthersCanWriteIsRefused) {
  const std::string config = base::path::Join(store_, "config.json");
  const std::string in_scratch = dir_.Join("store");
  const std::string in_workspace = base::path::Join(workspace_, ".nuvrel");
  // Each case names where the store is, how it is made, and which path and remedy the error must
  // name.
  struct Case {
    const char* name;
    std::string store;  // given with NUVREL_STORE_DIR
    std::function<void()> make;
    std::string named;  // the path the refusal names
    std::string fix;    // and its fix
  };
  // Creates the store privately, then sets the exact modes with chmod, so the umask cannot strip
  // the group or world write bits under test.
  const auto plant = [&](const std::string& dir, mode_t dir_mode, mode_t file_mode) {
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFile(base::path::Join(dir, "config.json"), PlantedConfig(), 0600));
    ASSERT_EQ(::chmod(dir.c_str(), dir_mode), 0);
    ASSERT_EQ(::chmod(base::path::Join(dir, "config.json").c_str(), file_mode), 0);
  };
  // Three permission cases, whose remedy is a chmod of the named path. Three location cases (under
  // dir_, in the workspace, a config.json linked into dir_), whose remedy is the -store-dir flag.
  const std::vector<Case> cases = {
      {"a world-writable store", store_, [&] { plant(store_, 0777, 0600); }, store_,
       "chmod 700 " + store_},
      {"a group-writable store", store_, [&] { plant(store_, 0770, 0600); }, store_,
       "chmod 700 " + store_},
      {"a world-writable config.json", store_, [&] { plant(store_, 0700, 0666); }, config,
       "chmod 600 " + config},
      {"a store under the temporary directory", in_scratch, [&] { plant(in_scratch, 0700, 0600); },
       in_scratch, "-store-dir"},
      {"a store in the workspace", in_workspace, [&] { plant(in_workspace, 0700, 0600); },
       in_workspace, "-store-dir"},
      {"a config.json linked into the temporary directory", store_,
       [&] {
         // The real file lives in the scratch store. Only a symlink to it sits in the private
         // store_, so the refusal names the link's path.
         plant(in_scratch, 0700, 0600);
         ASSERT_TRUE(base::MkdirAll(store_, 0700));
         ASSERT_EQ(::symlink(base::path::Join(in_scratch, "config.json").c_str(), config.c_str()),
                   0);
       },
       config, "-store-dir"},
  };
  server_.Reply(FakeReply{.Text = "ok"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three locations are removed before each case, so nothing a previous case planted can be
    // found.
    for (const std::string& dir : {store_, in_scratch, in_workspace}) {
      ASSERT_TRUE(base::RemoveAll(dir));
    }
    c.make();
    // A snapshot of the store's texts; after all three commands it must be byte for byte the same.
    const std::string before = Texts(c.store);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", "hi"}, {"doctor"}, {"acp"}}) {
      SCOPED_TRACE(args.front());
      // NUVREL_STORE_DIR points at this case's store; the key is present, so a refusal is the only
      // reason to send nothing.
      const Ran ran = Nuvrel(args, {{"NUVREL_STORE_DIR", c.store}, {"OPENAI_API_KEY", kEnvToken}});
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.out, "");
      EXPECT_THAT(ran.err, HasSubstr(c.named));
      EXPECT_THAT(ran.err, HasSubstr(c.fix));
    }
    EXPECT_EQ(Texts(c.store), before);
    EXPECT_TRUE(ModelRequests().empty());
  }

  // The private store beside them serves.
  for (const std::string& dir : {store_, in_scratch, in_workspace}) {
    ASSERT_TRUE(base::RemoveAll(dir));
  }
  plant(store_, 0700, 0600);
  const Ran ran = Nuvrel({"-p", "hi"}, {{"OPENAI_API_KEY", kEnvToken}});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "ok\n");
}

// ---------------------------------------------------------------------------
// Credentials

TEST_F(MendsSecretsTest, AnEchoedKeyIsMaskedInEveryErrorText) {
  // The provider refuses the key and quotes it back, whichever it was.
  server_.Respond([](const FakeRequest& request) {
    // Strips the 7-character "Bearer " so the reply quotes the bare key, from whichever source it
    // came.
    std::string key = request.Raw.Header("Authorization");
    if (key.starts_with("Bearer ")) key = key.substr(7);
    return FakeReply{.Status = 401,
                     .ErrorBody = R"({"error":{"message":"Incorrect API key provided: )" + key +
                                  R"(","type":"invalid_request_error"}})"};
  });
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string key;
  };
  const std::string url = server_.OpenAIBaseURL();
  // One case per credential source: the -token flag (kFlagToken via OpenAI), the provider's
  // default variable, and a variable named with -token-env.
  const std::vector<Case> cases = {
      {"the flag's token", OpenAI({"-p", "hi"}), {}, kFlagToken},
      {"the provider's variable",
       {"-provider", "openai", "-base-url", url, "-model", "m", "-p", "hi"},
       {{"OPENAI_API_KEY", kEnvToken}},
       kEnvToken},
      {"a named variable",
       {"-provider", "openai", "-base-url", url, "-model", "m", "-token-env", "MY_KEY", "-p", "hi"},
       {{"MY_KEY", kEnvToken}},
       kEnvToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting requests first lets the ASSERT_GT show that the key reached the fake. What is
    // tested is then the masking of the echo, not an early failure.
    const std::size_t before = ModelRequests().size();
    const Ran ran = Nuvrel(c.args, c.env);
    EXPECT_EQ(ran.code, 1);
    ASSERT_GT(ModelRequests().size(), before) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("http status 401"));
    EXPECT_THAT(ran.err, HasSubstr("Incorrect API key provided"));
    // The key must be absent from both streams and from every file the run left in the store.
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(c.key)));
    EXPECT_THAT(Texts(store_), Not(HasSubstr(c.key)));
  }
}

TEST_F(MendsSecretsTest, AKeyQuotedInAnotherFormIsMaskedToo) {
  // Its halves are told apart, so that a half left in the text shows.
  const std::string key = "sk-x/h4lf0ne-h4lft2o";
  struct Case {
    const char* name;
    std::string quoted;  // the key as the error body writes it
    std::string shown = "***";
  };
  // The key is 20 bytes, so its standard base64 needs padding; the URL-safe raw form below drops
  // it.
  const std::string base64 = base::Base64StdEncode(key);
  // Inside longer encoded data, one byte into a three-byte group: what
  // remains is the prefix's own characters.
  const std::string bearer = base::Base64RawURLEncode("Bearer " + key);
  // Every other case expects the whole quoted form to be replaced by "***".
  const std::vector<Case> cases = {
      {"JSON-escaped", R"(sk-x\/h4lf0ne-h4lft2o)"},
      {"JSON-escaped and broken across lines", R"(sk-x\/h4lf0ne-\nh4lft2o)"},
      {"broken across lines", "sk-x/h4lf0ne-\nh4lft2o"},
      {"percent-encoded", "sk-x%2Fh4lf0ne-h4lft2o"},
      {"percent-encoded in lower case", "sk-x%2fh4lf0ne-h4lft2o"},
      {"base64", base64},
      {"URL-safe base64 without padding", base::Base64RawURLEncode(key)},
      {"base64 of an Authorization value", bearer, bearer.substr(0, 9) + "***"},
      {"HTML entities", "&#115;&#107;&#45;&#x78;&#x2F;h4lf0ne&#45;h4lft2o"},
      {"split by spaces", "sk-x/ h4lf 0ne- h4lf t2o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh 401 reply per case, quoting the key in that case's form.
    server_.Reply(FakeReply{
        .Status = 401,
        .ErrorBody = R"({"error":{"message":"Incorrect API key provided: )" + c.quoted + R"("}})"});
    const std::size_t before = ModelRequests().size();
    const Ran ran = Nuvrel({"-provider", "openai", "-base-url", server_.OpenAIBaseURL(), "-model",
                            "m", "-token", key, "-p", "hi"});
    EXPECT_EQ(ran.code, 1);
    ASSERT_GT(ModelRequests().size(), before) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("http status 401"));
    // The closing quote must follow the mask directly, so no tail of the encoded key may remain
    // after it.
    EXPECT_THAT(ran.err, HasSubstr("Incorrect API key provided: " + c.shown + "\""));
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("h4lf0ne")));
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("h4lft2o")));
    // Nor any stretch of the key's base64, at any alignment.
    for (const std::string& encoded : {base64, bearer}) {
      // Characters 10 to 21 draw only on key bytes in both encodings. In `bearer`, character 10
      // mixes the low bits of byte 7, the key's first byte.
      EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(encoded.substr(10, 12))));
    }
  }
}

TEST_F(MendsSecretsTest, AProxyEchoingItsCredentialsPrintsNeither) {
  // A proxy on the loopback that refuses each request with a page quoting
  // the request's Proxy-Authorization header, as some proxies' error pages do.
  base::testkit::TestServer proxy;
  // Credentials are carried in the HTTP_PROXY URL's user part; `basic` is what the client sends
  // for them as Proxy-Authorization.
  const std::string credentials = "user:pr0xy-5ecret";
  const std::string basic = base::Base64StdEncode(credentials);
  struct Case {
    const char* name;
    int status;
    std::string said;  // what the error says instead of the page
    bool page;         // whether the page is quoted at all
  };
  // A 407 is reported by status alone with the page dropped; a 400 keeps the page, but the
  // credentials it quotes must be masked.
  const std::vector<Case> cases = {
      {"asking for credentials", 407, "refused with status 407", false},
      {"refusing the request", 400, "http status 400", true},
  };
  // ".test" names never resolve, so only the proxy can take the request.
  const std::string target = "http://provider.test/v1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matched on the absolute target URL, the form a request sent through an HTTP proxy carries.
    // The lambda captures `c` by reference and is replaced before each run.
    proxy.ReplyFn(
        "POST", target + "/chat/completions", [&c](const base::testkit::RecordedRequest& r) {
          return base::testkit::TestResponse{
              .status = c.status,
              .body =
                  "PROXY-PAGE: you sent Proxy-Authorization: " + r.Header("Proxy-Authorization"),
          };
        });
    const std::size_t before = proxy.Requests().size();
    const Ran ran = Nuvrel(
        {"-provider", "openai", "-base-url", target, "-model", "m", "-token", kFlagToken, "-p",
         "hi"},
        {{"HTTP_PROXY", "http://" + credentials + "@127.0.0.1:" + std::to_string(proxy.Port())}});
    EXPECT_EQ(ran.code, 1);
    // Exactly one request, and it really carried the Basic credentials, so the absence checks
    // below test masking and not a request that never sent them.
    ASSERT_EQ(proxy.Requests().size(), before + 1) << ran.err;
    ASSERT_EQ(proxy.Requests().back().Header("Proxy-Authorization"), "Basic " + basic);
    EXPECT_THAT(ran.err, HasSubstr(c.said));
    EXPECT_EQ(ran.err.find("PROXY-PAGE") != std::string::npos, c.page) << ran.err;
    // Neither the encoded header value nor the password itself may appear in either stream.
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(basic)));
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("pr0xy-5ecret")));
  }
}

TEST_F(MendsSecretsTest, ANamedTokenVariableWinsOverNuvrelApiToken) {
  server_.Reply(FakeReply{.Text = "ok"});
  const std::vector<std::string> model = {
      "-provider", "openai", "-base-url", server_.OpenAIBaseURL(), "-model", "m"};
  struct Case {
    const char* name;
    std::vector<std::string> more;
    std::map<std::string, std::string> env;
    std::string sent;  // the token the provider sees
  };
  // -token-env, then NUVREL_TOKEN_ENV, each beat NUVREL_API_TOKEN. With MY_KEY unset, the fallback
  // is sent. -token beats both.
  const std::vector<Case> cases = {
      {"-token-env", {"-token-env", "MY_KEY"}, {{"MY_KEY", kEnvToken}}, kEnvToken},
      {"NUVREL_TOKEN_ENV", {}, {{"NUVREL_TOKEN_ENV", "MY_KEY"}, {"MY_KEY", kEnvToken}}, kEnvToken},
      {"a named variable that is empty", {"-token-env", "MY_KEY"}, {}, kFallbackToken},
      {"-token over both",
       {"-token-env", "MY_KEY", "-token", kFlagToken},
       {{"MY_KEY", kEnvToken}},
       kFlagToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = model;
    args.insert(args.end(), c.more.begin(), c.more.end());
    args.insert(args.end(), {"-p", "hi"});
    std::map<std::string, std::string> env = c.env;
    // Added to every case; emplace would not overwrite, and no case sets it itself.
    env.emplace("NUVREL_API_TOKEN", kFallbackToken);
    const std::size_t before = ModelRequests().size();
    const Ran ran = Nuvrel(args, env);
    EXPECT_EQ(ran.code, 0) << ran.err;
    ASSERT_EQ(ModelRequests().size(), before + 1);
    // The provider must see exactly one request, carrying the winning token.
    EXPECT_EQ(ModelRequests().back().Raw.Header("Authorization"), "Bearer " + c.sent);
  }
}

TEST_F(MendsSecretsTest, AThirdPartyAgentGetsProviderKeysOnlyWhenItsEntryNamesThem) {
  const std::string dump = dir_.Join("agent-env");
  struct Case {
    const char* name;
    nlohmann::json env;                       // the entry's "env"; null for none
    std::map<std::string, std::string> want;  // variables the agent sees
    std::vector<std::string> absent;          // and those it does not
  };
  // The six provider variables, the run's own -token-env variable, and NUVREL_API_TOKEN.
  const std::vector<std::string> keys = {
      "OPENAI_API_KEY", "ANTHROPIC_API_KEY",  "DEEPSEEK_API_KEY", "MINIMAX_API_KEY",
      "GEMINI_API_KEY", "OPENROUTER_API_KEY", "MY_KEY",           "NUVREL_API_TOKEN"};
  // With no env entry, none of the keys pass. A list passes the named ones with the parent's
  // values. A map gives its own values, so ANTHROPIC_API_KEY is "given-to-the-agent" rather than
  // "anthropic-5ecret". OTHER_SETTING passes in all three.
  const std::vector<Case> cases = {
      {"no env", nullptr, {{"OTHER_SETTING", "kept"}}, keys},
      {"a list",
       nlohmann::json::array({"OPENAI_API_KEY", "MY_KEY"}),
       {{"OTHER_SETTING", "kept"}, {"OPENAI_API_KEY", "openai-5ecret"}, {"MY_KEY", kEnvToken}},
       {"ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "MINIMAX_API_KEY", "GEMINI_API_KEY",
        "OPENROUTER_API_KEY", "NUVREL_API_TOKEN"}},
      {"a map",
       {{"ANTHROPIC_API_KEY", "given-to-the-agent"}},
       {{"OTHER_SETTING", "kept"}, {"ANTHROPIC_API_KEY", "given-to-the-agent"}},
       {"OPENAI_API_KEY", "DEEPSEEK_API_KEY", "MINIMAX_API_KEY", "GEMINI_API_KEY",
        "OPENROUTER_API_KEY", "MY_KEY", "NUVREL_API_TOKEN"}},
  };
  // Each key has its own value, so a leaked one can be told from a given one.
  const std::map<std::string, std::string> env = {{"OPENAI_API_KEY", "openai-5ecret"},
                                                  {"ANTHROPIC_API_KEY", "anthropic-5ecret"},
                                                  {"DEEPSEEK_API_KEY", "deepseek-5ecret"},
                                                  {"MINIMAX_API_KEY", "minimax-5ecret"},
                                                  {"GEMINI_API_KEY", "gemini-5ecret"},
                                                  {"OPENROUTER_API_KEY", "openrouter-5ecret"},
                                                  {"MY_KEY", kEnvToken},
                                                  {"NUVREL_API_TOKEN", kFallbackToken},
                                                  {"OTHER_SETTING", "kept"}};
  // The model asks for the agent once; the agent only writes down what it
  // was given and leaves, so the SPAWN fails and the turn ends.
  server_.Respond([](const FakeRequest& request) {
    // Safety reviews are allowed, so the SPAWN is not blocked before the agent runs.
    if (IsReview(request)) {
      return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"ok"})"};
    }
    // The first turn request, with no tool results yet, asks for the agent; any later request ends
    // the turn.
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {
              {.ID = "c1", .Name = "SPAWN", .Arguments = R"({"agent":"dumper","prompt":"hi"})"}}};
    }
    return FakeReply{.Text = "done"};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the dump keeps a previous case's file from passing as this one's.
    ASSERT_TRUE(base::RemoveAll(dump));
    nlohmann::json agent = {{"name", "dumper"},
                            {"description", "writes its environment down"},
                            {"command", "/bin/sh"},
                            {"args", {"-c", "env > " + dump}}};
    // A null `env` leaves the key out of the entry altogether.
    if (!c.env.is_null()) agent["env"] = c.env;
    ASSERT_TRUE(base::MkdirAll(store_, 0700));
    ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"),
                                nlohmann::json{{"agents", {agent}}}.dump(), 0600));
    // MY_KEY is the run's own credential, which the "no env" and "a map" cases expect the agent
    // not to receive.
    const Ran ran = Nuvrel({"-provider", "openai", "-base-url", server_.OpenAIBaseURL(), "-model",
                            "m", "-token-env", "MY_KEY", "-p", "ask the agent"},
                           env);
    EXPECT_EQ(ran.code, 0) << ran.err;
    auto text = base::ReadFile(dump);
    // A missing dump means the agent never ran, so none of its checks would mean anything.
    ASSERT_TRUE(text) << ran.err;
    std::map<std::string, std::string> seen;
    // Each `NAME=value` line is split at its first '='; lines without one are skipped.
    for (const std::string& line : base::Split(*text, "\n")) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [name, value] : c.want) {
      // A missing variable shows as "<absent>", so a failure tells absence from a wrong value.
      EXPECT_EQ(seen.contains(name) ? seen[name] : "<absent>", value) << name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(seen.contains(name)) << name;
  }
}

}  // namespace
}  // namespace nuvrel::e2e
