#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/files.h"
#include "testutil.h"

namespace kesti::logger {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  const std::chrono::system_clock::time_point when_{std::chrono::seconds(1700000000) + 7ms};
};

TEST_F(LoggerTest, TextFormQuotesOnlyWhatNeedsIt) {
  std::string line =
      FormatRecord(false, when_, Level::kInfo, "[main] démarrage",
                   {{"build", "dev"},
                    {"args", std::vector<std::string>{"kesti-agent", "-config", "x"}},
                    {"broker_recu", ""},
                    {"broker_effectif", std::vector<std::string>{"127.0.0.1:19092"}},
                    {"ago", std::chrono::nanoseconds(65s)},
                    {"n", 3},
                    {"ok", true}});
  EXPECT_EQ(line,
            "time=2023-11-14T22:13:20.007Z level=INFO msg=\"[main] démarrage\" build=dev "
            "args=\"[kesti-agent -config x]\" broker_recu=\"\" broker_effectif=[127.0.0.1:19092] "
            "ago=1m5s n=3 ok=true");
}

TEST_F(LoggerTest, JsonFormHasTimeLevelMsgThenAttributes) {
  std::string line = FormatRecord(true, when_, Level::kWarn, "[agent] REDÉMARRAGE <x>",
                                  {{"args", std::vector<std::string>{"a", "b c"}},
                                   {"errno", 1},
                                   {"ago", std::chrono::nanoseconds(2s)}});
  EXPECT_EQ(
      line,
      "{\"time\":\"2023-11-14T22:13:20.007Z\",\"level\":\"WARN\",\"msg\":\"[agent] "
      "REDÉMARRAGE \\u003cx\\u003e\",\"args\":[\"a\",\"b c\"],\"errno\":1,\"ago\":2000000000}");
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["msg"], "[agent] REDÉMARRAGE <x>");
}

TEST_F(LoggerTest, BothLoggersShareOneDestinationLineByLine) {
  testing::TempDir dir;
  std::string path = dir / "log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  InitTo(true, fd);
  SetRepeatWindow(0ms);  // every line, repeats included
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        if (i % 2) {
          Info("[main] tick", {{"thread", t}});
        } else {
          Printf("[worker{}] plain line {}", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  InitTo(false, 2);
  SetRepeatWindow(1min);
  ::close(fd);
  std::string content = *base::ReadFile(path);
  size_t json = 0, plain = 0, pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = content.substr(pos, nl - pos);
    if (line.starts_with("{")) {
      auto rec = nlohmann::json::parse(line);
      EXPECT_EQ(rec["level"], "INFO");
      ++json;
    } else {
      // Plain lines start with their time, in RFC 3339 and UTC.
      EXPECT_TRUE(std::regex_search(
          line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[worker)")))
          << line;
      ++plain;
    }
    pos = nl + 1;
  }
  EXPECT_EQ(json, 400u);
  EXPECT_EQ(plain, 400u);
}

// Captures what the loggers write, in the text form.
struct Written {
  testing::TempDir dir;
  std::string path = dir / "log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  Written() { InitTo(false, fd); }
  ~Written() {
    InitTo(false, 2);
    SetRepeatWindow(1min);
    ::close(fd);
  }
  std::string text() const { return *base::ReadFile(path); }
};

// What a line quotes (a sender's command line, a file name) cannot forge lines of its own.
TEST_F(LoggerTest, APlainLineStaysOneLineWhateverItQuotes) {
  Written w;
  SetRepeatWindow(0ms);
  Printf("[selfprotect] stop requested: {}",
         "bash -c \nset -e\n2026-01-01T00:00:00.000Z [main] forged\r\x1b[2J\tend");
  Info("[main] stopped", {{"who", "a\nb"}});
  const std::string text = w.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("stop requested: bash -c \\nset -e\\n2026-01-01T00:00:00.000Z [main] "
                      "forged\\r\\x1b[2J\tend\n"),
            std::string::npos)
      << text;
}

TEST_F(LoggerTest, ARepeatedLineIsWrittenOncePerWindowWithItsCount) {
  Written w;
  SetRepeatWindow(300ms);
  for (int i = 0; i < 50; ++i) {
    Printf("[kafka] broker down: 127.0.0.1:9092");
    Warn("[kafka] certificate pin refused", {{"broker", "127.0.0.1:9093"}});
  }
  Printf("[kafka] another line");
  std::this_thread::sleep_for(350ms);
  Printf("[kafka] broker down: 127.0.0.1:9092");
  Warn("[kafka] certificate pin refused", {{"broker", "127.0.0.1:9093"}});
  Warn("[kafka] certificate pin refused", {{"broker", "127.0.0.1:9094"}});  // another record
  const std::string t = w.text();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("broker down: 127.0.0.1:9092\n"), 1u) << t;
  EXPECT_EQ(count("broker down: 127.0.0.1:9092 (repeated 49 more times in "), 1u) << t;
  EXPECT_EQ(count("msg=\"[kafka] certificate pin refused (repeated 49 more times in "), 1u) << t;
  EXPECT_EQ(count("certificate pin refused\" broker=127.0.0.1:9094"), 1u) << t;
  EXPECT_EQ(count("[kafka] another line"), 1u);
}

// Started by systemd, every record also reaches the journal, with its priority and component:
// the journal's socket is a datagram socket of the test's own, bound in a private mount
// namespace where /run is a fresh tmpfs.
TEST_F(LoggerTest, RecordsReachTheJournalWithTheirPriorityAndComponent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0);
  std::filesystem::create_directories("/run/systemd/journal");
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "/run/systemd/journal/socket");
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Written w;
  {
    testing::ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef");
    EXPECT_TRUE(StartedBySystemd());
  }
  AlsoToJournal(true);
  Warn("[config] unknown key publisher.mdoe (did you mean mode?)");
  Printf("[filesystem] watching: /etc");
  // A record's attributes go into its message and into fields of their own; a plain line that
  // reports a problem has its level.
  Error("[response] init engine impossible — nouvel essai",
        {{"err", "broker down"}, {"retry_in", std::chrono::nanoseconds(std::chrono::seconds(2))}});
  Warnf("[kafka] cannot connect to brokers {}: {} — using buffer only", "b:9092", "refused");
  Errorf("[main] sequence counter not saved: {}", "read-only");
  AlsoToJournal(false);
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    char buf[4096];
    ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << i;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(sock);
  struct Want {
    std::vector<std::string> fields;
  } want[] = {
      {{"MESSAGE=[config] unknown key publisher.mdoe (did you mean mode?)\n", "PRIORITY=4\n",
        "COMPONENT=config\n"}},
      {{"PRIORITY=6\n", "COMPONENT=filesystem\n", "SYSLOG_IDENTIFIER=kesti-agent\n"}},
      {{"MESSAGE=[response] init engine impossible — nouvel essai err=\"broker down\" "
        "retry_in=2s\n",
        "PRIORITY=3\n", "KESTI_ERR=broker down\n", "KESTI_RETRY_IN=2s\n", "COMPONENT=response\n"}},
      {{"MESSAGE=[kafka] cannot connect to brokers b:9092: refused — using buffer only\n",
        "PRIORITY=4\n"}},
      {{"PRIORITY=3\n", "COMPONENT=main\n"}},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    for (const auto& f : want[i].fields) {
      EXPECT_NE(got[i].find(f), std::string::npos) << i << ": " << f << " in\n" << got[i];
    }
  }
  // The log file has them too, each line starting with its time.
  EXPECT_NE(w.text().find("[filesystem] watching: /etc"), std::string::npos);
}

}  // namespace
}  // namespace kesti::logger
