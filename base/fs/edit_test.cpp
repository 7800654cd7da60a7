// Writes in place (EditFileAt on a file with a second name) cut off by a
// kill, a full disk or a failed write, and their recovery from the journal.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/edit.h"
#include "base/fs/edit_journal.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

using fs_internal::EditState;
using fs_internal::StateOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_fs::Names;

// Numbered lines of `tag` up to `size` bytes.
std::string Lines(const std::string& tag, std::size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) out += tag + " line " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

TEST(EditStateTest, TellsTheStatesOfAWriteFromAnotherWritersChange) {
  const std::string old_content = "0123456789";
  const std::string longer = "abcdefghijklmno";
  const std::string shorter = "abcd";
  struct Case {
    const char* name;
    std::string content;
    std::string new_content;
    EditState want;
  };
  const Case cases[] = {
      {"untouched", old_content, longer, EditState::kOld},
      {"written whole", longer, longer, EditState::kNew},
      {"new head, old tail", "abc3456789", longer, EditState::kTorn},
      {"grown past the old end", "abcdefghijkl", longer, EditState::kTorn},
      {"shorter, written but not yet cut", "abcd456789", shorter, EditState::kTorn},
      {"put back halfway", "012defghij", longer, EditState::kTorn},
      {"a byte of neither", "abX3456789", longer, EditState::kOther},
      {"longer than both", longer + "p", longer, EditState::kOther},
      {"shorter than both", "abc", longer, EditState::kOther},
      {"emptied", "", longer, EditState::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateOf(c.content, old_content, c.new_content), c.want) << c.name;
  }
}

TEST(EditRecordTest, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  const fs_internal::EditRecord record{.path = "/w/a b\n.txt",
                                       .dev = 2049,
                                       .ino = 1234567,
                                       .old_content = std::string("old\0content", 11),
                                       .new_content = "new"};
  const std::string encoded = fs_internal::EncodeEditRecord(record);
  auto decoded = fs_internal::DecodeEditRecord(encoded);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->path, record.path);
  EXPECT_EQ(decoded->dev, record.dev);
  EXPECT_EQ(decoded->ino, record.ino);
  EXPECT_EQ(decoded->old_content, record.old_content);
  EXPECT_EQ(decoded->new_content, record.new_content);

  for (const std::string& bad :
       {encoded.substr(0, encoded.size() - 1), encoded + "x", std::string("x") + encoded,
        std::string("nuvrel in-place write 1\n1 2 3 4\n"), std::string()}) {
    EXPECT_FALSE(fs_internal::DecodeEditRecord(bad)) << bad.substr(0, 40);
  }
}

class EditFileTest : public testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    journal_ = {.dir = P("store/recovery")};
  }

  // `content` under the names a.txt and b.txt of one file, which is then
  // written in place.
  void Linked(const std::string& content) {
    ASSERT_TRUE(WriteFile(P("a.txt"), content, 0644));
    ASSERT_EQ(::link(P("a.txt").c_str(), P("b.txt").c_str()), 0);
  }

  Status Edit(std::string_view data, const EditJournal& journal) {
    const int dirfd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    Status st = EditFileAt(dirfd, dir_, "a.txt", P("a.txt"), data, 0644, journal);
    ::close(dirfd);
    return st;
  }

  // A child that writes `data` in place and stops halfway; its pid.
  pid_t StartStoppedHalfway(std::string_view data) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("NUVREL_TEST_STOP_IN_PLACE_WRITE", P("stopped").c_str(), 1);
      _exit(Edit(data, journal_) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
    return pid;
  }

  // A write in place killed halfway, the file torn.
  void KilledHalfway(std::string_view data) {
    const pid_t pid = StartStoppedHalfway(data);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }

  std::string Content() const { return ReadFile(P("a.txt")).value_or("<unreadable>"); }
  std::vector<std::string> Journal() const {
    if (!Exists(journal_.dir)) return {};
    return Names(journal_.dir);
  }

  EditJournal journal_;
  const std::string old_ = Lines("old", 300 << 10);
  const std::string new_ = Lines("new", 200 << 10);
};

// After a kill halfway through a write in place, the next start puts the old
// content back under both names, says so, and keeps nothing.
TEST_F(EditFileTest, ATornFileIsPutBackOnTheNextStart) {
  Linked(old_);
  KilledHalfway(new_);
  ASSERT_NE(Content(), old_);
  ASSERT_NE(Content(), new_);
  ASSERT_EQ(Journal().size(), 1u) << "the record of the write stays";

  auto recovered = RecoverEdits(journal_);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].outcome, EditRecovery::Outcome::kUndone);
  EXPECT_EQ((*recovered)[0].Message(),
            "a write of " + P("a.txt") + " was cut off; the file is back as it was before it");
  EXPECT_EQ(Content(), old_);
  EXPECT_EQ(ReadFile(P("b.txt")).value_or(""), old_);
  EXPECT_THAT(Journal(), IsEmpty());
  EXPECT_EQ(Stat(journal_.dir)->mode, 0700u);
}

// A record whose writer ended after its last byte, or before its first,
// leaves the file as it is; a write still under way is left to its writer.
TEST_F(EditFileTest, AWholeFileOrALiveWriterIsLeftAlone) {
  Linked(old_);
  const pid_t live = StartStoppedHalfway(new_);
  auto recovered = RecoverEdits(journal_);
  ASSERT_TRUE(recovered);
  EXPECT_THAT(*recovered, IsEmpty());
  ASSERT_EQ(::kill(live, SIGCONT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Content(), new_);
  EXPECT_THAT(Journal(), IsEmpty());

  // A record left after the file was written whole, or before it was touched.
  for (const std::string& now : {new_, old_}) {
    ASSERT_TRUE(Edit(old_, journal_));
    KilledHalfway(new_);
    ASSERT_EQ(Journal().size(), 1u);
    ASSERT_TRUE(WriteFile(P("a.txt"), now, 0644));
    recovered = RecoverEdits(journal_);
    ASSERT_TRUE(recovered);
    ASSERT_EQ(recovered->size(), 1u);
    EXPECT_EQ((*recovered)[0].outcome,
              now == new_ ? EditRecovery::Outcome::kFinished : EditRecovery::Outcome::kUnchanged);
    EXPECT_EQ(Content(), now);
    EXPECT_THAT(Journal(), IsEmpty());
  }
}

// A file changed by someone else since the cut-off write, or one that a
// journal that others may write cannot vouch for, is never written: its old
// content is kept aside and the message says where.
TEST_F(EditFileTest, AFileChangedSinceIsLeftAndItsOldContentKept) {
  struct Case {
    const char* name;
    bool change;
    bool may_restore;
    const char* why;
  };
  const Case cases[] = {
      {"changed since", true, true, "the file has changed since"},
      {"journal not trusted", false, false, "its record may not be trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Remove(P("a.txt"));
    (void)Remove(P("b.txt"));
    ASSERT_TRUE(RemoveAll(journal_.dir));
    Linked(old_);
    KilledHalfway(new_);
    if (c.change) {
      // As an editor saving in place would.
      const int fd = ::open(P("b.txt").c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "theirs\n", 7), 7);
      ::close(fd);
    }
    const std::string before = Content();
    journal_.may_restore = c.may_restore;
    auto recovered = RecoverEdits(journal_);
    journal_.may_restore = true;
    ASSERT_TRUE(recovered);
    ASSERT_EQ(recovered->size(), 1u);
    const EditRecovery& r = (*recovered)[0];
    EXPECT_EQ(r.outcome, EditRecovery::Outcome::kKept);
    EXPECT_EQ(Content(), before);
    EXPECT_EQ(ReadFile(r.copy).value_or(""), old_);
    EXPECT_EQ(Stat(r.copy)->mode, 0600u);
    EXPECT_THAT(r.Message(), HasSubstr(c.why));
    EXPECT_THAT(r.Message(), HasSubstr(r.copy));
    EXPECT_EQ(Journal(), std::vector<std::string>{"kept"});
  }
}

// A record that cannot be read (damaged, or not one of ours) is moved aside
// as it is, and the file's next write goes on after saying so.
TEST_F(EditFileTest, AnUnreadableRecordIsMovedAsideAndBlocksNothing) {
  Linked(old_);
  struct stat st {};
  ASSERT_EQ(::stat(P("a.txt").c_str(), &st), 0);
  ASSERT_TRUE(EnsurePrivateDir(journal_.dir));
  const std::string record =
      journal_.dir + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".edit";
  ASSERT_TRUE(WriteFile(record, "not a record", 0600));

  auto st_first = Edit(new_, journal_);
  ASSERT_FALSE(st_first);
  EXPECT_THAT(st_first.error().Message(), HasSubstr("its record cannot be read"));
  EXPECT_EQ(Content(), old_);
  EXPECT_EQ(Journal(), std::vector<std::string>{"kept"});
  const auto kept = Names(journal_.dir + "/kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(journal_.dir + "/kept/" + kept[0]).value_or(""), "not a record");

  ASSERT_TRUE(Edit(new_, journal_));
  EXPECT_EQ(ReadFile(P("b.txt")).value_or("") == new_, true);
}

// Without a start in between, the next write of the torn file puts it right
// first and fails once, so that its caller reads the file again.
TEST_F(EditFileTest, TheNextWriteOfATornFilePutsItRightFirst) {
  Linked(old_);
  KilledHalfway(new_);
  auto st = Edit("later", journal_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr("the file is back as it was before it; nothing was written: read the "
                        "file again"));
  EXPECT_EQ(Content(), old_);
  EXPECT_THAT(Journal(), IsEmpty());

  ASSERT_TRUE(Edit("later", journal_));
  EXPECT_EQ(Content(), "later");
  EXPECT_EQ(ReadFile(P("b.txt")).value_or(""), "later");
  EXPECT_THAT(Journal(), IsEmpty());
}

// A write in place that cannot have its room fails before a byte of the file
// is overwritten, and one that fails midway puts the old content back.
TEST_F(EditFileTest, AFailedWriteKeepsTheOldContent) {
  struct Case {
    const char* name;
    bool journal;
  };
  // The file-size limit stops the journal's record (old and new content
  // together) first, or else the write itself midway.
  for (const Case& c : {Case{"journal refused", true}, Case{"write failed midway", false}}) {
    SCOPED_TRACE(c.name);
    (void)Remove(P("a.txt"));
    (void)Remove(P("b.txt"));
    Linked(old_);
    const std::string big = Lines("new", 600 << 10);
    const int code = testing_fs::RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit { .rlim_cur = 400 << 10, .rlim_max = 400 << 10 };
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      auto st = Edit(big, c.journal ? journal_ : EditJournal{});
      if (st) return 11;
      return st.error().Message().find("file too large") != std::string::npos ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Content() == old_, true);
    EXPECT_EQ(ReadFile(P("b.txt")).value_or("") == old_, true);
    EXPECT_THAT(Journal(), IsEmpty());
  }
}

TEST_F(EditFileTest, AFullFileSystemFailsBeforeTheFileIsTouched) {
  const std::string small = P("small");
  ASSERT_TRUE(Mkdir(small, 0755));
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs privilege here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { EXPECT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0); }
  } unmount{small};
  const std::string old_content = Lines("old", 360000);
  ASSERT_TRUE(WriteFile(small + "/a.txt", old_content, 0644));
  ASSERT_EQ(::link((small + "/a.txt").c_str(), (small + "/b.txt").c_str()), 0);
  const int dirfd = ::open(small.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto st =
      EditFileAt(dirfd, small, "a.txt", small + "/a.txt", Lines("new", 1900 << 10), 0644, journal_);
  ::close(dirfd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write " + small + "/a.txt: no space left on device");
  EXPECT_EQ(ReadFile(small + "/b.txt").value_or("") == old_content, true);
  EXPECT_THAT(Journal(), IsEmpty());
}

}  // namespace
}  // namespace nuvrel::base
