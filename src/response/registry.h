// The action registry: action names to their implementations and to the local policies that
// give each agent the last word over what the back end may do on it. Dispatch decides from the
// policy whether a command runs now, waits for an analyst, is refused or only simulated.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "response/command.h"

namespace kesti::response {

// One response action. Execute builds its own result (ActionResult::For the command, its own
// name as action, completed_at the moment it started) and returns it with the error that made it
// fail, if any; given dry_run it checks and describes without changing the system. The token
// ends with the engine; actions keep no state between calls.
class Action {
 public:
  virtual ~Action() = default;
  virtual std::string Name() const = 0;
  virtual std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                        bool dry_run) = 0;
};

using Policy = std::string;  // "auto", "require_approval", "forbidden"; any other word denies

// completed_at's form: RFC 3339, UTC, whole seconds.
std::string CompletedAtNow();

class Registry {
 public:
  explicit Registry(Policy default_policy) : defaultP_(std::move(default_policy)) {}

  void Register(std::shared_ptr<Action> action);
  void SetPolicy(const std::string& action, Policy policy);
  Policy PolicyFor(const std::string& action);
  ActionResult Dispatch(std::stop_token token, const Command& c, bool dry_run);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Action>> actions_;
  std::map<std::string, Policy> policies_;
  const Policy defaultP_;
};

class RevocationStore;

// What the actions are made with.
struct ActionDeps {
  std::string quarantine_dir;        // "" for the default, found when first needed
  std::string scripts_dir;           // "" for /etc/kesti/scripts
  std::string signing_key;           // authorises script manifests
  std::vector<std::string> brokers;  // kept reachable by an isolation
  std::shared_ptr<RevocationStore> revocations;
  std::string search_path;  // "" for the system directories
  // The time limit of every program an action runs, and of the package managers' runs.
  std::chrono::milliseconds program_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds update_timeout = std::chrono::minutes(30);
};

// The action names in registration order.
const std::vector<std::string>& ActionNames();
// Registers every action under the names above and applies the policies.
std::unique_ptr<Registry> BuildRegistry(const Policy& default_policy,
                                        const std::map<std::string, std::string>& policies,
                                        const ActionDeps& deps = {});

}  // namespace kesti::response
