#!/usr/bin/env bash
# fswatch.sh [count] [rate]: change -> alert latency and CPU of the filesystem collector, next to
# fatrace (the fanotify reference tool) and inotifywait on the same workload, in the same run.
# The Release agent runs in a private mount namespace with a tmpfs at /etc/cron.d as its only
# watched root and the deduplicator off; a writer in the same namespace creates `count` files
# there at `rate` per second (each one is a sensitive-location write, so each must raise its own
# alert). One reader takes the three outputs as they come (the agent's event files, fatrace's and
# inotifywait's lines, each line-buffered) and notes when each file first appears in each: the
# latency is that moment minus the writer's clock before `open`. The CPU is each tool's own
# processor time over the writes (the agent's idle cost, measured before, taken off).
set -euo pipefail
count=${1:-2000}
rate=${2:-2000}
. "$(dirname "$0")/agent-run.sh"

cat >"$work/agent.yaml" <<YAML
publisher:
  mode: file
deduplication:
  enabled: false
collection:
  cpu_interval: 1h
  memory_interval: 1h
  disk_interval: 1h
  process_interval: 1h
  procevents_interval: 1h
filesystem:
  enabled: true
  watch_paths:
    - /etc/cron.d
YAML
mkdir -p "$work/events"
NORVA_EVENTS_DIR="$work/events" "$top/tests/e2e/ns-run.sh" -n "$work/ns" bash -c \
  'mkdir -p /etc/cron.d && mount -t tmpfs tmpfs /etc/cron.d && exec "$@"' fswatch \
  "$bin" -config "$work/agent.yaml" >"$work/agent.log" 2>&1 &
pids+=("$!")
for _ in $(seq 200); do grep -q "agent running" "$work/agent.log" && break; sleep 0.1; done
agent=$(pgrep -n -f "$bin -config $work/agent.yaml")
grep -o '\[filesystem\] (linux) surveillance.*' "$work/agent.log" || grep '\[filesystem\]' "$work/agent.log" || true

mkfifo "$work/fatrace.pipe" "$work/inotify.pipe"
python3 - "$work" >"$work/seen.txt" <<'PY' &
# Notes, for each tool, when each job file first appears in its output.
import ctypes, json, os, select, sys, time
work = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
IN_MODIFY, IN_CREATE = 0x2, 0x100
ino = libc.inotify_init1(os.O_NONBLOCK)
libc.inotify_add_watch(ino, (work + "/events").encode(), IN_MODIFY | IN_CREATE)
pipes = {os.open(work + "/fatrace.pipe", os.O_RDONLY | os.O_NONBLOCK): "fatrace",
         os.open(work + "/inotify.pipe", os.O_RDONLY | os.O_NONBLOCK): "inotifywait"}
rest = {fd: b"" for fd in pipes}
offsets, partial = {}, {}
seen = {"agent": {}, "fatrace": {}, "inotifywait": {}}
out = open(work + "/seen.txt", "w")
def ns_of(ts):  # RFC 3339 UTC, to the nanosecond
    import calendar
    sec, _, frac = ts.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(sec, "%Y-%m-%dT%H:%M:%S")) * 10**9 + int((frac + "0" * 9)[:9])
def note(tool, name, at, extra=""):
    if name not in seen[tool]:
        seen[tool][name] = at
        out.write("%s %s %d%s\n" % (tool, name, at, extra))
def take_agent(at):
    for f in os.listdir(work + "/events"):
        if not f.endswith(".jsonl"):
            continue
        p = work + "/events/" + f
        with open(p, "rb") as fh:
            fh.seek(offsets.get(p, 0))
            data = partial.get(p, b"") + fh.read()
            offsets[p] = fh.tell()
        *lines, partial[p] = data.split(b"\n")
        for line in lines:
            ev = json.loads(line)
            d = ev.get("details") or {}
            if d.get("signal_type") == "sensitive_path_write" and "/job-" in d.get("path", ""):
                # The change's intake and the event's own time, for the stages between.
                note("agent", d["path"].rsplit("/", 1)[1], at, " %d %d" % (
                    ns_of(d["recent_events"][0]["timestamp"]), ns_of(ev["timestamp"])))
open_fds = set(pipes)
poller = select.poll()
poller.register(ino, select.POLLIN)
for fd in pipes:
    poller.register(fd, select.POLLIN)
while True:
    ready = poller.poll(500)
    at = time.time_ns()
    if os.path.exists(work + "/stop") and not ready:
        break
    for fd, _ in ready:
        if fd == ino:
            try:
                os.read(ino, 65536)
            except BlockingIOError:
                pass
            take_agent(at)
            continue
        data = os.read(fd, 65536)
        if not data:
            poller.unregister(fd)
            continue
        *lines, rest[fd] = (rest[fd] + data).split(b"\n")
        for line in lines:
            i = line.find(b"/etc/cron.d/")
            if i >= 0:
                note(pipes[fd], line[i + 12:].split()[0].decode(), at)
take_agent(time.time_ns())
out.close()
PY
reader=$!
pids+=("$reader")
nsenter -t "$agent" -m -- sh -c 'cd /etc/cron.d && exec stdbuf -oL fatrace -c' >"$work/fatrace.pipe" 2>/dev/null &
pids+=("$!")
nsenter -t "$agent" -m -- stdbuf -oL inotifywait -q -m -e create,modify,close_write \
  --format '%w%f' /etc/cron.d >"$work/inotify.pipe" 2>/dev/null &
pids+=("$!")
# Both tools are ready once each has reported a probe file.
for _ in $(seq 100); do
  nsenter -t "$agent" -m -- sh -c ': >/etc/cron.d/.probe'
  sleep 0.1
  grep -q '^fatrace' "$work/seen.txt" && grep -q '^inotifywait' "$work/seen.txt" && break
done
fat=$(pgrep -n -x fatrace)
inw=$(pgrep -n -x inotifywait)

tck=$(getconf CLK_TCK)
ticks_of() {
  local -a f
  read -r -a f <"/proc/$1/stat"
  echo $((f[13] + f[14]))
}
# The agent's idle cost over two seconds, taken off its cost during the writes.
a_idle0=$(ticks_of "$agent")
t_idle0=$(date +%s%N)
sleep 2
a0=$(ticks_of "$agent") f0=$(ticks_of "$fat") i0=$(ticks_of "$inw")
t0=$(date +%s%N)
nsenter -t "$agent" -m -- python3 - "$count" "$rate" >"$work/writes.txt" <<'PY'
import os, sys, time
count, rate = int(sys.argv[1]), float(sys.argv[2])
start = time.monotonic()
for i in range(count):
    due = start + i / rate
    while time.monotonic() < due:
        pass
    name = "job-" + "".join(chr(97 + int(d)) for d in str(i))
    at = time.time_ns()
    with open("/etc/cron.d/" + name, "w") as f:
        f.write("* * * * * root true\n")
    print(name, at)
PY
# Until every tool has reported every file, or five seconds without progress.
last=-1
for _ in $(seq 100); do
  n=$(wc -l <"$work/seen.txt")
  [ "$(grep -c ' job-' "$work/seen.txt")" -ge $((3 * count)) ] && break
  if [ "$n" -eq "$last" ]; then stalls=$((${stalls:-0} + 1)); else stalls=0; fi
  [ "$stalls" -ge 10 ] && break
  last=$n
  sleep 0.5
done
t1=$(date +%s%N)
a1=$(ticks_of "$agent") f1=$(ticks_of "$fat") i1=$(ticks_of "$inw")
touch "$work/stop"
wait "$reader" 2>/dev/null || true

python3 - "$work" "$count" "$rate" "$tck" $((a0 - a_idle0)) $((t0 - t_idle0)) \
  $((a1 - a0)) $((f1 - f0)) $((i1 - i0)) $((t1 - t0)) <<'PY'
import sys
work, count, rate, tck = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
idle_ticks, idle_ns, a, f, i, span_ns = map(int, sys.argv[5:])
written = {}
for line in open(work + "/writes.txt"):
    name, ns = line.split()
    written[name] = int(ns)
lat = {"agent": [], "fatrace": [], "inotifywait": []}
stages = [[], [], []]  # write -> intake, intake -> event, event -> in the stream
for line in open(work + "/seen.txt"):
    tool, name, at, *extra = line.split()
    if name in written:
        lat[tool].append((int(at) - written[name]) / 1e6)
        if extra:
            intake, made = map(int, extra)
            for k, d in enumerate((intake - written[name], made - intake, int(at) - made)):
                stages[k].append(d / 1e6)
times = sorted(written.values())
made = (len(times) - 1) / ((times[-1] - times[0]) / 1e9) if len(times) > 1 else float("nan")
print("workload: %d file writes under /etc/cron.d at %s/s asked, %.0f/s made" % (count, rate, made))
idle_share = (idle_ticks / tck) / (idle_ns / 1e9)
cpu = {"agent": max(0.0, a / tck - idle_share * span_ns / 1e9), "fatrace": f / tck,
       "inotifywait": i / tck}
row = {}
for tool in ("agent", "fatrace", "inotifywait"):
    v = sorted(lat[tool])
    pct = lambda p: v[min(len(v) - 1, int(p * len(v)))] if v else float("nan")
    row[tool] = (pct(0.5), pct(0.99), v[-1] if v else float("nan"))
    print("%-12s %5d/%d seen, latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; CPU %.0f ms per "
          "1000 writes" % (tool + ":", len(v), count, row[tool][0], row[tool][1], row[tool][2],
                           cpu[tool] * 1e6 / count))
at = lambda v, p: sorted(v)[min(len(v) - 1, int(p * len(v)))] if v else float("nan")
print("agent stages (median / p99): write to intake %.1f / %.1f ms, intake to event %.1f / %.1f "
      "ms, event to the stream %.1f / %.1f ms" % tuple(x for v in stages for x in (at(v, 0.5), at(v, 0.99))))
print("agent/fatrace: p99 %.2f, CPU %.2f" % (row["agent"][1] / row["fatrace"][1],
                                            cpu["agent"] / cpu["fatrace"] if cpu["fatrace"] else
                                            float("nan")))
PY
