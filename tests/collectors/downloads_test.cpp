#include "collectors/files/downloads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/files.h"
#include "collector/hashing.h"
#include "event_view.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using testing::Details;

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPE = std::string("MZ\x90\x00", 4) + std::string(200, 'x');
const std::string kELF = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(200, 'y');
const std::string kZip = std::string("PK\x03\x04", 4) + std::string(100, 'z');

void write(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes, 0644));
}

TEST(DownloadAnalysis, TypesDisguisesAndRisk) {
  testing::TempDir dir;
  struct Case {
    std::string name, bytes;
    size_t pad_to;  // sparse size, 0 for none
    const char* type;
    const char* level;
    std::string flags;   // x: executable, m: extension mismatch, d: double extension
    std::string reason;  // the one reason, "" for none
  };
  const std::string disguised = "executable file disguised with wrong extension";
  const std::string archive = "archive may contain executables";
  const std::vector<Case> cases = {
      {"invoice.pdf", kELF, 0, "linux_executable", "critical", "xm", disguised},
      {"scan.pdf", kPE, 0, "windows_executable", "critical", "xm", disguised},
      {"setup.exe", kPE, 0, "windows_executable", "critical", "x",
       "high-risk executable extension: .exe"},
      {"report.pdf.exe", "text", 0, "unknown", "critical", "d",
       "high-risk executable extension: .exe"},
      {"letter.docx", kZip, 0, "zip_archive", "high", "", archive},
      {"macro.docm", kZip, 0, "zip_archive", "high", "m", archive},
      {"budget.xlsm", "plain", 0, "unknown", "high", "", "macro-enabled Office document: .xlsm"},
      {"photo.png", kZip, 0, "zip_archive", "high", "m", archive},
      {"big.pdf", "%PDF-1.7\n", 12 << 20, "pdf", "medium", "",
       "oversized document (12.0 MB) may exploit parser vulnerabilities"},
      {"notes.v2.txt", "hello", 0, "unknown", "medium", "d",
       "double extension detected (possible masquerading)"},
      {"page.hta", "", 0, "unknown", "medium", "", "script file with elevated risk: .hta"},
      // A program, whatever its name, is never "low".
      {"tool", kELF, 0, "linux_executable", "medium", "x", "executable content (linux_executable)"},
      {"readme.txt", "hello", 0, "unknown", "low", "", ""},
      {".bashrc", "alias", 0, "unknown", "low", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    write(path, c.bytes);
    if (c.pad_to) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.pad_to)), 0);
    }
    auto f = analyzeFile(path);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->DetectedType, c.type);
    EXPECT_EQ(f->RiskLevel, c.level);
    EXPECT_EQ(f->RiskReasons,
              c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
    EXPECT_EQ(f->IsExecutable, c.flags.find('x') != std::string::npos);
    EXPECT_EQ(f->ExtensionMismatch, c.flags.find('m') != std::string::npos);
    EXPECT_EQ(f->DoubleExtension, c.flags.find('d') != std::string::npos);
    EXPECT_EQ(f->SHA256, *collector::sha256File(path));
    EXPECT_EQ(f->Filename, c.name);
  }
  // The medium reasons add up, in their order.
  write(dir / "invoice.final.js", "x");
  EXPECT_EQ(analyzeFile(dir / "invoice.final.js")->RiskReasons,
            (std::vector<std::string>{"double extension detected (possible masquerading)",
                                      "script file with elevated risk: .js"}));
}

TEST(DownloadAnalysis, MagicNeedsTheWholeSignature) {
  EXPECT_EQ(detectMagic(""), "unknown");
  EXPECT_EQ(detectMagic("M"), "unknown");
  EXPECT_EQ(detectMagic("\x7f"
                        "EL"),
            "unknown");
  EXPECT_EQ(detectMagic(std::string("7z\xbc\xaf\x27", 5)), "unknown");
  EXPECT_EQ(detectMagic(std::string("7z\xbc\xaf\x27\x1c", 6)), "7zip");
  EXPECT_EQ(detectMagic("\x1f\x8b"), "gzip");
  EXPECT_EQ(detectMagic(std::string("\xff\xd8\xff\xe0", 4)), "jpeg");
  EXPECT_TRUE(hasDoubleExtension("archive.tar.gz"));
  EXPECT_FALSE(hasDoubleExtension(".profile"));
  EXPECT_FALSE(hasDoubleExtension("dir.d/file.txt"));
  // .tar.gz is accepted through its last extension.
  EXPECT_FALSE(detectMismatch(".gz", "gzip"));
  EXPECT_FALSE(detectMismatch(".anything", "unknown"));
  EXPECT_FALSE(detectMismatch("", "macos_executable"));
}

TEST(DownloadAnalysis, AFilePastTheHashingLimitIsAnalysedWithoutADigestAndSaysWhy) {
  testing::TempDir dir;
  const std::string path = dir / "huge.iso";
  write(path, "%PDF");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(collector::kMaxHashSize + 1)), 0);
  auto f = analyzeFile(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SHA256, "");
  EXPECT_EQ(f->HashError, "file exceeds max hash size");
  EXPECT_EQ(f->DetectedType, "pdf");
  EXPECT_EQ(json::parse(*ucef::Marshal(*[&] {
              auto ev = ucef::NewEvent(ucef::EventType::kFilesystem, ucef::Severity::kInfo, "",
                                       ucef::HostInfo{});
              ev->details = f->ToJson();
              return ev;
            }()))["details"]["hash_error"],
            "file exceeds max hash size");
}

TEST(DownloadAnalysis, FifosAndDirectoriesAreNotOpenedAsFiles) {
  testing::TempDir dir;
  const std::string fifo = dir / "pipe.exe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = analyzeFile(fifo);  // would block forever on a blocking open
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), fifo + ": not a regular file");
  EXPECT_FALSE(analyzeFile(dir.path()));
  EXPECT_EQ(analyzeFile(dir / "gone").error().Kind(), base::ErrorKind::kNotFound);
}

TEST(DownloadAnalysis, OwnProgramsAreRecognised) {
  EXPECT_TRUE(isOwnBinary("/home/u/Downloads/KESTI-AGENT"));
  EXPECT_TRUE(isOwnBinary("/x/inbox-bridge.exe"));
  EXPECT_FALSE(isOwnBinary("/x/kesti-agent.pdf"));
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(isOwnBinary(std::string(exe, static_cast<size_t>(n))));
}

TEST(DownloadDirs, HomeFirstThenEveryUsersDownloadsWithoutRepeats) {
  testing::TempDir root;
  for (const char* d : {"alice/Downloads", "bob/Downloads", "carol/Documents"}) {
    std::filesystem::create_directories(root / d);
  }
  EXPECT_EQ(defaultDownloadDirs(root / "alice", root.path()),
            (std::vector<std::string>{root / "alice/Downloads", root / "alice/Desktop",
                                      root / "bob/Downloads"}));
  EXPECT_EQ(defaultDownloadDirs("", root / "none"),
            (std::vector<std::string>{"Downloads", "Desktop"}));
}

struct Rig {
  testing::TempDir dir;
  collector::EventQueue out{64};
  DownloadCollector c{{dir.path()}};
  DownloadCollector::Clock::time_point t0 = DownloadCollector::Clock::now();
  ucef::HostInfo host;
  std::vector<ucef::EventPtr> at(std::chrono::milliseconds offset) {
    c.processPending(out, host, t0 + offset);
    return testing::DrainNow(out);
  }
};

TEST(DownloadCollector, AFileIsAnalysedOnceQuietOrWhenItNeverQuietsDown) {
  Rig r;
  const std::string path = r.dir / "setup.exe";
  write(path, kPE);
  r.c.noteChange(path, r.t0);
  EXPECT_TRUE(r.at(1900ms).empty());
  // Written again: the quiet time starts over.
  r.c.noteChange(path, r.t0 + 1500ms);
  EXPECT_TRUE(r.at(3000ms).empty());
  auto got = r.at(3600ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->summary, "Downloaded file risk=critical: setup.exe (type=windows_executable)");
  EXPECT_EQ(got[0]->severity, ucef::Severity::kCritical);
  EXPECT_EQ(Details(got[0])["risk_reasons"], json::array({"high-risk executable extension: .exe"}));
  EXPECT_EQ(r.c.PendingCount(), 0u);

  // A file written without pause is analysed as it stands once the longest wait has passed.
  const std::string log = r.dir / "stream.exe";
  write(log, kPE);
  auto t = 10s;
  for (; t < 10s + DownloadCollector::kMaxUnsettled; t += 1s) {
    r.c.noteChange(log, r.t0 + t);
    EXPECT_TRUE(r.at(std::chrono::duration_cast<std::chrono::milliseconds>(t)).empty());
  }
  r.c.noteChange(log, r.t0 + t);
  EXPECT_EQ(r.at(std::chrono::duration_cast<std::chrono::milliseconds>(t) + 1ms).size(), 1u);
}

TEST(DownloadCollector, LowRiskOnlyInTheSummaryOwnProgramsNeverAndVanishedFilesLogged) {
  Rig r;
  testing::LogCapture log;
  write(r.dir / "readme.txt", "hello");
  write(r.dir / "kesti-agent", kELF);
  write(r.dir / "archive.zip", kZip);
  for (const char* n : {"readme.txt", "kesti-agent", "archive.zip", "vanished.pdf"}) {
    r.c.noteChange(r.dir / n, r.t0);
  }
  auto got = r.at(2100ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->severity, ucef::Severity::kHigh);
  EXPECT_EQ(Details(got[0])["filename"], "archive.zip");
  EXPECT_EQ(log.Count("[downloads] analyze " + r.dir / "vanished.pdf" + ": open "), 1u);

  r.c.emitSummary({r.dir.path()}, r.out, r.host);
  auto summary = testing::DrainNow(r.out);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]->summary, "Downloads: 2 new file(s) detected, 1 high-risk");
  EXPECT_EQ(summary[0]->severity, ucef::Severity::kHigh);
  auto d = Details(summary[0]);
  EXPECT_EQ(d["total_count"], 2);
  EXPECT_EQ(d["high_risk_count"], 1);
  EXPECT_EQ(d["watched_dirs"], json::array({r.dir.path()}));
  std::set<std::string> names;
  for (const auto& f : d["new_files"]) {
    names.insert(f["filename"]);
    EXPECT_EQ(f.contains("risk_reasons"), f["risk_level"] != "low");
  }
  EXPECT_EQ(names, (std::set<std::string>{"readme.txt", "archive.zip"}));

  // Nothing since: an empty summary at INFO.
  r.c.emitSummary({}, r.out, r.host);
  summary = testing::DrainNow(r.out);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]->summary, "Downloads: 0 new file(s) detected, 0 high-risk");
  EXPECT_EQ(summary[0]->severity, ucef::Severity::kInfo);
  EXPECT_EQ(Details(summary[0])["new_files"], json::array());
}

TEST(DownloadCollector, AFullQueueDropsWithALogLine) {
  testing::TempDir dir;
  testing::LogCapture log;
  collector::EventQueue out{1};
  DownloadCollector c{{dir.path()}};
  ucef::HostInfo host;
  auto t0 = DownloadCollector::Clock::now();
  for (const char* n : {"a.exe", "b.exe"}) {
    write(dir / n, kPE);
    c.noteChange(dir / n, t0);
  }
  c.processPending(out, host, t0 + 3s);
  EXPECT_EQ(log.Count("[downloads] output channel full, dropping event for "), 1u);
  c.emitSummary({}, out, host);
  EXPECT_EQ(log.Count("[downloads] output channel full, dropping summary event"), 1u);
}

TEST(DownloadCollector, WatchesTheTopLevelAndReportsAnExecutableDisguisedAsADocument) {
  testing::TempDir home;
  const std::string downloads = home / "Downloads";
  std::filesystem::create_directories(downloads + "/sub");
  testing::LogCapture log;
  collector::EventQueue out{64};
  auto c =
      std::make_shared<DownloadCollector>(std::vector<std::string>{downloads, home / "Desktop"});
  std::jthread task([&](std::stop_token t) { c->Collect(t, ucef::HostInfo{}, out); });
  ASSERT_TRUE(log.WaitFor("[downloads] watching: " + downloads));
  write(downloads + "/sub/deep.exe", kPE);  // below the top level: not watched
  {
    int fd = ::open((downloads + "/invoice.pdf").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kELF.data(), kELF.size()), static_cast<ssize_t>(kELF.size()));
    ::close(fd);
  }
  auto got = out.RecvUntil(std::chrono::steady_clock::now() + 10s, {});
  ASSERT_EQ(got.status, base::RecvStatus::kValue);
  auto d = Details(*got.value);
  EXPECT_EQ(d["path"], downloads + "/invoice.pdf");
  EXPECT_EQ(d["detected_type"], "linux_executable");
  EXPECT_EQ(d["risk_level"], "critical");
  EXPECT_EQ(d["sha256"], *collector::sha256File(downloads + "/invoice.pdf"));
  task.request_stop();
  task.join();
  EXPECT_TRUE(testing::DrainNow(out).empty());
  EXPECT_EQ(log.Count("[downloads] watching: "), 1u);  // Desktop does not exist
}

}  // namespace
}  // namespace kesti::collectors
