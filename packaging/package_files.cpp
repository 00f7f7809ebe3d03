// Writes the files the package installs beside the executable: the example configuration (the
// agent's built-in text) and the systemd unit of the packaged executable.
#include <cstdio>
#include <string>

#include "agent/systemd.h"
#include "base/files.h"
#include "config/config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto a = kesti::base::WriteFileAtomic(dir + "/agent.yaml",
                                        std::string(kesti::config::kBuiltinConfig), 0640);
  auto b = kesti::base::WriteFileAtomic(
      dir + "/KestiAgent.service",
      kesti::agent::UnitText("/usr/bin/kesti-agent", {"--config", "/etc/kesti/agent.yaml"}), 0644);
  if (!a || !b) {
    std::fprintf(stderr, "%s\n", (!a ? a.error() : b.error()).Message().c_str());
    return 1;
  }
  return 0;
}
