#include "cmdutil/cmdutil.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/files.h"
#include "testutil.h"

namespace kesti::cmdutil {
namespace {

using namespace std::chrono_literals;

// Running or stopped, not gone and not a zombie waiting for its new parent to reap it.
bool alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(CommandContext, CapturesOutputAndStatus) {
  std::stop_source src;
  auto r = CommandContext(src.get_token(), {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->Success());
}

TEST(CommandContext, ArgumentsAreNeverInterpretedByAShell) {
  std::stop_source src;
  auto r = CommandContext(src.get_token(), {"echo", "$(id)", ";", "*", "`x`"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id) ; * `x`\n");
}

TEST(CommandContext, InputIsFedToStandardInput) {
  std::stop_source src;
  Options opt;
  opt.input = std::string(200000, 'x');  // larger than a pipe buffer
  auto r = CommandContext(src.get_token(), {"wc", "-c"}, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "200000\n");
  // A reader that leaves early does not kill the caller with SIGPIPE.
  r = CommandContext(src.get_token(), {"true"}, opt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success());
}

TEST(CommandContext, MissingProgramIsNotFound) {
  std::stop_source src;
  for (const char* name : {"kesti-no-such-program", "/nonexistent/prog"}) {
    auto r = CommandContext(src.get_token(), {name});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kNotFound)) << r.error().Message();
  }
}

TEST(CommandContext, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  std::string pidfile = dir / "child.pid";
  std::stop_source src;
  Options opt;
  opt.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; it must die with its parent.
  auto r = CommandContext(src.get_token(),
                          {"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; wait"}, opt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout)) << r.error().Message();
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::stoi(*base::ReadFile(pidfile));
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(CommandContext, StopTokenCancels) {
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = CommandContext(src.get_token(), {"sleep", "30"});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CommandContext, ChildThatClosesItsOutputIsStillBoundByTheLimit) {
  std::stop_source src;
  Options opt;
  opt.timeout = 200ms;
  auto r = CommandContext(src.get_token(), {"sh", "-c", "exec >&- 2>&-; sleep 30"}, opt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
}

TEST(CommandContext, OutputIsCapped) {
  std::stop_source src;
  Options opt;
  opt.max_output = 1000;
  auto r = CommandContext(src.get_token(), {"head", "-c", "100000", "/dev/zero"}, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->Success());
}

}  // namespace
}  // namespace kesti::cmdutil
