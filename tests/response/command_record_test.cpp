#include "response/command_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::response {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Verdict = CommandRecord::Verdict;

const base::Time kT{std::chrono::seconds(1800000000)};
constexpr auto kRetention = 24h + 5min;

struct Rig {
  TempDir dir;
  std::string path = dir / "handled-commands";
  std::shared_ptr<base::Time> now = std::make_shared<base::Time>(kT);
  std::unique_ptr<CommandRecord> open(size_t max = CommandRecord::kMaxEntries) {
    return std::make_unique<CommandRecord>(path, kRetention, max, [n = now] { return *n; });
  }
};

TEST(CommandRecord, ASignatureIsUsedOnceAcrossRestarts) {
  Rig r;
  auto rec = r.open();
  EXPECT_EQ(rec->FirstUse("AB12", kT), Verdict::kFirst);
  EXPECT_EQ(rec->FirstUse("ab12", kT), Verdict::kReplay);
  EXPECT_EQ(rec->FirstUse("  ab12\n", kT), Verdict::kReplay)
      << "the form the verifier accepts is the same signature";
  EXPECT_EQ(rec->FirstUse("cd34", kT + 1h), Verdict::kFirst);
  rec.reset();

  *r.now += 23h;
  auto again = r.open();
  EXPECT_EQ(again->Size(), 2u);
  EXPECT_EQ(again->FirstUse("ab12", kT), Verdict::kReplay);
  struct stat st;
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CommandRecord, EntriesLastFromTheirOwnIssueTimeNotFromTheClock) {
  Rig r;
  auto rec = r.open();
  ASSERT_EQ(rec->FirstUse("old", kT - 23h), Verdict::kFirst);
  ASSERT_EQ(rec->FirstUse("new", kT), Verdict::kFirst);
  // A clock a day and more ahead, and a restart under it: the record is kept whole, since no
  // command seen is newer than what it holds.
  *r.now = kT + 25h;
  rec = r.open();
  EXPECT_EQ(rec->Size(), 2u);
  EXPECT_EQ(rec->FirstUse("old", kT - 23h), Verdict::kReplay);
  EXPECT_EQ(rec->FirstUse("mid", kT + 30min), Verdict::kFirst);
  EXPECT_EQ(rec->Size(), 3u);
  // Back at the real time, the captured commands are still known.
  *r.now = kT + 1h;
  rec = r.open();
  EXPECT_EQ(rec->FirstUse("old", kT - 23h), Verdict::kReplay);
  EXPECT_EQ(rec->FirstUse("new", kT), Verdict::kReplay);
  // Once a command issued past the old one's age limit is seen, by a clock that agrees, the old
  // one (which the age check now refuses anyway) goes.
  *r.now = kT + 1h + 6min;
  EXPECT_EQ(rec->FirstUse("later", kT + 1h + 6min), Verdict::kFirst);
  EXPECT_EQ(rec->Size(), 3u);
  EXPECT_EQ(rec->FirstUse("new", kT), Verdict::kReplay);
  EXPECT_EQ(rec->FirstUse("old", kT - 23h), Verdict::kFirst);
}

TEST(CommandRecord, AFileAnotherUserCanWriteStopsEveryCommandUntilMended) {
  Rig r;
  testing::LogCapture log;
  ASSERT_EQ(r.open()->FirstUse("aa", kT), Verdict::kFirst);
  ::chmod(r.path.c_str(), 0666);
  auto rec = r.open();
  std::string why;
  EXPECT_EQ(rec->FirstUse("bb", kT, &why), Verdict::kUnavailable);
  EXPECT_NE(why.find("writable by another user"), std::string::npos) << why;
  EXPECT_EQ(rec->FirstUse("aa", kT), Verdict::kUnavailable);
  EXPECT_EQ(log.Count("[response] registre des commandes traitées refusé"), 1u) << log.Text();
  struct stat st;
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "the refused file is not rewritten";

  ::chmod(r.path.c_str(), 0600);
  EXPECT_EQ(rec->FirstUse("aa", kT), Verdict::kReplay) << "mended: its entries hold again";
  EXPECT_EQ(rec->FirstUse("bb", kT), Verdict::kFirst);

  // Opened to others while the agent runs: seen at the next command.
  ::chmod(r.path.c_str(), 0622);
  EXPECT_EQ(rec->FirstUse("cc", kT), Verdict::kUnavailable);
  ::chmod(r.path.c_str(), 0600);
  EXPECT_EQ(rec->FirstUse("cc", kT), Verdict::kFirst);
}

TEST(CommandRecord, DamagedLinesAndTheBound) {
  Rig r;
  const std::string t = std::to_string(1800000000 - 60);
  ASSERT_TRUE(base::WriteFileAtomic(
      r.path, t + " aa\ngarbage\n" + t + "x bb\n" + t + " cc\n" + t + " dd", 0600));
  auto rec = r.open();
  EXPECT_EQ(rec->FirstUse("aa", kT), Verdict::kReplay);
  EXPECT_EQ(rec->FirstUse("cc", kT), Verdict::kReplay);
  EXPECT_EQ(rec->FirstUse("bb", kT), Verdict::kFirst) << "a malformed line is left out";
  EXPECT_EQ(rec->FirstUse("dd", kT), Verdict::kFirst) << "a line cut by a crash is left out";

  Rig small;
  auto bounded = small.open(3);
  int i = 0;
  for (const char* s : {"1", "2", "3", "4"}) {
    EXPECT_EQ(bounded->FirstUse(s, kT + std::chrono::seconds(++i)), Verdict::kFirst);
  }
  EXPECT_EQ(bounded->Size(), 3u);
  EXPECT_EQ(bounded->FirstUse("1", kT + 1s), Verdict::kFirst) << "the oldest gave way";
  // The file is compacted as it grows: it never holds much more than the bound.
  for (int j = 0; j < 20; ++j) bounded->FirstUse("x" + std::to_string(j), kT + 1min);
  auto text = base::ReadFile(small.path);
  ASSERT_TRUE(text);
  EXPECT_LE(std::count(text->begin(), text->end(), '\n'), 7);
}

TEST(CommandRecord, InMemoryWithoutAPath) {
  CommandRecord rec("", 1h);
  EXPECT_EQ(rec.FirstUse("s", kT), Verdict::kFirst);
  EXPECT_EQ(rec.FirstUse("s", kT), Verdict::kReplay);
}

}  // namespace
}  // namespace kesti::response
