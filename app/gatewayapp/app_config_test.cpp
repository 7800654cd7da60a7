/*
 * Exercises AppConfigStore through Load, Save and Update, plus DedupeStrings, against real files
 * in a per-test temporary directory. The fixture's helpers write hand-made bytes straight to
 * config.json, read the bytes back, and load or save through the store, so each test can compare
 * the exact file Save produces. The tests cover file and directory modes, replacement by rename,
 * read and decode errors, normalisation, how tokens reach the file, and whether writers on one
 * store or on two stores lose each other's sections. A test must call WriteConfig before its first
 * Load; RoundTrip does both and then saves.
 */
#include "app/gatewayapp/app_config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::testing_fs::Names;
using base::testing_fs::ScopedEnv;
using base::testing_fs::ScopedUmask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The exact bytes Save writes for an empty AppConfig: two-space indentation, the "models" and
// "sandbox" objects present though empty, and no trailing newline.
constexpr char kEmptyFile[] = "{\n  \"models\": {},\n  \"sandbox\": {}\n}";

// store_dir_ is "state" inside the test's temporary directory; nothing there exists until
// WriteConfig or a save creates it.
class AppConfigStoreTest : public base::testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_dir_ = P("state");
    // The padded directory tests trimming: ConfigPath joins the unpadded store_dir_, so every
    // later comparison of file contents holds only if NewAppConfigStore trimmed its argument.
    store_ = NewAppConfigStore("  " + store_dir_ + "  ");
    ASSERT_NE(store_, nullptr);
  }

  std::string ConfigPath() const { return store_dir_ + "/config.json"; }

  // Writes the bytes directly, bypassing the store, so tests can plant malformed or hand-formatted
  // JSON; the directory is made first with the same 0700 mode Save uses.
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(store_dir_, 0700));
    ASSERT_TRUE(base::WriteFile(ConfigPath(), text, 0600));
  }

  // On a read failure this records a non-fatal failure and returns an empty string, so the
  // caller's comparison still runs and reports too.
  std::string ReadConfig() {
    auto text = base::ReadFile(ConfigPath());
    EXPECT_TRUE(text) << text.error().Message();
    return text.value_or("");
  }

  // Returns an empty AppConfig on error after recording the failure, so a test continues with a
  // default value rather than stopping.
  AppConfig MustLoad() {
    auto config = store_->Load();
    EXPECT_TRUE(config) << config.error().Message();
    return config.value_or(AppConfig{});
  }

  // ASSERT inside a void helper returns only from the helper, so the calling test keeps running
  // after a failed save.
  void MustSave(const AppConfig& config) {
    auto ok = store_->Save(config);
    ASSERT_TRUE(ok) << ok.error().Message();
  }

  // Loads the hand-written file and saves it again, as a writer does.
  std::string RoundTrip(const std::string& text) {
    // The saved bytes show both what Load normalised and what Save then wrote.
    WriteConfig(text);
    MustSave(MustLoad());
    return ReadConfig();
  }

  std::string store_dir_;
  std::shared_ptr<AppConfigStore> store_;
};

// A umask of 0 means the modes checked below are the ones Save sets itself, not ones the mask
// removed; the nested "a/b" path shows Save also creates missing parents.
TEST_F(AppConfigStoreTest, FirstSaveCreatesPrivateDirectoryAndFile) {
  ScopedUmask mask(0);
  store_dir_ = P("a/b/state");
  store_ = NewAppConfigStore(store_dir_);
  auto empty = store_->Load();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Models.Configs.empty());
  EXPECT_FALSE(base::Exists(store_dir_)) << "a load creates nothing";

  MustSave(AppConfig{});
  EXPECT_EQ(ReadConfig(), kEmptyFile);
  EXPECT_EQ(base::Stat(store_dir_).value_or(base::FileInfo{}).mode, 0700u);
  EXPECT_EQ(base::Stat(ConfigPath()).value_or(base::FileInfo{}).mode, 0600u);
}

// The directory starts at 0755 and the file at 0644, so Save must tighten both; comparing inode
// numbers shows the file was replaced by a new one rather than rewritten.
TEST_F(AppConfigStoreTest, SaveTightensModesAndReplacesTheFile) {
  ScopedUmask mask(0);
  ASSERT_TRUE(base::MkdirAll(store_dir_, 0755));
  ASSERT_TRUE(base::WriteFile(ConfigPath(), R"({"sandbox":{"requested_type":"bwrap"}})", 0644));
  struct stat before {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &before), 0);

  AppConfig config = MustLoad();
  EXPECT_EQ(config.Sandbox.RequestedType, "bwrap");
  MustSave(config);

  struct stat after {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(base::Stat(store_dir_).value_or(base::FileInfo{}).mode, 0700u);
  EXPECT_EQ(ReadConfig(),
            "{\n  \"models\": {},\n  \"sandbox\": {\n    \"requested_type\": \"bwrap\"\n  }\n}");
  // Nothing but the file and the writers' lock.
  EXPECT_THAT(Names(store_dir_), ElementsAre("config.json", "config.json.lock"));
}

// The save runs in a forked child so the file-size limit applies only there; the child reports by
// exit code: 10 when the limit cannot be set, 11 when the save wrongly succeeds, 12 when it fails
// at a step other than writing the temporary file.
TEST_F(AppConfigStoreTest, FailedWriteKeepsTheOldFile) {
  // A file-size limit makes the write of the new bytes fail, even for root.
  WriteConfig(R"({"models":{"default_model_id":"old"}})");
  const std::string before = ReadConfig();
  AppConfig big;
  big.Models.DefaultID = "new";
  // A root of 65537 characters makes the encoded file far larger than the 4096-byte limit set in
  // the child.
  big.Sandbox.WritableRoots.push_back("/" + std::string(64 * 1024, 'x'));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGXFSZ would otherwise kill the child on exceeding the limit; ignored, the write returns an
    // error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    auto ok = store_->Save(big);
    if (ok) _exit(11);
    // The message must start at the write of the hidden temporary file ".config.json.tmp-"
    // followed by a suffix, proving the failure came from writing the new bytes.
    if (!ok.error().Message().starts_with("write " + store_dir_ + "/.config.json.tmp-")) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent then checks that the old bytes are intact and that no temporary file was left
  // beside config.json and the lock.
  EXPECT_EQ(ReadConfig(), before);
  EXPECT_THAT(Names(store_dir_), ElementsAre("config.json", "config.json.lock"));
}

// Each malformed file must fail Load with the decode prefix; StartsWith is used because the
// decoder's detail follows the shown text.
TEST_F(AppConfigStoreTest, ReadAndDecodeErrors) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty file", "", "gatewayapp: decode app config: unexpected end of JSON input"},
      {"not JSON", "{models}", "gatewayapp: decode app config: invalid character"},
      {"top level array", "[]", "gatewayapp: decode app config: json: cannot unmarshal array"},
      {"wrong type inside", R"({"models":{"configs":[{"max_output_tokens":"many"}]}})",
       "gatewayapp: decode app config: json: cannot unmarshal string"},
      {"wrong sandbox list", R"({"sandbox":{"writable_roots":"/x"}})",
       "gatewayapp: decode app config: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    auto config = store_->Load();
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().Message(), StartsWith(c.want));
    // A writer that cannot load saves nothing.
    bool called = false;
    // Update must stop at the failed load without calling change, and the file must stay byte for
    // byte as written, the empty one included.
    auto updated = store_->Update([&](AppConfig&) {
      called = true;
      return base::Ok();
    });
    EXPECT_FALSE(updated);
    EXPECT_FALSE(called);
    EXPECT_EQ(ReadConfig(), c.text);
  }

  // A directory where the file should be: the read error as it is.
  ASSERT_TRUE(base::Remove(ConfigPath()));
  // With a directory in place of the file, the read error comes back unwrapped: it names the path
  // but carries no "gatewayapp" prefix.
  ASSERT_TRUE(base::MkdirAll(ConfigPath(), 0700));
  auto config = store_->Load();
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().Message(), Not(HasSubstr("gatewayapp")));
  EXPECT_THAT(config.error().Message(), HasSubstr(ConfigPath()));
}

// The constructor is used directly because NewAppConfigStore returns null for a blank directory;
// such a store still loads an empty configuration and its Save and Update report success.
TEST_F(AppConfigStoreTest, BlankStore) {
  EXPECT_EQ(NewAppConfigStore(" \t"), nullptr);
  AppConfigStore blank("  ");
  auto config = blank.Load();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->Agents.empty());
  EXPECT_TRUE(blank.Save(AppConfig{}));
  EXPECT_TRUE(blank.Update([](AppConfig&) { return base::Ok(); }));
}

// Each case writes a file, round-trips it and compares the exact bytes. Unknown keys vanish and a
// model with no profile gets "default". Keys match without regard to case while values are trimmed
// and the type lower-cased. In the sandbox lists, " /Work/A " becomes "/Work/A", "/work/a" and
// blanks are dropped, and readable_roots, left empty, is omitted.
TEST_F(AppConfigStoreTest, FileNormalisation) {
  // More cases: an agent's name is trimmed and lower-cased, so the later "my agent" and the
  // nameless entry are dropped while arguments keep their blanks and env values their spaces. A
  // list "env" is trimmed and de-duplicated to one name, and a start-up limit below zero is
  // omitted while 1500 is kept.
  const struct {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"unknown keys dropped",
       R"({"extra":1,"models":{"more":true,"configs":[{"model":"m","colour":"red"}]},
           "sandbox":{"what":[1]}})",
       // Every model names a profile, written beside it.
       "{\n  \"models\": {\n    \"profiles\": [\n      {\n        \"id\": \"default\",\n"
       "        \"endpoint_id\": \"default\"\n      }\n    ],\n"
       "    \"configs\": [\n      {\n        \"id\": \"default/m\",\n"
       "        \"alias\": \"m\",\n        \"profile_id\": \"default\",\n"
       "        \"model\": \"m\"\n      }\n    ]\n  },\n  \"sandbox\": {}\n}"},
      {"keys matched without regard to case",
       R"({"SANDBOX":{"Requested_Type":" BWRAP ","helper_path":" /h "}})",
       "{\n  \"models\": {},\n  \"sandbox\": {\n    \"requested_type\": \"bwrap\",\n"
       "    \"helper_path\": \"/h\"\n  }\n}"},
      {"sandbox lists de-duplicated",
       R"({"sandbox":{"writable_roots":["  /Work/A ","/work/a","","/b"],
           "readable_roots":[" "],"read_only_subpaths":["/x","/X "]}})",
       "{\n  \"models\": {},\n  \"sandbox\": {\n    \"writable_roots\": [\n"
       "      \"/Work/A\",\n      \"/b\"\n    ],\n    \"read_only_subpaths\": [\n"
       "      \"/x\"\n    ]\n  }\n}"},
      {"agents keep argument blanks",
       R"({"agents":[{"name":"  My Agent ","command":" run ","args":["  spaced  ",""],
           "env":{" KEY ":"  v ","  ":"dropped"},"work_dir":" /w ","builtin":true},
           {"name":"my agent","command":"second"},{"name":"  "}]})",
       "{\n  \"models\": {},\n  \"agents\": [\n    {\n      \"name\": \"my agent\",\n"
       "      \"command\": \"run\",\n      \"args\": [\n        \"  spaced  \",\n        \"\"\n"
       "      ],\n      \"env\": {\n        \"KEY\": \"  v \"\n      },\n"
       "      \"work_dir\": \"/w\",\n      \"builtin\": true\n    }\n  ],\n"
       "  \"sandbox\": {}\n}"},
      {"an agent's env as a list of passed variables",
       R"({"agents":[{"name":"a","command":"run","env":[" OPENAI_API_KEY ","","OPENAI_API_KEY"]}]})",
       "{\n  \"models\": {},\n  \"agents\": [\n    {\n      \"name\": \"a\",\n"
       "      \"command\": \"run\",\n      \"env\": [\n        \"OPENAI_API_KEY\"\n"
       "      ]\n    }\n  ],\n  \"sandbox\": {}\n}"},
      {"an agent's start-up limit kept, one below zero dropped",
       R"({"agents":[{"name":"a","command":"c","startup_timeout_ms":1500},
           {"name":"b","command":"d","startup_timeout_ms":-5}]})",
       "{\n  \"models\": {},\n  \"agents\": [\n    {\n      \"name\": \"a\",\n"
       "      \"command\": \"c\",\n      \"startup_timeout_ms\": 1500\n    },\n"
       "    {\n      \"name\": \"b\",\n      \"command\": \"d\"\n    }\n  ],\n"
       "  \"sandbox\": {}\n}"},
      {"characters escaped as Go does", R"({"models":{"default_alias":"a<b>&c"}})",
       "{\n  \"models\": {\n    \"default_alias\": \"a\\u003cb\\u003e\\u0026c\"\n  },\n"
       "  \"sandbox\": {}\n}"},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip(c.file), c.want);
  }
}

TEST_F(AppConfigStoreTest, CaseDifferingIdsKeepTheFirst) {
  WriteConfig(R"({"models":{
    "profiles":[{"id":"P@One","provider":"openai","base_url":"https://first"},
                {"id":"p@one","provider":"openai","base_url":"https://second"},
                {"provider":"anthropic"}],
    "configs":[{"alias":"Same","profile_id":"p@one","model":"first"},
               {"alias":"same","profile_id":"P@ONE","model":"second"}]}})");
  AppConfig config = MustLoad();
  ASSERT_EQ(config.Models.Profiles.size(), 2u);
  EXPECT_EQ(config.Models.Profiles[0].ID, "p@one");
  EXPECT_EQ(config.Models.Profiles[0].BaseURL, "https://first");
  EXPECT_EQ(config.Models.Profiles[1].ID, "anthropic@default") << "a derived id is an id";
  ASSERT_EQ(config.Models.Configs.size(), 1u);
  EXPECT_EQ(config.Models.Configs[0].Model, "first");

  // Save de-duplicates on its own too, whatever it is handed.
  config.Models.Configs.push_back(config.Models.Configs[0]);
  config.Models.Configs.back().Model = "later";
  MustSave(config);
  AppConfig again = MustLoad();
  ASSERT_EQ(again.Models.Configs.size(), 1u);
  EXPECT_EQ(again.Models.Configs[0].Model, "first");
  EXPECT_EQ(again.Models.Profiles.size(), 2u);
}

// A model carrying connection fields has them moved into the profile it names, lower-cased to
// "team@proxy". Its given id "whatever" is replaced by one built from profile, provider and model,
// and its alias from provider and model. The second round trip shows that when that profile is
// already listed, the listed base URL is kept and the carried one dropped.
TEST_F(AppConfigStoreTest, ConnectionFieldsMoveIntoAProfile) {
  const std::string saved = RoundTrip(R"({"models":{"configs":[
    {"id":"whatever","provider":"OpenAI","profile_id":"Team@Proxy","model":"gpt",
     "base_url":"https://proxy.example.com/v1","token":"file-secret","timeout":2000000000,
     "max_output_tokens":4096}]}})");
  EXPECT_EQ(saved,
            "{\n  \"models\": {\n    \"profiles\": [\n      {\n"
            "        \"id\": \"team@proxy\",\n        \"provider\": \"openai\",\n"
            "        \"endpoint_id\": \"custom-d58016d305\",\n"
            "        \"base_url\": \"https://proxy.example.com/v1\",\n"
            "        \"token\": \"file-secret\"\n      }\n    ],\n"
            "    \"configs\": [\n      {\n        \"id\": \"team@proxy/openai/gpt\",\n"
            "        \"alias\": \"openai/gpt\",\n        \"profile_id\": \"team@proxy\",\n"
            "        \"model\": \"gpt\"\n      }\n    ]\n  },\n  \"sandbox\": {}\n}");
  // A profile already listed wins over the one a model carries.
  const std::string listed = RoundTrip(R"({"models":{
    "profiles":[{"id":"team@proxy","provider":"openai","base_url":"https://listed"}],
    "configs":[{"provider":"openai","profile_id":"team@proxy","model":"gpt",
                "base_url":"https://carried"}]}})");
  EXPECT_THAT(listed, HasSubstr("https://listed"));
  EXPECT_THAT(listed, Not(HasSubstr("https://carried")));
}

TEST_F(AppConfigStoreTest, TokensReachTheFileOnlyWhenAskedFor) {
  // ScopedEnv sets the variable only for this test, so a token resolved from it can be checked for
  // in the file.
  ScopedEnv env("NUVREL_TEST_CONFIG_TOKEN", "env-secret-value");

  // A token from the command line: neither in the model nor in its profile.
  AppConfig config;
  // A token set in code without PersistToken stays out of the file, and a token_env model writes
  // only the variable's name, never its value.
  config.Models.Configs.push_back(
      {.Provider = "deepseek", .Model = "chat", .Token = "cli-secret-value"});
  config.Models.Configs.push_back(
      {.Provider = "openai", .Model = "gpt", .TokenEnv = "NUVREL_TEST_CONFIG_TOKEN"});
  MustSave(config);
  std::string saved = ReadConfig();
  EXPECT_THAT(saved, Not(HasSubstr("cli-secret-value")));
  EXPECT_THAT(saved, Not(HasSubstr("env-secret-value")));
  EXPECT_THAT(saved, HasSubstr("\"token_env\": \"NUVREL_TEST_CONFIG_TOKEN\""));

  // A hand-written file: the model stores a token of its own and names a
  // profile whose token comes from the environment.
  saved = RoundTrip(R"({"models":{
    "profiles":[{"id":"openai@default","provider":"openai","token_env":"NUVREL_TEST_CONFIG_TOKEN"}],
    "configs":[{"provider":"openai","profile_id":"openai@default","model":"gpt",
                "token":"model-file-token"}]}})");
  EXPECT_THAT(saved, Not(HasSubstr("env-secret-value")));
  // Merging that model with its profile takes the environment's token with
  // the model's request to store it; the merged record still keeps it out.
  AppConfig loaded = MustLoad();
  ASSERT_EQ(loaded.Models.Profiles.size(), 1u);
  // MergeModelConfigProfile gives the merged record the environment's token and the model's
  // PersistToken flag; the save below still keeps the environment's value out of the file.
  loaded.Models.Configs = {MergeModelConfigProfile({.Provider = "openai",
                                                    .ProfileID = "openai@default",
                                                    .Model = "gpt",
                                                    .Token = "model-file-token",
                                                    .PersistToken = true},
                                                   loaded.Models.Profiles[0])};
  ASSERT_EQ(loaded.Models.Configs[0].Token, "env-secret-value");
  ASSERT_TRUE(loaded.Models.Configs[0].PersistToken);
  loaded.Models.Profiles.clear();
  MustSave(loaded);
  EXPECT_THAT(ReadConfig(), Not(HasSubstr("env-secret-value")));

  // Tokens found in the file are written again by every later save.
  WriteConfig(R"({"models":{
    "profiles":[{"id":"anthropic@default","provider":"anthropic","token":" profile-file-token "}],
    "configs":[{"provider":"deepseek","model":"chat","token":"config-file-token"}]}})");
  AppConfig from_file = MustLoad();
  EXPECT_TRUE(from_file.Models.Profiles[0].PersistToken);
  EXPECT_TRUE(from_file.Models.Configs[0].PersistToken);
  MustSave(from_file);
  MustSave(MustLoad());
  saved = ReadConfig();
  EXPECT_THAT(saved, HasSubstr("\"token\": \" profile-file-token \""));
  EXPECT_THAT(saved, HasSubstr("\"token\": \"config-file-token\""));
}

// Three Updates that change only the models and sandbox sections must leave agent_providers as
// read: keys come back sorted and numbers pass through doubles, so 10000000000000000001 becomes
// 10000000000000000000, which a 53-bit mantissa cannot tell apart.
TEST_F(AppConfigStoreTest, AgentProvidersSurviveOtherWriters) {
  WriteConfig(R"({"agent_providers":[{"id":"p","kind":"k","label":"L","base_url":"u",
    "token_env":"T","metadata":{"z":{"b":1,"a":[2,"x"]},"n":10000000000000000001,"f":1.5}}]})");
  for (int i = 0; i < 3; ++i) {
    auto ok = store_->Update([&](AppConfig& config) {
      config.Models.DefaultID = base::Sprintf("m%d", i);
      config.Sandbox.RequestedType = "auto";
      return base::Ok();
    });
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  auto parsed = base::Parse(ReadConfig());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(base::MustMarshal((*parsed)["agent_providers"]),
            R"([{"id":"p","kind":"k","label":"L","base_url":"u","token_env":"T",)"
            R"("metadata":{"f":1.5,"n":10000000000000000000,"z":{"a":[2,"x"],"b":1}}}])");
  // The last of the three rounds, i = 2, wrote "m2".
  EXPECT_EQ((*parsed)["models"]["default_model_id"], "m2");
}

// The change alters the configuration before failing; Update returns the change's error unchanged,
// and the file keeps its compact hand-written form, proving no save ran.
TEST_F(AppConfigStoreTest, UpdateErrorSavesNothing) {
  WriteConfig(R"({"models":{"default_model_id":"kept"}})");
  auto failed = store_->Update([](AppConfig& config) -> base::Status {
    config.Models.DefaultID = "changed";
    return std::unexpected(base::Error::New("no"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no");
  EXPECT_EQ(ReadConfig(), R"({"models":{"default_model_id":"kept"}})");
}

TEST_F(AppConfigStoreTest, ConcurrentWritersKeepEachOthersSections) {
  // Each writer finds in every load the value it saved last: a save of a
  // copy the other writer loaded earlier would bring back an older one.
  // Two stores on one directory stand for two processes: only the lock
  // file orders them.
  constexpr int kRounds = 200;
  // The first pass shares one store object, so its mutex orders the writers; the second uses two
  // stores, which only the lock file can order. RemoveAll gives each pass a fresh start with no
  // file.
  for (bool separate_stores : {false, true}) {
    SCOPED_TRACE(separate_stores ? "two stores" : "one store");
    ASSERT_TRUE(base::RemoveAll(store_dir_));
    std::shared_ptr<AppConfigStore> other =
        separate_stores ? NewAppConfigStore(store_dir_) : store_;
    // Atomic because both threads may increment it.
    std::atomic<int> lost{0};
    auto sandbox_writer = [&] {
      for (int i = 0; i < kRounds; ++i) {
        auto ok = store_->Update([&](AppConfig& config) {
          const std::vector<std::string> previous = {base::Sprintf("/root-%d", i - 1)};
          // Round 0 has no earlier value to compare; from round 1 on, anything other than "/root-"
          // with the previous index means another writer saved a stale copy over this section.
          if (i > 0 && config.Sandbox.WritableRoots != previous) ++lost;
          config.Sandbox.WritableRoots = {base::Sprintf("/root-%d", i)};
          return base::Ok();
        });
        ASSERT_TRUE(ok) << ok.error().Message();
      }
    };
    auto agent_writer = [&] {
      for (int i = 0; i < kRounds; ++i) {
        auto ok = other->Update([&](AppConfig& config) {
          const std::vector<std::string> previous = {base::Sprintf("%d", i - 1)};
          // The agent section must hold exactly one agent whose only argument is the previous
          // index; a missing agent counts as lost too.
          if (i > 0 && (config.Agents.size() != 1 || config.Agents[0].Args != previous)) ++lost;
          config.Agents = {AgentConfig{.Name = "agent", .Args = {base::Sprintf("%d", i)}}};
          return base::Ok();
        });
        ASSERT_TRUE(ok) << ok.error().Message();
      }
    };
    std::thread a(sandbox_writer);
    std::thread b(agent_writer);
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0);
    AppConfig config = MustLoad();
    // After 200 rounds each section must hold the value of its last round, 199.
    EXPECT_THAT(config.Sandbox.WritableRoots, ElementsAre("/root-199"));
    ASSERT_EQ(config.Agents.size(), 1u);
    EXPECT_THAT(config.Agents[0].Args, ElementsAre("199"));
  }
}

TEST(DedupeStrings, TrimsDropsBlanksKeepsFirstSpelling) {
  // " B " is trimmed to "B" and kept in that spelling; "b" and "A" are dropped as case duplicates
  // of "B" and "a", blanks are dropped, and order stays "B", "a", "c".
  EXPECT_THAT(DedupeStrings({" B ", "a", "", "b", "  ", "A", "c"}), ElementsAre("B", "a", "c"));
  EXPECT_TRUE(DedupeStrings({}).empty());
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
