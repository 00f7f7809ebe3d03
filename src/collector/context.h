// What every collector is built from: the shared services of the agent, handed to each row of the
// registration table. Nothing here is copied per collector; a collector keeps what it needs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/state.h"
#include "collector/registry.h"
#include "config/config.h"

namespace kesti::profile {
class Profile;
}
namespace kesti::kernel {
class ProcessSource;
class FileEvents;
}  // namespace kesti::kernel

namespace kesti::collector {

struct CollectorContext {
  // The whole configuration, read-only: each collector reads its own section.
  const config::Config& cfg;
  // Where the agent keeps its state, and the agent's own files and directories (every declared
  // state file, the buffer, the event files): their changes are not findings.
  base::StateLocations state{};
  std::vector<std::string> own_paths{};
  // The event signing key ("" when there is none), which also seals the baselines.
  std::string signing_key{};
  std::shared_ptr<profile::Profile> profile{};
  std::shared_ptr<ProcRegistry> registry{};
  // The kernel's announcements, one source each, shared.
  std::shared_ptr<kernel::ProcessSource> process_source{};
  std::shared_ptr<kernel::FileEvents> file_events{};
  // How many collectors are registered before the one being built.
  size_t registered = 0;
};

}  // namespace kesti::collector
