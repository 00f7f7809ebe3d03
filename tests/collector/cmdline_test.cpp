#include "collector/cmdline.h"

#include <gtest/gtest.h>

namespace kesti::collector {
namespace {

TEST(RedactCmdline, EachMarkerKeepsItselfAndLosesItsValue) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mysql --password hunter2 -h db", "mysql --password [REDACTED] -h db"},
      {"mysql --password=hunter2", "mysql --password=[REDACTED]"},
      {"tool --PASSWORD=Hunter2 next", "tool --PASSWORD=[REDACTED] next"},
      {"tool --passwd s3cr3t", "tool --passwd [REDACTED]"},
      {"psql -p   5432 db", "psql -p   [REDACTED] db"},
      {"cli --token=abc --secret xyz", "cli --token=[REDACTED] --secret [REDACTED]"},
      {"gpg --key ABCDEF", "gpg --key [REDACTED]"},
      {"x --api-key k1 --api_key=k2 --apikey k3",
       "x --api-key [REDACTED] --api_key=[REDACTED] --apikey [REDACTED]"},
      {"curl -H Authorization: Basic dXNlcjpwYXNz -s",
       "curl -H Authorization: Basic [REDACTED] -s"},
      {"curl -H 'Bearer eyJhbGci.x.y'", "curl -H 'Bearer [REDACTED]"},
      {"app password=p1 passwd=p2 token=t secret=s api_key=a apikey=b",
       "app password=[REDACTED] passwd=[REDACTED] token=[REDACTED] secret=[REDACTED] "
       "api_key=[REDACTED] apikey=[REDACTED]"},
      {"ls -la /home", "ls -la /home"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactCmdline(c.in), c.out) << c.in;
}

TEST(ReportedCmdline, RedactsBeforeCuttingAndCutsOnACharacterBoundary) {
  // A secret that straddles the cut is still replaced, not half shown.
  std::string filler(290, 'a');
  std::string secret(40, 'S');
  auto shown = ReportedCmdline({"prog", filler, "--token=" + secret});
  EXPECT_EQ(shown.find('S'), std::string::npos);
  EXPECT_EQ(shown.size(), kCmdlineMax);

  // 299 ASCII bytes and a two-byte letter: the letter does not fit and is not split.
  auto accented = ReportedCmdline({std::string(299, 'x') + "é"});
  EXPECT_EQ(accented, std::string(299, 'x'));

  // A long argument vector keeps its first 300 bytes.
  EXPECT_EQ(ReportedCmdline({std::string(1000, 'b')}), std::string(300, 'b'));
  EXPECT_EQ(ReportedCmdline({"a", "", "b"}), "a  b");
}

TEST(ReportedCmdline, LongNonBlankRunsDoNotExhaustTheStack) {
  // What the agent reads of a command line at most, as one unbroken secret.
  auto shown = ReportedCmdline({"--token=" + std::string(8192, 'z')});
  EXPECT_EQ(shown, "--token=[REDACTED]");
}

}  // namespace
}  // namespace kesti::collector
