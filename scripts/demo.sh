#!/bin/bash
# The main job: build the library and its command-line tool, start local servers for all
# eight protocols, and move a file down and up through each with fhxfer, then print what
# happened. Runs in a private mount namespace with fresh tmpfs on /var and /mnt; the
# machine's own are untouched. Exits non-zero if any transfer fails or leaves anything
# behind.
#
#   scripts/demo.sh [SIZE_MIB]      (default 32)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
size_mib=${1:-32}

if [ "${FH_PRIVATE_VAR:-}" != 1 ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fhxfer >/dev/null
  exec "$root/scripts/in-private-var.sh" "$0" "$@"
fi

. "$root/tests/servers/servers.sh"
fh_servers_up
. "$FH_SSH_FTP_ENV"
. "$FH_SHARE_ENV"
. "$FH_TFTP_ENV"
http=$fh_servers_dir
tftp_root=$fh_servers_dir/tftp/root

fhxfer=$build/fhxfer
work=/var/tmp/fh-demo
mkdir -p "$work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/demo.bin"
bytes=$(stat -c %s "$work/demo.bin")
# The same file on every server.
for dir in "$http/www/files" "$FTP_HOME" "$tftp_root" "$NFS_ROOT" "$CIFS_ROOT"; do
  cp "$work/demo.bin" "$dir/demo.bin"
  chmod a+r "$dir/demo.bin"
done

cred=$FTP_USER:$FTP_PASS
# protocol, download URI, upload URI, where the upload lands on the server
plan=(
  "HTTP|http://127.0.0.1:$HTTP_PORT/files/demo.bin|http://127.0.0.1:$HTTP_PORT/upload/up-http.bin|$http/uploads/up-http.bin"
  "HTTPS|https://127.0.0.1:$HTTPS_PORT/files/demo.bin|https://127.0.0.1:$HTTPS_PORT/upload/up-https.bin|$http/uploads/up-https.bin"
  "FTP|ftp://$cred@127.0.0.1:$FTP_PORT/demo.bin|ftp://$cred@127.0.0.1:$FTP_PORT/incoming/up-ftp.bin|$FTP_HOME/incoming/up-ftp.bin"
  "SFTP|sftp://$cred@127.0.0.1:$SSH_PORT$FTP_HOME/demo.bin|sftp://$cred@127.0.0.1:$SSH_PORT$FTP_HOME/incoming/up-sftp.bin|$FTP_HOME/incoming/up-sftp.bin"
  "SCP|scp://$cred@127.0.0.1:$SSH_PORT$FTP_HOME/demo.bin|scp://$cred@127.0.0.1:$SSH_PORT$FTP_HOME/incoming/up-scp.bin|$FTP_HOME/incoming/up-scp.bin"
  "TFTP|tftp://127.0.0.1:$TFTP_PORT/demo.bin|tftp://127.0.0.1:$TFTP_PORT/up-tftp.bin|$tftp_root/up-tftp.bin"
  "NFS|nfs://127.0.0.1:$NFS_PORT$NFS_EXPORT/demo.bin|nfs://127.0.0.1:$NFS_PORT$NFS_EXPORT/up-nfs.bin|$NFS_ROOT/up-nfs.bin"
  "CIFS|cifs://$CIFS_USER:$CIFS_PASS@127.0.0.1:$CIFS_PORT/$CIFS_SHARE/demo.bin|cifs://$CIFS_USER:$CIFS_PASS@127.0.0.1:$CIFS_PORT/$CIFS_SHARE/up-cifs.bin|$CIFS_ROOT/up-cifs.bin"
)

rows=()
failed=0
run() {  # protocol direction landed-file fhxfer-args...
  local proto=$1 dir=$2 got=$3
  shift 3
  local t0 t1 result=ok
  t0=$(date +%s.%N)
  if [ -t 2 ]; then  # a person watching: fhxfer's own progress bar
    echo "$proto $dir" >&2
    "$fhxfer" "$@" >/dev/null || result=FAILED
  else
    "$fhxfer" "$@" --quiet >/dev/null 2>>"$work/fhxfer-trace.log" || result=FAILED
  fi
  t1=$(date +%s.%N)
  if [ "$result" = ok ] && ! cmp -s "$got" "$work/demo.bin"; then result="FAILED (content)"; fi
  [ "$result" = ok ] || failed=1
  rows+=("$(awk -v p="$proto" -v d="$dir" -v b="$bytes" -v a="$t0" -v z="$t1" -v r="$result" \
    'BEGIN { s = z - a; printf "%-8s %-9s %12d %8.2f %9.1f  %s", p, d, b, s, b / s / 1e6, r }')")
  printf '%s\n' "${rows[-1]}"
}

echo "== fhxfer against local servers: $bytes bytes each way"
printf '%-8s %-9s %12s %8s %9s  %s\n' protocol direction bytes seconds MB/s result
for entry in "${plan[@]}"; do
  IFS='|' read -r proto down up landed <<<"$entry"
  rm -f "$work/got.bin" "$landed"
  run "$proto" download "$work/got.bin" get "$down" "$work/got.bin"
  run "$proto" upload "$landed" put "$work/demo.bin" "$up"
done

echo
echo "== summary"
printf '%-8s %-9s %12s %8s %9s  %s\n' protocol direction bytes seconds MB/s result
printf '%s\n' "${rows[@]}"
shopt -s nullglob
left=(/var/uploadDownload*.progress /var/confbup_*)
if [ ${#left[@]} -gt 0 ]; then
  echo "left behind: ${left[*]}"
  failed=1
fi
[ "$failed" = 0 ] && echo "all transfers succeeded, nothing left behind"
exit $failed
