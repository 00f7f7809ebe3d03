#include "agent/verify.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/loss_report.h"
#include "base/files.h"
#include "cmdutil/cmdutil.h"
#include "security/signing.h"
#include "test_paths.h"
#include "testutil.h"

namespace kesti::agent {
namespace {

const std::string kKey(32, 'k');

// n signed events of one equipment, numbered from 1; restart_at numbers the restart event.
std::vector<std::string> events(size_t n, uint64_t restart_at = 0,
                                const std::string& equipment = "eq-1") {
  security::Sequence seq;
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    ucef::HostInfo host;
    host.equipment_id = equipment;
    auto e = ucef::NewEvent(ucef::EventType::kMetric, ucef::Severity::kInfo,
                            "cpu \"sequence_number\":999", host);
    if (i + 1 == restart_at) {
      e->details = ucef::Json::MakeMap()
                       .Set("reason", "heartbeat_file_recent_at_startup")
                       .Set("action", "investigate_process_kill_or_crash");
    }
    security::SignInPlace(*e, kKey, seq);
    out.push_back(e->wire);
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct CapturedRun {
  int status = -1;
  std::string out, err;
};

CapturedRun runCapture(const std::vector<std::string>& argv) {
  cmdutil::Options o;
  o.timeout = std::chrono::seconds(30);
  auto r = cmdutil::CommandContext({}, argv, o);
  if (!r) return {};
  return {r->exit_code, r->out, r->err};
}

VerifyReport check(const std::string& text, const std::string& key = kKey, bool mixed = false) {
  Verifier v(key, mixed);
  uint64_t n = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    v.Line(std::string_view(text).substr(from, end - from), "t", ++n);
    from = end + 1;
  }
  return v.Finish();
}

TEST(Verify, Files) {
  auto good = events(10);
  struct Case {
    const char* name;
    std::string text;
    uint64_t events, bad, gaps, unexplained, repeats, going_back, not_events;
    bool ok;
    bool mixed = false;
  };
  std::vector<std::string> tampered = good;
  tampered[3][tampered[3].find("\"cpu ") + 2] = 'x';  // one byte of the summary
  std::vector<std::string> removed = good;
  removed.erase(removed.begin() + 4);  // number 5
  std::vector<std::string> repeated = good;
  repeated.insert(repeated.begin() + 6, good[5]);
  std::vector<std::string> back = good;
  std::swap(back[2], back[7]);
  // A restart: numbers 11 to 49 reserved and never issued, the restart event opens the next run.
  auto second = events(60, 52);
  std::vector<std::string> restarted = good;
  restarted.insert(restarted.end(), second.begin() + 50, second.end());
  std::vector<std::string> unexplained = good;
  unexplained.insert(unexplained.end(), second.begin() + 53, second.end());
  std::vector<std::string> noise = good;
  noise.insert(noise.begin() + 2, "not json at all");
  noise.insert(noise.begin() + 3, "");
  noise.insert(noise.begin() + 4, "{\"version\":\"1\"}");
  // An event-shaped CRITICAL line with no signature between signed ones.
  std::vector<std::string> unsigned_line = good;
  std::string forged = good[4];
  forged.erase(forged.find(",\"signature\":\""));
  forged.replace(forged.find("\"INFO\""), 6, "\"CRITICAL\"");
  unsigned_line.insert(unsigned_line.begin() + 5, forged + "}");
  // Bytes after a NUL inside a signed line, which a reader stopping at the NUL would not see.
  std::vector<std::string> nul = good;
  nul[3] += std::string("\0{\"severity\":\"CRITICAL\"}", 25);
  const Case cases[] = {
      {"all good", join(good), 10, 0, 0, 0, 0, 0, 0, true},
      {"one byte changed", join(tampered), 10, 1, 0, 0, 0, 0, 0, false},
      {"a line removed", join(removed), 9, 0, 1, 1, 0, 0, 0, false},
      {"a line repeated", join(repeated), 11, 0, 0, 0, 1, 0, 0, false},
      {"numbers going back", join(back), 10, 0, 0, 0, 0, 5, 0, true},  // 4 5 6 7 3 after 8
      {"a restart with its event", join(restarted), 20, 0, 1, 0, 0, 0, 0, true},
      {"a gap without a restart", join(unexplained), 17, 0, 1, 1, 0, 0, 0, false},
      {"lines that are not events", join(noise), 10, 0, 0, 0, 0, 0, 2, false},
      {"the same in a mixed log", join(noise), 10, 0, 0, 0, 0, 0, 2, true, true},
      {"an unsigned line between signed ones", join(unsigned_line), 10, 0, 0, 0, 0, 0, 1, false},
      {"a NUL inside a signed line", join(nul), 9, 0, 1, 1, 0, 0, 1, false},
      {"a NUL, in a mixed log", join(nul), 9, 0, 1, 1, 0, 0, 1, false, true},
      {"no event at all", "", 0, 0, 0, 0, 0, 0, 0, false},
      {"no event, in a mixed log", "hello\n", 0, 0, 0, 0, 0, 0, 1, false, true},
  };
  for (const auto& c : cases) {
    auto r = check(c.text, kKey, c.mixed);
    EXPECT_EQ(r.events, c.events) << c.name;
    EXPECT_EQ(r.bad, c.bad) << c.name;
    EXPECT_EQ(r.good, c.events - c.bad) << c.name;
    EXPECT_EQ(r.gaps.size(), c.gaps) << c.name;
    size_t open = 0;
    for (const auto& g : r.gaps) open += g.explained ? 0 : 1;
    EXPECT_EQ(open, c.unexplained) << c.name;
    EXPECT_EQ(r.repeats, c.repeats) << c.name;
    EXPECT_EQ(r.going_back, c.going_back) << c.name;
    EXPECT_EQ(r.not_events, c.not_events) << c.name;
    EXPECT_EQ(r.Ok(), c.ok) << c.name << "\n" << FormatReport(r, false);
  }
  auto r = check(join(removed));
  ASSERT_EQ(r.gaps.size(), 1u);
  EXPECT_EQ(r.gaps[0].after, 4u);
  EXPECT_EQ(r.gaps[0].before, 6u);
  EXPECT_NE(FormatReport(r, false).find("eq-1 missing 5: unexplained"), std::string::npos)
      << FormatReport(r, false);
  r = check(join(restarted));
  EXPECT_EQ(r.restarts, 1u);
  EXPECT_NE(FormatReport(r, false).find("missing 11-50: explained by a restart"), std::string::npos)
      << FormatReport(r, false);
  // A wrong key: every signature is bad.
  r = check(join(good), std::string(32, 'w'));
  EXPECT_EQ(r.bad, 10u);
  EXPECT_FALSE(r.Ok());
  // Equipment are numbered each on their own.
  auto other = events(3, 0, "eq-2");
  r = check(join(good) + join(other));
  EXPECT_TRUE(r.gaps.empty());
  EXPECT_EQ(r.repeats, 0u);
}

// Events lost by the agent leave a gap that the signed loss records explain, number by number:
// a record removed, one naming only part of a gap, or one not signed by the key explains nothing.
TEST(Verify, LossRecordsExplainTheGapsTheyName) {
  security::Sequence seq;
  ucef::HostInfo host;
  host.equipment_id = "eq-1";
  std::vector<std::string> lines;
  auto numbered = [&](ucef::EventPtr e, const std::string& key = kKey) {
    security::SignInPlace(*e, key, seq);
    return e->wire;
  };
  for (int i = 1; i <= 20; ++i) {
    std::string line =
        numbered(ucef::NewEvent(ucef::EventType::kMetric, ucef::Severity::kInfo, "cpu", host));
    // 5 to 8 and 12 never arrive: dropped from the buffer.
    if ((i < 5 || i > 8) && i != 12) lines.push_back(line);
  }
  base::Loss loss{"buffer_full", "buffer", 5, 0, {{5, 8}, {12, 12}}};
  base::Loss part{"buffer_full", "buffer", 3, 0, {{5, 7}}};
  const std::string record = numbered(LossRecords(loss, host).at(0));
  const std::string partial = numbered(LossRecords(part, host).at(0));
  const std::string forged = numbered(LossRecords(loss, host).at(0), std::string(32, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    size_t unexplained;
    bool ok;
  };
  const Case cases[] = {
      {"the record with the events", {record}, 0, true},
      {"the record removed", {}, 2, false},
      {"a record naming part of a gap", {partial}, 2, false},
      {"a record under another key", {forged}, 2, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> all = lines;
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    // The records take the numbers after 20, issued in the order above: the tail is whole.
    auto r = check(join(all));
    size_t open = 0;
    for (const auto& g : r.gaps) open += g.explained ? 0 : 1;
    // Records left out leave gaps at the end of the numbering too.
    size_t tail = 0;
    for (const auto& g : r.gaps) tail += g.after >= 20 ? 1 : 0;
    EXPECT_EQ(open - tail, c.unexplained) << c.name << "\n" << FormatReport(r, false);
    if (c.ok) {
      EXPECT_TRUE(r.Ok()) << c.name << "\n" << FormatReport(r, false);
      EXPECT_EQ(r.loss_records, 1u);
      EXPECT_NE(FormatReport(r, false).find("missing 5-8: explained by a loss record"),
                std::string::npos)
          << FormatReport(r, false);
    } else {
      EXPECT_FALSE(r.Ok()) << c.name;
    }
  }
}

TEST(LossReporter, AFullQueueKeepsTheLossForTheNextRoundAndLongListsGoInParts) {
  base::LossBook book;
  base::Channel<ucef::EventPtr> queue(2);
  ucef::HostInfo host;
  host.equipment_id = "eq-1";
  for (uint64_t n = 1; n <= 3 * kMaxRangesPerRecord; ++n) {
    book.AddNumbered("queue_full", "publisher", 2 * n, n == 7);  // never adjacent: one range each
  }
  book.Add("kernel_overflow", "processevents", 40);
  LossReporter reporter(book, queue, host, std::chrono::hours(1));
  reporter.Flush();  // room for two of the four records
  std::vector<ucef::EventPtr> got;
  while (auto e = queue.TryRecv()) got.push_back(*e);
  reporter.Flush();
  while (auto e = queue.TryRecv()) got.push_back(*e);
  reporter.Flush();
  while (auto e = queue.TryRecv()) got.push_back(*e);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(book.Empty());
  uint64_t ranges = 0, counted = 0;
  for (const auto& e : got) {
    EXPECT_EQ(e->source, "agent");
    EXPECT_TRUE(e->loss_record);
    auto text = *ucef::Marshal(*e);
    EXPECT_LT(text.size(), 900u * 1024);
    auto doc = nlohmann::json::parse(text);
    ranges += doc["details"]["sequence_ranges"].size();
    counted += doc["details"]["count"].get<uint64_t>();
    if (doc["details"]["collector"] == "processevents") {
      EXPECT_EQ(doc["severity"], "MEDIUM");
    } else {
      EXPECT_EQ(doc["severity"], "HIGH") << "an alert was among them";
    }
  }
  EXPECT_EQ(ranges, 3 * kMaxRangesPerRecord);
  EXPECT_EQ(counted, 3 * kMaxRangesPerRecord + 40) << "each loss counted once";
}

// Losses unsaid at a stop come back at the next start only from a file sealed with the key.
TEST(LossReporter, UnsaidLossesAreKeptSealedForTheNextStart) {
  testing::TempDir dir;
  base::StateLocations state{{dir / "etc", dir / "home"}};
  std::vector<base::Loss> losses = {{"buffer_full", "buffer", 7, 1, {{3, 5}, {9, 12}}},
                                    {"kernel_overflow", "processevents", 40, 0, {}}};
  KeepUnsaid(losses, state, kKey);
  auto back = TakeUnsaid(state, kKey);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].cause, "buffer_full");
  EXPECT_EQ(back[0].count, 7u);
  EXPECT_EQ(back[0].alerts, 1u);
  EXPECT_EQ(back[0].numbers, (std::vector<base::NumberRange>{{3, 5}, {9, 12}}));
  EXPECT_EQ(back[1].count, 40u);
  EXPECT_TRUE(TakeUnsaid(state, kKey).empty()) << "taken once";
  // Changed on disk, or sealed under another key: refused, since it would explain gaps.
  KeepUnsaid(losses, state, kKey);
  const std::string path = dir / "etc/agent-losses.json";
  std::string text = *base::ReadFile(path);
  text.replace(text.find("[3,5]"), 5, "[1,99]");
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  EXPECT_TRUE(TakeUnsaid(state, kKey).empty());
  KeepUnsaid(losses, state, std::string(32, 'o'));
  EXPECT_TRUE(TakeUnsaid(state, kKey).empty());
}

TEST(Verify, CompressedArchivesStandardInputAndTheCommand) {
  testing::TempDir dir;
  auto lines = events(30);
  const std::string first = dir / "ev-2026-12-16.jsonl.gz", second = dir / "ev-2026-12-17.jsonl";
  gzFile gz = gzopen(first.c_str(), "wb");
  const std::string head = join(std::vector<std::string>(lines.begin(), lines.begin() + 20));
  gzwrite(gz, head.data(), static_cast<unsigned>(head.size()));
  gzclose(gz);
  ASSERT_TRUE(base::WriteFileAtomic(
      second, join(std::vector<std::string>(lines.begin() + 20, lines.end())), 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "agent.key", kKey, 0600));

  Verifier v(kKey);
  ASSERT_TRUE(v.File(first));
  ASSERT_TRUE(v.File(second));
  auto r = v.Finish();
  EXPECT_EQ(r.good, 30u);
  EXPECT_TRUE(r.Ok());

  // The command, the standard input among the files, with the JSON summary.
  CapturedRun run =
      runCapture({"/bin/sh", "-c",
                  std::string("cat ") + second + " | " + KESTI_AGENT_BIN + " -verify -json -key " +
                      (dir / "agent.key") + " " + first + " -"});
  EXPECT_EQ(run.status, 0) << run.out;
  auto doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["good_signatures"], 30);
  EXPECT_EQ(doc["ok"], true);
  // A wrong key fails; a missing file is an error of its own.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "wrong.key", std::string(32, 'w'), 0600));
  run = runCapture({KESTI_AGENT_BIN, "-verify", "-key", dir / "wrong.key", second});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("signatures: 0 good, 10 bad"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("result: FAILED"), std::string::npos) << run.out;
  // A NUL in a file is in its line, and fails it; -mixed lets plain lines through.
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "nul.jsonl", lines[0] + std::string("\0tail\n", 6) + join({lines[1]}), 0600));
  run = runCapture({KESTI_AGENT_BIN, "-verify", "-key", dir / "agent.key", dir / "nul.jsonl"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("nul.jsonl:1: a NUL byte in the line"), std::string::npos) << run.out;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "mixed.log", "boot\n" + join({lines[0]}), 0600));
  run = runCapture({KESTI_AGENT_BIN, "-verify", "-key", dir / "agent.key", dir / "mixed.log"});
  EXPECT_EQ(run.status, 1) << run.out;
  run = runCapture(
      {KESTI_AGENT_BIN, "-verify", "-mixed", "-key", dir / "agent.key", dir / "mixed.log"});
  EXPECT_EQ(run.status, 0) << run.out;
  run = runCapture({KESTI_AGENT_BIN, "-verify", "-key", dir / "agent.key", dir / "none"});
  EXPECT_EQ(run.status, 2);
  run = runCapture({KESTI_AGENT_BIN, "-verify"});
  EXPECT_EQ(run.status, 2);
}

TEST(CheckConfig, WarningsErrorsAndTheEffectiveConfiguration) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string yaml;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {"misspelled keys and a clamped interval",
       "publisher:\n  mdoe: file\ncollection:\n  cpu_interval: 1ms\nkafka:\n  sasl:\n"
       "    password: hunter2\n",
       0,
       {"[config] unknown key publisher.mdoe (did you mean mode?)",
        "collection.cpu_interval=\"1ms\" out of range",
        "effective configuration:", "\"password\": \"********\""}},
      {"a wrong mode",
       "publisher:\n  mode: KAFKA\n",
       1,
       {"error: config: publisher.mode must be kafka, file or both (got \"KAFKA\")"}},
      {"a refused value", "kafka:\n  retry_max: -1\n", 1, {"error: "}},
      // What the agent would stop on is an error here too.
      {"a file the broker connection needs is missing",
       "kafka:\n  tls:\n    enabled: true\n    ca_file: /nonexistent/ca.pem\n",
       1,
       {"error: kafka TLS: read CA file", "/nonexistent/ca.pem"}},
      {"an empty topic", "kafka:\n  topic: \"\"\n", 1, {"error: config: kafka.topic is empty"}},
      {"a short file",
       "kafka:\n  brokers: [\"10.0.0.5:9092\"]\n",
       0,
       {"[config] buffer: not in the file, built-in values throughout",
        "[config] response: not in the file, built-in values throughout; enabled is off until "
        "the file turns it on",
        "\"topic\": \"cyber.raw\""}},
  };
  for (const auto& c : cases) {
    const std::string file = dir / "agent.yaml";
    ASSERT_TRUE(base::WriteFileAtomic(file, c.yaml, 0600));
    auto run = runCapture({KESTI_AGENT_BIN, "-check-config", file});
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out;
    for (const auto& s : c.said)
      EXPECT_NE(run.out.find(s), std::string::npos) << c.name << ": " << s << "\n" << run.out;
    EXPECT_EQ(run.out.find("hunter2"), std::string::npos) << c.name;
  }
  auto run = runCapture({KESTI_AGENT_BIN, "-check-config", dir / "none.yaml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("no such file"), std::string::npos) << run.out;
  run = runCapture({KESTI_AGENT_BIN, "-version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("kesti-agent 0.2.0 (build ")) << run.out;
}

}  // namespace
}  // namespace kesti::agent
