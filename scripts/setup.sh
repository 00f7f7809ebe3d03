#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang clang-tidy libclang-rt-14-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  librdkafka-dev libgtest-dev libgmock-dev libbenchmark-dev
  kcat socat netcat-traditional nmap curl wget openssl iproute2 lsof net-tools util-linux procps
  bpftool libbpf-dev libelf-dev forkstat fatrace inotify-tools nftables libyara-dev yara tcpdump bpftrace
  libsystemd-dev systemd-journal-remote fail2ban unhide xvfb xdotool xprintidle x11-utils openbox lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
