// The built program's writes of a file it must keep as the same file (here
// one with a second name, which only a write in place keeps): a kill, a full
// file system or a second writer never leaves the file torn, and the next
// start puts right what a killed write left.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/walk.h"
#include "base/proc/process.h"
#include "base/testing/deadline.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

constexpr char kStopVariable[] = "NUVREL_TEST_STOP_IN_PLACE_WRITE";

// Numbered lines of `tag` up to `size` bytes: any mix of two such texts
// differs from both.
std::string Lines(const std::string& tag, std::size_t size) {
  std::string out;
  out.reserve(size + 32);
  for (int i = 0; out.size() < size; ++i) out += tag + " line " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

// Whether the process `pid` is stopped.
bool Stopped(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'T';
}

// Whether the process `pid` has `path` open for writing (and reading, as a
// write in place opens it).
bool WritingOpen(pid_t pid, const std::string& path) {
  for (const OpenFile& file : OpenFiles(pid)) {
    if (file.path != path) continue;
    // "flags:\t0100002": octal, the access mode in the lowest bits.
    const std::string info =
        base::ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + file.fd).value_or("");
    const std::size_t at = info.find("flags:");
    if (at != std::string::npos &&
        (std::strtoul(info.c_str() + at + 6, nullptr, 8) & O_ACCMODE) == O_RDWR) {
      return true;
    }
  }
  return false;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A text's size and its first differing line against `want`, for failures
// that would otherwise print megabytes.
std::string Describe(const std::string& got, const std::string& old_content,
                     const std::string& new_content) {
  if (got == old_content) return "the old content";
  if (got == new_content) return "the new content";
  std::size_t at = 0;
  while (at < got.size() && at < new_content.size() && got[at] == new_content[at]) ++at;
  return std::to_string(got.size()) + " bytes, the new content's first " + std::to_string(at) +
         " bytes, then \"" + got.substr(at, 24) + "\"";
}

class MendsInPlaceTest : public HeadlessTest {
 protected:
  std::string W(const std::string& name) const { return base::path::Join(workspace_, name); }

  // `content` under the names `a` and `b` of one file.
  void Linked(const std::string& a, const std::string& b, const std::string& content) {
    (void)base::Remove(a);
    (void)base::Remove(b);
    ASSERT_TRUE(base::WriteFile(a, content, 0644));
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0) << b;
  }

  // The file under both names holds `old_content` or `new_content` whole
  // and is still one file.
  void ExpectWholeUnderBothNames(const std::string& a, const std::string& b,
                                 const std::string& old_content, const std::string& new_content) {
    const std::string got = base::ReadFile(a).value_or("<unreadable>");
    EXPECT_TRUE(got == old_content || got == new_content)
        << Describe(got, old_content, new_content);
    EXPECT_EQ(base::ReadFile(b).value_or("<unreadable>") == got, true) << "the names differ";
    EXPECT_EQ(StatOf(a).st_ino, StatOf(b).st_ino);
    EXPECT_EQ(StatOf(a).st_nlink, 2u);
  }

  // The files the store keeps beside its sessions, tasks and configuration:
  // copies of what a write in place was to replace.
  std::vector<std::string> CopiesInStore() const {
    std::vector<std::string> out;
    (void)base::Walk(store_,
                     [&](const std::string& path, const base::DirEntry* entry,
                         const base::Error& err) -> base::Status {
                       if (err || entry == nullptr) return base::Ok();
                       const std::string rel = path.substr(std::min(path.size(), store_.size()));
                       if (entry->IsDir() && (rel == "/sessions" || rel == "/tasks")) {
                         return std::unexpected(base::SkipDir());
                       }
                       if (!entry->IsDir() && !rel.starts_with("/config.json")) {
                         out.push_back(path);
                       }
                       return base::Ok();
                     });
    return out;
  }

  // The program running `args` in the workspace with `env` added, in the
  // background, its output thrown away.
  std::unique_ptr<base::Process> Start(std::vector<std::string> args,
                                       const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), NUVREL_BINARY);
    auto started = base::Spawn({.args = std::move(args),
                                .dir = workspace_,
                                .inherit_env = false,
                                .env = Environment(env)});
    EXPECT_TRUE(started) << started.error().Message();
    return started ? std::move(*started) : nullptr;
  }

  // Starts the program on `prompt` with the stopping seam set and waits
  // until it has stopped halfway through its write in place.
  std::unique_ptr<base::Process> StartStoppedHalfway(const std::string& prompt) {
    const std::string marker = dir_.Join("stopped-" + prompt);
    (void)base::Remove(marker);
    auto child = Start(OpenAI({"-p", prompt}), {{kStopVariable, marker}});
    if (!child) return nullptr;
    const bool stopped = base::testkit::WaitUntil(
        [&] { return base::Exists(marker) && Stopped(child->pid()); }, std::chrono::seconds(180));
    EXPECT_TRUE(stopped) << "the write never reached its middle";
    return stopped ? std::move(child) : nullptr;
  }

  // The next start in the workspace: a turn that only answers.
  Ran NextStart() {
    server_.Respond([](const FakeRequest&) { return FakeReply{.Text = "done"}; });
    return Nuvrel(OpenAI({"-p", "look"}));
  }
};

FakeToolCall Write(const std::string& path, const std::string& content) {
  return {.ID = "c1",
          .Name = "WRITE",
          .Arguments = nlohmann::json{{"path", path}, {"content", content}}.dump()};
}

// One write of a.txt, also named b.txt, that a kill cuts off.
struct KillCase {
  std::string name;
  std::size_t old_size;
  std::size_t new_size;  // WRITE of that many bytes; 0: a PATCH of line `patch_line`
  int patch_line = 7;
  // Killed that long after the program opened the file to write it (or,
  // with `after_first_byte`, after the file first changed); none: halfway
  // through the write, where the test seam stops it.
  std::optional<std::chrono::microseconds> delay{};
  bool after_first_byte = false;
};

// The contents before and after the write of `c`, and its call.
struct Planned {
  std::string old_content;
  std::string new_content;
  FakeToolCall call;
};
Planned Plan(const KillCase& c) {
  Planned out{.old_content = Lines("old", c.old_size), .new_content = {}, .call = {}};
  if (c.new_size == 0) {
    const std::string line = "old line " + std::to_string(c.patch_line) + "\n";
    const std::string patched = "old line " + std::to_string(c.patch_line) + " changed\n";
    out.new_content = out.old_content;
    out.new_content.replace(out.new_content.find(line), line.size(), patched);
    out.call = {
        .ID = "c1",
        .Name = "PATCH",
        .Arguments = nlohmann::json{{"path", "a.txt"}, {"old", line}, {"new", patched}}.dump()};
  } else {
    out.new_content = Lines("new", c.new_size);
    out.call = Write("a.txt", out.new_content);
  }
  return out;
}

// What the file held when the program was killed.
enum class AtKill { kOld, kNew, kTorn };

class MendsInPlaceKillTest : public MendsInPlaceTest {
 protected:
  // Runs `c`, kills the program, starts it again and checks that the file
  // holds its old or its new content whole under both names, that a torn
  // file is said to be put back, and that the store keeps no copy.
  AtKill KillOneWrite(const KillCase& c) {
    SCOPED_TRACE(c.name);
    const std::string a = W("a.txt");
    const std::string b = W("b.txt");
    const auto [old_content, new_content, call] = Plan(c);
    Linked(a, b, old_content);
    server_.Respond(CallThenDone(call));

    if (!c.delay) {
      auto child = StartStoppedHalfway("edit");
      EXPECT_TRUE(child);
      if (!child) return AtKill::kOld;
      EXPECT_TRUE(child->Signal(SIGKILL));
      EXPECT_TRUE(child->Wait());
    } else {
      auto child = Start(OpenAI({"-p", "edit"}));
      EXPECT_TRUE(child);
      if (!child) return AtKill::kOld;
      auto done = [&] { return child->WaitFor(std::chrono::nanoseconds(0)).has_value(); };
      // Looked at without a pause: the write may take only milliseconds.
      while (!WritingOpen(child->pid(), a) && !done()) std::this_thread::yield();
      const base::FileTime before = base::Stat(a).value_or(base::FileInfo{}).mtime;
      while (c.after_first_byte && base::Stat(a).value_or(base::FileInfo{}).mtime == before &&
             !done()) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(*c.delay);
      (void)child->Signal(SIGKILL);
      EXPECT_TRUE(child->Wait());
    }
    const std::string at_kill = base::ReadFile(a).value_or("");
    const AtKill state = at_kill == old_content   ? AtKill::kOld
                         : at_kill == new_content ? AtKill::kNew
                                                  : AtKill::kTorn;

    const Ran next = NextStart();
    EXPECT_EQ(next.code, 0) << next.err;
    ExpectWholeUnderBothNames(a, b, old_content, new_content);
    EXPECT_EQ(CopiesInStore(), std::vector<std::string>{});
    if (state == AtKill::kTorn) {
      EXPECT_EQ(base::ReadFile(a).value_or("") == old_content, true) << "put back as it was";
      EXPECT_THAT(next.err, HasSubstr("warning: a write of " + a +
                                      " was cut off; the file is back as it was before it"));
    }
    return state;
  }

  // How long the program, unkilled, has the file open to write it in `c`.
  std::chrono::microseconds WriteWindow(const KillCase& c) {
    const std::string a = W("a.txt");
    const Planned planned = Plan(c);
    Linked(a, W("b.txt"), planned.old_content);
    server_.Respond(CallThenDone(planned.call));
    auto child = Start(OpenAI({"-p", "edit"}));
    if (!child) return {};
    auto done = [&] { return child->WaitFor(std::chrono::nanoseconds(0)).has_value(); };
    while (!WritingOpen(child->pid(), a) && !done()) std::this_thread::yield();
    const auto opened = std::chrono::steady_clock::now();
    while (WritingOpen(child->pid(), a) && !done()) std::this_thread::yield();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(child->Wait());
    EXPECT_EQ(base::ReadFile(a).value_or("") == planned.new_content, true);
    return std::chrono::duration_cast<std::chrono::microseconds>(closed - opened);
  }
};

// A WRITE or PATCH of a linked file killed halfway through its write, or at a
// random moment once the program has opened the file to write it: after the next start
// the file holds its old or its new content whole under both names, and the
// store keeps no copy of it.
TEST_F(MendsInPlaceKillTest, AKilledWriteLeavesTheFileWholeAfterTheNextStart) {
  std::mt19937 random(std::random_device{}());
  auto at_random = [&] { return std::chrono::microseconds(random() % 40000); };
  // Small files: the seam stops the write halfway whatever its size, and
  // each case starts the (sanitizer-built) program twice.
  const KillCase cases[] = {
      {.name = "WRITE of 192 KiB over 256 KiB, killed halfway",
       .old_size = 256 << 10,
       .new_size = 192 << 10},
      {.name = "WRITE of 1 MiB over 64 KiB, killed halfway",
       .old_size = 64 << 10,
       .new_size = 1 << 20},
      {.name = "PATCH of 512 KiB, killed halfway", .old_size = 512 << 10, .new_size = 0},
      {.name = "WRITE of 768 KiB over 1 MiB, killed at random",
       .old_size = 1 << 20,
       .new_size = 768 << 10,
       .delay = at_random()},
      {.name = "WRITE of 1 MiB over 128 KiB, killed at random",
       .old_size = 128 << 10,
       .new_size = 1 << 20,
       .delay = at_random()},
      {.name = "WRITE of 64 KiB over 1 MiB, killed at random",
       .old_size = 1 << 20,
       .new_size = 64 << 10,
       .delay = at_random()},
      {.name = "PATCH of 1 MiB, killed at random",
       .old_size = 1 << 20,
       .new_size = 0,
       .delay = at_random()},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.delay
                     ? "killed " + std::to_string(c.delay->count()) + " µs after the write's open"
                     : "killed halfway");
    const AtKill state = KillOneWrite(c);
    if (!c.delay) {
      EXPECT_EQ(state, AtKill::kTorn) << c.name;
    }
  }
}

// Many kills of WRITEs and PATCHes of random sizes, each at a random moment
// of the time an unkilled run of it has the file open to write it: a third
// of them anywhere in it, a third in its last quarter, and a third in the
// eighth of it after the file first changes; run by
// hand (--gtest_also_run_disabled_tests), NUVREL_TEST_STORM_KILLS of them
// (60 when unset). Each is checked as above; the tally says how the kills
// found the files.
TEST_F(MendsInPlaceKillTest, DISABLED_AStormOfKillsLeavesEveryFileWhole) {
  const char* asked = std::getenv("NUVREL_TEST_STORM_KILLS");
  const int kills = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 60;
  std::mt19937 random(std::random_device{}());
  // Sizes from 4 KiB to 16 MiB, evenly over their logarithm.
  auto size = [&] {
    return static_cast<std::size_t>(
        4096.0 * std::pow(4096.0, std::uniform_real_distribution<>(0, 1)(random)));
  };
  int tally[3] = {};
  for (int i = 0; i < kills && !HasFailure(); ++i) {
    const bool patch = random() % 2 == 0;
    const std::size_t old_size = size();
    KillCase c{.name = "kill " + std::to_string(i),
               .old_size = old_size,
               .new_size = patch ? 0 : size(),
               .patch_line = static_cast<int>(random() % std::max<std::size_t>(1, old_size / 16))};
    const std::chrono::microseconds window = WriteWindow(c);
    const auto from = i % 3 == 1 ? window.count() * 3 / 4 : 0;
    const auto to = i % 3 == 2 ? window.count() / 8 : window.count();
    c.delay = std::chrono::microseconds(from + random() % (to - from + 1));
    c.after_first_byte = i % 3 == 2;
    c.name += std::string(patch ? ": PATCH of " : ": WRITE of ") +
              std::to_string(patch ? old_size : c.new_size) + " over " + std::to_string(old_size) +
              " bytes, killed " + std::to_string(c.delay->count()) + " µs " +
              (c.after_first_byte ? "after its first byte" : "into the write") + " of " +
              std::to_string(window.count()) + " µs";
    tally[static_cast<int>(KillOneWrite(c))]++;
    std::printf("%s\n", c.name.c_str());
    std::fflush(stdout);
  }
  std::printf("kills: %d; the file was old at %d, new at %d, torn at %d, and whole after each\n",
              kills, tally[0], tally[1], tally[2]);
}

// A tmpfs of `size` mounted at `dir` for the life of the object, where this
// process may mount one.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    if (!base::MkdirAll(dir, 0755)) {
      why_ = "cannot make " + dir;
      return;
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("mounting a tmpfs needs privilege here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScopedTmpfs() {
    if (mounted_) {
      EXPECT_EQ(::umount2(dir_.c_str(), MNT_DETACH), 0) << dir_;
    }
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  // Empty when mounted, else why not.
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

// A WRITE of a linked file that needs more room than its file system has:
// the model is told of the full disk, and the file keeps its old content
// whole under both names.
TEST_F(MendsInPlaceTest, AWriteOnAFullFileSystemFailsAndKeepsTheOldFile) {
  struct Case {
    const char* name;
    const char* fs_size;
    std::size_t old_size;
    std::size_t new_size;
  };
  const Case cases[] = {
      {"1.9 MiB over 360,000 bytes on 1 MiB", "1m", 360000, 1900 << 10},
      {"3 MiB over 1.5 MiB on 2 MiB", "2m", 1536 << 10, 3 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTmpfs small(W("small"), c.fs_size);
    if (!small.why().empty()) {
      GTEST_SKIP() << small.why();
    }
    const std::string a = W("small/a.txt");
    const std::string b = W("small/b.txt");
    const std::string old_content = Lines("old", c.old_size);
    const std::string new_content = Lines("new", c.new_size);
    Linked(a, b, old_content);
    server_.Respond(CallThenDone(Write("small/a.txt", new_content)));

    const std::size_t before = TurnRequests().size();
    const Ran ran = Nuvrel(OpenAI({"-p", "edit"}));
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto requests = TurnRequests();
    ASSERT_EQ(requests.size(), before + 2);
    ASSERT_EQ(requests.back().ToolResults.size(), 1u);
    EXPECT_THAT(requests.back().ToolResults[0], HasSubstr("no space left on device"));
    EXPECT_EQ(base::ReadFile(a).value_or("") == old_content, true)
        << Describe(base::ReadFile(a).value_or(""), old_content, new_content);
    ExpectWholeUnderBothNames(a, b, old_content, old_content);
    EXPECT_EQ(CopiesInStore(), std::vector<std::string>{});
  }
}

// Two runs write one linked file, and the first is stopped halfway through
// its write while the second runs: the file ends as one writer's content,
// whole under both names.
TEST_F(MendsInPlaceTest, TwoWritersOfOneLinkedFileLeaveOneWhole) {
  const std::string a = W("a.txt");
  const std::string b = W("b.txt");
  const std::string first = Lines("first", 1 << 20);
  const std::string second = Lines("second", 512 << 10);
  Linked(a, b, Lines("old", 1 << 20));
  server_.Respond([&](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (!request.ToolResults.empty()) return FakeReply{.Text = "done"};
    const bool is_first = !request.Messages.empty() && request.Messages.back() == "first";
    return FakeReply{.ToolCalls = {Write("a.txt", is_first ? first : second)}};
  });

  auto stopped = StartStoppedHalfway("first");
  ASSERT_TRUE(stopped);
  const Ran other = Nuvrel(OpenAI({"-p", "second"}));
  EXPECT_EQ(other.code, 0) << other.err;
  ASSERT_TRUE(stopped->Signal(SIGCONT));
  auto ended = stopped->Wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->String();

  const std::string got = base::ReadFile(a).value_or("");
  EXPECT_TRUE(got == first || got == second) << Describe(got, first, second);
  ExpectWholeUnderBothNames(a, b, first, second);
  EXPECT_EQ(CopiesInStore(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel::e2e
