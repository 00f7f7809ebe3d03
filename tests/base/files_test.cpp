#include "base/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/state.h"
#include "testutil.h"

namespace kesti::base {
namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  std::string path = dir / "seq";
  ASSERT_TRUE(WriteFileAtomic(path, "41\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "42\n", 0640));
  EXPECT_EQ(*ReadFile(path), "42\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"seq"});
}

TEST(WriteFileAtomic, FailureKeepsTheOldFile) {
  testing::TempDir dir;
  std::string path = dir / "target";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  // A directory in the way of the rename: the write fails, the temporary file goes away.
  ASSERT_EQ(::mkdir((dir / "blocked").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "blocked/sub").c_str(), 0700), 0);
  auto s = WriteFileAtomic(dir / "blocked", "new", 0600);
  EXPECT_FALSE(s);
  EXPECT_EQ(listDir(dir / "blocked"), std::vector<std::string>{"sub"});
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_FALSE(WriteFileAtomic(dir / "missing/file", "x", 0600));
}

TEST(ReadFile, MissingIsNotFound) {
  auto r = ReadFile("/nonexistent/kesti/file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
}

// A trust anchor is read only from an absolute path, as a regular file that is no link, owned by
// root or this user, in a directory no other user can write, and within its size.
TEST(ReadTrustedFile, RefusesWhatAnotherUserCouldHavePlaced) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "good", "anchor", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir / "shared", "x", 0664));
  ASSERT_TRUE(WriteFileAtomic(dir / "foreign", "x", 0644));
  ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileAtomic(dir / "open/file", "x", 0644));
  struct Case {
    std::string path, error;
  } cases[] = {
      {"relative/file", "relative/file: not an absolute path"},
      {dir / "shared", dir / "shared: writable by another user"},
      {dir / "foreign", dir / "foreign: writable by another user"},
      {dir / "link", "open " + dir / "link: Too many levels of symbolic links"},
      {dir / "fifo", dir / "fifo: not a regular file"},
      {dir / "open/file", dir / "open: writable by another user"},
      {dir / "missing", "open " + dir / "missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadTrustedFile(c.path, 64);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(ReadTrustedFile(dir / "good", 64).value_or(""), "anchor");
  EXPECT_FALSE(ReadTrustedFile(dir / "good", 3));
  // The same link is followed by an ordinary read.
  EXPECT_EQ(ReadFileLimited(dir / "link", 64).value_or(""), "anchor");
}

TEST(StateLocations, EtcThenHome) {
  {
    testing::ScopedEnv home("HOME", "/home/alice");
    auto loc = StateLocations::Default();
    EXPECT_EQ(loc.dirs, (std::vector<std::string>{"/etc/kesti", "/home/alice/.kesti"}));
    EXPECT_EQ(loc.Files("agent-id"),
              (std::vector<std::string>{"/etc/kesti/agent-id", "/home/alice/.kesti/agent-id"}));
  }
  testing::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(StateLocations::Default().dirs, (std::vector<std::string>{"/etc/kesti", ".kesti"}));
}

TEST(Error, WrapKeepsCauseAndKind) {
  Error inner("no such file", ErrorKind::kNotFound);
  Error outer = Error::Wrap("resolve host info", inner);
  EXPECT_EQ(outer.Message(), "resolve host info: no such file");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "no such file");
}

}  // namespace
}  // namespace kesti::base
