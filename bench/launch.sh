#!/usr/bin/env bash
# Launch of an installed 1,500-file client (devnet --fixture large) from the launch workflow's start
# to the started game process, warm page cache, split by stage; next to the file scan alone.
# Starts its own development network under the machine-wide lock; RUNS launches (default 5).
#   bench/launch.sh [build-dir]        (default build/dev; needs the launch_tool target built)
#   LAUNCH_FRESH_SERVICE=1 bench/launch.sh   each launch as the first one after the launcher starts
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
TOOL=$(realpath "$BUILD/bench/launch_tool")
RUNS=${RUNS:-5}
run() {
  ROOT=$(mktemp -d /tmp/tavrolin-launch-bench-XXXXXX)
  export TAVROLIN_DEVNET_DATA="$ROOT/devnet"
  trap 'scripts/devnet stop; rm -rf "$ROOT"' EXIT
  READY=$(scripts/devnet start --fixture large)
  eval "$(scripts/devnet env)"  # its addresses and the authority of its HTTPS certificates
  "$TOOL" "$READY" "$ROOT/data" "$RUNS" | tee "$ROOT/out"
  echo "machine: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  # Medians over the runs.
  awk '
    function median(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                       return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    /^scan / { split($2, kv, "="); s[++ns] = kv[2] }
    /^launch / { split($2, kv, "="); if (ns > 0) r[++nr] = kv[2] / s[ns] }  # paired with the scan just before it
    /^launch / { for (f = 2; f <= NF; f++) { split($f, kv, "="); v[kv[1], ++c[kv[1]]] = kv[2]; names[kv[1]] = 1 } }
    END {
      printf "scan alone: median %.3f s\n", median(s, ns)
      for (k in names) { n = 0; delete a; for (i = 1; i <= c[k]; i++) a[++n] = v[k, i]; m[k] = median(a, n); printf "launch %s: median %.3f s\n", k, m[k] }
      printf "whole launch / scan alone: %.2f (goal <= 1.2)\n", m["seconds"] / median(s, ns)
      printf "median of the paired ratios (each launch over the scan timed just before it): %.2f\n", median(r, nr)
      printf "launch scan stage / scan alone: %.2f; scan share of the launch: %.0f %%\n", m["scan"] / median(s, ns), 100 * m["scan"] / m["seconds"]
    }' "$ROOT/out"
}
if [[ "${TAVROLIN_LOCK_HELD:-}" == 1 ]]; then run; else TAVROLIN_LOCK_HELD=1 exec flock -o /tmp/tavrolin-gui.lock "$0" "$@"; fi
