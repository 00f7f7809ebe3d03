#include "response/command.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "security/command_sig.h"
#include "test_paths.h"

namespace kesti::response {
namespace {

TEST(Canonical, FieldsInOrderWithConfidenceAndApprovalTexts) {
  Command c;
  c.id = "c-7";
  c.equipment_id = "eq-42";
  c.action = "kill_process";
  c.target = "4242";
  c.reason = "test";
  c.triggered_by = "analyst:soc1";
  c.confidence = 0.9;
  c.issued_at = "2025-03-01T08:00:00Z";
  EXPECT_EQ(canonical(c),
            "c-7|eq-42|kill_process|4242|test|analyst:soc1|0.9|2025-03-01T08:00:00Z|");
  c.details = *CommandDetails::Parse(R"({"args":["a"]})");
  c.signature = "ff";
  EXPECT_EQ(canonical(c), "c-7|eq-42|kill_process|4242|test|analyst:soc1|0.9|2025-03-01T08:00:00Z|")
      << "details and signature are not covered";
  c.approved = true;
  c.reason = "a|b";
  EXPECT_EQ(canonical(c),
            "c-7|eq-42|kill_process|4242|a|b|analyst:soc1|0.9|2025-03-01T08:00:00Z|1");

  struct {
    double v;
    const char* text;
  } confidences[] = {{0, ""},
                     {-0.0, ""},
                     {0.95, "0.95"},
                     {1.0, "1"},
                     {1e-7, "0.0000001"},
                     {-2.5, "-2.5"},
                     {123456789.125, "123456789.125"},
                     {1e21, "1000000000000000000000"}};
  for (const auto& k : confidences) EXPECT_EQ(ConfidenceText(k.v), k.text) << k.v;
}

// The worked example of docs/response.md: its command, signed with openssl under the
// demonstration key, is one the agent verifies, and its canonical string is the one shown.
TEST(DecodeCommand, TheDocumentedExampleVerifies) {
  const std::string doc = *base::ReadFile(std::string(KESTI_SOURCE_DIR) + "/docs/response.md");
  auto block = [&](const std::string& fence) {
    const size_t from = doc.find(fence) + fence.size();
    return doc.substr(from, doc.find("```", from) - from);
  };
  const std::string shell = block("```sh\n"), json = block("```json\n");
  auto quoted = [&](const std::string& name) {
    const size_t at = shell.find(name + "='") + name.size() + 2;
    return shell.substr(at, shell.find('\'', at) - at);
  };
  const std::string msg = quoted("msg");
  const size_t k = shell.find("key=") + 4;
  const std::string key_hex = shell.substr(k, 64);
  std::string key;
  for (size_t i = 0; i < key_hex.size(); i += 2) {
    key.push_back(static_cast<char>(std::stoi(key_hex.substr(i, 2), nullptr, 16)));
  }
  auto c = DecodeCommand(json, "6362ccec-4d38-4236-b999-3c4dc3ac040e");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(canonical(*c), msg);
  EXPECT_TRUE(security::VerifyCommandSignature(msg, c->signature, "", key));
  EXPECT_NE(shell.find("= " + c->signature), std::string::npos) << "the openssl output shown";
}

TEST(DecodeCommand, KeysInAnyCaseStrictTypesAndDoubleDetails) {
  auto c = DecodeCommand(
      R"({"ID":"x","Action":"run_script","TARGET":"t","confidence":1,"approved":true,)"
      R"("details":{"args":["a",2],"n":3},"unknown":{"deep":1},"reason":null,"Signature":"ab"})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->id, "x");
  EXPECT_EQ(c->action, "run_script");
  EXPECT_EQ(c->target, "t");
  EXPECT_EQ(c->confidence, 1.0);
  EXPECT_TRUE(c->approved);
  EXPECT_EQ(c->signature, "ab");
  // Numbers are doubles, written in their shortest form.
  EXPECT_EQ(c->details.ArgTexts(), (std::vector<std::string>{"a", "2"}));
  EXPECT_EQ(c->details.Canonical(), R"({"args":["a",2],"n":3})");

  for (const char* bad : {R"({"approved":"true"})", R"({"id":5})", R"({"confidence":"0.9"})",
                          R"({"details":[1]})", R"([1,2])", "{", R"({"target":{"a":1}})"}) {
    EXPECT_FALSE(DecodeCommand(bad)) << bad;
  }
  auto empty = DecodeCommand("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(canonical(*empty), "||||||||");
}

TEST(CommandJson, TheWholeCommandWithItsSignature) {
  auto c = DecodeCommand(
      R"({"id":"i","action":"a","details":{"z":1,"a":"x"},"signature":"s","confidence":0.5})");
  ASSERT_TRUE(c);
  std::string out;
  ASSERT_TRUE(CommandJson(*c).AppendTo(out));
  EXPECT_EQ(out,
            R"({"id":"i","equipment_id":"","action":"a","target":"","reason":"","triggered_by":"",)"
            R"("confidence":0.5,"issued_at":"","details":{"a":"x","z":1},"signature":"s"})");
}

TEST(MarshalResult, MemberOrderOptionalMembersAndSortedDetails) {
  Command c;
  c.id = "c1";
  c.action = "block_ip";
  c.target = "10.0.0.1";
  ActionResult r = ActionResult::For(c);
  r.status = "denied";
  r.error = "non <ok> & \"quoted\"";
  EXPECT_EQ(
      *MarshalResult(r),
      R"({"command_id":"c1","equipment_id":"","action":"block_ip","target":"10.0.0.1",)"
      R"("status":"denied","error":"non \u003cok\u003e \u0026 \"quoted\"","completed_at":""})");
  r.error.clear();
  r.status = "executed";
  r.reason = "why";
  r.triggered_by = "rule:7";
  r.confidence = 0.75;
  r.completed_at = "2025-03-01T08:15:00Z";
  r.details.Set("zeta", 1).Set("alpha", "a");
  EXPECT_EQ(*MarshalResult(r),
            R"({"command_id":"c1","equipment_id":"","action":"block_ip","target":"10.0.0.1",)"
            R"("status":"executed","reason":"why","triggered_by":"rule:7","confidence":0.75,)"
            R"("completed_at":"2025-03-01T08:15:00Z","details":{"alpha":"a","zeta":1}})");
}

TEST(ScriptCanonical, ListsJoinedAndEmptyFieldsKept) {
  ScriptManifest m{"collect", "gathers logs", {}, {"linux"}, 30, "sh", "ab12", "sig"};
  EXPECT_EQ(ScriptCanonical(m), "collect|gathers logs||linux|30|sh|ab12");
  m.args = {"host", "days"};
  m.supported_os = {"linux", "darwin"};
  m.timeout_sec = -1;
  m.interpreter = "";
  EXPECT_EQ(ScriptCanonical(m), "collect|gathers logs|host,days|linux,darwin|-1||ab12");
}

TEST(CommandDetails, CanonicalFormIsSortedCompactWithNumbersInTheirShortestForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b": 1, "a": [true, null, "x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"n": 42.0})", R"({"n":42})"},
      {R"({"n": -0.5})", R"({"n":-0.5})"},
      {R"({"n": 1e21})", R"({"n":1e+21})"},
      {R"({"n": 1e20})", R"({"n":100000000000000000000})"},
      {R"({"n": 0.000001})", R"({"n":0.000001})"},
      {R"({"n": 1e-7})", R"({"n":1e-7})"},
      {R"({"n": 123.456e5})", R"({"n":12345600})"},
      {R"({"n": -0.0})", R"({"n":0})"},
      {R"({"s": "é\n\u0001\"\\/"})", R"({"s":"é\n\u0001\"\\/"})"},
      {R"({"z": {"y": 1, "x": 2}})", R"({"z":{"x":2,"y":1}})"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeCommand(std::string(R"({"details":)") + c.in + "}");
    ASSERT_TRUE(decoded) << c.in;
    EXPECT_EQ(decoded->details.Canonical(), c.out) << c.in;
  }
}

TEST(LogField, QuotedEscapedAndCut) {
  EXPECT_EQ(LogField("a\nb\"c"), R"("a\nb\"c")");
  EXPECT_EQ(LogID(std::string(200, 'x')), "\"" + std::string(128, 'x') + "\"…");
  // Never half a character.
  EXPECT_EQ(LogField(std::string(255, 'x') + "é", 256), "\"" + std::string(255, 'x') + "\"…");
  EXPECT_EQ(LogText("PID invalide : \"1\"\n[response] EXECUTED"),
            "PID invalide : \"1\"\\n[response] EXECUTED");
  EXPECT_EQ(LogText(std::string(600, 'y')), std::string(512, 'y') + "…");
}

}  // namespace
}  // namespace kesti::response
