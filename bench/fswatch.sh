#!/usr/bin/env bash
# fswatch.sh [count] [rate]: change -> alert latency of the filesystem collector, next to fatrace
# (the fanotify reference tool) on the same workload. The Release agent runs in a private mount
# namespace with a tmpfs at /etc/cron.d as its only watched root and the deduplicator off; a
# writer in the same namespace creates `count` files there at `rate` per second (each one is a
# sensitive-location write, so each must raise its own alert). Prints how many alerts came out,
# their latency (alert time minus write time) at p50 and p99, and how many writes fatrace saw.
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
NORVA_EVENTS_DIR="$work/events" "$top/tests/e2e/ns-run.sh" -n "$work/ns" bash -c \
  'mkdir -p /etc/cron.d && mount -t tmpfs tmpfs /etc/cron.d && exec "$@"' fswatch \
  "$bin" -config "$work/agent.yaml" >"$work/agent.log" 2>&1 &
pids+=("$!")
for _ in $(seq 200); do grep -q "agent running" "$work/agent.log" && break; sleep 0.1; done
agent=$(pgrep -n -f "$bin -config $work/agent.yaml")
grep -o '\[filesystem\] (linux) surveillance.*' "$work/agent.log" || grep '\[filesystem\]' "$work/agent.log" || true

nsenter -t "$agent" -m -- sh -c 'cd /etc/cron.d && exec fatrace -c -o "$0"' "$work/fatrace.log" &
pids+=("$!")
sleep 1
nsenter -t "$agent" -m -- python3 - "$count" "$rate" >"$work/writes.txt" <<'PY'
import os, sys, time
count, rate = int(sys.argv[1]), float(sys.argv[2])
start = time.monotonic()
for i in range(count):
    due = start + i / rate
    while time.monotonic() < due:
        pass
    name = "/etc/cron.d/job-" + "".join(chr(97 + int(d)) for d in str(i))
    at = time.time_ns()
    with open(name, "w") as f:
        f.write("* * * * * root true\n")
    print(name, at)
PY
sleep 3
kill -TERM "$agent" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done

python3 - "$work" "$count" "$rate" <<'PY'
import datetime, glob, json, sys
work, count, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3]
written = {}
for line in open(work + "/writes.txt"):
    name, ns = line.split()
    written[name] = int(ns)
lat = []
for path in glob.glob(work + "/events/*.jsonl"):
    for line in open(path):
        ev = json.loads(line)
        d = ev.get("details") or {}
        if d.get("signal_type") != "sensitive_path_write" or d.get("path") not in written:
            continue
        ts = d["recent_events"][0]["timestamp"]  # the change's intake, to the nanosecond
        sec, _, frac = ts.rstrip("Z").partition(".")
        t = datetime.datetime.strptime(sec, "%Y-%m-%dT%H:%M:%S").replace(
            tzinfo=datetime.timezone.utc).timestamp()
        ns = int(t) * 10**9 + int((frac + "000000000")[:9])
        lat.append((ns - written[d["path"]]) / 1e6)
lat.sort()
seen = set()
for line in open(work + "/fatrace.log"):
    if "/etc/cron.d/job-" in line:
        seen.add(line[line.index("/etc/cron.d/job-"):].split()[0])
pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
times = sorted(written.values())
span = (times[-1] - times[0]) / 1e9 if len(times) > 1 else 0
print("workload: %d file writes under /etc/cron.d at %s/s asked, %.0f/s made" %
      (count, rate, (len(times) - 1) / span if span else float("nan")))
print("agent: %d/%d alerts, latency p50 %.1f ms, p99 %.1f ms, max %.1f ms" %
      (len(lat), count, pct(0.5), pct(0.99), lat[-1] if lat else float("nan")))
print("fatrace: %d/%d writes seen" % (len([n for n in seen if n in written]), count))
PY
