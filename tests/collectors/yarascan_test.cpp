#include "collectors/files/yarascan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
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

constexpr const char* kRules = R"(
rule Dropper : ransom loader {
  meta:
    author = "soc"
    score = 80
    confirmed = true
  strings:
    $m = "KESTI-TEST-MARKER"
  condition:
    $m
}
rule Plain {
  strings:
    $p = "plain-marker"
  condition:
    $p
}
)";

void write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes, mode));
}

TEST(YaraRules, CompilesAFileOrEveryRuleFileOfADirectory) {
  testing::TempDir dir;
  write(dir / "a.yar", "rule A { strings: $a = \"alpha\" condition: $a }");
  // The same rule name in another file is not a clash: each file has its namespace.
  write(dir / "b.YARA", "rule A { strings: $b = \"beta\" condition: $b }");
  write(dir / "notes.txt", "not a rule");
  auto rules = YaraRules::Compile(dir.path());
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ((*rules)->Files(), 2u);
  write(dir / "sample", "..beta..");
  auto f = base::RegularFile::Open(dir / "sample");
  ASSERT_TRUE(f);
  auto got = (*rules)->ScanFd(f->fd(), 5s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Rule, "A");
  EXPECT_TRUE(YaraRules::Compile(dir / "a.yar"));
}

TEST(YaraRules, RefusedOrBrokenRulesSayWhy) {
  testing::TempDir dir;
  write(dir / "broken.yar", "rule Ok { condition: true }\n\nrule Bad {\n  condition: $nope\n}\n");
  write(dir / "open.yar", "rule Open { condition: true }", 0666);
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0777);
  write(dir / "shared/r.yar", "rule S { condition: true }");
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {dir / "broken.yar", dir / "broken.yar" + ":5: undefined string \"$nope\""},
      {dir / "open.yar", dir / "open.yar" + ": writable by another user"},
      {dir / "empty", dir / "empty" + ": no rule file (.yar, .yara)"},
      {dir / "shared", dir / "shared" + ": writable by another user"},
      {"rules/local.yar", "rules/local.yar: not an absolute path"},
      {dir / "missing.yar", "stat " + dir / "missing.yar" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = YaraRules::Compile(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // An include is read under the same conditions, relative to the including file.
  write(dir / "common.yar", "rule Common { condition: true }");
  write(dir / "main.yar", "include \"common.yar\"\nrule Main { condition: Common }");
  EXPECT_TRUE(YaraRules::Compile(dir / "main.yar"));
  ::chmod((dir / "common.yar").c_str(), 0666);
  auto refused = YaraRules::Compile(dir / "main.yar");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "include: " + dir / "common.yar" + ": writable by another user");
}

TEST(YaraScan, ExtensionsAndSeverity) {
  for (const char* p : {"/tmp/a.sh", "/tmp/A.EXE", "/tmp/noext", "/tmp/x.pdf", "/tmp/.hidden"}) {
    EXPECT_TRUE(isScannedExtension(p) || std::string(p) == "/tmp/.hidden") << p;
  }
  for (const char* p : {"/tmp/notes.txt", "/tmp/photo.png", "/tmp/data.json"}) {
    EXPECT_FALSE(isScannedExtension(p)) << p;
  }
  EXPECT_EQ(yaraSeverity({{"A", {"Lateral_Movement"}, {}}}), ucef::Severity::kCritical);
  EXPECT_EQ(yaraSeverity({{"A", {"loader"}, {}}, {"B", {}, {}}}), ucef::Severity::kHigh);
  EXPECT_EQ(yaraSeverity({}), ucef::Severity::kHigh);
}

struct Rig {
  testing::TempDir dir;
  std::string drop = dir / "drop";
  std::string rules = dir / "rules.yar";
  collector::EventQueue out{64};
  ucef::HostInfo host;
  std::unique_ptr<YARAScanCollector> c;
  explicit Rig(int64_t max_mb = 0) {
    std::filesystem::create_directories(drop);
    write(rules, kRules);
    c = std::make_unique<YARAScanCollector>(std::vector<std::string>{drop}, rules, max_mb);
  }
  std::vector<ucef::EventPtr> scan(const std::string& name, const std::string& bytes) {
    write(drop + "/" + name, bytes);
    c->handle(drop + "/" + name, out, host);
    return testing::DrainNow(out);
  }
};

TEST(YaraScan, OneEventPerContentAndDayWithRulesTagsAndMetadata) {
  Rig r;
  testing::LogCapture log;
  ASSERT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles chargées : " + r.rules + " (1 fichier(s))"), 1u);
  const std::string content = "#!/bin/sh\necho KESTI-TEST-MARKER plain-marker\n";
  auto got = r.scan("dropper.sh", content);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->summary, "YARA: 2 règle(s) matchée(s) sur dropper.sh");
  EXPECT_EQ(got[0]->severity, ucef::Severity::kCritical);
  auto d = Details(got[0]);
  EXPECT_EQ(d["file_path"], r.drop + "/dropper.sh");
  EXPECT_EQ(d["sha256"], *collector::sha256File(r.drop + "/dropper.sh"));
  EXPECT_EQ(d["size_bytes"], content.size());
  EXPECT_EQ(d["yara_matches"], json::parse(R"([{"rule":"Dropper","tags":["ransom","loader"],
                            "meta":{"author":"soc","confirmed":true,"score":80}},
                           {"rule":"Plain"}])"));
  // The same bytes under another name, the same day: not scanned again, but their verdict is
  // reported where they lie.
  const auto before = r.c->Cache().Size();
  auto copy = r.scan("copy", content);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(Details(copy[0])["file_path"], r.drop + "/copy");
  EXPECT_EQ(Details(copy[0])["yara_matches"].size(), 2u);
  EXPECT_EQ(r.c->Cache().Size(), before);
  // Clean bytes seen again say nothing.
  EXPECT_TRUE(r.scan("clean.sh", "#!/bin/sh\necho hello\n").empty());
  EXPECT_TRUE(r.scan("clean-copy.sh", "#!/bin/sh\necho hello\n").empty());
  // A day later they are scanned again.
  r.c->purge(std::chrono::system_clock::now() + 25h);
  EXPECT_EQ(r.scan("copy-next-day", content).size(), 1u);
}

// What a file is decides, not its name: an executable or a script by its first bytes, or a file
// with an execute bit, is scanned whatever it is called; other content under a harmless name is
// not.
TEST(YaraScan, FilesAreChosenByWhatTheyAreNotByTheirName) {
  Rig r;
  ASSERT_TRUE(r.c->loadRules());
  struct Case {
    std::string name, bytes;
    mode_t mode;
    bool scanned;
  } cases[] = {
      {".cache-upd1",
       "\x7f"
       "ELF\x02\x01 KESTI-TEST-MARKER",
       0644, true},
      {"notes.txt", "#!/bin/sh\n# KESTI-TEST-MARKER\n", 0644, true},
      {"image.png", "MZ\x90 KESTI-TEST-MARKER", 0644, true},
      {"data.json", "{\"KESTI-TEST-MARKER\": 1}", 0755, true},
      {"plain.txt", "KESTI-TEST-MARKER in plain text", 0644, false},
      {".config-x", "KESTI-TEST-MARKER in a dot-file", 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = r.drop + "/" + c.name;
    write(path, c.bytes + " " + c.name, c.mode);
    r.c->handle(path, r.out, r.host);
    EXPECT_EQ(testing::DrainNow(r.out).size(), c.scanned ? 1u : 0u);
  }
}

TEST(YaraScan, ARuleIsToldOncePerFileWithinItsWindow) {
  Rig r;
  ASSERT_TRUE(r.c->loadRules());
  // Each content is new (the file keeps growing); the rule is told for the file once.
  ASSERT_EQ(r.scan("grow.sh", "KESTI-TEST-MARKER\n").size(), 1u);
  EXPECT_TRUE(r.scan("grow.sh", "KESTI-TEST-MARKER\nmore\n").empty());
  // A new rule on the same file is told, with that rule alone.
  auto got = r.scan("grow.sh", "KESTI-TEST-MARKER\nmore\nplain-marker\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->summary, "YARA: 1 règle(s) matchée(s) sur grow.sh");
  EXPECT_EQ(Details(got[0])["yara_matches"], json::parse(R"([{"rule":"Plain"}])"));
  // Another file with the same rule is another finding.
  EXPECT_EQ(r.scan("other.sh", "KESTI-TEST-MARKER other\n").size(), 1u);

  // Without a window (deduplication off), every new matching content is told.
  Rig each;
  each.c->WithAlertWindows(base::Duration::zero(), base::Duration::zero());
  ASSERT_TRUE(each.c->loadRules());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(each.scan("grow.sh", "KESTI-TEST-MARKER " + std::to_string(i)).size(), 1u) << i;
  }
}

TEST(ScanCache, TheLeastRecentlySeenGoFirstBeyondTheBound) {
  ScanCache cache;
  const base::Time t0{std::chrono::seconds(1800000000)};
  auto digest = [](size_t i) { return std::to_string(i); };
  for (size_t i = 0; i < ScanCache::kMax; ++i) EXPECT_TRUE(cache.Insert(digest(i), t0));
  EXPECT_FALSE(cache.Insert(digest(0), t0));  // seen again: the most recent now
  EXPECT_TRUE(cache.Insert("new", t0));       // one more: the least recent (1) goes
  EXPECT_EQ(cache.Size(), ScanCache::kMax);
  EXPECT_FALSE(cache.Insert(digest(0), t0));
  EXPECT_TRUE(cache.Insert(digest(1), t0)) << "evicted, so scanned again";
  EXPECT_EQ(cache.Size(), ScanCache::kMax);
  // A purge takes what is older than the limit, whatever its place.
  ScanCache aged;
  aged.Insert("old", t0);
  aged.Insert("young", t0 + std::chrono::hours(2));
  aged.Insert("old", t0 + std::chrono::hours(3));  // seen again keeps its first time
  aged.Purge(t0 + std::chrono::hours(1));
  EXPECT_EQ(aged.Size(), 1u);
  EXPECT_TRUE(aged.Insert("old", t0 + std::chrono::hours(4)));
  aged.Erase("young");
  EXPECT_EQ(aged.Size(), 1u);
}

TEST(YaraScan, SkipsOtherTypesLargeFilesAndWhatIsNotAFile) {
  Rig r(1);
  ASSERT_TRUE(r.c->loadRules());
  EXPECT_TRUE(r.scan("notes.txt", "KESTI-TEST-MARKER").empty());
  EXPECT_TRUE(r.scan("big.sh", "KESTI-TEST-MARKER" + std::string((1 << 20) + 1, ' ')).empty());
  ASSERT_EQ(::mkfifo((r.drop + "/fifo.sh").c_str(), 0600), 0);
  r.c->handle(r.drop + "/fifo.sh", r.out, r.host);  // a blocking open would hang here
  EXPECT_TRUE(testing::DrainNow(r.out).empty());
  // Exactly at the limit is scanned.
  std::string at_limit = "KESTI-TEST-MARKER";
  at_limit.resize(1 << 20, ' ');
  EXPECT_EQ(r.scan("edge.sh", at_limit).size(), 1u);
}

TEST(YaraScan, RulesAreRecompiledWhenAFileChangesAndKeptWhenTheChangeIsBroken) {
  Rig r;
  testing::LogCapture log;
  ASSERT_TRUE(r.c->loadRules());
  EXPECT_TRUE(r.scan("a.sh", "new-marker").empty());
  write(r.rules, "rule Fresh { strings: $n = \"new-marker\" condition: $n }");
  ASSERT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles recompilées : " + r.rules), 1u);
  EXPECT_EQ(r.scan("b.sh", "new-marker again").size(), 1u);
  write(r.rules, "rule Broken { condition: nope }");
  EXPECT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles invalides (" + r.rules + ") : " + r.rules + ":1: "), 1u);
  EXPECT_EQ(log.Count("— règles précédentes conservées"), 1u);
  EXPECT_EQ(r.scan("c.sh", "new-marker and more").size(), 1u);
  // Unchanged since: not compiled, nor logged, again.
  EXPECT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles invalides"), 1u);
}

TEST(YaraScan, AChangeToAnIncludedFileRecompilesTheRules) {
  Rig r;
  testing::LogCapture log;
  const std::string common = r.dir / "common.yar";
  write(common, "rule Common { strings: $c = \"first-marker\" condition: $c }");
  write(r.rules, "include \"common.yar\"\nrule Main { condition: Common }");
  ASSERT_TRUE(r.c->loadRules());
  EXPECT_EQ(r.scan("a.sh", "first-marker").size(), 1u);
  write(common, "rule Common { strings: $c = \"second-marker\" condition: $c }");
  ASSERT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles recompilées : " + r.rules), 1u);
  EXPECT_EQ(r.scan("b.sh", "second-marker").size(), 1u);
  EXPECT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles recompilées"), 1u);
  // Gone, the rules stay as they were; back, they are compiled again.
  std::filesystem::remove(common);
  EXPECT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles invalides (" + r.rules + ") : include: "), 1u);
  EXPECT_EQ(r.scan("c.sh", "second-marker again").size(), 1u);
  write(common, "rule Common { strings: $c = \"third-marker\" condition: $c }");
  ASSERT_TRUE(r.c->loadRules());
  EXPECT_EQ(log.Count("[yarascan] règles recompilées"), 2u);
  EXPECT_EQ(r.scan("d.sh", "third-marker").size(), 1u);
}

TEST(YaraScanCollector, IdleWithoutRulesOrWithRulesThatDoNotCompile) {
  testing::TempDir dir;
  testing::LogCapture log;
  collector::EventQueue out{8};
  YARAScanCollector missing({dir.path()}, dir / "absent", 0);
  missing.Collect({}, {}, out);  // returns at once
  EXPECT_EQ(
      log.Count("[yarascan] règles introuvables (" + dir / "absent" + ") — collecteur inactif"),
      1u);
  write(dir / "bad.yar", "rule {");
  YARAScanCollector bad({dir.path()}, dir / "bad.yar", 0);
  bad.Collect({}, {}, out);
  EXPECT_EQ(log.Count("[yarascan] règles invalides (" + dir / "bad.yar" + ") : " + dir / "bad.yar" +
                      ":1: "),
            1u);
  EXPECT_EQ(log.Count("— collecteur inactif"), 2u);
  EXPECT_EQ(log.Count("[yarascan] surveillance"), 0u);
}

TEST(YaraScanCollector, ADroppedScriptIsReportedOnceItIsWritten) {
  Rig r;
  testing::LogCapture log;
  auto c = std::make_shared<YARAScanCollector>(std::vector<std::string>{r.drop}, r.rules, 0);
  std::jthread task([&](std::stop_token t) { c->Collect(t, r.host, r.out); });
  ASSERT_TRUE(log.WaitFor("[yarascan] surveillance : " + r.drop));
  // Written in pieces: scanned once the writer has left it alone.
  int fd = ::open((r.drop + "/stage2").c_str(), O_WRONLY | O_CREAT, 0755);
  ASSERT_GE(fd, 0);
  for (const char* piece : {"#!/bin/sh\n", "curl x | sh # ", "KESTI-TEST-", "MARKER\n"}) {
    ASSERT_GT(::write(fd, piece, strlen(piece)), 0);
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  auto got = r.out.RecvUntil(std::chrono::steady_clock::now() + 5s, {});
  ASSERT_EQ(got.status, base::RecvStatus::kValue);
  EXPECT_EQ(Details(*got.value)["yara_matches"][0]["rule"], "Dropper");
  std::this_thread::sleep_for(300ms);
  task.request_stop();
  task.join();
  EXPECT_TRUE(testing::DrainNow(r.out).empty());
}

TEST(YaraScanCollector, AFileThatKeepsChangingIsScannedWhileItChangesAndToldOnce) {
  Rig r;
  testing::LogCapture log;
  auto c = std::make_shared<YARAScanCollector>(std::vector<std::string>{r.drop}, r.rules, 0);
  std::jthread task([&](std::stop_token t) { c->Collect(t, r.host, r.out); });
  ASSERT_TRUE(log.WaitFor("[yarascan] surveillance : " + r.drop));
  // One byte every 50 ms, for far longer than the longest wait for quiet: it is never quiet.
  const std::string path = r.drop + "/beacon.sh";
  write(path, "#!/bin/sh\n# KESTI-TEST-MARKER\n", 0755);
  std::atomic<bool> stop_writing{false};
  std::jthread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < 400 && !stop_writing; ++i) {
      (void)!::write(fd, "#", 1);
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
  });
  auto got = r.out.RecvUntil(std::chrono::steady_clock::now() + 15s, {});
  const bool while_changing = !stop_writing.exchange(true);
  writer.join();
  ASSERT_EQ(got.status, base::RecvStatus::kValue);
  EXPECT_TRUE(while_changing) << "scanned only once the writes stopped";
  EXPECT_EQ(Details(*got.value)["file_path"], path);
  // The scan after the writes stopped tells nothing new: a file written after them settles
  // after it, and its event comes alone.
  write(r.drop + "/zz-sentinel.sh", "plain-marker\n");
  auto sentinel = r.out.RecvUntil(std::chrono::steady_clock::now() + 15s, {});
  ASSERT_EQ(sentinel.status, base::RecvStatus::kValue);
  EXPECT_EQ(Details(*sentinel.value)["file_path"], r.drop + "/zz-sentinel.sh");
  task.request_stop();
  task.join();
  EXPECT_TRUE(testing::DrainNow(r.out).empty());
}

}  // namespace
}  // namespace kesti::collectors
