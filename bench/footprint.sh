#!/usr/bin/env bash
# footprint.sh [seconds] [forks_per_s] [writes]: the agent's cost on the host. Starts the built
# agent with the built-in configuration (no broker: events go to the buffer) in a private mount
# namespace and a network namespace of its own, while a host process starts forks_per_s
# short-lived programs a second (12 by default: a quiet server). Samples /proc/<pid> every second
# and prints mean and peak CPU (percent of one core), the resident size at each minute and its
# peak, threads, open descriptors, the events written and the threads that used the most CPU.
# Then `writes` appends (20 000 by default; 0 for none) to files on the root filesystem outside
# every watched root, with fatrace running on the host: the CPU each spent on them, per 1 000.
set -euo pipefail
seconds=${1:-60}
forks=${2:-12}
writes=${3:-20000}
# Its files outside /tmp, which the agent watches: their writes are not the host's activity.
mkdir -p "$(dirname "$0")/../build-release"
TMPDIR=$(cd "$(dirname "$0")/../build-release" && pwd) . "$(dirname "$0")/agent-run.sh"
start_builtin_agent

# The host's own activity: forks_per_s programs a second from one shell that waits on a FIFO
# that never delivers (so that the pacing itself starts nothing).
mkfifo "$work/pace"
if [ "$forks" -gt 0 ]; then
  gap=$(awk -v f="$forks" 'BEGIN{printf "%.3f", 1 / f}')
  bash -c 'exec 3<>"$1"; while :; do /bin/true; read -r -t "$2" -u 3 || true; done' \
    host-activity "$work/pace" "$gap" &
  pids+=("$!")
fi

tck=$(getconf CLK_TCK)
# The sampling loop starts no process (shell builtins only, and a FIFO that never delivers for the
# one-second wait): the agent reports process starts, and would otherwise be measured watching
# its own measurement.
mkfifo "$work/tick"
exec 3<>"$work/tick"
ticks_of() {  # pid -> $ticks, without a subshell
  local -a f
  read -r -a f <"/proc/$1/stat"
  ticks=$((f[13] + f[14]))
}
rss_of() {  # pid -> $rss (kB)
  rss=0
  while read -r key value _; do
    if [ "$key" = VmRSS: ]; then rss=$value; fi
  done <"/proc/$1/status"
}
ticks_of "$pid"
start_ticks=$ticks
start_ns=$(date +%s%N)
prev=$start_ticks peak_cpu=0 peak_rss=0 peak_threads=0 peak_fds=0
minutes=()
for ((i = 1; i <= seconds; i++)); do
  read -r -t 1 -u 3 || true
  [ -d "/proc/$pid" ] || { echo "agent ended early:"; cat "$work/agent.log"; exit 1; }
  ticks_of "$pid"
  cpu=$(((ticks - prev) * 100 / tck))
  prev=$ticks
  rss_of "$pid"
  tasks=("/proc/$pid/task/"*)
  fds=("/proc/$pid/fd/"*)
  [ "$cpu" -gt "$peak_cpu" ] && peak_cpu=$cpu
  [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
  [ "${#tasks[@]}" -gt "$peak_threads" ] && peak_threads=${#tasks[@]}
  [ "${#fds[@]}" -gt "$peak_fds" ] && peak_fds=${#fds[@]}
  if ((i % 60 == 0)); then
    minutes+=("$rss")
    if [ "$seconds" -ge 600 ]; then
      printf 'minute %d: rss %d MB, cpu so far %d.%02d %%\n' $((i / 60)) $((rss / 1024)) \
        $(((ticks - start_ticks) * 100 / tck / i)) $(((ticks - start_ticks) * 10000 / tck / i % 100))
    fi
  fi
done
ticks_of "$pid"
end_ticks=$ticks
end_ns=$(date +%s%N)
buffer=/proc/$pid/root/var/lib/kesti/buffer/events.jsonl
events=$([ -r "$buffer" ] && wc -l <"$buffer" || echo 0)

echo "seconds: $seconds, host starting $forks programs a second"
echo "threads (peak): $peak_threads"
echo "open descriptors (peak): $peak_fds"
echo "events written (buffer): $events"
echo "peak cpu: $peak_cpu % (one-second sample)"
awk -v d=$((end_ticks - start_ticks)) -v t="$tck" -v ns=$((end_ns - start_ns)) \
  'BEGIN{printf "mean cpu: %.2f %%\n", d * 100 / t / (ns / 1e9)}'
awk -v k="$peak_rss" 'BEGIN{printf "peak rss: %.1f MB\n", k / 1024}'
if [ "${#minutes[@]}" -gt 0 ]; then
  echo "rss by minute (MB): $(printf '%s\n' "${minutes[@]}" | awk '{printf "%s%.1f", (NR > 1 ? " " : ""), $1 / 1024}')"
fi
if [ "${#minutes[@]}" -ge 10 ]; then
  awk -v a="${minutes[4]}" -v b="${minutes[-1]}" -v n="${#minutes[@]}" \
    'BEGIN{printf "rss from minute 5 to %d: %+.1f %%\n", n, (b - a) * 100 / a}'
fi
declare -A since=()
thread_ticks() {  # prints "ms name" for each thread, less what it had in $since
  for t in "/proc/$pid/task/"*; do
    read -r comm <"$t/comm"
    read -r -a f <"$t/stat"
    # Fields after the command name, which may hold spaces: counted from the end of the line.
    n=${#f[@]}
    now=$((f[n - 39] + f[n - 38]))
    echo "$(((now - ${since[${t##*/}]:-0}) * 1000 / tck)) $comm ${t##*/} $now"
  done
}
echo "threads by CPU (ms):"
thread_ticks | sort -rn | head -12 | awk '{print "  " $1, $2}'

if [ "$writes" -gt 0 ]; then
  # Outside every watched root, on the filesystem the native watch marks: nothing to report.
  scratch=$work/writes
  mkdir -p "$scratch"/{a,b,c,d,log}
  fatrace -o "$scratch/log/fatrace.log" &
  fat=$!
  pids+=("$fat")
  for _ in $(seq 100); do [ -s "$scratch/log/fatrace.log" ] && break; touch "$scratch/a/probe"; sleep 0.1; done
  while read -r _ _ tid now; do since[$tid]=$now; done < <(thread_ticks)
  ticks_of "$pid"
  agent0=$ticks
  ticks_of "$fat"
  fat0=$ticks
  t0=$(date +%s%N)
  python3 - "$scratch" "$writes" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
names = [os.path.join(root, d, "f%d" % i) for d in "abcd" for i in range(5)]
for i in range(count):
    fd = os.open(names[i % len(names)], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.write(fd, b"x")
    os.close(fd)
PY
  t1=$(date +%s%N)
  # What each still had queued is read before the second reading.
  read -r -t 1 -u 3 || true
  ticks_of "$pid"
  agent1=$ticks
  ticks_of "$fat"
  fat1=$ticks
  seen=$(grep -c "$scratch/[abcd]" "$scratch/log/fatrace.log" || true)
  echo "threads by CPU during the writes (ms):"
  thread_ticks | sort -rn | head -4 | awk '{print "  " $1, $2}'

  awk -v a=$((agent1 - agent0)) -v f=$((fat1 - fat0)) -v t="$tck" -v n="$writes" \
    -v ns=$((t1 - t0)) -v s="$seen" -v d="$start_ticks" -v e="$end_ticks" -v span=$((end_ns - start_ns)) \
    'BEGIN{
      idle = (e - d) / t / (span / 1e9)       # the agent idle, CPU seconds per second
      wall = ns / 1e9 + 1
      ag = (a / t - idle * wall) * 1000 / (n / 1000)
      printf "writes outside every root: %d in %.2f s\n", n, ns / 1e9
      printf "  agent: %.1f ms CPU per 1000 writes (its idle cost taken off)\n", ag < 0 ? 0 : ag
      printf "  fatrace: %.1f ms CPU per 1000 writes (%d events reported)\n", f * 1000 / t / (n / 1000), s
    }'
fi
