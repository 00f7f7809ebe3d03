// The registration table: every collector of the agent, in the run loop's order, with how it is
// built from the context. Adding a collector is its own files and one row here.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"
#include "collector/context.h"
#include "config/config.h"

namespace kesti::collectors {

struct CollectorRow {
  using Factory = std::shared_ptr<collector::Collector> (*)(const collector::CollectorContext& ctx,
                                                            base::Duration interval);
  std::string_view name;
  // The interval's field in the collection section; null for a collector with a loop of its own
  // or a fixed period.
  base::Duration config::CollectionConfig::*interval;
  Factory make;
};

// In registration order, which is start order; the heartbeat is last.
const std::vector<CollectorRow>& CollectorTable();

// Builds every row's collector from ctx and registers it with manager, in order.
void RegisterCollectors(collector::Manager& manager, collector::CollectorContext ctx);

// The default directories of the YARA scan: "/tmp", "/var/tmp", "/dev/shm", then the Downloads
// directory of every home of homes (the human homes and the agent's own) that has one.
std::vector<std::string> defaultYARAScanPaths(
    const std::vector<std::string>& homes = config::humanHomeDirs());

}  // namespace kesti::collectors
