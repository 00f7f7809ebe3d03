# Sourced by the benchmark scripts that run the built agent: sets top (the tree), bin (the Release
# agent, built when missing), work (a temporary directory) and pids (processes to end), and
# removes the one and ends the others when the script exits.
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${KESTI_AGENT_BIN:-$top/build-release/src/agent/kesti-agent}
if [ ! -x "$bin" ]; then make -C "$top" build-release >/dev/null; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the agent with the built-in configuration in namespaces of its own (no broker: events go
# to the buffer); sets pid once it runs.
start_builtin_agent() {
  "$top/tests/e2e/ns-run.sh" -n "$work/ns" "$bin" -config /nonexistent.yaml >"$work/agent.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 200); do grep -q "agent running" "$work/agent.log" && break; sleep 0.1; done
  pid=$(pgrep -n -f "^$bin -config /nonexistent.yaml")
}
