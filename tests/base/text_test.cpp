#include "base/text.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace kesti::base {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  const char* text;
  bool ok;
  Duration want;
};

TEST(ParseDuration, Grammar) {
  const DurationCase cases[] = {
      {"0", true, 0ns},
      {"5s", true, 5s},
      {"300ms", true, 300ms},
      {"1.5h", true, 90min},
      {"2h45m", true, 2h + 45min},
      {"-1.5s", true, -1500ms},
      {"+10s", true, 10s},
      {".5s", true, 500ms},
      {"1.s", true, 1s},
      {"10us", true, 10us},
      {"10\xc2\xb5s", true, 10us},  // micro sign
      {"10\xce\xbcs", true, 10us},  // Greek mu
      {"1h1m1s1ms1us1ns", true, 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0s", true, 0ns},
      {"-0", true, 0ns},
      {"9223372036854775807ns", true, Duration(INT64_MAX)},
      {"-9223372036854775808ns", true, Duration(INT64_MIN)},
      {"", false, {}},
      {"5", false, {}},  // a bare number other than 0 has no unit
      {"abc", false, {}},
      {"s", false, {}},
      {".s", false, {}},
      {"5d", false, {}},
      {"1s ", false, {}},
      {"-", false, {}},
      {"9223372036854775808ns", false, {}},
      {"3000000h", false, {}},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok && d) {
      EXPECT_EQ(*d, c.want) << c.text;
    }
  }
}

TEST(FormatDuration, CompactForm) {
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {2345ms, "2.345s"},
      {65s, "1m5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-65s, "-1m5s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(RoundDuration, HalvesAwayFromZero) {
  EXPECT_EQ(RoundDuration(1500ms, 1s), 2s);
  EXPECT_EQ(RoundDuration(1499ms, 1s), 1s);
  EXPECT_EQ(RoundDuration(-1500ms, 1s), -2s);
  EXPECT_EQ(RoundDuration(2345678us, 1ms), 2346ms);
  EXPECT_EQ(FormatDuration(RoundDuration(64600ms, 1s)), "1m5s");
}

TEST(Quote, EscapesLikePercentQ) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(ValueText, ListsAndMaps) {
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"start", "stop", "restart"}), "[start stop restart]");
  EXPECT_EQ(MapText({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_STREQ(BoolText(true), "true");
}

TEST(RFC3339, TrimsNanosecondsAndUsesZ) {
  Time whole{std::chrono::seconds(1700000000)};
  EXPECT_EQ(FormatRFC3339Nano(whole), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(whole + 120ms), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(whole + 1ns), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(FormatRFC3339(whole + 999ms), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(RFC3339, LocalOffset) {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  Time t{std::chrono::seconds(1700000000)};
  EXPECT_EQ(FormatRFC3339Local(t), "2023-11-14T23:13:20+01:00");
  EXPECT_EQ(FormatRFC3339Local(t + 5ms, 3), "2023-11-14T23:13:20.005+01:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339Local(t), "2023-11-14T22:13:20Z");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Split, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(SplitTrimmed(" a , ,b,, ", ','), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitTrimmed(", ,", ',').empty());
  EXPECT_EQ(TrimSpace("\t x \n"), "x");
}

TEST(Split, KeepingEmptyPiecesGivesEveryLabel) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitKeepingEmpty("a.b.c", '.'), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitKeepingEmpty("a..b.", '.'), (V{"a", "", "b", ""}));
  EXPECT_EQ(SplitKeepingEmpty("", '.'), (V{""}));
}

TEST(IsIPAddress, OnlyBareAddresses) {
  const struct {
    std::string_view text;
    bool address;
  } cases[] = {{"203.0.113.7", true},
               {"2001:db8::1", true},
               {"::ffff:198.51.100.2", true},
               {"example.com", false},
               {"203.0.113.7:443", false},
               {"[2001:db8::1]", false},
               {"", false},
               {"1.2.3", false},
               {std::string_view("1.2.3.4\0x", 9), false}};
  for (const auto& c : cases) EXPECT_EQ(IsIPAddress(c.text), c.address) << c.text;
}

TEST(ParseRFC3339, ReadsWhatTheWritersWriteAndRefusesTheRest) {
  Time t = Time{std::chrono::seconds(1700000000)} + 120ms + 5ns;
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Local(t, -1)), t);
  int offset = 1;
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20+01:00", &offset),
            Time{std::chrono::seconds(1699996400)});
  EXPECT_EQ(offset, 3600);
  EXPECT_EQ(FormatRFC3339At(Time{std::chrono::seconds(1699996400)}, offset),
            "2023-11-14T22:13:20+01:00");
  EXPECT_EQ(FormatRFC3339At(t, -(5 * 3600 + 30 * 60), -1), "2023-11-14T16:43:20.120000005-05:30");
  EXPECT_EQ(FormatRFC3339At(t, 0), "2023-11-14T22:13:20Z");
  ASSERT_TRUE(ParseRFC3339("2023-11-14T22:13:20Z", &offset));
  EXPECT_EQ(offset, 0);
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                          "0001-01-01T00:00:00Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Z trailing", "2023-11-14T22:13:20.1234567890Z"}) {
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalid);
  }
}

TEST(CutUTF8, NeverEndsInsideACharacter) {
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(CutUTF8("abcdef", 3), "abc");
  EXPECT_EQ(CutUTF8("aé", 2), "a");  // é is two bytes
  EXPECT_EQ(CutUTF8("aé", 3), "aé");
  EXPECT_EQ(CutUTF8("a€b", 3), "a");  // € is three bytes
  EXPECT_EQ(CutUTF8("a€b", 4), "a€");
  EXPECT_EQ(CutUTF8("\x80\x80\x80", 2), "");  // no start byte at all
}

TEST(SplitNul, ArgumentVectors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitNul(std::string_view("a\0b\0", 4)), (V{"a", "b"}));
  EXPECT_EQ(SplitNul(std::string_view("a\0\0b", 4)), (V{"a", "", "b"}));
  EXPECT_EQ(SplitNul("no-nul"), (V{"no-nul"}));
  EXPECT_EQ(SplitNul(""), V{});
}

}  // namespace
}  // namespace kesti::base
