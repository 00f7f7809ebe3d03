#include "response/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kesti::response {
namespace {

using nlohmann::json;

// An action that records its calls and ends as told.
class FakeAction : public Action {
 public:
  FakeAction(std::string name, std::string status, bool fail)
      : name_(std::move(name)), status_(std::move(status)), fail_(fail) {}
  std::string Name() const override { return name_; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token, const Command& c,
                                                bool dry_run) override {
    ++calls;
    EXPECT_FALSE(dry_run);
    ActionResult r = ActionResult::For(c);
    r.action = name_;
    r.status = status_;
    r.completed_at = "2026-01-01T00:00:00Z";
    r.details.Set("pid", 42);
    if (fail_) return {r, base::Error("kill: no such process")};
    return {r, {}};
  }
  int calls = 0;

 private:
  std::string name_, status_;
  bool fail_;
};

Command command(const std::string& action, bool approved = false) {
  Command c;
  c.id = "c1";
  c.equipment_id = "eq";
  c.action = action;
  c.target = "42";
  c.reason = "r";
  c.triggered_by = "rule:1";
  c.confidence = 0.8;
  c.approved = approved;
  c.signature = "abcd";
  return c;
}

TEST(Registry, PoliciesDecideWhatRuns) {
  struct Case {
    std::string policy;
    bool approved, dry_run;
    const char* status;
    const char* error;
    int calls;
  } cases[] = {
      {"auto", false, false, "executed", "", 1},
      {"auto", false, true, "dry_run", "", 0},
      {"require_approval", false, false, "pending", "en attente d'approbation analyste", 0},
      {"require_approval", false, true, "pending", "en attente d'approbation analyste", 0},
      {"require_approval", true, false, "executed", "", 1},
      {"require_approval", true, true, "dry_run", "", 0},
      {"forbidden", true, false, "forbidden", "action interdite par politique locale", 0},
      {"Auto", false, false, "denied", "politique inconnue : Auto", 0},
  };
  for (const auto& c : cases) {
    Registry reg("require_approval");
    auto a = std::make_shared<FakeAction>("kill_process", "", false);
    reg.Register(a);
    reg.SetPolicy("kill_process", c.policy);
    ActionResult r = reg.Dispatch({}, command("kill_process", c.approved), c.dry_run);
    EXPECT_EQ(r.status, c.status) << c.policy << c.approved << c.dry_run;
    EXPECT_EQ(r.error, c.error) << c.policy;
    EXPECT_EQ(a->calls, c.calls) << c.policy;
    if (c.calls) {
      // What the action wrote, with the reason of the command, and no sender fields.
      EXPECT_EQ(r.completed_at, "2026-01-01T00:00:00Z");
      EXPECT_EQ(r.reason, "r");
      EXPECT_EQ(r.triggered_by, "");
      EXPECT_EQ(r.confidence, 0);
    } else {
      EXPECT_EQ(r.completed_at, "");
      EXPECT_EQ(r.triggered_by, "rule:1");
      EXPECT_EQ(r.confidence, 0.8);
    }
  }
}

TEST(Registry, PendingCarriesTheWholeSignedCommand) {
  Registry reg("require_approval");
  reg.Register(std::make_shared<FakeAction>("kill_process", "", false));
  ActionResult r = reg.Dispatch({}, command("kill_process"), false);
  auto out = json::parse(*MarshalResult(r));
  EXPECT_EQ(out["details"]["pending_command"],
            json::parse(R"({"id":"c1","equipment_id":"eq","action":"kill_process","target":"42",)"
                        R"("reason":"r","triggered_by":"rule:1","confidence":0.8,"issued_at":"",)"
                        R"("signature":"abcd"})"));
}

TEST(Registry, UnknownActionsAndFailuresReportedAsFailed) {
  Registry reg("auto");
  reg.SetPolicy("ghost", "auto");
  ActionResult r = reg.Dispatch({}, command("ghost"), false);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "action 'ghost' inconnue (non enregistrée)");

  reg.Register(std::make_shared<FakeAction>("kill_process", "executed", true));
  r = reg.Dispatch({}, command("kill_process"), false);
  EXPECT_EQ(r.status, "failed") << "an error wins over the status the action set";
  EXPECT_EQ(r.error, "kill: no such process");
  std::string pid;
  ASSERT_TRUE(r.details.Find("pid")->AppendTo(pid));
  EXPECT_EQ(pid, "42");
}

TEST(BuildRegistry, EveryActionUnderItsNameWithThePolicies) {
  auto reg = BuildRegistry("", {{"mail_connect_prompt", "auto"}, {"kill_process", "auto"}});
  EXPECT_EQ(ActionNames().size(), 12u);
  EXPECT_EQ(reg->PolicyFor("block_ip"), "require_approval");
  EXPECT_EQ(reg->PolicyFor("mail_connect_prompt"), "auto");
  for (const auto& name : ActionNames()) {
    ActionResult r = reg->Dispatch({}, command(name), true);
    EXPECT_NE(r.status, "failed") << name << ": " << r.error;  // registered
  }
  Command pid1 = command("kill_process");
  pid1.target = "1";
  ActionResult r = reg->Dispatch({}, pid1, false);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "PID invalide : \"1\"");
}

}  // namespace
}  // namespace kesti::response
