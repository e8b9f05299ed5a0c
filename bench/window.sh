#!/usr/bin/env bash
# The launcher window's memory and start-up time, on a private X display (Xvfb, 1920x1080x24):
#  - start: from the exec of the launcher to its window mapped and to the page painted in it
#    (window_probe reads the window's pixels; see bench/window_probe.cpp), for a warm HOME (the
#    same HOME every run, after one unmeasured run) and a fresh HOME (a new one every run);
#  - memory: PSS summed over the launcher and its descendants (the WebKit network and web
#    processes), read from /proc/<pid>/smaps_rollup after IDLE seconds with the window idle: the
#    start-up card (no network: it waits for the connection) and, unless NO_DEVNET=1, the main
#    window (against the development network: the sign-in window at the main window's size).
# The launcher runs in development mode ("dev") so that a fresh HOME also starts with the card.
# Medians over RUNS runs (default 5). SHOTS=<dir> keeps each window as it was when first painted
# (PPM). Holds the machine-wide GUI lock while it runs.
#   bench/window.sh [build-dir]        (default build/dev; needs the Tavrolin and window_probe targets)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
EXE=$(realpath "$BUILD/src/Tavrolin")
PROBE=$(realpath "$BUILD/bench/window_probe")
RUNS=${RUNS:-5}
IDLE=${IDLE:-4}

median() { sort -n | awk '{ a[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# probe <home> <out> [probe options]: one launcher run, its lines appended to <out>.
probe() {
  local home=$1 out=$2
  shift 2
  env -u TAVROLIN_DATA_ROOT -u TAVROLIN_LOCATION_CONFIG -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
    HOME="$home" NO_AT_BRIDGE=1 "$PROBE" "$@" -- "$EXE" dev >>"$out" 2>>"$ROOT/stderr" ||
    { echo "window_probe failed; see below" >&2; tail -5 "$ROOT/stderr" >&2; return 1; }
}

shot() { [ -n "${SHOTS:-}" ] && echo "--shot $(realpath "$SHOTS")/$1-$2.ppm"; return 0; }

report() {  # report <label> <out>
  local label=$1 out=$2
  local mapped painted pss
  mapped=$(grep -o '^mapped=[0-9.]*' "$out" | cut -d= -f2 | median)
  painted=$(grep -o ' painted=[0-9.]*' "$out" | cut -d= -f2 | median)
  pss=$(grep -o '^pss_kb=[0-9]*' "$out" | cut -d= -f2 | median)
  printf '%-22s mapped %6s s  painted %6s s  PSS %6s MB  (median of %d)\n' "$label" "$mapped" "$painted" \
    "$(awk -v k="$pss" 'BEGIN { printf "%.0f", k / 1024 }')" "$(grep -c '^mapped=' "$out")"
}

run() {
  ROOT=$(mktemp -d /tmp/tavrolin-window-bench-XXXXXX)
  export TAVROLIN_DEVNET_DATA="$ROOT/devnet"
  trap '[ -z "${NO_DEVNET:-}" ] && scripts/devnet stop; rm -rf "$ROOT"' EXIT
  : >"$ROOT/stderr"

  mkdir -p "$ROOT/warm"
  probe "$ROOT/warm" "$ROOT/unmeasured" --idle 1
  for i in $(seq "$RUNS"); do probe "$ROOT/warm" "$ROOT/warm.out" --idle "$IDLE" $(shot warm "$i"); done
  for i in $(seq "$RUNS"); do
    mkdir -p "$ROOT/fresh$i"
    probe "$ROOT/fresh$i" "$ROOT/fresh.out" --idle "$IDLE" $(shot fresh "$i")
    rm -rf "$ROOT/fresh$i"
  done
  if [ -z "${NO_DEVNET:-}" ]; then
    scripts/devnet start >/dev/null
    eval "$(scripts/devnet env)"
    for i in $(seq "$RUNS"); do
      probe "$ROOT/warm" "$ROOT/main.out" --size 1010x650 --idle "$IDLE" --timeout 60 $(shot main "$i")
    done
  fi

  echo "machine: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg); idle before PSS: ${IDLE} s"
  report "start-up card, warm" "$ROOT/warm.out"
  report "start-up card, fresh" "$ROOT/fresh.out"
  [ -z "${NO_DEVNET:-}" ] && report "main window, warm" "$ROOT/main.out"
  echo "processes of the last warm run:"
  awk '/^mapped=/ { buf = "" } /^process / { buf = buf "  " $0 "\n" } END { printf "%s", buf }' "$ROOT/warm.out"
  echo "goals: PSS <= 150 MB; warm start to painted window <= 1.0 s"
}

if [[ "${TAVROLIN_LOCK_HELD:-}" == 1 ]]; then
  run
else
  TAVROLIN_LOCK_HELD=1 exec flock -o /tmp/tavrolin-gui.lock xvfb-run -a -s "-screen 0 1920x1080x24" \
    dbus-run-session -- "$0" "$@"
fi
