#!/bin/bash
# NFS and CIFS through the library vs `cp` of the same file through the same kind of
# mount, measured in the same run: download (share to local) and upload (local to share).
#
#   bench/share_bench.sh [SIZE_MIB] [ROUNDS]     (defaults: 1024 MiB, 6 rounds)
#
# Who goes first alternates by round: an even number of rounds lets each side go first
# equally often.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
size=${1:-1024}
rounds=${2:-6}

. "$root/bench/bench-lib.sh"
bench_enter "$@"
. "$FH_SHARE_ENV"
head -c $((size * 1024 * 1024)) /dev/urandom > /var/tmp/src.bin
cp /var/tmp/src.bin "$NFS_ROOT/big.bin"
cp /var/tmp/src.bin "$CIFS_ROOT/big.bin"
mnt=/var/tmp/bench-mnt
mkdir -p "$mnt"

# A command through a fresh mount of the share on $mnt, mount and unmount included, as
# the library does them.
through() {  # mount-args... -- command...
  local margs=()
  while [ "$1" != -- ]; do margs+=("$1"); shift; done
  shift
  mount "${margs[@]}" "$mnt" && "$@" && umount "$mnt"
}

nfs_uri=nfs://127.0.0.1:$NFS_PORT$NFS_EXPORT
cifs_uri=cifs://$CIFS_USER:$CIFS_PASS@127.0.0.1:$CIFS_PORT/$CIFS_SHARE
nfs_mount=(-t nfs -o "nolock,port=$NFS_PORT" "127.0.0.1:$NFS_EXPORT")
cifs_mount=(-t cifs -o "nolock,port=$CIFS_PORT,soft,noserverino,username=$CIFS_USER,password=$CIFS_PASS" "//127.0.0.1/$CIFS_SHARE")
declare -A t
for r in $(seq "$rounds"); do
  for p in nfs cifs; do
    uri_var=${p}_uri; mount_var=${p}_mount[@]
    # Who goes first alternates by round, so that neither side always meets the caches
    # and the writeback the previous transfer left behind.
    for who in $([ $((r % 2)) = 1 ] && echo "lib cp" || echo "cp lib"); do
      rm -f /var/tmp/dl.bin
      if [ "$who" = lib ]; then
        t[$p-dl-lib]+=" $(lib get "${!uri_var}/big.bin" /var/tmp/dl.bin)"
        cmp -s /var/tmp/dl.bin /var/tmp/src.bin || { echo "$p download differs"; exit 1; }
      else
        t[$p-dl-cp]+=" $(seconds through "${!mount_var}" -- cp "$mnt/big.bin" /var/tmp/dl.bin)"
      fi
    done
    for who in $([ $((r % 2)) = 1 ] && echo "lib cp" || echo "cp lib"); do
      if [ "$who" = lib ]; then
        t[$p-ul-lib]+=" $(lib put /var/tmp/src.bin "${!uri_var}/up-$who-$r.bin")"
      else
        t[$p-ul-cp]+=" $(seconds through "${!mount_var}" -- cp /var/tmp/src.bin "$mnt/up-$who-$r.bin")"
      fi
      # Each upload is removed (untimed) before the next one starts, so that both sides
      # find the same free memory: /var is a tmpfs, and an upload that had to take fresh
      # pages while the other's file still held 1 GiB ran slower. The removal goes
      # through the share, so that the server closes what it holds open (removed behind
      # its back, the NFS server keeps the space); fresh names keep caches out of the way.
      through "${!mount_var}" -- rm -f "$mnt/up-$who-$r.bin"
    done
    rm -f /var/tmp/dl.bin
  done
  echo "round $r done" >&2
done
echo "== $size MiB, medians of $rounds rounds (ratio = cp time / library time; >= 1 is as fast as cp)"
for key in nfs-dl nfs-ul cifs-dl cifs-ul; do
  # shellcheck disable=SC2086
  l=$(median ${t[$key-lib]}); c=$(median ${t[$key-cp]})
  awk -v k="$key" -v l="$l" -v c="$c" -v m="$size" 'BEGIN {
    printf "%-8s library %.3fs (%.0f MB/s), cp %.3fs, ratio %.3f\n", k, l, m*1048576/l/1e6, c, c/l }'
  echo "         rounds: library${t[$key-lib]}; cp${t[$key-cp]}"
done
