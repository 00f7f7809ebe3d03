#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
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
      // Plain lines carry no time stamp.
      EXPECT_TRUE(line.starts_with("[worker")) << line;
      ++plain;
    }
    pos = nl + 1;
  }
  EXPECT_EQ(json, 400u);
  EXPECT_EQ(plain, 400u);
}

}  // namespace
}  // namespace kesti::logger
