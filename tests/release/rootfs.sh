# Clean Debian systems for the release tests, as a player has them: a minimal base (debootstrap
# --variant=minbase) plus exactly the packages of packaging/requirements-debian.txt, and one
# ordinary user. Cached outside the checkout, keyed by the suite, the package list and this file,
# so that a second run reuses them.
#   release_rootfs <suite>   prints the root's directory, making it first when there is none

release_rootfs_cache="${TAVROLIN_ROOTFS_CACHE:-$HOME/.cache/tavrolin/rootfs}"
release_rootfs_user=player
release_rootfs_uid=1500

release_rootfs_mirror() {  # the Debian mirror this machine's apt already uses
  local uri
  uri="$(sed -n 's/^URIs: *\(http[^ ]*debian\)\/\?$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
  [ -n "$uri" ] || uri="$(sed -n 's/^deb \(http[^ ]*debian\)\/\? .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)"
  echo "${uri:-http://deb.debian.org/debian}"
}

# Removes a root, never what is mounted beneath it: an interrupted debootstrap leaves its /proc, /sys
# or /dev mounted there (the last may be the machine's own).
release_rootfs_remove() {
  local dir=$1 m
  [ -e "$dir" ] || return 0
  while read -r m; do umount -l "$m" 2>/dev/null || true; done < <(
    awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts | sort -r)
  rm -rf --one-file-system "$dir"
}

release_rootfs() {
  local suite=$1 here list key dir
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  list="$here/packaging/requirements-debian.txt"
  key="$( (echo "$suite"; cat "$list" "${BASH_SOURCE[0]}") | sha256sum | cut -c1-12)"
  dir="$release_rootfs_cache/$suite-$key"
  if [ ! -f "$dir/.tavrolin-rootfs-ready" ]; then
    local mirror packages
    mirror="$(release_rootfs_mirror)"
    mapfile -t packages < <(sed 's/#.*//' "$list" | tr -s ' \t' '\n' | sed '/^$/d')
    release_rootfs_remove "$dir.partial"
    mkdir -p "$release_rootfs_cache"
    echo "rootfs: debootstrap $suite from $mirror" >&2
    debootstrap --variant=minbase "$suite" "$dir.partial" "$mirror" >"$release_rootfs_cache/$suite.log" 2>&1 ||
      { echo "rootfs: debootstrap $suite failed (log: $release_rootfs_cache/$suite.log)" >&2; return 1; }
    echo "rootfs: installing ${packages[*]}" >&2
    chroot "$dir.partial" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' sh "${packages[@]}" \
      >>"$release_rootfs_cache/$suite.log" 2>&1 ||
      { echo "rootfs: installing the requirements into $suite failed (log: $release_rootfs_cache/$suite.log)" >&2; return 1; }
    chroot "$dir.partial" useradd --create-home --uid "$release_rootfs_uid" --shell /bin/sh "$release_rootfs_user"
    touch "$dir.partial/.tavrolin-rootfs-ready"
    release_rootfs_remove "$dir"
    mv "$dir.partial" "$dir"
    # Roots of this suite made for another package list or by another version of this file.
    local old
    for old in "$release_rootfs_cache/$suite"-*; do
      [ "$old" = "$dir" ] || [ ! -d "$old" ] || release_rootfs_remove "$old"
    done
  fi
  echo "$dir"
}
