#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>

#include "base/files.h"
#include "journal_fixture.h"
#include "logsource/followed.h"
#include "logsource/journal.h"
#include "logsource/tail.h"
#include "testutil.h"

namespace kesti::logsource {
namespace {

std::vector<std::string> tailOf(const std::string& content, size_t n, TailOptions o = {}) {
  testing::TempDir dir;
  const std::string p = dir / "log";
  EXPECT_TRUE(base::WriteFileAtomic(p, content, 0644));
  auto lines = LastLines(p, n, o);
  EXPECT_TRUE(lines) << lines.error().Message();
  return lines ? *lines : std::vector<std::string>{};
}

using Lines = std::vector<std::string>;

TEST(LastLines, Cases) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string content;
    size_t n;
    Lines want;
  } cases[] = {
      {"a\nb\nc\nd\n", 3, {"b", "c", "d"}},
      {"a\nb", 5, {"a", "b"}},        // a last line without its line feed
      {"a\r\nb\r\n", 5, {"a", "b"}},  // carriage returns removed
      {"", 5, {}},
      {"\n", 5, {""}},
      {"a\n\nb\n", 5, {"a", "", "b"}},         // empty lines are lines
      {"x\n" + big + "\ny\n", 5, {"x", "y"}},  // the long line is skipped, the reading goes on
      {big + "\ny\n", 5, {"y"}},
      {"x\n" + big, 5, {"x"}},
      {"a\nb\n", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tailOf(c.content, c.n), c.want) << c.content.substr(0, 40);
  }
}

// Lines of every length around the block size: the tail is the file's own last lines.
TEST(LastLines, AgreesWithTheWholeFileAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> all;
    std::string content;
    for (int i = 0; i < 3000; ++i) {
      size_t len = std::uniform_int_distribution<size_t>(0, round == 3 ? 70000 : 300)(rng);
      std::string line =
          std::to_string(i) + ":" + std::string(len, 'a' + static_cast<char>(i % 26));
      content += line + "\n";
      if (line.size() <= 64 * 1024) all.push_back(line);
    }
    for (size_t n : {1u, 99u, 100u, 1000u}) {
      Lines want(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
      TailOptions o;
      o.max_scan = content.size();  // the whole file may be read: compare every line
      EXPECT_EQ(tailOf(content, n, o), want) << "round " << round << " n " << n;
    }
  }
}

TEST(LastLines, ReadsNoFurtherBackThanItsLimit) {
  std::string content = "first\n" + std::string(200 * 1024, 'x') + "\nlast\n";
  TailOptions o;
  o.max_scan = 128 * 1024;
  EXPECT_EQ(tailOf(content, 5, o), (Lines{"last"}));
}

TEST(LastLines, Errors) {
  testing::TempDir dir;
  auto missing = LastLines(dir / "none", 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  auto directory = LastLines(dir.path(), 5);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().Message().find("not a regular file"), std::string::npos);
}

TEST(ForEachLine, EveryLineInOrderLongOnesSkipped) {
  testing::TempDir dir;
  const std::string p = dir / "log";
  const std::string big(100 * 1024, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(p, "a\r\n\n" + big + "\nb\n" + big + "c\nlast", 0644));
  Lines got;
  ASSERT_TRUE(ForEachLine(p, 64 * 1024, [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_EQ(got, (Lines{"a", "", "b", "last"}));
  EXPECT_FALSE(ForEachLine(dir / "none", 10, [](std::string_view) {}));
}

bool haveJournalRemote() { return ::access(testing::kJournalRemote, X_OK) == 0; }

// Read piece by piece: a reading takes at most max_read bytes and the next one goes on from there,
// so a burst larger than a reading is read whole over several; a line too long to hold is skipped
// whatever its size.
TEST(FollowedFile, NothingIsSkippedButLinesTooLongToHold) {
  testing::TempDir dir;
  const std::string path = dir / "auth.log";
  ASSERT_TRUE(base::WriteFileAtomic(path, "before start\n", 0644));
  FollowedFile f(path, {.max_line = 64, .first_read = 0, .max_read = 100});
  std::vector<std::string> got;
  auto read = [&] {
    got.clear();
    EXPECT_TRUE(f.Read([&](std::string_view l) { got.emplace_back(l); }));
    return got;
  };
  EXPECT_TRUE(read().empty()) << "the first reading starts at the end";
  std::string burst;
  for (int i = 0; i < 30; ++i) burst += "line " + std::to_string(i) + "\n";
  burst += std::string(300, 'x') + "\nafter the long one\n" + std::string(70, 'y') + "\nlast\n";
  { std::ofstream(path, std::ios::app) << burst; }
  std::vector<std::string> all;
  for (int i = 0; i < 20; ++i) {
    auto piece = read();
    all.insert(all.end(), piece.begin(), piece.end());
    if (!f.Behind()) break;
  }
  ASSERT_EQ(all.size(), 32u) << ::testing::PrintToString(all);
  EXPECT_EQ(all.front(), "line 0");
  EXPECT_EQ(all[29], "line 29");
  EXPECT_EQ(all[30], "after the long one");
  EXPECT_EQ(all[31], "last");
  EXPECT_FALSE(f.Read([](std::string_view) {}) && f.Behind());
  EXPECT_FALSE(FollowedFile(dir / "missing").Read([](std::string_view) {}));
}

TEST(Journal, LatestEntriesOfAFilterAsShortIsoLines) {
  if (!haveJournalRemote()) GTEST_SKIP() << "no systemd-journal-remote";
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteJournal(
      dir.path(),
      {
          {.identifier = "sshd",
           .message = "Failed password for root from 203.0.113.5",
           .priority = 5,
           .facility = 10},
          {.identifier = "kernel", .message = "segfault at 0 error 4", .priority = 3, .pid = 0},
          {.identifier = "sudo",
           .message = "alice : TTY=pts/0 ; COMMAND=/bin/ls",
           .priority = 5,
           .facility = 10,
           .pid = 4100},
          {.identifier = "cron", .message = "session opened", .priority = 6, .facility = 4},
          {.identifier = "app", .message = "line one\nline two", .priority = 4, .pid = 77},
          {.identifier = "sshd", .message = "Accepted publickey", .priority = 6, .facility = 4},
      }));
  auto j = Journal::Open(dir.path());
  ASSERT_TRUE(j) << j.error().Message();
  auto usage = (*j)->Usage();
  ASSERT_TRUE(usage);
  EXPECT_GT(*usage, 0u);

  const std::regex line_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} vm sshd\[4000\]: Failed password for root from 203\.0\.113\.5)");
  auto auth = (*j)->Latest(100, {.facilities = {4, 10}, .identifiers = {"sshd", "sudo"}});
  ASSERT_TRUE(auth);
  ASSERT_EQ(auth->size(), 4u);
  EXPECT_TRUE(std::regex_match((*auth)[0], line_form)) << (*auth)[0];
  EXPECT_TRUE((*auth)[1].ends_with(" vm sudo[4100]: alice : TTY=pts/0 ; COMMAND=/bin/ls"));
  EXPECT_TRUE((*auth)[2].ends_with(" vm cron[4000]: session opened"));
  EXPECT_TRUE((*auth)[3].ends_with(" vm sshd[4000]: Accepted publickey"));

  // Warning or worse: the kernel's line (no PID) and the multi-line one, on one line.
  auto warn = (*j)->Latest(100, {.max_priority = 4});
  ASSERT_TRUE(warn);
  ASSERT_EQ(warn->size(), 2u);
  EXPECT_TRUE((*warn)[0].ends_with(" vm kernel: segfault at 0 error 4")) << (*warn)[0];
  EXPECT_TRUE((*warn)[1].ends_with(" vm app[77]: line one line two")) << (*warn)[1];

  // (auth or sshd) and notice or worse.
  auto both = (*j)->Latest(100, {.max_priority = 5, .facilities = {4}, .identifiers = {"sshd"}});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 1u);
  EXPECT_TRUE((*both)[0].ends_with("Failed password for root from 203.0.113.5"));

  // The latest n, oldest first.
  auto last = (*j)->Latest(2, {});
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 2u);
  EXPECT_TRUE((*last)[0].ends_with("line one line two"));
  EXPECT_TRUE((*last)[1].ends_with("Accepted publickey"));
}

TEST(Journal, ALongMessageIsCutAndTheReadingGoesOn) {
  if (!haveJournalRemote()) GTEST_SKIP() << "no systemd-journal-remote";
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteJournal(
      dir.path(), {{.identifier = "big", .message = std::string(200 * 1024, 'm'), .priority = 3},
                   {.identifier = "after", .message = "still read", .priority = 3}}));
  auto j = Journal::Open(dir.path());
  ASSERT_TRUE(j);
  auto lines = (*j)->Latest(10, {});
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  const std::string& big = (*lines)[0];
  EXPECT_LT(big.size(), Journal::kMaxField + 200);
  EXPECT_TRUE(big.ends_with(std::string(1000, 'm')));
  EXPECT_TRUE((*lines)[1].ends_with("after[4000]: still read"));
}

TEST(Journal, AnEmptyDirectoryHoldsNothing) {
  testing::TempDir dir;
  auto j = Journal::Open(dir.path());
  ASSERT_TRUE(j) << j.error().Message();
  auto usage = (*j)->Usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, 0u);
  auto lines = (*j)->Latest(10, {.max_priority = 4});
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
}

}  // namespace
}  // namespace kesti::logsource
