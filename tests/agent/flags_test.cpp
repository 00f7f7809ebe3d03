#include "agent/flags.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil.h"

namespace kesti::agent {
namespace {

using Args = std::vector<std::string>;
using Kind = ParseOutcome::Kind;

TEST(ParseFlags, Forms) {
  struct Case {
    Args args;
    std::string config, broker, service;
  } cases[] = {
      {{}, "config.yaml", "", ""},
      {{"-config", "/etc/kesti/agent.yaml"}, "/etc/kesti/agent.yaml", "", ""},
      {{"--config=/a.yaml", "--broker", "h:1"}, "/a.yaml", "h:1", ""},
      {{"-broker=127.0.0.1:19092", "-service=install"},
       "config.yaml",
       "127.0.0.1:19092",
       "install"},
      {{"-config="}, "", "", ""},
      {{"-config", "x", "--"}, "x", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(c.args);
    ASSERT_EQ(r.kind, Kind::kRun);
    EXPECT_EQ(r.flags.config, c.config);
    EXPECT_EQ(r.flags.broker, c.broker);
    EXPECT_EQ(r.flags.service, c.service);
  }
}

TEST(ParseFlags, TheCommands) {
  auto p = ParseFlags({"-verify", "-key", "k", "a.jsonl", "-json", "-", "b.jsonl.gz"});
  ASSERT_EQ(p.kind, ParseOutcome::Kind::kRun) << p.error;
  EXPECT_TRUE(p.flags.verify);
  EXPECT_TRUE(p.flags.json);
  EXPECT_EQ(p.flags.key, "k");
  EXPECT_EQ(p.flags.operands, (std::vector<std::string>{"a.jsonl", "-", "b.jsonl.gz"}));
  p = ParseFlags({"--status", "--json=false"});
  EXPECT_TRUE(p.flags.status);
  EXPECT_FALSE(p.flags.json);
  EXPECT_EQ(ParseFlags({"-check-config", "x.yaml"}).flags.check_config, "x.yaml");
  EXPECT_TRUE(ParseFlags({"-version"}).flags.version);
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-verify"}, "-verify needs at least one file (\"-\" for the standard input)"},
      {{"-status", "extra"}, "unexpected argument: extra"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json"},
  };
  for (const auto& [args, error] : errors) {
    auto e = ParseFlags(args);
    EXPECT_EQ(e.kind, ParseOutcome::Kind::kError);
    EXPECT_EQ(e.error, error);
  }
}

TEST(ParseFlags, HelpAndErrors) {
  EXPECT_EQ(ParseFlags({"-h"}).kind, Kind::kHelp);
  EXPECT_EQ(ParseFlags({"--help"}).kind, Kind::kHelp);
  auto r = ParseFlags({"-verbose"});
  EXPECT_EQ(r.kind, Kind::kError);
  EXPECT_EQ(r.error, "flag provided but not defined: -verbose");
  r = ParseFlags({"-config"});
  EXPECT_EQ(r.kind, Kind::kError);
  EXPECT_EQ(r.error, "flag needs an argument: -config");
  EXPECT_EQ(ParseFlags({"---config=x"}).kind, Kind::kError);
  // Operands are mistakes, not ignored.
  const std::pair<Args, std::string> operands[] = {
      {{"agent.yaml"}, "unexpected argument: agent.yaml"},
      {{"-config", "x", "extra", "-broker", "b"}, "unexpected argument: extra"},
      {{"--", "-broker", "b"}, "unexpected argument: -broker"},
      {{"-"}, "unexpected argument: -"},
  };
  for (const auto& [args, error] : operands) {
    r = ParseFlags(args);
    EXPECT_EQ(r.kind, Kind::kError) << error;
    EXPECT_EQ(r.error, error);
  }
}

TEST(ServiceArguments, AbsolutePathsAndOnlyWhatWasGiven) {
  auto flags = [](Args a) { return ParseFlags(a).flags; };
  testing::TempDir cwd;
  EXPECT_EQ(ServiceArguments(flags({"-service", "install", "-config", "/etc/kesti/agent.yaml",
                                    "-broker", "10.0.0.5:9092"}),
                             cwd.path()),
            (Args{"--config", "/etc/kesti/agent.yaml", "--broker", "10.0.0.5:9092"}));
  EXPECT_EQ(ServiceArguments(flags({"-service", "install"}), cwd.path()), Args{});
  EXPECT_EQ(ServiceArguments(flags({"-broker", "h:1"}), cwd.path()), (Args{"--broker", "h:1"}));
  // A relative path is the installer's, made absolute; the default counts once it exists.
  EXPECT_EQ(ServiceArguments(flags({"-config", "conf/../agent.yaml"}), cwd.path()),
            (Args{"--config", cwd / "agent.yaml"}));
  ASSERT_TRUE(base::WriteFileAtomic(cwd / "config.yaml", "{}", 0600));
  EXPECT_EQ(ServiceArguments(flags({"-service", "install"}), cwd.path()),
            (Args{"--config", cwd / "config.yaml"}));
}

TEST(Usage, ListsTheThreeFlags) {
  std::string u = Usage("kesti-agent");
  EXPECT_TRUE(u.starts_with("Usage of kesti-agent:\n"));
  EXPECT_NE(u.find("gestion du service : install | uninstall | start | stop | restart"),
            std::string::npos);
  EXPECT_NE(u.find("(default \"config.yaml\")"), std::string::npos);
}

}  // namespace
}  // namespace kesti::agent
