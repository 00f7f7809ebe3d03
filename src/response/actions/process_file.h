// The actions on processes and files: kill_process ends a process (never PID 1, the agent, its
// service manager or a kernel thread, and always the process it checked), quarantine_file moves a
// file into the quarantine with a metadata file beside it, restore_file puts back only what the
// quarantine holds.
#pragma once

#include <chrono>
#include <vector>

#include "response/registry.h"

namespace kesti::response::actions {

class KillProcess : public Action {
 public:
  explicit KillProcess(std::chrono::milliseconds grace = std::chrono::seconds(2),
                       std::vector<int32_t> protected_pids = {})
      : GracePeriod(grace), ProtectedPID(std::move(protected_pids)) {}
  std::string Name() const override { return "kill_process"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                bool dry_run) override;

  std::chrono::milliseconds GracePeriod;
  std::vector<int32_t> ProtectedPID;
};

// "/var/kesti/quarantine" when it can be made (0700), else ".kesti/quarantine" under HOME, else
// "/tmp/kesti/quarantine"; asked for only when a quarantine action runs without a configured one.
std::string defaultQuarantineDir();
// The quarantine directory, made 0700 when missing; refused when it is not a directory of this
// process's user closed to group and others.
base::Status PrepareQuarantineDir(const std::string& dir);

// The directory dir (absolute), reached without following a symbolic link anywhere on the way,
// opened O_PATH as an anchor for calls relative to it; -1 with errno ELOOP when a link is met.
// openat2 does it in one call; walk takes the element-by-element way of kernels without it.
int OpenDirNoLinks(const std::string& dir, bool walk = false);

class QuarantineFile : public Action {
 public:
  // dir "": defaultQuarantineDir(), when the first quarantine runs.
  explicit QuarantineFile(std::string dir) : Dir(std::move(dir)) {}
  std::string Name() const override { return "quarantine_file"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                bool dry_run) override;
  std::string Dir;
};

class RestoreFile : public Action {
 public:
  explicit RestoreFile(std::string dir, bool allow_overwrite = false)
      : Dir(std::move(dir)), AllowOverwrite(allow_overwrite) {}
  std::string Name() const override { return "restore_file"; }
  std::pair<ActionResult, base::Status> Execute(std::stop_token token, const Command& c,
                                                bool dry_run) override;
  std::string Dir;  // only copies directly inside it are restored
  bool AllowOverwrite;
};

}  // namespace kesti::response::actions
