#!/usr/bin/env bash
# Game-client content benchmarks against public tools, every ratio measured side by side in one run
# on data generated under /tmp (deleted after). Against the development network over HTTPS (its own
# authority, HTTP/2 offered):
#  (a) fresh install of the large client (`--fixture large`, about 1,500 files) 50 ms of round trip
#      away (the network's own relay, --content-latency) by the launcher (manifest, scan, HTTP/2
#      streams over few connections, one flush) vs `curl --parallel --parallel-max 4` fetching the
#      same URLs plus `sha256sum -c`
#  (b) the same on loopback, no added latency
#  (c) connections (and streams) the content service accepted during each run, counted by the service
#  (d) the main server's bootstrap archive, adaptive stream count (up to 8) vs 1 stream on loopback
# On loopback plain HTTP (skipped with NETWORK_ONLY=1):
#  (d') bootstrap ranged download of 1 GiB, adaptive vs 1 stream; then 256 MiB from a server that
#      caps every connection at 32 MB/s, as a distant network does
#  (e) scan of a 10,000-file / 1 GiB client (page cache warm) vs one `openssl dgst -sha256` process
#  (f) verified download of 512 MiB from a loopback server vs `curl -o` from the same server
# Wall time and peak memory come from /usr/bin/time; each case runs RUNS times (default 3; the far
# cases FAR_RUNS times, default 1; the bootstrap cases BOOT_RUNS times, default 5), the best time
# counts. (a)-(d) start the development network in a private network namespace (`unshare -rn`, else
# on the host's loopback) while holding the machine-wide lock /tmp/tavrolin-devnet.lock: run the
# script itself without that lock.
#   bench/content.sh [build-dir]        (default build/dev; needs the content_tool target built)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/dev}")
TOOL="$BUILD/bench/content_tool"
cd "$ROOT"
RUNS=${RUNS:-3}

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
all() {  # every value recorded under a name, in run order
  awk -v n="$1" '$1 == n { printf "%s%s", sep, $2; sep = ", " }' "$WORK/results"
}
passive_opens() { awk '/^Tcp:/ { if (++n == 2) print $7 }' /proc/net/snmp; }

# (a)-(d) against the development network over HTTPS, run by the script itself in its network
# namespace (or on the host's loopback).
install_part() {
  ip link set lo up 2>/dev/null || true
  export TAVROLIN_DEVNET_DATA="$WORK/devnet"
  trap 'scripts/devnet stop' EXIT
  local ready content far control token
  # The content network twice: on loopback, and behind the network's own 50 ms round trip.
  ready=$(scripts/devnet start --fixture large --content-latency 50)
  # HTTPS under the network's own authority: the launcher's tool and curl both trust it.
  eval "$(scripts/devnet env)"
  content=$(node -p "require('$ready').content_url")
  far=$(node -p "require('$ready').content_far_url")
  control=$(node -p "require('$ready').control_url")
  token=$(node -p "require('$ready').control_token")
  ctl() { curl -sS --fail --cacert "$TAVROLIN_DEV_CA_FILE" -H "Authorization: Bearer $token" -X "$1" "$control/control$2"; }
  # Connections and streams the content service accepted since the last call, as counted by the service.
  counted() {
    ctl GET /connections | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const c=JSON.parse(s).content;
      console.log(`${c.connections} ${c.h2} ${c.http1} ${c.streams} ${c.max_concurrent_streams}`)})'
    ctl DELETE /connections >/dev/null
  }
  mkdir -p "$WORK/near" "$WORK/far"
  "$TOOL" curl-lists "$content" main "$WORK/near" | tail -1 >"$WORK/files.out"
  "$TOOL" curl-lists "$far" main "$WORK/far" >/dev/null
  # Four at a time over HTTP/1.1, as the launchers players know do (curl 7.88 over HTTP/2 here ends
  # in "Error in the HTTP2 framing layer" on some runs).
  local fetch='curl -sS --no-progress-meter --fail --http1.1 --cacert "$TAVROLIN_DEV_CA_FILE" --parallel --parallel-max 4 --create-dirs -K "$1/curl.cfg" && cd "$1" && sha256sum -c --quiet sha256.txt'
  # The far runs are bound by the round trips (little noise) and long: FAR_RUNS of them.
  for run in $(seq "$RUNS"); do
    for where in near far; do
      local base=$content
      if [[ $where == far ]]; then
        ((run <= ${FAR_RUNS:-1})) || continue
        base=$far
      fi
      rm -rf "$WORK/root" "$WORK/$where/files"; sync
      counted >/dev/null
      measure "install-$where" "$TOOL" install "$base" "$WORK/root" main
      echo "connections-install-$where $(counted)" >>"$WORK/results"
      rm -rf "$WORK/root"; sync
      measure "curl-$where" sh -c "$fetch" - "$WORK/$where"
      echo "connections-curl-$where $(counted)" >>"$WORK/results"
      rm -rf "$WORK/$where/files"; sync
    done
  done
  rm -rf "$WORK/root" "$WORK/near/files" "$WORK/far/files"
  # (d) the main server's bootstrap archive over HTTPS on loopback: adaptive ranges vs one stream.
  local boot_url boot_size
  read -r boot_url boot_size < <("$TOOL" bootstrap-info "$content" main 2>/dev/null | tail -1)
  echo "$boot_size" >"$WORK/boot.size"
  for _ in $(seq "${BOOT_RUNS:-5}"); do
    rm -f "$WORK/boot.zip"*; sync
    measure tls-adaptive "$TOOL" parallel "$boot_url" "$WORK/boot.zip" "$boot_size" 8
    rm -f "$WORK/boot.zip"*; sync
    measure tls-single "$TOOL" parallel "$boot_url" "$WORK/boot.zip" "$boot_size" 1
  done
  rm -f "$WORK/boot.zip"*
}
if [[ "${TAVROLIN_BENCH_PART:-}" == install ]]; then
  install_part
  exit 0
fi

WORK=$(mktemp -d /tmp/tavrolin-bench-XXXXXX)
export WORK
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$WORK/results"

# (a)-(c): the development network, only while holding the machine-wide lock
NETNS="private network namespace"
if unshare -rn true 2>/dev/null; then
  flock /tmp/tavrolin-devnet.lock unshare -rn env TAVROLIN_BENCH_PART=install "$0" "$BUILD"
else
  NETNS="host loopback (connection counts include the rest of the machine)"
  flock /tmp/tavrolin-devnet.lock env TAVROLIN_BENCH_PART=install "$0" "$BUILD"
fi

if [[ -z "${NETWORK_ONLY:-}" ]]; then
# (e) scan
"$TOOL" gen-client "$WORK/client" 10000 1073741824
( cd "$WORK/client/alpha" && find mods -type f | sort >"$WORK/list" )
cat $(sed "s|^|$WORK/client/alpha/|" "$WORK/list") >/dev/null  # warm the page cache
for _ in $(seq "$RUNS"); do
  measure scan "$TOOL" scan "$WORK/client" "$WORK/client/manifest.json"
  ( cd "$WORK/client/alpha" && measure openssl xargs -a "$WORK/list" -s 2000000 -x openssl dgst -sha256 )
done
rm -rf "$WORK/client"

# (d) and (f): one loopback server for all transfers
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
done
# Writing 2 GiB (parts and archive) runs into the disk's write-back, which other work on the machine
# shares: more runs, taking turns.
for _ in $(seq "${BOOT_RUNS:-5}"); do
  rm -f "$WORK/out/"*; sync
  measure adaptive "$TOOL" parallel "$BASE/boot.zip" "$WORK/out/boot.zip" 1073741824 8
  rm -f "$WORK/out/"*; sync
  measure single "$TOOL" parallel "$BASE/boot.zip" "$WORK/out/boot.zip" 1073741824 1
done

# (d) with a per-connection cap
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
rm -f "$WORK/port" "$WORK/srv/big.bin" "$WORK/srv/boot.zip" "$WORK/out/"*
"$TOOL" gen-file "$WORK/srv/capped.zip" 268435456 >/dev/null
"$TOOL" serve "$WORK/srv" "$WORK/port" 32000000 & SERVER_PID=$!
for _ in $(seq 50); do [[ -s "$WORK/port" ]] && break; sleep 0.1; done
BASE="http://127.0.0.1:$(cat "$WORK/port")"
measure capped-adaptive "$TOOL" parallel "$BASE/capped.zip" "$WORK/out/capped.zip" 268435456 8
rm -f "$WORK/out/"*; sync
measure capped-single "$TOOL" parallel "$BASE/capped.zip" "$WORK/out/capped.zip" 268435456 1
fi

conn() {  # field $2 (1 connections, 2 h2, 3 http1, 4 streams, 5 most streams at once) of every run of $1
  awk -v n="$1" -v f="$2" '$1 == n { printf "%s%s", sep, $(f + 1); sep = ", " }' "$WORK/results"
}
echo "(a) fresh install of the development network's large client ($(cat "$WORK/files.out" 2>/dev/null)) over HTTPS,"
echo "    50 ms round trip away, $NETNS:"
echo "    launcher (manifest, scan, HTTP/2 streams, syncfs): $(best install-far)   (install alone: $(best install-far-op))"
echo "    curl --parallel --parallel-max 4 + sha256sum -c:   $(best curl-far)"
echo "    curl time / launcher time:      $(ratio curl-far install-far)   (goal >= 5)"
echo "(b) the same on loopback, no added latency:"
echo "    launcher:                       $(best install-near)   (install alone: $(best install-near-op))"
echo "    curl + sha256sum -c:            $(best curl-near)"
echo "    curl time / launcher time:      $(ratio curl-near install-near)   (goal >= 1.0)"
echo "(c) connections the content service accepted, each run (counted by the service; goal for (a) <= 2):"
echo "    launcher, 50 ms away: $(conn connections-install-far 1)   (HTTP/2: $(conn connections-install-far 2); HTTP/1.1: $(conn connections-install-far 3); streams: $(conn connections-install-far 4); most at once: $(conn connections-install-far 5))"
echo "    launcher, loopback:   $(conn connections-install-near 1)   (streams: $(conn connections-install-near 4); most at once: $(conn connections-install-near 5))"
echo "    curl, 50 ms away:     $(conn connections-curl-far 1)   (HTTP/2: $(conn connections-curl-far 2); most at once: $(conn connections-curl-far 5))"
echo "    curl, loopback:       $(conn connections-curl-near 1)"
echo "(d) bootstrap archive over HTTPS ($(cat "$WORK/boot.size" 2>/dev/null) bytes), loopback:"
echo "    adaptive (up to 8):             $(best tls-adaptive)"
echo "    1 stream:                       $(best tls-single)"
echo "    1-stream time / adaptive time:  $(ratio tls-single tls-adaptive)   (goal >= 1.0; every run: adaptive $(all tls-adaptive); 1 stream $(all tls-single))"
[[ -n "${NETWORK_ONLY:-}" ]] && { echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"; exit 0; }
echo "(d') bootstrap 1 GiB over loopback HTTP, adaptive (up to 8): $(best adaptive)"
echo "    bootstrap 1 GiB, 1 stream:           $(best single)"
echo "    1-stream time / adaptive time:       $(ratio single adaptive)   (goal >= 1.0; every run: adaptive $(all adaptive); 1 stream $(all single))"
echo "    256 MiB at 32 MB/s per connection, adaptive: $(best capped-adaptive)"
echo "    256 MiB at 32 MB/s per connection, 1 stream: $(best capped-single)"
echo "    1-stream time / adaptive time:       $(ratio capped-single capped-adaptive)   (goal >= 5)"
echo "(e) scan 10,000 files / 1 GiB:      $(best scan-op) (process with manifest decoding: $(best scan))"
echo "    openssl dgst -sha256 (1 proc):  $(best openssl)"
echo "    openssl time / scan time:       $(ratio openssl scan-op) (whole process: $(ratio openssl scan))   (> 1: the scan is faster)"
echo "(f) verified download 512 MiB:      $(best download)"
echo "    curl -o:                        $(best curl)"
echo "    curl time / download time:      $(ratio curl download)   (goal >= 0.9)"
echo "    curl -o, then sync of the file: $(best curlsync)   (the download flushes to disk before the rename)"
echo "    curl+sync time / download time: $(ratio curlsync download)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
