// Writes the files the package installs beside the executable that come from the agent itself:
// the systemd unit of the packaged executable, and the post-removal script, whose purge removes
// every state file the agent declares (the same list that tells the agent its own files).
#include <cstdio>
#include <string>

#include "agent/run_loop.h"
#include "agent/systemd.h"
#include "base/files.h"
#include "base/state.h"

namespace {

std::string postrm() {
  std::string files;
  for (const auto* f : kesti::base::StateFile::All()) {
    files += std::string(" \\\n      /etc/kesti/") + f->Name();
  }
  return R"(#!/bin/sh
# After removal: the unit is masked by Debian's helper until a purge or a new installation. A
# purge removes the agent's state (key, sequence, identity, profile, baselines, records,
# heartbeat, status, the built-in buffer directory) and the service log, and keeps the
# quarantined files.
set -e
if [ "$1" = "remove" ] && command -v deb-systemd-helper >/dev/null; then
  deb-systemd-helper mask 'KestiAgent.service' >/dev/null || true
fi
if [ "$1" = "purge" ]; then
  if command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge 'KestiAgent.service' >/dev/null || true
    deb-systemd-helper unmask 'KestiAgent.service' >/dev/null || true
  fi
  for f in)" +
         files + R"(; do
    rm -rf "$f" "$f".tmp-*
  done
  rmdir /etc/kesti 2>/dev/null || true
  rm -rf /var/lib/kesti/buffer /var/log/kesti
  rmdir /var/lib/kesti 2>/dev/null || true
  echo "kesti-agent: purged the agent's state in /etc/kesti, the buffer in /var/lib/kesti and the logs in /var/log/kesti"
  if [ -d /var/kesti/quarantine ]; then
    echo "kesti-agent: kept the quarantined files in /var/kesti/quarantine (and any response.quarantine_dir); remove them by hand"
  fi
fi
if [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
exit 0
)";
}

}  // namespace

int main(int argc, char** argv) {
  // The run loop brings in every owner of a state file, and so every declaration.
  volatile auto keep = &kesti::agent::runAgent;
  (void)keep;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto b = kesti::base::WriteFileAtomic(
      dir + "/KestiAgent.service",
      kesti::agent::UnitText("/usr/bin/kesti-agent", {"--config", "/etc/kesti/agent.yaml"}), 0644);
  auto c = kesti::base::WriteFileAtomic(dir + "/postrm", postrm(), 0755);
  if (!b || !c) {
    std::fprintf(stderr, "%s\n", (!b ? b.error() : c.error()).Message().c_str());
    return 1;
  }
  return 0;
}
