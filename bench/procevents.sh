#!/usr/bin/env bash
# procevents.sh [count] [rate]: how many short-lived processes the agent reports, next to forkstat
# (the process connector's reference tool) on the same workload. Starts the Release agent in mode
# file with a one-second process-events poll in a private mount namespace, keeps both CPUs busy,
# then starts `count` marked /bin/true processes (each lives well under a millisecond) at `rate`
# per second (0: one after the other, as fast as the shell can), and prints for each side how
# many marked execs it reported (with their command line for the agent) and the processor time
# it used meanwhile.
set -euo pipefail
count=${1:-400}
rate=${2:-80}
. "$(dirname "$0")/agent-run.sh"

cat >"$work/agent.yaml" <<YAML
publisher:
  mode: file
collection:
  cpu_interval: 1h
  memory_interval: 1h
  disk_interval: 1h
  process_interval: 1h
  procevents_interval: 1s
YAML
NORVA_EVENTS_DIR="$work/events" "$top/tests/e2e/ns-run.sh" -n "$work/ns" "$bin" \
  -config "$work/agent.yaml" >"$work/agent.log" 2>&1 &
agent_wrapper=$!
pids+=("$agent_wrapper")
for _ in $(seq 200); do grep -q "agent running" "$work/agent.log" && break; sleep 0.1; done
agent=$(pgrep -n -f "$bin -config $work/agent.yaml")
grep -o '\[processevents\] source: .*' "$work/agent.log" || true
sleep 2  # past the baseline poll

forkstat -e exec -l >"$work/forkstat.log" 2>&1 &
forkstat_pid=$!
pids+=("$forkstat_pid")
for _ in 1 2; do (while :; do :; done) & pids+=("$!"); done
sleep 1

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
agent_before=$(ticks "$agent")
forkstat_before=$(ticks "$forkstat_pid")
tag="kmark$$"
interval=$(awk -v r="$rate" 'BEGIN { if (r > 0) printf "%.4f", 1 / r }')
start=$(date +%s.%N)
for i in $(seq "$count"); do
  /bin/true "$tag-$i"
  if [ "$rate" != 0 ]; then sleep "$interval"; fi
done
end=$(date +%s.%N)
sleep 2.5  # the next poll lists the last ones
agent_after=$(ticks "$agent")
forkstat_after=$(ticks "$forkstat_pid")
kill "$forkstat_pid" 2>/dev/null || true
kill -TERM "$agent" 2>/dev/null || true
wait "$agent_wrapper" 2>/dev/null || true

tck=$(getconf CLK_TCK)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
agent_seen=$(cat "$work"/events/*.jsonl | grep -o "\"cmdline\":\"/bin/true $tag-[0-9]*\"" | sort -u | wc -l)
forkstat_seen=$(grep -o "$tag-[0-9]*" "$work/forkstat.log" | sort -u | wc -l)
lost=$(cat "$work"/events/*.jsonl | grep -o '"lost_notifications":[0-9]*' | awk -F: '{s += $2} END {print s + 0}')
cpu() { awk -v d="$1" -v t="$tck" -v s="$secs" 'BEGIN { printf "%.1f", 100 * d / t / s }'; }
echo "workload: $count marked processes in ${secs}s ($(awk -v n="$count" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')/s), two CPU hogs"
echo "agent: $agent_seen/$count execs with their command line, cpu $(cpu $((agent_after - agent_before))) %, lost notifications $lost"
echo "forkstat: $forkstat_seen/$count execs, cpu $(cpu $((forkstat_after - forkstat_before))) %"
