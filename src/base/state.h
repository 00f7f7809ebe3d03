// Where the agent keeps its state ("/etc/kesti", then $HOME/.kesti), and the declarations of the
// files it keeps there. Each owner of a state file declares it once, at namespace scope, with its
// name and purpose; every declaration joins one list, from which the agent's own-files list is
// built, so that no collector takes the agent's own writes for a finding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesti::base {

// Where state files are looked for, in order of preference. Functions that read or write state
// take this list so that tests can hand them their own directories.
struct StateLocations {
  std::vector<std::string> dirs;

  // "/etc/kesti", then ".kesti" under HOME (under the working directory when HOME is unset).
  static StateLocations Default();

  // name inside each directory, in order.
  std::vector<std::string> Files(std::string_view name) const;
};

// name in the first of the absolute directories of state where a file can be created (the
// directory is made, 0750, when missing; the probe file is removed); "" when none takes it.
// Relative locations are skipped: what is read back from there decides what the agent trusts.
std::string FirstWritableStateFile(const StateLocations& state, std::string_view name);

// One file (or directory) the agent keeps in its state locations.
class StateFile {
 public:
  // Declares the file; to be used for objects of static storage duration only.
  StateFile(const char* name, const char* purpose);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const char* Name() const { return name_; }
  const char* Purpose() const { return purpose_; }
  // Its place in each state directory, in order.
  std::vector<std::string> Paths(const StateLocations& state) const { return state.Files(name_); }

  // Every declaration of the program, in the order they were made.
  static const std::vector<const StateFile*>& All();

 private:
  const char* name_;
  const char* purpose_;
};

// Every declared state file in each of the state directories.
std::vector<std::string> DeclaredStatePaths(const StateLocations& state);

}  // namespace kesti::base
