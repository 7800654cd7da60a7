// Tests of the built program around one turn's fixed costs and its approval
// reviews: the sandbox probe runs beside the turn and only what needs its
// answer waits for it; a reviewer whose answer is no verdict denies after one
// request.

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/proc/look_path.h"
#include "base/text/text.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kProbeLine[] = "-- bash -c echo bwrap-probe";

class ProbeTest : public HeadlessTest {
 protected:
  // The variables that put first on PATH a `bwrap` that notes its arguments,
  // runs `wait` (shell commands) when it is the probe, and then runs `then`.
  std::map<std::string, std::string> SlowBwrap(const std::string& then,
                                               const std::string& wait = "sleep 2") {
    const std::string bin = dir_.Join("bin");
    EXPECT_TRUE(base::MkdirAll(bin, 0755));
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ +
                               "'\ncase \"$*\" in *'" + kProbeLine + "') " + wait + ";; esac\n" +
                               then + "\n";
    EXPECT_TRUE(base::WriteFile(base::path::Join(bin, "bwrap"), script, 0755));
    const char* path = std::getenv("PATH");
    return {{"PATH", bin + ":" + (path == nullptr ? "/usr/bin:/bin" : path)}};
  }

  // Every run of the fake bwrap, one line of arguments each.
  std::vector<std::string> BwrapRuns() const {
    auto text = base::ReadFile(log_);
    if (!text || text->empty()) return {};
    return base::Split(base::TrimSuffix(*text, "\n"), "\n");
  }

  int Probes() const {
    int probes = 0;
    for (const std::string& run : BwrapRuns()) probes += run.ends_with(kProbeLine) ? 1 : 0;
    return probes;
  }

  // A turn whose model runs two commands that each add a line to `made` in
  // the workspace, with every review allowing; the number of reviews.
  int TurnWithTwoCommands(const std::map<std::string, std::string>& env) {
    server_.Respond([](const FakeRequest& request) {
      if (IsReview(request)) {
        return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"ok"})"};
      }
      const std::size_t n = request.ToolResults.size() + 1;
      if (n > 2) return FakeReply{.Text = "done"};
      return FakeReply{.ToolCalls = {{.ID = "c" + std::to_string(n),
                                      .Name = "BASH",
                                      .Arguments = R"({"command":"echo )" + std::to_string(n) +
                                                   R"( >> made"})"}}};
    });
    const Ran ran = Nuvrel(OpenAI({"-p", "make it"}), env);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "done\n");
    EXPECT_EQ(base::ReadFile(base::path::Join(workspace_, "made")).value_or(""), "1\n2\n");
    int reviews = 0;
    for (const FakeRequest& request : ModelRequests()) reviews += IsReview(request) ? 1 : 0;
    return reviews;
  }

  const std::string log_ = dir_.Join("bwrap.log");
};

TEST_F(ProbeTest, ATurnThatRunsNoCommandDoesNotWaitForTheProbe) {
  server_.Reply(FakeReply{.Text = "fine"});
  // The probe waits until the test opens its gate (or a minute passes) and
  // then leaves a file: a turn that waited for it would find the file there.
  const std::string gate = dir_.Join("gate");
  const std::string done = dir_.Join("probe.done");
  const auto env = SlowBwrap("exit 1", "i=0; while [ ! -e '" + gate +
                                           "' ] && [ $i -lt 600 ]; do "
                                           "sleep 0.1; i=$((i+1)); done; : > '" +
                                           done + "'");
  const Ran ran = Nuvrel(OpenAI({"-p", "hi"}), env);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "fine\n");
  EXPECT_FALSE(base::ReadFile(done).has_value()) << "the turn waited for the probe";
  EXPECT_TRUE(base::WriteFile(gate, "", 0644));
  EXPECT_LE(Probes(), 1);
}

// The report says how the sandbox resolved, so it waits for the answer.
TEST_F(ProbeTest, TheDoctorWaitsForTheProbesAnswer) {
  const Ran ran = Nuvrel({"doctor"}, SlowBwrap("echo 'no namespaces' >&2; exit 1"));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("sandbox_resolved_backend: host\n"));
  EXPECT_THAT(ran.out, HasSubstr("sandbox_fallback_reason: bwrap: bwrap sandbox probe failed: "
                                 "exit status 1; stderr=no namespaces; commands run on the host "
                                 "without file-system or network isolation\n"));
  EXPECT_EQ(Probes(), 1);
}

TEST_F(ProbeTest, AfterAFailedSlowProbeEachCommandIsReviewedFirst) {
  EXPECT_EQ(TurnWithTwoCommands(SlowBwrap("exit 1")), 2);
  EXPECT_EQ(BwrapRuns().size(), 1u) << "the commands ran on the host";
  EXPECT_EQ(Probes(), 1);
}

TEST_F(ProbeTest, AfterASlowProbeThatPassesCommandsRunSandboxed) {
  const Ran doctor = Nuvrel({"doctor"});
  if (doctor.out.find("sandbox_resolved_backend: bwrap\n") == std::string::npos) {
    const std::size_t at = doctor.out.find("sandbox_fallback_reason: ");
    GTEST_SKIP() << (at == std::string::npos ? doctor.out : doctor.out.substr(at));
  }
  auto bwrap = base::LookPath("bwrap");
  ASSERT_TRUE(bwrap) << bwrap.error().Message();
  EXPECT_EQ(TurnWithTwoCommands(SlowBwrap("exec '" + *bwrap + "' \"$@\"")), 0);
  const std::vector<std::string> runs = BwrapRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_THAT(runs[0], ::testing::EndsWith(kProbeLine));
  EXPECT_THAT(runs[1], ::testing::EndsWith("-- bash -lc echo 1 >> made"));
  EXPECT_THAT(runs[2], ::testing::EndsWith("-- bash -lc echo 2 >> made"));
}

// ---------------------------------------------------------------------------
// The reviewer's answers

TEST_F(HeadlessTest, AReviewerAnswerThatIsNoVerdictDeniesAfterOneRequest) {
  struct Case {
    const char* name;
    FakeReply review;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a tool call",
       {.ToolCalls = {{.ID = "r1", .Name = "BASH", .Arguments = R"({"command":"true"})"}}},
       "approval reviewer answered with a tool call, not an assessment"},
      {"an empty answer", {.Text = ""}, "approval reviewer returned no final assessment"},
      {"the outcome given twice",
       {.Text = R"({"outcome":"deny","risk_level":"low","outcome":"allow"})"},
       "approval reviewer returned a malformed assessment: a key is repeated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ModelRequests().size();
    const std::string made = base::path::Join(workspace_, "made");
    server_.Respond([&](const FakeRequest& request) {
      if (IsReview(request)) return c.review;
      if (request.ToolResults.empty()) {
        return FakeReply{
            .ToolCalls = {{.ID = "c1",
                           .Name = "BASH",
                           .Arguments = R"({"command":"touch made",)"
                                        R"("justification":"test",)"
                                        R"("sandbox_permissions":"require_escalated"})"}}};
      }
      return FakeReply{.Text = "denied"};
    });
    const Ran ran = Nuvrel(OpenAI({"-p", "make it"}));
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "denied\n");
    EXPECT_FALSE(base::Exists(made));
    int reviews = 0;
    std::vector<std::string> results;
    const std::vector<FakeRequest> requests = ModelRequests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const FakeRequest& request = requests[i];
      if (IsReview(request)) {
        ++reviews;
        EXPECT_TRUE(request.ToolNames.empty()) << "the reviewer is offered no tool";
      } else {
        results = request.ToolResults;
      }
    }
    EXPECT_EQ(reviews, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0], HasSubstr("automatic approval review failed: " + c.why));
  }
}

}  // namespace
}  // namespace nuvrel::e2e
