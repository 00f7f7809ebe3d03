#include "collector/cmdline.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <regex>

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
      // -p is a password for the programs whose -p is one, a port or path elsewhere.
      {"mysql -u root -p   hunter2 db", "mysql -u root -p   [REDACTED] db"},
      {"/usr/bin/sshpass -p hunter2 ssh host", "/usr/bin/sshpass -p [REDACTED] ssh host"},
      {"sh -c 'sshpass -p hunter2 ssh host'", "sh -c 'sshpass -p [REDACTED] ssh host'"},
      {"nc -l -p 5555 -e /bin/bash", "nc -l -p 5555 -e /bin/bash"},
      {"nmap -sS -p 1-1024 198.51.100.4", "nmap -sS -p 1-1024 198.51.100.4"},
      {"psql -p 5432 db", "psql -p 5432 db"},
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

// The scan gives what the regular expression it replaces gives, on command lines built from the
// markers' pieces, blanks and other text in any order and case (with no program whose -p is a
// password among them, -p is none).
TEST(RedactCmdline, MatchesTheRegularExpressionItReplaces) {
  const std::regex reference(
      R"((--password[= ]|--passwd[= ]|--token[= ]|--secret[= ]|--key[= ]|)"
      R"(--api[_-]?key[= ]|Authorization:\s*\S+\s*|Bearer\s+|password=|passwd=|token=|secret=|)"
      R"(api_key=|apikey=)(\S+))",
      std::regex::ECMAScript | std::regex::icase);
  const char* pieces[] = {"--password",
                          "--passwd",
                          "-p",
                          "--token",
                          "--secret",
                          "--key",
                          "--api",
                          "_",
                          "-",
                          "key",
                          "KEY",
                          "Authorization:",
                          "authorization:",
                          "Bearer",
                          "bearer",
                          "password=",
                          "passwd=",
                          "token=",
                          "secret=",
                          "api_key=",
                          "apikey=",
                          "=",
                          " ",
                          "  ",
                          "\t",
                          "x",
                          "Basic",
                          "s3cr3t",
                          "'",
                          "é"};
  std::mt19937 random(41);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const int n = static_cast<int>(random() % 8);
    for (int k = 0; k < n; ++k) line += pieces[random() % std::size(pieces)];
    std::string want;
    std::regex_replace(std::back_inserter(want), line.begin(), line.end(), reference,
                       "$1[REDACTED]");
    ASSERT_EQ(RedactCmdline(line), want) << "[" << line << "]";
  }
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
