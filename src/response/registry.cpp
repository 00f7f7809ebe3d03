#include "response/registry.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/time.h"
#include "response/actions/maintenance.h"
#include "response/actions/network.h"
#include "response/actions/process_file.h"
#include "response/actions/script.h"

namespace kesti::response {

std::string CompletedAtNow() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

void Registry::Register(std::shared_ptr<Action> action) {
  std::unique_lock lock(mu_);
  actions_[action->Name()] = std::move(action);
}

void Registry::SetPolicy(const std::string& action, Policy policy) {
  std::unique_lock lock(mu_);
  policies_[action] = std::move(policy);
}

Policy Registry::PolicyFor(const std::string& action) {
  std::shared_lock lock(mu_);
  auto it = policies_.find(action);
  return it != policies_.end() ? it->second : defaultP_;
}

ActionResult Registry::Dispatch(std::stop_token token, const Command& c, bool dry_run) {
  ActionResult r = ActionResult::For(c);
  r.reason = c.reason;
  r.triggered_by = c.triggered_by;
  r.confidence = c.confidence;
  std::shared_ptr<Action> action;
  Policy policy;
  {
    std::shared_lock lock(mu_);
    if (auto it = actions_.find(c.action); it != actions_.end()) action = it->second;
    auto p = policies_.find(c.action);
    policy = p != policies_.end() ? p->second : defaultP_;
  }
  if (!action) {
    r.status = "failed";
    r.error = fmt::format("action '{}' inconnue (non enregistrée)", c.action);
    return r;
  }
  if (c.approved && policy == "require_approval") policy = "auto";
  if (policy == "auto") {
    if (dry_run) {
      r.status = "dry_run";
      return r;
    }
    auto [ran, err] = action->Execute(token, c, false);
    if (!err) {
      ran.status = "failed";
      ran.error = err.error().Message();
    } else if (ran.status.empty()) {
      ran.status = "executed";
    }
    if (ran.command_id.empty()) ran.command_id = c.id;
    if (ran.equipment_id.empty()) ran.equipment_id = c.equipment_id;
    if (ran.action.empty()) ran.action = c.action;
    if (ran.target.empty()) ran.target = c.target;
    if (ran.reason.empty()) ran.reason = c.reason;
    return ran;
  }
  if (policy == "forbidden") {
    r.status = "forbidden";
    r.error = "action interdite par politique locale";
  } else if (policy == "require_approval") {
    r.status = "pending";
    r.error = "en attente d'approbation analyste";
    r.details.Set("pending_command", CommandJson(c));
  } else {
    r.status = "denied";
    r.error = "politique inconnue : " + policy;
  }
  return r;
}

const std::vector<std::string>& ActionNames() {
  static const std::vector<std::string> names = {
      "quarantine_file", "restore_file",    "kill_process",    "block_ip",
      "eject_usb",       "isolate_machine", "release_machine", "mail_connect_prompt",
      "restart_service", "update_software", "update_os",       "run_script"};
  return names;
}

std::unique_ptr<Registry> BuildRegistry(const Policy& default_policy,
                                        const std::map<std::string, std::string>& policies,
                                        const ActionDeps& deps) {
  using namespace actions;
  auto reg =
      std::make_unique<Registry>(default_policy.empty() ? "require_approval" : default_policy);
  const std::string path = deps.search_path.empty() ? std::string(kSystemPath) : deps.search_path;
  // Every action that runs a program gets its limit.
  auto limited = [&](auto action, std::chrono::milliseconds limit) {
    action->Timeout = limit;
    reg->Register(std::move(action));
  };
  reg->Register(std::make_shared<QuarantineFile>(deps.quarantine_dir));
  reg->Register(std::make_shared<RestoreFile>(deps.quarantine_dir));
  reg->Register(std::make_shared<KillProcess>());
  limited(std::make_shared<BlockIP>(path), deps.program_timeout);
  limited(std::make_shared<EjectUSB>(path), deps.program_timeout);
  limited(std::make_shared<IsolateMachine>(deps.brokers, path), deps.program_timeout);
  limited(std::make_shared<ReleaseMachine>(path), deps.program_timeout);
  limited(std::make_shared<MailConnectPrompt>(path), deps.program_timeout);
  limited(std::make_shared<RestartService>(std::vector<std::string>{}, path), deps.program_timeout);
  limited(std::make_shared<UpdateSoftware>(std::vector<std::string>{}, path), deps.update_timeout);
  limited(std::make_shared<UpdateOS>(path), deps.update_timeout);
  reg->Register(std::make_shared<RunScript>(deps.scripts_dir, deps.signing_key, deps.revocations));
  for (const auto& [name, policy] : policies) reg->SetPolicy(name, policy);
  return reg;
}

}  // namespace kesti::response
