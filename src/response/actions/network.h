// Network containment: block_ip adds a blackhole route for one address (never a loopback,
// link-local, multicast or unspecified one); isolate_machine drops every flow but loopback and
// the agent's own brokers with an nftables table of the agent's own, which release_machine
// removes. Interfaces are never taken down: the agent stays reachable by its back end.
#pragma once

#include <string>
#include <vector>

#include "response/actions/common.h"
#include "response/registry.h"

namespace kesti::response::actions {

inline constexpr std::string_view kIsolationTable = "kesti_isolation";

// Text that is not an address counts as protected.
bool isProtectedIP(const std::string& text);

class BlockIP : public Action {
 public:
  explicit BlockIP(std::string search_path = std::string(kSystemPath))
      : path_(std::move(search_path)) {}
  std::string Name() const override { return "block_ip"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                bool dry_run) override;
  std::chrono::milliseconds Timeout = kProgramTimeout;

 private:
  const std::string path_;
};

class IsolateMachine : public Action {
 public:
  // brokers: "host:port" as configured, resolved at each isolation.
  explicit IsolateMachine(std::vector<std::string> brokers,
                          std::string search_path = std::string(kSystemPath))
      : brokers_(std::move(brokers)), path_(std::move(search_path)) {}
  std::string Name() const override { return "isolate_machine"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                bool dry_run) override;
  // The nftables batch that replaces the isolation table (exposed for tests).
  static std::string Ruleset(const std::vector<std::pair<std::string, int>>& kept);
  std::chrono::milliseconds Timeout = kProgramTimeout;

 private:
  const std::vector<std::string> brokers_;
  const std::string path_;
};

class ReleaseMachine : public Action {
 public:
  explicit ReleaseMachine(std::string search_path = std::string(kSystemPath))
      : path_(std::move(search_path)) {}
  std::string Name() const override { return "release_machine"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                bool dry_run) override;
  std::chrono::milliseconds Timeout = kProgramTimeout;

 private:
  const std::string path_;
};

}  // namespace kesti::response::actions
