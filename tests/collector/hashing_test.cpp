#include "collector/hashing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "testutil.h"

namespace kesti::collector {
namespace {

using testing::TempDir;

TEST(Sha256FileLimited, DigestsAndTheLimitAtTheEdge) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "empty", "", 0600));
  EXPECT_EQ(*sha256FileLimited(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "abc", "abc", 0600));
  EXPECT_EQ(*sha256FileLimited(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Sparse files of exactly the limit and one byte more: no data to write, same sizes.
  for (auto [size, ok] :
       {std::pair<uint64_t, bool>{kMaxHashSize, true}, {kMaxHashSize + 1, false}}) {
    std::string path = dir / ("sparse-" + std::to_string(size));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    auto got = sha256FileLimited(path);
    EXPECT_EQ(static_cast<bool>(got), ok) << size;
    if (!ok) {
      EXPECT_EQ(got.error().Kind(), base::ErrorKind::kTooLarge);
      EXPECT_EQ(got.error().Message(),
                "file exceeds max hash size: " + path + " (" + std::to_string(size) + " bytes)");
    }
  }
}

TEST(Sha256FileLimited, AFileThatGrowsPastTheLimitGivesNoDigest) {
  TempDir dir;
  std::string path = dir / "growing";
  ASSERT_TRUE(base::WriteFileAtomic(path, "start", 0600));
  auto f = base::RegularFile::Open(path);
  ASSERT_TRUE(f);
  // Grown after the open: the size checked was small, the bytes read are not.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxHashSize + 4096)), 0);
  ::close(fd);
  auto got = sha256Descriptor(f->fd(), kMaxHashSize);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), base::ErrorKind::kTooLarge);
  EXPECT_EQ(got.error().Message(), "file exceeds max hash size");
}

TEST(RegularFile, NeverBlocksOnAFifoAndRefusesWhatIsNotAFile) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer: a blocking open would wait forever.
  auto f = base::RegularFile::Open(fifo);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), fifo + ": not a regular file");
  EXPECT_FALSE(sha256FileLimited(dir.path()));
  EXPECT_EQ(sha256FileLimited(dir / "missing").error().Kind(), base::ErrorKind::kNotFound);
}

}  // namespace
}  // namespace kesti::collector
