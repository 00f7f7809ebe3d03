#include "collectors/files/fim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "collector/hashing.h"
#include "event_view.h"
#include "logcapture.h"
#include "security/signing.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using testing::Details;

using namespace std::chrono_literals;
using nlohmann::json;

void write(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes, 0644));
}

// Watched files in a temporary tree, the baseline in a state directory of its own.
struct Rig {
  testing::TempDir dir;
  std::string state = dir / "state";
  std::string baseline = state + "/fim-baseline.json";
  std::string key = std::string(32, 'k');
  std::vector<std::string> files = {dir / "hosts", dir / "passwd", dir / "wget"};
  ucef::HostInfo host;
  Rig() {
    write(files[0], "127.0.0.1 localhost\n");
    write(files[1], "root:x:0:0::/root:/bin/sh\n");
    write(files[2],
          "\x7f"
          "ELF wget");
  }
  std::unique_ptr<FIMCollector> make() {
    return std::make_unique<FIMCollector>(1h, baseline, key, files);
  }
  json stored() { return json::parse(*base::ReadFile(baseline)); }
};

TEST(FIM, FirstStartRecordsEveryReadableFileSealedAndReportsNothing) {
  Rig r;
  // What cannot be hashed (here a FIFO, which must not block either) is never baselined, and so
  // never reported.
  const std::string unreadable = r.dir / "shadow";
  ASSERT_EQ(::mkfifo(unreadable.c_str(), 0600), 0);
  std::vector<std::string> watched = r.files;
  watched.push_back(unreadable);
  auto c = std::make_unique<FIMCollector>(1h, r.baseline, r.key, watched);
  EXPECT_EQ(c->WatchedCount(), 3u);
  auto paths = c->WatchedPaths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            std::set<std::string>(r.files.begin(), r.files.end()));
  EXPECT_EQ(c->alteredEvent(r.host), nullptr);
  EXPECT_EQ(r.stored()[r.files[0]], *collector::sha256File(r.files[0]));
  EXPECT_TRUE(security::VerifyEvent(*base::ReadFile(r.baseline), r.key,
                                    *base::ReadFile(r.baseline + ".sig")));
  struct stat st;
  ASSERT_EQ(::stat(r.baseline.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(r.state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(c->collect(r.host).ev, nullptr);
}

TEST(FIM, AChangeIsReportedOnceAndAMissingFileAtEveryPoll) {
  Rig r;
  auto c = r.make();
  const std::string before = *collector::sha256File(r.files[0]);
  write(r.files[0], "127.0.0.1 localhost\n10.0.0.66 bank.example\n");
  auto got = c->collect(r.host);
  ASSERT_NE(got.ev, nullptr);
  EXPECT_EQ(got.ev->summary, "FIM CRITICAL: 1 file(s) modified, 0 file(s) missing");
  EXPECT_EQ(got.ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(got.ev->event_type, ucef::EventType::kSecurity);
  EXPECT_EQ(Details(got.ev), json::parse(fmt::format(
                                 R"({{"checked":3,"modified":[{{"path":"{}","stored_hash":"{}",
                                     "current_hash":"{}","modified":true}}]}})",
                                 r.files[0], before, *collector::sha256File(r.files[0]))));
  // The new content is the reference, on disk too.
  EXPECT_EQ(c->collect(r.host).ev, nullptr);
  EXPECT_EQ(r.stored()[r.files[0]], *collector::sha256File(r.files[0]));
  EXPECT_EQ(r.make()->alteredEvent(r.host), nullptr);

  const std::string wget = *collector::sha256File(r.files[2]);
  ASSERT_EQ(::unlink(r.files[2].c_str()), 0);
  for (int poll = 0; poll < 2; ++poll) {
    auto missing = c->collect(r.host);
    ASSERT_NE(missing.ev, nullptr);
    EXPECT_EQ(missing.ev->summary, "FIM CRITICAL: 0 file(s) modified, 1 file(s) missing");
    EXPECT_EQ(Details(missing.ev),
              json::parse(fmt::format(R"({{"checked":2,"missing":[{{"path":"{}",
                  "stored_hash":"{}","current_hash":"","modified":false,"missing":true}}]}})",
                                      r.files[2], wget)));
  }
}

TEST(FIM, ABaselineWhoseSealDoesNotVerifyIsReportedOnceAndRebuilt) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> tamper;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a digest replaced",
       [](Rig& r) {
         auto doc = r.stored();
         doc[r.files[0]] = std::string(64, '0');
         write(r.baseline, doc.dump());
       },
       "the seal does not match the baseline's bytes"},
      {"the seal removed", [](Rig& r) { ::unlink((r.baseline + ".sig").c_str()); },
       "seal unreadable: open "},
      {"the baseline removed", [](Rig& r) { ::unlink(r.baseline.c_str()); },
       "the baseline file was removed, its seal is still there"},
      {"padded past the size limit",
       [](Rig& r) {
         auto bytes = *base::ReadFile(r.baseline);
         bytes.insert(bytes.size() - 1, std::string(FIMCollector::kMaxBaseline, ' '));
         write(r.baseline, bytes);
         write(r.baseline + ".sig", security::SignEvent(bytes, r.key));
       },
       "baseline refused: "},
      {"made writable by others", [](Rig& r) { ASSERT_EQ(::chmod(r.baseline.c_str(), 0666), 0); },
       "baseline refused: "},
      {"sealed, but not a baseline",
       [](Rig& r) {
         write(r.baseline, "[]");
         write(r.baseline + ".sig", security::SignEvent("[]", r.key));
       },
       "the sealed baseline is not an object of digests"},
      {"sealed, nested too deep",
       [](Rig& r) {
         const std::string deep =
             "{\"/etc/hosts\":" + std::string(100, '[') + std::string(100, ']') + "}";
         write(r.baseline, deep);
         write(r.baseline + ".sig", security::SignEvent(deep, r.key));
       },
       "the sealed baseline is not an object of digests"},
      {"resealed under another key",
       [](Rig& r) {
         auto bytes = *base::ReadFile(r.baseline);
         write(r.baseline + ".sig", security::SignEvent(bytes, std::string(32, 'x')));
       },
       "the seal does not match the baseline's bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.make();
    // Changed while the agent was away, and the baseline changed to hide it.
    write(r.files[0], "127.0.0.1 evil\n");
    c.tamper(r);
    testing::LogCapture log;
    auto fim = r.make();
    auto ev = fim->alteredEvent(r.host);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->summary, "FIM CRITICAL: baseline altered");
    EXPECT_EQ(ev->severity, ucef::Severity::kCritical);
    auto d = Details(ev);
    EXPECT_EQ(d["baseline_file"], r.baseline);
    EXPECT_TRUE(d["reason"].get<std::string>().starts_with(c.reason)) << d["reason"];
    EXPECT_EQ(log.Count("[fim] baseline altered (" + r.baseline + ")"), 1u);
    // Rebuilt from the files as they are, and sealed again.
    EXPECT_EQ(r.stored()[r.files[0]], *collector::sha256File(r.files[0]));
    EXPECT_TRUE(security::VerifyEvent(*base::ReadFile(r.baseline), r.key,
                                      *base::ReadFile(r.baseline + ".sig")));
    EXPECT_EQ(fim->collect(r.host).ev, nullptr);
    EXPECT_EQ(r.make()->alteredEvent(r.host), nullptr);
  }
}

TEST(FIMCollector, TheAlteredEventGoesOutAtTheStart) {
  Rig r;
  r.make();
  write(r.baseline, "{}");
  auto fim = std::shared_ptr<FIMCollector>(r.make());
  collector::EventQueue out(8);
  std::stop_source stop;
  stop.request_stop();
  fim->Collect(stop.get_token(), r.host, out);
  auto got = out.RecvUntil(std::chrono::steady_clock::now(), {});
  ASSERT_EQ(got.status, base::RecvStatus::kValue);
  EXPECT_EQ((*got.value)->summary, "FIM CRITICAL: baseline altered");
}

TEST(FIM, EntriesForOtherPathsAreKeptButNeverCompared) {
  Rig r;
  r.make();
  auto doc = r.stored();
  doc["/no/such/file"] = std::string(64, 'a');
  write(r.baseline, doc.dump());
  write(r.baseline + ".sig", security::SignEvent(doc.dump(), r.key));
  auto c = r.make();
  EXPECT_EQ(c->WatchedCount(), 4u);
  EXPECT_EQ(c->collect(r.host).ev, nullptr);
}

TEST(FIM, ADirectoryOthersCanWriteIsAnAlteredBaseline) {
  Rig r;
  r.make();
  write(r.files[0], "changed\n");
  ASSERT_EQ(::chmod(r.state.c_str(), 0777), 0);
  testing::LogCapture log;
  auto c = r.make();
  auto ev = c->alteredEvent(r.host);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(Details(ev)["reason"], "baseline refused: " + r.state + ": writable by another user");
  EXPECT_EQ(log.Count("[fim] baseline altered (" + r.baseline + ")"), 1u);
}

TEST(FIM, WithoutAKeyTheBaselineIsNeverTrustedFromDisk) {
  Rig r;
  r.key = "";
  r.make();
  EXPECT_FALSE(std::filesystem::exists(r.baseline + ".sig"));
  write(r.files[0], "changed\n");
  auto doc = r.stored();
  doc[r.files[1]] = std::string(64, '0');
  write(r.baseline, doc.dump());
  auto c = r.make();
  EXPECT_EQ(c->alteredEvent(r.host), nullptr);
  EXPECT_EQ(c->collect(r.host).ev, nullptr);
  EXPECT_EQ(r.stored()[r.files[1]], *collector::sha256File(r.files[1]));
}

}  // namespace
}  // namespace kesti::collectors
