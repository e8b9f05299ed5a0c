#!/usr/bin/env bash
# Game-client content benchmarks against public tools, on data generated under /tmp (deleted after):
#  (a) scan of a 10,000-file / 1 GiB client (page cache warm) vs one `openssl dgst -sha256` process
#  (b) verified download of 512 MiB from a loopback server vs `curl -o` from the same server
#  (c) bootstrap parallel ranged download of 1 GiB with 8 workers vs 1 worker; then 256 MiB from a
#      server that caps every connection at 32 MB/s, as a distant content network does
# Wall time and peak memory come from /usr/bin/time; each case runs RUNS times, the best time counts.
#   bench/content.sh [build-dir]        (default build/dev; needs the content_tool target built)
set -euo pipefail

BUILD=${1:-build/dev}
TOOL=$(realpath "$BUILD/bench/content_tool")
RUNS=${RUNS:-3}
WORK=$(mktemp -d /tmp/tavrolin-bench-XXXXXX)
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# measure <name> <command...>: appends "<name> <seconds> <peak KiB>" to $WORK/results
measure() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$@" >"$WORK/cmd.out"
  echo "$name $(cat "$WORK/time.out")" >>"$WORK/results"
  # The tool also reports the time of the operation alone (without start-up and manifest decoding).
  if grep -q ' seconds=' "$WORK/cmd.out"; then
    echo "$name-op $(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' "$WORK/cmd.out") $(cut -d' ' -f2 "$WORK/time.out")" >>"$WORK/results"
  fi
}
best() {  # best time and its peak memory of a measured case
  awk -v n="$1" '$1 == n { if (t == "" || $2 < t) { t = $2; m = $3 } } END { printf "%s s, peak %.0f MiB", t, m / 1024 }' "$WORK/results"
}
ratio() {  # time of $1 divided by time of $2 (best runs)
  awk -v a="$1" -v b="$2" '$1 == a { if (ta == "" || $2 < ta) ta = $2 } $1 == b { if (tb == "" || $2 < tb) tb = $2 }
                           END { printf "%.2f", ta / tb }' "$WORK/results"
}

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$WORK/results"

# (a) scan
"$TOOL" gen-client "$WORK/client" 10000 1073741824
( cd "$WORK/client/alpha" && find mods -type f | sort >"$WORK/list" )
cat $(sed "s|^|$WORK/client/alpha/|" "$WORK/list") >/dev/null  # warm the page cache
for _ in $(seq "$RUNS"); do
  measure scan "$TOOL" scan "$WORK/client" "$WORK/client/manifest.json"
  ( cd "$WORK/client/alpha" && measure openssl xargs -a "$WORK/list" -s 2000000 -x openssl dgst -sha256 )
done
rm -rf "$WORK/client"

# (b) and (c): one loopback server for all transfers
mkdir -p "$WORK/srv" "$WORK/out"
SHA512=$("$TOOL" gen-file "$WORK/srv/big.bin" 536870912)
"$TOOL" gen-file "$WORK/srv/boot.zip" 1073741824 >/dev/null
"$TOOL" serve "$WORK/srv" "$WORK/port" & SERVER_PID=$!
for _ in $(seq 50); do [[ -s "$WORK/port" ]] && break; sleep 0.1; done
BASE="http://127.0.0.1:$(cat "$WORK/port")"
cat "$WORK/srv/big.bin" "$WORK/srv/boot.zip" >/dev/null

for _ in $(seq "$RUNS"); do
  rm -f "$WORK/out/"*
  measure download "$TOOL" download "$BASE/big.bin" "$WORK/out/big.bin" "$SHA512" 536870912
  rm -f "$WORK/out/"*
  measure curl curl -sS -o "$WORK/out/big.bin" "$BASE/big.bin"
  rm -f "$WORK/out/"*
  measure curlsync sh -c 'curl -sS -o "$1" "$2" && sync "$1"' - "$WORK/out/big.bin" "$BASE/big.bin"
  rm -f "$WORK/out/"*
  measure parallel8 "$TOOL" parallel "$BASE/boot.zip" "$WORK/out/boot.zip" 1073741824 8
  rm -f "$WORK/out/"*
  measure parallel1 "$TOOL" parallel "$BASE/boot.zip" "$WORK/out/boot.zip" 1073741824 1
done

# (c) with a per-connection cap
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
rm -f "$WORK/port" "$WORK/srv/big.bin" "$WORK/srv/boot.zip" "$WORK/out/"*
"$TOOL" gen-file "$WORK/srv/capped.zip" 268435456 >/dev/null
"$TOOL" serve "$WORK/srv" "$WORK/port" 32000000 & SERVER_PID=$!
for _ in $(seq 50); do [[ -s "$WORK/port" ]] && break; sleep 0.1; done
BASE="http://127.0.0.1:$(cat "$WORK/port")"
measure capped8 "$TOOL" parallel "$BASE/capped.zip" "$WORK/out/capped.zip" 268435456 8
rm -f "$WORK/out/"*
measure capped1 "$TOOL" parallel "$BASE/capped.zip" "$WORK/out/capped.zip" 268435456 1

echo "(a) scan 10,000 files / 1 GiB:      $(best scan-op) (process with manifest decoding: $(best scan))"
echo "    openssl dgst -sha256 (1 proc):  $(best openssl)"
echo "    openssl time / scan time:       $(ratio openssl scan-op) (whole process: $(ratio openssl scan))   (> 1: the scan is faster)"
echo "(b) verified download 512 MiB:      $(best download)"
echo "    curl -o:                        $(best curl)"
echo "    curl time / download time:      $(ratio curl download)   (goal >= 0.9)"
echo "    curl -o, then sync of the file: $(best curlsync)   (the download flushes to disk before the rename)"
echo "    curl+sync time / download time: $(ratio curlsync download)"
echo "(c) bootstrap 1 GiB, 8 workers:     $(best parallel8)"
echo "    bootstrap 1 GiB, 1 worker:      $(best parallel1)"
echo "    1-worker time / 8-worker time:  $(ratio parallel1 parallel8)"
echo "    256 MiB at 32 MB/s per connection, 8 workers: $(best capped8)"
echo "    256 MiB at 32 MB/s per connection, 1 worker:  $(best capped1)"
echo "    1-worker time / 8-worker time:  $(ratio capped1 capped8)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
