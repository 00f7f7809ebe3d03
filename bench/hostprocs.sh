#!/usr/bin/env bash
# hostprocs.sh [counts...]: the agent's resident size against the number of processes on the
# host. Starts the Release agent with the built-in configuration, as footprint.sh does, then
# raises the host's processes to each count in turn (sleeping processes, started from one
# shell), lets every collector run a full cycle (65 s: the longest interval of the built-in
# configuration under an hour is 60 s) and reads the agent's RSS. Prints the RSS at each count
# and the growth per host process between the first and the last.
set -euo pipefail
counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(100 1000 5000)
settle=${HOSTPROCS_SETTLE:-65}
# Its files outside /tmp, which the agent watches: their writes are not the host's activity.
mkdir -p "$(dirname "$0")/../build-release"
TMPDIR=$(cd "$(dirname "$0")/../build-release" && pwd) . "$(dirname "$0")/agent-run.sh"
start_builtin_agent

rss_of() {
  rss=0
  while read -r key value _; do
    if [ "$key" = VmRSS: ]; then rss=$value; fi
  done <"/proc/$1/status"
}
# The sleepers are children of spawning shells, ended with them.
spawners=()
end_sleepers() {
  for s in "${spawners[@]}"; do pkill -P "$s" 2>/dev/null || true; done
  cleanup
}
trap end_sleepers EXIT
mkfifo "$work/hold"
exec 3<>"$work/hold"
started=0
base=$(ls /proc | grep -c '^[0-9]')
first_rss=0 first_n=0
for n in "${counts[@]}"; do
  want=$((n - base))
  if [ "$want" -gt "$started" ]; then
    bash -c 'for ((i = 0; i < $1; i++)); do sleep 100000 & done; wait' spawn \
      $((want - started)) &
    spawners+=("$!")
    pids+=("$!")
    started=$want
  fi
  # Waits on a FIFO that never delivers, not on a timer process the agent would see.
  read -r -t "$settle" -u 3 || true
  rss_of "$pid"
  now=$(ls /proc | grep -c '^[0-9]')
  printf 'host processes: %5d   agent rss: %.1f MB\n' "$now" "$(awk -v k="$rss" 'BEGIN{print k / 1024}')"
  if [ "$first_n" -eq 0 ]; then first_n=$now first_rss=$rss; fi
  last_n=$now last_rss=$rss
done
if [ "$last_n" -gt "$first_n" ]; then
  awk -v a="$first_rss" -v b="$last_rss" -v m="$first_n" -v n="$last_n" \
    'BEGIN{printf "growth: %.1f KB per host process (from %d to %d processes)\n", (b - a) / (n - m), m, n}'
fi
