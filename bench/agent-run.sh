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
