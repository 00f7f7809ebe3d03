#include "publisher/buffer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::publisher {
namespace {

using Lines = std::vector<std::string>;

std::string ev(int n) { return "{\"id\":\"e" + std::to_string(n) + "\",\"summary\":\"<x>\"}"; }

class BufferTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalBuffer> open(std::string key = "", std::string fallback = "",
                                    int64_t max_mb = 100) {
    auto b = LocalBuffer::NewLocalBufferWithFallback(dir_ / "buf", max_mb, key, fallback);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  Lines drainAll(LocalBuffer& b, bool accept = true) {
    Lines got;
    EXPECT_TRUE(b.Drain([&](std::string_view e) -> base::Status {
      got.emplace_back(e);
      if (accept) return {};
      return base::Error("broker away");
    }));
    return got;
  }
  std::string file() { return base::ReadFile(dir_ / "buf/events.jsonl").value_or("<absent>"); }
  testing::TempDir dir_;
  const std::string key_s_ = WithEncryptionFromHMACKey(std::string(32, 's'));
  const std::string key_i_ = WithEncryption("agent-1");
};

TEST_F(BufferTest, KeysAreDistinctAndEmptyInputsGiveNone) {
  EXPECT_EQ(key_s_.size(), 32u);
  EXPECT_EQ(key_i_.size(), 32u);
  EXPECT_NE(WithEncryptionFromHMACKey("agent-1"), WithEncryption("agent-1"));
  EXPECT_EQ(WithEncryptionFromHMACKey(""), "");
  EXPECT_EQ(WithEncryption(""), "");
  EXPECT_EQ(kSigningKeyLabel.size(), 16u);
  EXPECT_EQ(kIdentityKeyLabel.size(), 16u);
}

TEST_F(BufferTest, SealedLinesRoundTripWithTheExactBytes) {
  auto line = encryptLine(ev(1), key_s_);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find(ev(1)), std::string::npos);
  EXPECT_EQ(line->find(':'), 24u);
  EXPECT_EQ(*decryptLine(*line, key_s_), ev(1));
  EXPECT_FALSE(decryptLine(*line, key_i_));
  std::string tampered = *line;
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decryptLine(tampered, key_s_));
  EXPECT_FALSE(decryptLine("00ff:AAAA", key_s_));  // nonce of 2 bytes
  EXPECT_FALSE(decryptLine("no colon", key_s_));
}

TEST_F(BufferTest, WriteThenDrainDeliversOldestFirstAndEmpties) {
  auto b = open(key_s_);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b->Write(ev(i)));
  EXPECT_EQ(file().find("summary"), std::string::npos);  // sealed on disk
  EXPECT_EQ(drainAll(*b), (Lines{ev(1), ev(2), ev(3)}));
  EXPECT_EQ(file(), "");
  EXPECT_EQ(drainAll(*b), Lines{});
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "buf/events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(BufferTest, RefusedEventEndsThePassAndNothingIsLost) {
  auto b = open(key_s_);
  ASSERT_TRUE(b->Write(ev(1)));
  ASSERT_TRUE(b->Write(ev(2)));
  EXPECT_EQ(drainAll(*b, false), (Lines{ev(1)}));
  ASSERT_TRUE(b->Write(ev(3)));
  EXPECT_EQ(drainAll(*b), (Lines{ev(1), ev(2), ev(3)}));
  EXPECT_EQ(file(), "");
}

// A clear line as the agent signs it: the check stands for the signature check.
std::string signedEv(int n) {
  return "{\"id\":\"e" + std::to_string(n) + "\",\"signature\":\"ok\"}";
}
bool signedOk(std::string_view line) { return line.find("\"signature\":\"ok\"") != line.npos; }

TEST_F(BufferTest, FallbackKeyAndOnlySignedClearLinesAreRead) {
  testing::LogCapture log;
  {
    auto old = open(key_i_);  // before a signing key existed
    ASSERT_TRUE(old->Write(ev(1)));
  }
  {
    auto plain = open();  // no key at all
    ASSERT_TRUE(plain->Write(signedEv(2)));
    ASSERT_TRUE(plain->Write(ev(3)));  // in clear and not signed: anyone could have written it
  }
  {
    // A line that is neither sealed under a known key nor an event is dropped.
    auto other = open(WithEncryption("someone-else"));
    ASSERT_TRUE(other->Write(ev(4)));
  }
  std::string content = file();
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "buf/events.jsonl", content + "not json\n\n", 0640));
  auto b = open(key_s_, key_i_);
  b->SetClearLineCheck(signedOk);
  EXPECT_EQ(drainAll(*b), (Lines{ev(1), signedEv(2)}));
  EXPECT_NE(log.Text().find("[buffer] 3 damaged lines discarded"), std::string::npos) << log.Text();
  // Without a check, nothing in clear is replayed while a key is set.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "buf/events.jsonl", signedEv(5) + "\n", 0640));
  auto c = open(key_s_);
  EXPECT_EQ(drainAll(*c), Lines{});
}

TEST_F(BufferTest, ProgressIsCommittedPerSliceSoARestartResendsAtMostOneSlice) {
  auto b = open(key_s_);
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(b->Write(ev(i)));
  Lines first, after_kill;
  int slices = 0;
  ASSERT_TRUE(b->DrainSlices(
      [&](const Lines& slice) -> size_t {
        EXPECT_LE(slice.size(), 100u);
        if (++slices <= 3) {
          first.insert(first.end(), slice.begin(), slice.end());
          return slice.size();
        }
        // Killed while the fourth slice is on its way: a new process finds the buffer as the
        // disk holds it, and sends from the fourth slice on.
        auto restarted = open(key_s_);
        after_kill = drainAll(*restarted);
        return 0;
      },
      100));
  ASSERT_EQ(first.size(), 300u);
  ASSERT_EQ(after_kill.size(), 700u);
  EXPECT_EQ(after_kill.front(), ev(301));
  EXPECT_EQ(after_kill.back(), ev(1000));
}

TEST_F(BufferTest, PartlyDeliveredSliceKeepsTheRestInOrderAndLongPassesCompact) {
  auto b = open(key_s_);
  std::string pad(1000, 'p');
  auto big = [&](int n) {
    return "{\"id\":\"e" + std::to_string(n) + "\",\"pad\":\"" + pad + "\"}";
  };
  for (int i = 1; i <= 3000; ++i) ASSERT_TRUE(b->Write(big(i)));
  size_t delivered = 0;
  ASSERT_TRUE(b->DrainSlices([&](const Lines& slice) -> size_t {
    size_t take = std::min(slice.size(), 2050 - delivered);
    delivered += take;
    return take;
  }));
  EXPECT_EQ(delivered, 2050u);
  // More than half of the file was delivered: it is rewritten with the rest only.
  EXPECT_LT(file().size(), 1000u * 1500u);
  EXPECT_FALSE(base::ReadFile(dir_ / "buf/events.jsonl.pos"));
  Lines rest = drainAll(*b);
  ASSERT_EQ(rest.size(), 950u);
  EXPECT_EQ(rest.front(), big(2051));
  EXPECT_EQ(rest.back(), big(3000));
}

TEST_F(BufferTest, TornLineAndRemovedFileLoseNothingElse) {
  {
    auto b = open();
    ASSERT_TRUE(b->Write(ev(1)));
  }
  // A crash in the middle of a write leaves a line without its end.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "buf/events.jsonl", file() + "{\"id\":\"e2", 0640));
  auto b = open();
  ASSERT_TRUE(b->Write(ev(3)));
  EXPECT_EQ(drainAll(*b), (Lines{ev(1), ev(3)}));
  // Removed from under the agent: the next write starts a new file.
  ASSERT_EQ(::unlink((dir_ / "buf/events.jsonl").c_str()), 0);
  ASSERT_TRUE(b->Write(ev(4)));
  EXPECT_EQ(drainAll(*b), (Lines{ev(4)}));
}

TEST_F(BufferTest, AFullDiskCutsAFailedWriteBackToTheLastWholeLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a small tmpfs";
  // A 64 KiB tmpfs in a mount namespace of a child process of the test's own.
  const std::string root = dir_ / "small";
  std::filesystem::create_directories(root);
  const std::string report = dir_ / "report";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(3);
    }
    auto b = LocalBuffer::NewLocalBufferWithFallback(root + "/buf", 100, key_s_, "");
    if (!b) ::_exit(4);
    const std::string big(900, 'x');
    int ok = 0, failed = 0;
    for (int i = 0; i < 200; ++i) {
      if ((*b)->Write("{\"id\":\"e" + std::to_string(i) + "\",\"pad\":\"" + big + "\"}")) {
        ++ok;
      } else {
        ++failed;
      }
    }
    // Room again: the next event must not run into what a failed write left.
    if (::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, "size=256k") != 0) ::_exit(5);
    if ((*b)->Write("{\"id\":\"after\"}")) ++ok;
    int good = 0;
    (void)(*b)->Drain([&](std::string_view) -> base::Status {
      ++good;
      return {};
    });
    std::string text =
        std::to_string(ok) + " " + std::to_string(failed) + " " + std::to_string(good);
    (void)base::WriteFileAtomic(report, text, 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream in(base::ReadFile(report).value_or(""));
  int ok = -1, failed = -1, good = -1;
  in >> ok >> failed >> good;
  EXPECT_GT(failed, 0) << "the disk filled";
  EXPECT_GT(ok, 10);
  EXPECT_EQ(good, ok) << "every write that said it kept its event is read back, no torn line";
}

TEST_F(BufferTest, ZeroMaxSizeKeepsOnlyTheNewestAndOneOld) {
  testing::LogCapture log;
  auto b = open("", "", 0);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b->Write(ev(i)));
  EXPECT_EQ(file(), ev(3) + "\n");
  EXPECT_EQ(*base::ReadFile(dir_ / "buf/events.jsonl.old"), ev(2) + "\n");
  EXPECT_NE(log.Text().find("[buffer] max size reached (0 MB), dropping oldest entries"),
            std::string::npos);
}

TEST_F(BufferTest, LongLinesAreKept) {
  auto b = open(key_s_);
  std::string big = "{\"id\":\"big\",\"pad\":\"" + std::string(200000, 'x') + "\"}";
  ASSERT_TRUE(b->Write(ev(1)));
  ASSERT_TRUE(b->Write(big));
  ASSERT_TRUE(b->Write(ev(2)));
  EXPECT_EQ(drainAll(*b), (Lines{ev(1), big, ev(2)}));
}

TEST_F(BufferTest, MissingFileDrainsToNothing) {
  auto b = open();
  ASSERT_EQ(::unlink((dir_ / "buf/events.jsonl").c_str()), 0);
  EXPECT_EQ(drainAll(*b), Lines{});
  EXPECT_EQ(file(), "<absent>");
}

TEST_F(BufferTest, UnsafeDirectoriesAreRefused) {
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_FALSE(LocalBuffer::NewLocalBufferWithFallback(dir_ / "link", 1, "", ""));
  ASSERT_EQ(::mkdir((dir_ / "open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0777), 0);
  auto b = LocalBuffer::NewLocalBufferWithFallback(dir_ / "open", 1, "", "");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("create buffer dir"), std::string::npos);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir((dir_ / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(LocalBuffer::NewLocalBufferWithFallback(dir_ / "theirs", 1, "", ""));
  }
  // A link in place of the buffer file is not followed.
  ASSERT_EQ(::mkdir((dir_ / "ok").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "ok/events.jsonl").c_str()), 0);
  EXPECT_FALSE(LocalBuffer::NewLocalBufferWithFallback(dir_ / "ok", 1, "", ""));
  EXPECT_FALSE(base::ReadFile(dir_ / "target"));
}

}  // namespace
}  // namespace kesti::publisher
