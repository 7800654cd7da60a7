// The built program's tools at their limits: a command that prints 200 MB,
// listings of 200,000 files, and a read-only file written by an unprivileged
// user.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/walk.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A fresh folder outside the scratch directories that every user can reach,
// or "" with the reason in `why`. The build tree may lie in a private home
// folder (mode 0700, as root's is), which an unprivileged user cannot enter.
std::string ReachableByEveryone(std::string* why) {
  const auto reachable = [](const std::string& dir) {
    for (std::string at = dir;; at = base::path::Dir(at)) {
      struct stat st {};
      if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
      if (at == "/") return true;
    }
  };
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::vector<std::string> parents;
  if (n > 0) parents.push_back(base::path::Dir(std::string(exe, static_cast<std::size_t>(n))));
  for (const char* system : {"/srv", "/opt", "/var/lib", "/mnt"}) parents.emplace_back(system);
  for (const std::string& parent : parents) {
    char real[PATH_MAX];
    if (::realpath(parent.c_str(), real) == nullptr || !reachable(real) ||
        sdk::sandbox::internal::fsboundary::IsWithinScratchRoots(real, nullptr)) {
      continue;
    }
    auto dir = base::MkdirTemp(real, "e2e-nobody-*");
    if (dir && base::Chmod(*dir, 0755)) return *dir;
    if (dir) (void)base::RemoveAll(*dir);
  }
  *why = "no folder outside the temporary directories is reachable by every user";
  return "";
}

// What a run measured from outside gave.
struct Measured {
  int code = -1;
  std::string out;
  std::string err;
  long peak_kib = 0;  // the largest resident set of the program or a process it waited for
};

class MendsToolsTest : public HeadlessTest {
 protected:
  // Runs `prefix` (another program that ends by running the binary, or none)
  // with the binary and `args`, as Nuvrel does, and takes the peak resident
  // set from wait4. The output goes through files, so nothing in this
  // process reads it while it runs.
  Measured RunMeasured(const std::vector<std::string>& prefix, std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t eq = text.find('=');
      if (eq != std::string_view::npos && !Scrubbed(text.substr(0, eq))) env.emplace_back(text);
    }
    // AddressSanitizer holds up to 256 MB of freed memory back before it
    // reuses it, which would count as the program's; a small quarantine
    // keeps the measure to what the program holds.
    bool asan_options = false;
    for (std::string& e : env) {
      if (e.starts_with("ASAN_OPTIONS=")) {
        e += ":quarantine_size_mb=1";
        asan_options = true;
      }
    }
    if (!asan_options) env.push_back("ASAN_OPTIONS=quarantine_size_mb=1");
    env.push_back("HOME=" + home_);
    env.push_back("NUVREL_STORE_DIR=" + run_store_);
    std::vector<std::string> argv = prefix;
    argv.push_back(run_binary_);
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> c_argv;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (std::string& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    const std::string out_path = dir_.Join("run.out");
    const std::string err_path = dir_.Join("run.err");
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_TRUE(in >= 0 && out >= 0 && err >= 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only calls that are safe after a fork of a threaded process.
      if (::chdir(workspace_.c_str()) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(err, 2) < 0) {
        ::_exit(126);
      }
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    Measured got;
    int status = 0;
    struct rusage usage {};
    EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
    got.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    got.peak_kib = usage.ru_maxrss;
    got.out = base::ReadFile(out_path).value_or("");
    got.err = base::ReadFile(err_path).value_or("");
    return got;
  }

  // The store and the program RunMeasured uses; a test run by another user
  // moves them where that user can reach them.
  std::string run_store_ = store_;
  std::string run_binary_ = NUVREL_BINARY;

  // The texts of every file under the store.
  std::string StoreText() const {
    std::string all;
    (void)base::Walk(store_,
                     [&](const std::string& path, const base::DirEntry* entry,
                         const base::Error& err) -> base::Status {
                       if (!err && entry != nullptr && entry->type == base::FileType::kRegular) {
                         all += base::ReadFile(path).value_or("");
                       }
                       return base::Ok();
                     });
    return all;
  }

  // Scripts one tool call per request, then a closing text.
  void Script(std::vector<testsupport::FakeToolCall> calls) {
    server_.Respond([calls](const FakeRequest& request) {
      if (request.ToolResults.size() < calls.size()) {
        return FakeReply{.ToolCalls = {calls[request.ToolResults.size()]}};
      }
      return FakeReply{.Text = "done"};
    });
  }
};

TEST_F(MendsToolsTest, HugeCommandOutputIsCappedWhereItIsRead) {
  // The number of bytes between the two marks comes from a file, so one
  // script serves a small and a huge run. The call waits for the command's
  // end, however slowly a busy machine runs it.
  const std::string count = base::path::Join(workspace_, "count");
  Script({{.ID = "c1",
           .Name = "BASH",
           .Arguments = R"({"command":"printf HEAD; head -c $(cat count) /dev/zero | tr '\\0' a; )"
                        R"(printf TAIL","yield_time_ms":600000})"}});
  ASSERT_TRUE(base::WriteFile(count, "1000", 0644));
  const Measured small = RunMeasured({}, OpenAI({"-p", "print a little"}));
  ASSERT_EQ(small.code, 0) << small.err;
  ASSERT_TRUE(base::WriteFile(count, "200000000", 0644));
  const Measured huge = RunMeasured({}, OpenAI({"-p", "print a lot"}));
  ASSERT_EQ(huge.code, 0) << huge.err;
  EXPECT_EQ(huge.out, "done\n");
  // Holding the output alone would take 200 MB more than the small run (and
  // its JSON copies several times that). The sanitizers' build maps a far
  // larger program and holds freed memory back in its quarantine, which the
  // fixture's runs keep small (see RunMeasured); there only the growth says
  // whether the output was held.
  EXPECT_LT(huge.peak_kib - small.peak_kib, 32 * 1024)
      << "peak resident set in KiB: " << small.peak_kib << " then " << huge.peak_kib;
  if (!kSanitized) {
    EXPECT_LT(huge.peak_kib, 100 * 1024) << "peak resident set in KiB";
  }

  const auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_EQ(requests[3].ToolResults.size(), 1u);
  const std::string& result = requests[3].ToolResults[0];
  EXPECT_LT(result.size(), 256u << 10);
  // BASH runs as a background task: its session keeps the latest output and
  // the model reads the final output cut to a short block.
  EXPECT_THAT(result, HasSubstr("aaaaTAIL"));
  EXPECT_THAT(result, HasSubstr("...[truncated]..."));
  const std::string stored = StoreText();
  EXPECT_LT(stored.size(), 2u << 20) << "the sessions hold the capped text";
}

TEST_F(MendsToolsTest, ListingsOfHugeDirectoriesAreCut) {
  const std::string many = base::path::Join(workspace_, "many");
  ASSERT_TRUE(base::MkdirAll(many, 0755));
  for (int i = 0; i < 200000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%06d", i);
    const int fd = ::open((many + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  Script({{.ID = "c1", .Name = "LIST", .Arguments = R"({"path":"many"})"},
          {.ID = "c2", .Name = "GLOB", .Arguments = R"({"pattern":"many/*"})"}});
  const Ran ran = Nuvrel(OpenAI({"-p", "look"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  const auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(requests[2].ToolResults.size(), 2u);
  const nlohmann::json listed = nlohmann::json::parse(requests[2].ToolResults[0]);
  EXPECT_EQ(listed["count"], 1000);
  EXPECT_EQ(listed["entries"].size(), 1000u);
  EXPECT_EQ(listed["entries"].back()["name"], "f000999");
  EXPECT_EQ(listed["truncated"], true);
  EXPECT_THAT(listed["note"].get<std::string>(),
              HasSubstr("listing cut: the first 1000 of 200000 entries by name"));
  const nlohmann::json globbed = nlohmann::json::parse(requests[2].ToolResults[1]);
  EXPECT_EQ(globbed["count"], 1000);
  EXPECT_EQ(globbed["matches"].back(), base::path::Join(many, "f000999"));
  EXPECT_THAT(globbed["note"].get<std::string>(),
              HasSubstr("matches cut: the first 1000 of 200000 matches by path"));
  for (const std::string& result : requests[2].ToolResults) EXPECT_LT(result.size(), 256u << 10);
}

TEST_F(MendsToolsTest, AnUnprivilegedUserCannotWriteAReadOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  const std::string setpriv = "/usr/bin/setpriv";
  if (!base::Exists(setpriv)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // Everything the program touches belongs to nobody and lies where nobody
  // can reach it: the store and a link to (or copy of) the program in a
  // folder every user can enter, the workspace under the temporary
  // directory. The file is its own, made read-only, in a directory it may
  // write.
  std::string why;
  const std::string reachable = ReachableByEveryone(&why);
  if (reachable.empty()) GTEST_SKIP() << why;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { EXPECT_TRUE(base::RemoveAll(dir)); }
  } cleanup{reachable};
  run_store_ = base::path::Join(reachable, "store");
  run_binary_ = base::path::Join(reachable, "nuvrel");
  if (::link(NUVREL_BINARY, run_binary_.c_str()) != 0) {
    const auto program = base::ReadFile(NUVREL_BINARY);
    ASSERT_TRUE(program) << program.error().Message();
    ASSERT_TRUE(base::WriteFile(run_binary_, *program, 0755));
  }
  ASSERT_TRUE(base::MkdirAll(run_store_, 0700));
  ASSERT_TRUE(base::Chmod(dir_.path(), 0755));
  const std::string file = base::path::Join(workspace_, "locked.txt");
  ASSERT_TRUE(base::WriteFile(file, "original\n", 0644));
  for (const std::string& path : {home_, workspace_, run_store_, file}) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  }
  ASSERT_TRUE(base::Chmod(file, 0444));
  Script({{.ID = "c1", .Name = "WRITE", .Arguments = R"({"path":"locked.txt","content":"x"})"},
          {.ID = "c2",
           .Name = "PATCH",
           .Arguments = R"({"path":"locked.txt","old":"original","new":"x"})"}});
  const Measured ran = RunMeasured(
      {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, OpenAI({"-p", "edit"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  const auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 3u) << ran.err;
  for (const std::string& result : requests[2].ToolResults) {
    EXPECT_THAT(result, HasSubstr("open " + file + ": permission denied"));
  }
  EXPECT_EQ(base::ReadFile(file).value_or(""), "original\n");
}

}  // namespace
}  // namespace nuvrel::e2e
