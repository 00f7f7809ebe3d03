#include "publisher/buffer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/loss.h"
#include "logcapture.h"
#include "testutil.h"
#include "ucef/event.h"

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

TEST_F(BufferTest, ZeroMaxSizeKeepsOnlyTheNewest) {
  testing::LogCapture log;
  (void)base::Losses().Take();
  auto b = open("", "", 0);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b->Write(ev(i)));
  EXPECT_EQ(file(), ev(3) + "\n");
  EXPECT_NE(log.Text().find("[buffer] max size reached (0 MB), dropping oldest entries"),
            std::string::npos);
  EXPECT_EQ(b->Dropped().events, 2);
  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].count, 2u);
}

// An event as the signing stage publishes it: severity before the details, number after the
// signature.
std::string numbered(uint64_t n, std::string_view severity = "INFO", size_t pad = 900) {
  return "{\"id\":\"e" + std::to_string(n) + "\",\"severity\":\"" + std::string(severity) +
         "\",\"details\":{\"sequence_number\":1,\"pad\":\"" + std::string(pad, 'p') +
         "\"},\"signature\":\"s\",\"sequence_number\":" + std::to_string(n) + "}";
}

uint64_t numberOf(std::string_view e) { return ucef::ReadWireFacts(e).sequence_number; }

// The cap is kept by dropping whole segments, oldest first: every event is either delivered or
// named in the loss book, the counts agree, and a restart reads the segments in their order.
TEST_F(BufferTest, AFullBufferDropsTheOldestSegmentAndNamesEveryNumberLost) {
  testing::LogCapture log;
  (void)base::Losses().Take();
  {
    // An earlier run's events: dropped, but not counted as this run's.
    auto earlier = open(key_s_, "", 1);
    for (uint64_t n = 1; n <= 100; ++n) ASSERT_TRUE(earlier->Write(numbered(n)));
  }
  auto b = open(key_s_, "", 1);
  for (uint64_t n = 101; n <= 5000; ++n)
    ASSERT_TRUE(b->Write(numbered(n, n % 7 ? "INFO" : "HIGH")));
  EXPECT_LE(b->PendingBytes(), 1048576 + 64 * 1024);
  const auto dropped = b->Dropped();
  ASSERT_GT(dropped.events, 3000);
  EXPECT_EQ(dropped.events - dropped.this_run, 100) << "the earlier run's hundred went first";
  EXPECT_GE(log.Count("[buffer] max size reached (1 MB), dropping oldest entries"), 8u);

  // The survivors come back in order after a restart.
  b.reset();
  auto again = open(key_s_, "", 1);
  Lines got = drainAll(*again);
  ASSERT_EQ(got.size() + static_cast<size_t>(dropped.events), 5000u);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(numberOf(got[i]), numberOf(got[i - 1]) + 1);
  EXPECT_EQ(numberOf(got.back()), 5000u);

  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, "buffer_full");
  EXPECT_EQ(losses[0].count, static_cast<uint64_t>(dropped.events));
  EXPECT_EQ(losses[0].numbers, (std::vector<base::NumberRange>{{1, numberOf(got.front()) - 1}}));
  uint64_t high = 0;
  for (uint64_t n = 1; n < numberOf(got.front()); ++n) high += n % 7 == 0 && n > 100 ? 1 : 0;
  EXPECT_EQ(losses[0].alerts, high);
}

// The segment a replay is handing over is never the one dropped, and what the broker took out of
// order is not sent again.
TEST_F(BufferTest, TheSegmentInDeliveryStaysAndWhatWasTakenIsNeverSentAgain) {
  (void)base::Losses().Take();
  auto b = open(key_s_, "", 1);
  for (uint64_t n = 1; n <= 600; ++n) ASSERT_TRUE(b->Write(numbered(n)));
  ASSERT_EQ(b->Dropped().events, 0);
  std::vector<uint64_t> delivered;
  bool flooded = false;
  ASSERT_TRUE(b->DrainEach(
      [&](const Lines& slice) {
        std::vector<bool> taken(slice.size(), false);
        if (!flooded) {
          // While the first slice is on its way, a flood fills the buffer many times over.
          flooded = true;
          for (uint64_t n = 601; n <= 4000; ++n) EXPECT_TRUE(b->Write(numbered(n)));
        }
        // The broker answers for every other event.
        for (size_t i = 0; i < slice.size(); i += 2) {
          taken[i] = true;
          delivered.push_back(numberOf(slice[i]));
        }
        return taken;
      },
      50));
  ASSERT_EQ(delivered.size(), 25u);
  EXPECT_EQ(delivered.front(), 1u);
  Lines rest = drainAll(*b);
  std::set<uint64_t> seen(delivered.begin(), delivered.end());
  for (const auto& e : rest) EXPECT_TRUE(seen.insert(numberOf(e)).second) << numberOf(e);
  // The events left over from the slice come back, after what followed.
  for (uint64_t n = 2; n <= 50; n += 2) EXPECT_TRUE(seen.count(n)) << n;
  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  uint64_t lost = 0;
  for (const auto& r : losses[0].numbers) {
    for (uint64_t n = r.first; n <= r.last; ++n) {
      EXPECT_FALSE(seen.count(n)) << n << " both delivered and said lost";
      ++lost;
    }
  }
  EXPECT_EQ(lost, losses[0].count);
  EXPECT_EQ(seen.size() + lost, 4000u) << "every event delivered or named lost";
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
