#!/usr/bin/env bash
# procevents.sh [count] [rate]: how many short-lived processes the agent reports, next to forkstat
# (the process connector's reference tool) on the same workload. Starts the Release agent in mode
# file with a one-second process-events poll in a private mount namespace, keeps both CPUs busy,
# then starts `count` marked /bin/true processes (each lives well under a millisecond) at `rate`
# per second (0: as fast as the spawners can), and prints for each side how many marked execs it
# reported (with their command line for the agent; and what it left unlisted past its budget) and
# the processor time it used meanwhile, in all and per 1000 starts.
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
# bpftrace's execsnoop when installed, in a mount namespace of its own where tracefs is mounted
# (this machine does not mount it). BCC's execsnoop-bpfcc needs the kernel's headers, which this
# machine has not.
snoop_pid=
if [ -x /usr/sbin/execsnoop.bt ] && command -v bpftrace >/dev/null; then
  unshare -m --propagation private sh -c \
    'mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null; exec bpftrace /usr/sbin/execsnoop.bt' \
    >"$work/execsnoop.log" 2>&1 &
  snoop_pid=$!
  pids+=("$snoop_pid")
  for _ in $(seq 600); do grep -q "^TIME" "$work/execsnoop.log" && break; sleep 0.1; done
fi
for _ in 1 2; do (while :; do :; done) & pids+=("$!"); done
sleep 1

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
agent_before=$(ticks "$agent")
forkstat_before=$(ticks "$forkstat_pid")
snoop_before=$([ -n "$snoop_pid" ] && ticks "$snoop_pid" || echo 0)
tag="kmark$$"
start=$(date +%s.%N)
# Paced starts from spawners on the CPUs the hogs leave: posix_spawn keeps up with thousands a
# second where a shell loop cannot.
python3 - "$count" "$rate" "$tag" <<'PY'
import os, sys, time
count, rate, tag = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
workers = max(1, min(6, (os.cpu_count() or 1) - 2))
start = time.monotonic()
children = []
for w in range(workers):
    pid = os.fork()
    if pid == 0:
        mine = range(w + 1, count + 1, workers)
        for k, i in enumerate(mine):
            p = os.posix_spawn("/bin/true", ["/bin/true", f"{tag}-{i}"], os.environ)
            os.waitpid(p, 0)
            if rate > 0:
                ahead = start + (k + 1) * workers / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        os._exit(0)
    children.append(pid)
for pid in children:
    os.waitpid(pid, 0)
PY
end=$(date +%s.%N)
sleep 2.5  # the next poll lists the last ones
agent_after=$(ticks "$agent")
forkstat_after=$(ticks "$forkstat_pid")
snoop_after=$([ -n "$snoop_pid" ] && ticks "$snoop_pid" || echo 0)
kill "$forkstat_pid" 2>/dev/null || true
[ -n "$snoop_pid" ] && kill -INT "$snoop_pid" 2>/dev/null || true
kill -TERM "$agent" 2>/dev/null || true
wait "$agent_wrapper" 2>/dev/null || true

tck=$(getconf CLK_TCK)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
agent_seen=$(cat "$work"/events/*.jsonl | grep -o "\"cmdline\":\"/bin/true $tag-[0-9]*\"" | sort -u | wc -l)
forkstat_seen=$(grep -o "$tag-[0-9]*" "$work/forkstat.log" | sort -u | wc -l)
lost=$(cat "$work"/events/*.jsonl | { grep -o '"lost_notifications":[0-9]*' || true; } | awk -F: '{s += $2} END {print s + 0}')
unlisted=$(cat "$work"/events/*.jsonl | { grep -o '"unlisted_count":[0-9]*' || true; } | awk -F: '{s += $2} END {print s + 0}')
cpu() { awk -v d="$1" -v t="$tck" -v s="$secs" 'BEGIN { printf "%.1f", 100 * d / t / s }'; }
echo "workload: $count marked processes in ${secs}s ($(awk -v n="$count" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')/s), two CPU hogs"
echo "agent: $agent_seen/$count execs with their command line, cpu $(cpu $((agent_after - agent_before))) %, $(awk -v d=$((agent_after - agent_before)) -v t="$tck" -v n="$count" 'BEGIN { printf "%.0f", 1000 * d / t * 1000 / n }') ms per 1000 starts, lost notifications $lost, unlisted $unlisted"
echo "forkstat: $forkstat_seen/$count execs, cpu $(cpu $((forkstat_after - forkstat_before))) %, $(awk -v d=$((forkstat_after - forkstat_before)) -v t="$tck" -v n="$count" 'BEGIN { printf "%.0f", 1000 * d / t * 1000 / n }') ms per 1000 starts"
if [ -n "$snoop_pid" ]; then
  snoop_seen=$({ grep -o "$tag-[0-9]*" "$work/execsnoop.log" || true; } | sort -u | wc -l)
  echo "execsnoop.bt (bpftrace): $snoop_seen/$count execs, cpu $(cpu $((snoop_after - snoop_before))) %, $(awk -v d=$((snoop_after - snoop_before)) -v t="$tck" -v n="$count" 'BEGIN { printf "%.0f", 1000 * d / t * 1000 / n }') ms per 1000 starts"
fi
