#!/bin/sh
# in_silent_dns.sh <resolv.conf> <program> [arguments...]
#
# Runs the program in private network and mount namespaces: only the loopback interface, and the
# given resolv.conf in place of /etc/resolv.conf. The program itself provides the name server
# (see silent_resolver_test.cpp). Exits 77, which ctest counts as skipped, where the namespaces
# cannot be made (not root, or a sandbox that forbids them).
set -eu
conf=$1
shift
if ! unshare --mount --net true 2>/dev/null; then
  echo "SKIP: private network and mount namespaces are not available here"
  exit 77
fi
exec unshare --mount --net -- sh -c '
  ip link set lo up &&
  mount --bind "$0" /etc/resolv.conf &&
  TAVROLIN_SILENT_RESOLVER=1 exec "$@"' "$conf" "$@"
