#include "security/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/hex.h"
#include "base/loss.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::security {
namespace {

using testing::ScopedEnv;

class SigningTest : public ::testing::Test {
 protected:
  SigningTest() { state_.dirs = {dir_ / "etc/kesti", dir_ / "home/.kesti"}; }
  testing::TempDir dir_;
  base::StateLocations state_;
  ScopedEnv key_path_{"NORVA_AGENT_KEY_PATH", std::nullopt};
};

TEST_F(SigningTest, KeyIsCreatedOnceWithMode0600) {
  auto key = LoadOrCreateSigningKey(state_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  std::string path = dir_ / "etc/kesti/agent.key";
  EXPECT_EQ(*base::ReadFile(path), *key);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "etc/kesti").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0750u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(*LoadOrCreateSigningKey(state_), *key);
  EXPECT_FALSE(base::ReadFile(dir_ / "home/.kesti/agent.key"));
}

TEST_F(SigningTest, EnvironmentPathWinsAndLongFileIsCut) {
  std::string forty(40, 'k');
  forty[0] = 'A';
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "custom.key", forty, 0600));
  ScopedEnv env("NORVA_AGENT_KEY_PATH", dir_ / "custom.key");
  auto key = LoadOrCreateSigningKey(state_);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, forty.substr(0, 32));
  EXPECT_EQ(*base::ReadFile(dir_ / "custom.key"), forty);  // not rewritten
}

// The names in dir that begin with prefix.
std::vector<std::string> namesWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

TEST_F(SigningTest, DamagedKeyIsMovedAsideAndReplacedWithNotice) {
  const std::string path = dir_ / "etc/kesti/agent.key";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"short", [&] { ASSERT_TRUE(base::WriteFileAtomic(path, "short", 0600)); }, "5 bytes"},
      {"empty", [&] { ASSERT_TRUE(base::WriteFileAtomic(path, "", 0600)); }, "empty"},
      {"directory", [&] { ASSERT_TRUE(base::MakeDirs(path, 0700)); }, "a directory"},
      {"dangling link", [&] { ASSERT_EQ(::symlink((dir_ / "gone").c_str(), path.c_str()), 0); },
       "a link to nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "etc/kesti");
    ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0750));
    c.make();
    std::string replaced;
    auto key = LoadOrCreateSigningKey(state_, &replaced);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(*base::ReadFile(path), *key);
    EXPECT_NE(replaced.find(path + " was " + c.why + ", moved to " + path + ".damaged-"),
              std::string::npos)
        << replaced;
    EXPECT_EQ(namesWith(dir_ / "etc/kesti", "agent.key.damaged-").size(), 1u);
    // The new key is kept: the next start uses it and reports nothing.
    std::string again;
    EXPECT_EQ(*LoadOrCreateSigningKey(state_, &again), *key);
    EXPECT_EQ(again, "");
  }
}

TEST_F(SigningTest, KeyFilesThatNeverEndOrNeverAnswerAreRefusedAtOnce) {
  ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0750));
  const std::string path = dir_ / "etc/kesti/agent.key";
  for (auto make : std::vector<std::function<void()>>{
           [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
           [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }}) {
    ::unlink(path.c_str());
    make();
    auto key = LoadOrCreateSigningKey(state_);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().Message().find(path + ": not a regular file"), std::string::npos)
        << key.error().Message();
  }
}

TEST(Signature, KnownVectorAndVerification) {
  // RFC 4231 test case 2.
  std::string mac = SignEvent("what do ya want for nothing?", "Jefe");
  EXPECT_EQ(mac, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(VerifyEvent("what do ya want for nothing?", "Jefe", mac));
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(VerifyEvent("what do ya want for nothing?", "Jefe", upper));
  EXPECT_FALSE(VerifyEvent("what do ya want for nothing!", "Jefe", mac));
  EXPECT_FALSE(VerifyEvent("what do ya want for nothing?", "Jeff", mac));
  EXPECT_FALSE(VerifyEvent("what do ya want for nothing?", "Jefe", mac.substr(0, 62)));
  EXPECT_FALSE(VerifyEvent("what do ya want for nothing?", "Jefe", mac.substr(0, 63) + "x"));
  EXPECT_FALSE(VerifyEvent("what do ya want for nothing?", "Jefe", ""));
}

TEST_F(SigningTest, SequenceReservesAheadSoNoNumberIsReissued) {
  ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0750));
  std::string path = dir_ / "etc/kesti/agent-sequence";
  ASSERT_TRUE(base::WriteFileAtomic(path, "1234\n", 0644));
  auto seq = NewSequence(state_);
  EXPECT_EQ(seq->Path(), path);
  EXPECT_EQ(seq->Next(), 1235u);
  EXPECT_EQ(*base::ReadFile(path), "1250\n");  // written before 1235 was handed out
  for (int i = 0; i < 15; ++i) seq->Next();
  EXPECT_EQ(seq->Current(), 1250u);
  EXPECT_EQ(*base::ReadFile(path), "1250\n");
  EXPECT_EQ(seq->Next(), 1251u);
  EXPECT_EQ(*base::ReadFile(path), "1300\n");
  // A crash now: the next start continues above every issued number.
  auto after_crash = NewSequence(state_);
  EXPECT_EQ(after_crash->Next(), 1301u);
  // A clean stop writes the last number; the next start goes on from there.
  ASSERT_TRUE(after_crash->PersistCurrent());
  EXPECT_EQ(*base::ReadFile(path), "1301\n");
  EXPECT_EQ(NewSequence(state_)->Next(), 1302u);
}

TEST_F(SigningTest, FreshSequenceStartsAtOneAndTheHighestLocationWins) {
  auto seq = NewSequence(state_);
  EXPECT_EQ(seq->Path(), dir_ / "etc/kesti/agent-sequence");
  EXPECT_EQ(seq->Damage(), "");
  EXPECT_EQ(seq->Next(), 1u);
  EXPECT_EQ(*base::ReadFile(dir_ / "etc/kesti/agent-sequence"), "50\n");
  ASSERT_TRUE(base::MakeDirs(dir_ / "home/.kesti", 0750));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "home/.kesti/agent-sequence", "77\n", 0644));
  EXPECT_EQ(NewSequence(state_)->Next(), 78u);
  base::StateLocations unwritable;
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "blocker", "", 0600));
  unwritable.dirs = {dir_ / "blocker/kesti"};
  // Nowhere to save it: numbered from the floor (the clock), never from what an earlier run that
  // could not save its numbers started at too.
  testing::LogCapture log;
  const uint64_t floor = 1'700'000'000'000;
  auto mem = NewSequence(unwritable, floor);
  EXPECT_EQ(mem->Path(), "");
  EXPECT_FALSE(mem->Unsaved().empty());
  EXPECT_EQ(mem->Next(), floor + 1);
  EXPECT_EQ(log.Count("level=ERROR msg=\"[main] sequence counter not saved: "), 1u) << log.Text();
  EXPECT_EQ(NewSequence(state_)->Unsaved(), "");
}

TEST_F(SigningTest, DamagedSequenceGoesOnAboveTheFloorNeverBackToOne) {
  const std::string path = dir_ / "etc/kesti/agent-sequence";
  const uint64_t floor = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  auto text = [&](const std::string& t) {
    return [&, t] { ASSERT_TRUE(base::WriteFileAtomic(path, t, 0644)); };
  };
  const std::vector<Case> cases = {
      {"garbage", text("not a number\n")},
      {"negative", text("-5\n")},
      {"empty", text("")},
      {"beyond 64 bits", text("18446744073709551616\n")},
      {"directory", [&] { ASSERT_TRUE(base::MakeDirs(path, 0700)); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "etc/kesti");
    std::filesystem::remove_all(dir_ / "home/.kesti");
    ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0750));
    c.make();
    auto seq = NewSequence(state_, floor);
    EXPECT_NE(seq->Damage().find(path), std::string::npos) << seq->Damage();
    EXPECT_EQ(seq->Next(), floor + 1);
  }
  // The highest value there is never wraps to 0.
  std::filesystem::remove_all(dir_ / "etc/kesti");
  ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0750));
  ASSERT_TRUE(base::WriteFileAtomic(path, "18446744073709551615\n", 0644));
  auto top = NewSequence(state_, floor);
  EXPECT_EQ(top->Damage(), "");
  EXPECT_EQ(top->Next(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(top->Next(), std::numeric_limits<uint64_t>::max());
}

// Runs body as the unprivileged user nobody in a child process; body returns what went wrong
// ("" for nothing), which the parent reports.
std::string asNobody(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string report = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : "setuid failed";
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return report;
}

TEST_F(SigningTest, UnprivilegedRunsNeverReissueANumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(base::MakeDirs(dir_ / "home/.kesti", 0755));
  ASSERT_EQ(::chown((dir_ / "home").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir_ / "home/.kesti").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(base::MakeDirs(dir_ / "etc", 0755));
  struct Case {
    const char* name;
    std::function<void()> prepare;  // the system location, as root left it
    std::string used;               // where the counter must live
    uint64_t first;                 // the first number handed out
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, dir_ / "home/.kesti/agent-sequence", 1},
      {"read-only",
       [&] {
         ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0755));
         ASSERT_TRUE(base::WriteFileAtomic(dir_ / "etc/kesti/agent-sequence", "500\n", 0644));
       },
       dir_ / "home/.kesti/agent-sequence", 501},
      {"writable",
       [&] {
         ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0755));
         ASSERT_EQ(::chown((dir_ / "etc/kesti").c_str(), 65534, 65534), 0);
       },
       dir_ / "etc/kesti/agent-sequence", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "etc/kesti");
    ::unlink((dir_ / "home/.kesti/agent-sequence").c_str());
    c.prepare();
    std::string report = asNobody([&]() -> std::string {
      std::set<uint64_t> seen;
      for (int run = 0; run < 3; ++run) {
        auto seq = NewSequence(state_);
        if (seq->Path() != c.used) return "run " + std::to_string(run) + " uses " + seq->Path();
        for (int i = 0; i < 70; ++i) {
          uint64_t n = seq->Next();
          if (run == 0 && i == 0 && n != c.first) return "first number " + std::to_string(n);
          if (!seen.insert(n).second) return "number " + std::to_string(n) + " reissued";
        }
        if (run != 1) (void)seq->PersistCurrent();  // the second run ends in a crash
      }
      return "";
    });
    EXPECT_EQ(report, "");
  }
}

TEST_F(SigningTest, PersistFailureIsLoggedOnceAndNoLocationMeansNotSaved) {
  testing::LogCapture log;
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "blocker", "", 0600));
  base::StateLocations nowhere;
  nowhere.dirs = {dir_ / "blocker/a", dir_ / "blocker/b"};
  auto mem = NewSequence(nowhere);
  EXPECT_EQ(mem->Path(), "");
  for (int i = 0; i < 120; ++i) mem->Next();
  EXPECT_EQ(log.Count("[main] sequence counter not saved: "), 1u) << log.Text();
  // A location that stops taking writes: one line for the whole run of failures.
  auto seq = NewSequence(state_);
  ASSERT_EQ(seq->Path(), dir_ / "etc/kesti/agent-sequence");
  std::filesystem::remove_all(dir_ / "etc/kesti");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "etc/kesti", "", 0600));  // a file where the dir was
  for (int i = 0; i < 200; ++i) seq->Next();
  EXPECT_EQ(log.Count("[main] sequence counter not saved: "), 2u) << log.Text();
}

TEST_F(SigningTest, KeyThatCannotBeReadIsNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(base::MakeDirs(dir_ / "etc/kesti", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "etc/kesti/agent.key", std::string(32, 'k'), 0600));
  ASSERT_TRUE(base::MakeDirs(dir_ / "home/.kesti", 0755));
  ASSERT_EQ(::chown((dir_ / "home/.kesti").c_str(), 65534, 65534), 0);
  // The key is there but this user may not read it: no other key is made in its stead.
  std::string report = asNobody([&]() -> std::string {
    auto key = LoadOrCreateSigningKey(state_);
    if (key) return "a key was returned";
    if (key.error().Message().find("read signing key") == std::string::npos) {
      return key.error().Message();
    }
    return "";
  });
  EXPECT_EQ(report, "");
  EXPECT_FALSE(base::ReadFile(dir_ / "home/.kesti/agent.key"));
  EXPECT_EQ(*base::ReadFile(dir_ / "etc/kesti/agent.key"), std::string(32, 'k'));
}

ucef::EventPtr sampleEvent() {
  ucef::HostInfo h;
  h.equipment_id = "agent-1";
  auto ev = ucef::NewEvent(ucef::EventType::kSecurity, ucef::Severity::kHigh, "x <y>", h);
  ev->details = ucef::Json::MakeMap().Set("n", 1);
  return ev;
}

TEST(SigningStage, NumbersSignsAndKeepsThePublishedBytes) {
  const std::string key(32, '\x42');
  Sequence seq;
  EventQueue in(10);
  auto stage = signAndSequence(in, key, seq);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(in.TrySend(sampleEvent()), base::SendStatus::kOk);
  in.Close();
  std::vector<ucef::EventPtr> out;
  while (auto ev = stage->Out().Recv(std::stop_token{})) out.push_back(*ev);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& e = *out[i];
    EXPECT_EQ(e.sequence_number, i + 1);
    // The wire form is the event's JSON with its signature; without the signature member it is
    // exactly the signed bytes.
    EXPECT_EQ(e.wire, *ucef::Marshal(e));
    std::string member = ",\"signature\":\"" + e.signature + "\"";
    size_t at = e.wire.find(member);
    ASSERT_NE(at, std::string::npos);
    std::string unsigned_bytes = e.wire;
    unsigned_bytes.erase(at, member.size());
    EXPECT_TRUE(VerifyEvent(unsigned_bytes, key, e.signature));
    EXPECT_LT(e.wire.find("\"agent_version\""), at);
    EXPECT_GT(e.wire.find("\"sequence_number\""), at);
  }
}

// The filter runs before numbering: what it removes takes no number, and what was queued when
// the input closed (a start-up alert just before a quick stop) is still filtered and passed on.
TEST(SigningStage, FiltersEachBurstBeforeNumberingIt) {
  Sequence seq;
  EventQueue in(10);
  for (const char* summary : {"keep 1", "drop", "keep 2", "drop", "keep 3"}) {
    auto ev = sampleEvent();
    ev->summary = summary;
    ASSERT_EQ(in.TrySend(ev), base::SendStatus::kOk);
  }
  in.Close();
  auto stage = signAndSequence(in, "", seq, [](std::vector<ucef::EventPtr>& burst) {
    std::erase_if(burst, [](const ucef::EventPtr& ev) { return ev->summary == "drop"; });
  });
  std::vector<std::string> got;
  std::vector<uint64_t> numbers;
  while (auto ev = stage->Out().Recv(std::stop_token{})) {
    got.push_back((*ev)->summary);
    numbers.push_back((*ev)->sequence_number);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"keep 1", "keep 2", "keep 3"}));
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(SigningStage, AReusedBufferCarriesNothingOver) {
  const std::string key(32, '\x42');
  Sequence seq;
  auto ev = sampleEvent();
  std::string used(4000, 'z');  // a bigger event's bytes, given back by an output
  SignInPlace(*ev, key, seq, std::move(used));
  EXPECT_EQ(ev->wire.find('z'), std::string::npos);
  Sequence again;
  auto fresh = sampleEvent();
  fresh->id = ev->id;
  fresh->timestamp = ev->timestamp;
  SignInPlace(*fresh, key, again);
  EXPECT_EQ(ev->wire, fresh->wire);
  EXPECT_EQ(ev->signature, fresh->signature);
}

// An event whose list escaped its collector's cap never reaches the broker's limit: it goes on,
// signed and numbered, with its details cut to a note of their size, and the cut is recorded.
TEST(SigningStage, AnEventOverTheLimitGoesOnWithItsDetailsCut) {
  testing::LogCapture log;
  (void)base::Losses().Take();
  const std::string key(32, '\x42');
  Sequence seq;
  auto ev = sampleEvent();
  ev->source = "filesystem";
  ev->severity = ucef::Severity::kHigh;
  auto list = ucef::Json::MakeArray();
  for (int i = 0; i < 40000; ++i)
    list.Push("/home/u/documents/file-" + std::to_string(i) + ".locked");
  ev->details = ucef::Json::MakeRecord().Add("recent_events", std::move(list));
  SignInPlace(*ev, key, seq);
  EXPECT_LT(ev->wire.size(), kMaxEventBytes);
  auto doc = nlohmann::json::parse(ev->wire);
  EXPECT_EQ(doc["details"]["details_cut"], true);
  EXPECT_GT(doc["details"]["details_bytes"].get<size_t>(), kMaxEventBytes);
  EXPECT_EQ(doc["sequence_number"], 1);
  std::string unsigned_bytes = ev->wire;
  unsigned_bytes.erase(unsigned_bytes.find(",\"signature\":\""), 14 + 64 + 1);
  EXPECT_TRUE(VerifyEvent(unsigned_bytes, key, ev->signature));
  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, "list_cut");
  EXPECT_EQ(losses[0].collector, "filesystem");
  EXPECT_EQ(losses[0].alerts, 1u);
  EXPECT_TRUE(log.WaitFor("[signing] event of filesystem over 921600 bytes"));
}

TEST(SigningStage, EmptyKeyNumbersWithoutSignatureAndBadEventsGoOnUnsigned) {
  Sequence seq;
  auto ev = sampleEvent();
  SignInPlace(*ev, "", seq);
  EXPECT_EQ(ev->sequence_number, 1u);
  EXPECT_TRUE(ev->signature.empty());
  EXPECT_EQ(ev->wire.find("signature"), std::string::npos);
  EXPECT_NE(ev->wire.find("\"sequence_number\":1"), std::string::npos);

  auto bad = sampleEvent();
  bad->details = ucef::Json::MakeMap().Set("ratio", std::nan(""));
  SignInPlace(*bad, std::string(32, 'k'), seq);
  EXPECT_EQ(bad->sequence_number, 2u);
  EXPECT_TRUE(bad->signature.empty());
  EXPECT_TRUE(bad->wire.empty());
}

TEST(SigningStage, StopEndsAStageBlockedOnAFullOutput) {
  Sequence seq;
  EventQueue in(1000);
  auto stage = signAndSequence(in, "", seq);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(in.TrySend(sampleEvent()), base::SendStatus::kOk);
  while (stage->Out().Size() < SigningStage::kCapacity)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stage->Stop();  // returns although nobody reads the output
  EXPECT_TRUE(stage->Out().Closed());
}

}  // namespace
}  // namespace kesti::security
