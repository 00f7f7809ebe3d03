#include "response/command_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "testutil.h"

namespace kesti::response {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Rig {
  TempDir dir;
  std::string path = dir / "handled-commands";
  std::shared_ptr<base::Time> now =
      std::make_shared<base::Time>(base::Time{std::chrono::seconds(1800000000)});
  std::unique_ptr<CommandRecord> open(size_t max = CommandRecord::kMaxEntries) {
    return std::make_unique<CommandRecord>(path, 24h, max, [n = now] { return *n; });
  }
};

TEST(CommandRecord, ASignatureIsUsedOnceAcrossRestarts) {
  Rig r;
  auto rec = r.open();
  EXPECT_TRUE(rec->FirstUse("AB12"));
  EXPECT_FALSE(rec->FirstUse("ab12"));
  EXPECT_FALSE(rec->FirstUse("  ab12\n")) << "the form the verifier accepts is the same signature";
  EXPECT_TRUE(rec->FirstUse("cd34"));
  rec.reset();

  *r.now += 23h;
  auto again = r.open();
  EXPECT_EQ(again->Size(), 2u);
  EXPECT_FALSE(again->FirstUse("ab12"));
  *r.now += 2h;  // past the retention of both
  EXPECT_TRUE(again->FirstUse("ab12"));
  EXPECT_EQ(again->Size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CommandRecord, DamagedOrUntrustedFilesAndTheBound) {
  Rig r;
  const std::string t = std::to_string(1800000000 - 60);
  ASSERT_TRUE(base::WriteFileAtomic(
      r.path, t + " aa\ngarbage\n" + t + "x bb\n" + t + " cc\n" + t + " dd", 0600));
  auto rec = r.open();
  EXPECT_FALSE(rec->FirstUse("aa"));
  EXPECT_FALSE(rec->FirstUse("cc"));
  EXPECT_TRUE(rec->FirstUse("bb")) << "a malformed line is left out";
  EXPECT_TRUE(rec->FirstUse("dd")) << "a line cut by a crash is left out";
  rec.reset();

  ::chmod(r.path.c_str(), 0666);
  EXPECT_TRUE(r.open()->FirstUse("aa")) << "a file others can write is not believed";

  Rig small;
  auto bounded = small.open(3);
  for (const char* s : {"1", "2", "3", "4"}) EXPECT_TRUE(bounded->FirstUse(s));
  EXPECT_EQ(bounded->Size(), 3u);
  EXPECT_TRUE(bounded->FirstUse("1")) << "the oldest gave way";
  // The file is compacted as it grows: it never holds much more than the bound.
  for (int i = 0; i < 20; ++i) bounded->FirstUse("x" + std::to_string(i));
  auto text = base::ReadFile(small.path);
  ASSERT_TRUE(text);
  EXPECT_LE(std::count(text->begin(), text->end(), '\n'), 7);
}

TEST(CommandRecord, InMemoryWithoutAPath) {
  CommandRecord rec("", 1h);
  EXPECT_TRUE(rec.FirstUse("s"));
  EXPECT_FALSE(rec.FirstUse("s"));
}

}  // namespace
}  // namespace kesti::response
