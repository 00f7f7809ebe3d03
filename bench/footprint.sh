#!/usr/bin/env bash
# footprint.sh [seconds]: the agent's cost on the host. Starts the built agent with the built-in
# configuration (no broker: events go to the buffer) in a private mount namespace with
# temporary state directories, samples /proc/<pid> every second, and prints mean and peak CPU
# (percent of one core), peak RSS, threads, open descriptors and the events written.
set -euo pipefail
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${KESTI_AGENT_BIN:-$top/build-release/src/agent/kesti-agent}
if [ ! -x "$bin" ]; then make -C "$top" build-release >/dev/null; fi

work=$(mktemp -d)
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$top/tests/e2e/ns-run.sh" -n "$work/ns" "$bin" -config /nonexistent.yaml >"$work/agent.log" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q "agent running" "$work/agent.log" && break; sleep 0.1; done

tck=$(getconf CLK_TCK)
# The sampling loop starts no process (shell builtins only, and a FIFO that never delivers for the
# one-second wait): the agent reports process starts, and would otherwise be measured watching
# its own measurement.
mkfifo "$work/tick"
exec 3<>"$work/tick"
ticks() {  # into $ticks, without a subshell
  local -a f
  read -r -a f <"/proc/$pid/stat"
  ticks=$((f[13] + f[14]))
}
ticks
start_ticks=$ticks
start_ns=$(date +%s%N)
prev=$start_ticks peak_cpu=0 peak_rss=0 peak_threads=0 peak_fds=0
for ((i = 0; i < seconds; i++)); do
  read -r -t 1 -u 3 || true
  [ -d "/proc/$pid" ] || { echo "agent ended early:"; cat "$work/agent.log"; exit 1; }
  ticks
  cpu=$(((ticks - prev) * 100 / tck))
  prev=$ticks
  rss=0
  while read -r key value _; do
    if [ "$key" = VmRSS: ]; then rss=$value; fi
  done <"/proc/$pid/status"
  tasks=("/proc/$pid/task/"*)
  fds=("/proc/$pid/fd/"*)
  [ "$cpu" -gt "$peak_cpu" ] && peak_cpu=$cpu
  [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
  [ "${#tasks[@]}" -gt "$peak_threads" ] && peak_threads=${#tasks[@]}
  [ "${#fds[@]}" -gt "$peak_fds" ] && peak_fds=${#fds[@]}
done
ticks
end_ticks=$ticks
end_ns=$(date +%s%N)
buffer=/proc/$pid/root/var/lib/kesti/buffer/events.jsonl
events=$( [ -r "$buffer" ] && wc -l <"$buffer" || echo 0)

echo "seconds: $seconds"
echo "threads (peak): $peak_threads"
echo "open descriptors (peak): $peak_fds"
echo "events written (buffer): $events"
echo "peak cpu: $peak_cpu % (one-second sample)"
awk -v d=$((end_ticks - start_ticks)) -v t="$tck" -v ns=$((end_ns - start_ns)) \
  'BEGIN{printf "mean cpu: %.2f %%\n", d * 100 / t / (ns / 1e9)}'
awk -v k="$peak_rss" 'BEGIN{printf "peak rss: %.1f MB\n", k / 1024}'
