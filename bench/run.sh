#!/bin/bash
# Every benchmark in one run, printed as one markdown table:
# - each transfer row, download and upload, through the library ("ours": the whole task as
#   fhbench runs it, process start included) beside the best peer a user could pick on the
#   same loopback server and file: the curl CLI (HTTP and HTTPS with a multipart POST for
#   uploads, FTP, TFTP with the library's block sizes), OpenSSH sftp / scp -O and curl (SFTP,
#   SCP), cp through a fresh mount of the same share (NFS, CIFS). The runs of a row are
#   interleaved in rounds, each side once per round and who goes first rotating by round, so
#   that load drift on a shared machine falls on both sides alike. A row reports the median
#   of the per-round ratios peer time / our time (above 1: ours faster) with their min-max,
#   the rounds that ours won (a sign test: of 15 rounds, 3 or fewer or 12 or more is a
#   difference at the 5 % level, anything between is not), and the user+system CPU seconds
#   per GiB of each side's processes (waited-for children included; the FUSE share clients
#   and the servers are counted on neither side). Each run has a twin on a 1 MiB file
#   (FH_BENCH_SMALL MiB; 0: none) right after it, which splits a row's time into what a
#   task costs whatever its size (the 1 MiB times, process start included) and what each
#   further byte costs (the big run less its twin, as a ratio per round and rounds won);
# - the peak resident memory of one process running 10 concurrent downloads of mixed
#   protocols, and of fhredfishd idle and with 10 running tasks;
# - the median and 99th percentile of task start, poll, list and delete (fhbench ops).
#
#   bench/run.sh [SIZE_MIB] [ROUNDS] [TFTP_MIB]     (defaults: 256, 7, 16)
#
# FH_BENCH_ROWS="sftp-get nfs-put ops" runs only the named parts (rows as in the table's
# first column, "mem", "ops"). FH_BENCH_BUILD names the build directory (build-rel).
# FH_BENCH_BASE=DIR adds to every row the same task through DIR/bench/fhbench, the build
# of an unchanged tree (peer "base"), to measure a change against what it replaces.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-256}
rounds=${2:-7}
tsize=${3:-16}
small=${FH_BENCH_SMALL:-1}

. "$root/bench/bench-lib.sh"
bench_enter "$@"
www=$TEST_DIR/www/files
uploads=$TEST_DIR/uploads
# shellcheck disable=SC1090 # the servers' env files
. "$FH_SSH_FTP_ENV"
home=$FTP_HOME
# shellcheck disable=SC1090
. "$FH_SHARE_ENV"
# shellcheck disable=SC1090
. "$FH_TFTP_ENV"
troot=$TEST_DIR/root

wanted() { [ -z "${FH_BENCH_ROWS:-}" ] || [[ " $FH_BENCH_ROWS " == *" $1 "* ]]; }

w=/var/tmp/bench
mnt=$w/mnt
log=$w/commands.log
mkdir -p "$w" "$mnt" "$w/conc"
src=$w/src.bin
tsrc=$w/tsrc.bin
out=$w/out.bin
head -c $((size * 1024 * 1024)) /dev/urandom > "$src"
head -c $((tsize * 1024 * 1024)) /dev/urandom > "$tsrc"
for d in "$www" "$home" "$NFS_ROOT" "$CIFS_ROOT"; do cp "$src" "$d/big.bin"; done
cp "$tsrc" "$troot/tbig.bin"
# The twins' files: every command and check of a row, with big.bin and src.bin (tsrc.bin)
# renamed, is its twin (see twin).
if [ "$small" -gt 0 ]; then
  head -c $((small * 1024 * 1024)) /dev/urandom > "$w/ssrc.bin"
  head -c $((small * 1024 * 1024)) /dev/urandom > "$w/tssrc.bin"
  for d in "$www" "$home" "$NFS_ROOT" "$CIFS_ROOT"; do cp "$w/ssrc.bin" "$d/small.bin"; done
  cp "$w/tssrc.bin" "$troot/tsmall.bin"
fi
twin() { local t=${1//big.bin/small.bin}; echo "${t//src.bin/ssrc.bin}"; }

cred=$FTP_USER:$FTP_PASS
http=http://127.0.0.1:$HTTP_PORT
https=https://127.0.0.1:$HTTPS_PORT
ftp=ftp://127.0.0.1:$FTP_PORT
# shellcheck disable=SC2034 # read as ${!p}
sftp=sftp://127.0.0.1:$SSH_PORT$home
# shellcheck disable=SC2034
scp=scp://127.0.0.1:$SSH_PORT$home
tftp=tftp://127.0.0.1:$TFTP_PORT
nfs=nfs://127.0.0.1:$NFS_PORT$NFS_EXPORT
cifs=cifs://$CIFS_USER:$CIFS_PASS@127.0.0.1:$CIFS_PORT/$CIFS_SHARE
ssh_opts="-q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
openssh() { sshpass -p "$FTP_PASS" "$@"; }  # TOOL ARGS...: OpenSSH's client with the password
# The same multipart form as the library posts.
form="-F sendfile=@$src -F filename=postit2.c -F submit=send"
# shellcheck disable=SC2034 # read through "through"
nfs_mount=(-t nfs -o "nolock,port=$NFS_PORT" "127.0.0.1:$NFS_EXPORT")
# shellcheck disable=SC2034
cifs_mount=(-t cifs -o "nolock,port=$CIFS_PORT,soft,noserverino,username=$CIFS_USER,password=$CIFS_PASS"
  "//127.0.0.1/$CIFS_SHARE")

# through nfs|cifs COMMAND...: the command through a fresh mount of the share on $mnt,
# mount and unmount included, as the library does them.
through() {
  local m="${1}_mount[@]"
  shift
  mount "${!m}" "$mnt" && "$@" && umount "$mnt"
}

# timed COMMAND-TEXT: runs it (after `eval`); sets wall and cpu (user + system seconds).
timed() {
  local TIMEFORMAT='%3R %3U %3S' user sys
  if ! { time eval "$1" >>"$log" 2>&1; } 2>"$w/time"; then
    echo "failed: $1" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  read -r wall user sys < "$w/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}

table=()
# row KEY BYTES POST OURS [PEER-NAME PEER]...: ROUNDS rounds of our command and each peer's,
# the order rotating by round. POST runs (untimed) after every command: it checks what
# arrived and removes it. Commands are texts for eval; $n numbers the run.
row() {
  local key=$1 bytes=$2 post=$3 r i k side
  shift 3
  wanted "$key" || return 0
  local cmds=("$1") names=(ours)
  # The same command through another build of the library, as one more peer (A/B runs).
  [ -z "${FH_BENCH_BASE:-}" ] || { names+=(base); cmds+=("${1//$fhbench/$FH_BENCH_BASE/bench/fhbench}"); }
  shift
  while [ $# -gt 0 ]; do names+=("$1"); cmds+=("$2"); shift 2; done
  local m=${#cmds[@]}
  declare -A walls=() cpus=() smalls=()
  for r in $(seq "$rounds"); do
    for i in $(seq 0 $((m - 1))); do
      side=$(((i + r) % m))
      n=$((n + 1))
      timed "${cmds[$side]}"
      walls[$side]+=" $wall"
      cpus[$side]+=" $cpu"
      eval "$post" || { echo "$key: wrong or missing result after: ${cmds[$side]}" >&2; exit 1; }
      [ "$small" -gt 0 ] || continue
      n=$((n + 1))
      timed "$(twin "${cmds[$side]}")"
      smalls[$side]+=" $wall"
      eval "$(twin "$post")" || { echo "$key: wrong twin result after: ${cmds[$side]}" >&2; exit 1; }
    done
    echo "$key round $r:${walls[0]##* } ours, $(for k in $(seq 1 $((m - 1))); do echo -n "${walls[$k]##* } ${names[$k]} "; done)" >&2
  done
  for k in $(seq 1 $((m - 1))); do
    table+=("$(awk -v key="$key" -v peer="${names[$k]}" -v b="$bytes" -v ow="${walls[0]}" \
      -v pw="${walls[$k]}" -v oc="${cpus[0]}" -v pc="${cpus[$k]}" -v os="${smalls[0]:-}" \
      -v ps="${smalls[$k]:-}" '
      function med(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
        return (n % 2) ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
      }
      BEGIN {
        n = split(ow, o, " "); split(pw, p, " "); split(oc, c1, " "); split(pc, c2, " ")
        lo = 1e9; hi = 0; so = 0; sp = 0; won = 0
        for (i = 1; i <= n; i++) {
          q[i] = p[i] / o[i]; lo = q[i] < lo ? q[i] : lo; hi = q[i] > hi ? q[i] : hi; won += q[i] > 1
          so += c1[i]; sp += c2[i]; to[i] = o[i]; tp[i] = p[i]
        }
        gib = n * b / 1073741824
        printf "| %s | %s | %.0f | %.0f | **%.2f** (%.2f-%.2f) | %d/%d | %.2f | %.2f | %.2f |",
          key, peer, b / med(to, n) / 1e6, b / med(tp, n) / 1e6, med(q, n), lo, hi, won, n,
          so / gib, sp / gib, (so > 0 ? sp / so : 0)
        if (split(os, s1, " ") == n && split(ps, s2, " ") == n) {
          # Per further byte: each big run less its twin (at least 1 ms, against noise).
          bw = 0
          for (i = 1; i <= n; i++) {
            d1 = o[i] - s1[i]; d2 = p[i] - s2[i]
            pb[i] = (d2 > 0.001 ? d2 : 0.001) / (d1 > 0.001 ? d1 : 0.001); bw += pb[i] > 1
          }
          printf " %.0f | %.0f | **%.2f** | %d/%d |", 1000 * med(s1, n), 1000 * med(s2, n),
            med(pb, n), bw, n
        }
      }')")
  done
}

n=0
B=$((size * 1048576))
TB=$((tsize * 1048576))
fresh="cmp -s $out $src && rm -f $out"
tfresh="cmp -s $out $tsrc && rm -f $out"
row http-get $B "$fresh" "$fhbench get $http/files/big.bin $out" \
  curl "curl -sS -o $out $http/files/big.bin"
row http-put $B "cmp -s $uploads/src.bin $src && rm -f $uploads/src.bin" \
  "$fhbench put $src $http/upload/src.bin" \
  "curl -F" "curl -sS -o /dev/null $form $http/upload/src.bin"
row https-get $B "$fresh" "$fhbench get $https/files/big.bin $out" \
  curl "curl -sS -k -o $out $https/files/big.bin"
row https-put $B "cmp -s $uploads/src.bin $src && rm -f $uploads/src.bin" \
  "$fhbench put $src $https/upload/src.bin" \
  "curl -F" "curl -sS -k -o /dev/null $form $https/upload/src.bin"
row ftp-get $B "$fresh" "$fhbench get ftp://$cred@127.0.0.1:$FTP_PORT/big.bin $out" \
  curl "curl -sS -u $cred -o $out $ftp/big.bin"
up="cmp -s $home/incoming/up\$n.bin $src && rm -f $home/incoming/up\$n.bin"
row ftp-put $B "$up" "$fhbench put $src ftp://$cred@127.0.0.1:$FTP_PORT/incoming/up\$n.bin" \
  curl "curl -sS -u $cred -T $src $ftp/incoming/up\$n.bin"
at="$FTP_USER@127.0.0.1:$home"
ossh="openssh sftp $ssh_opts -P $SSH_PORT"
oscp="openssh scp -O $ssh_opts -P $SSH_PORT"
declare -A openssh_name=([sftp]="OpenSSH sftp" [scp]="OpenSSH scp -O")
declare -A openssh_get=([sftp]="$ossh $at/big.bin $out" [scp]="$oscp $at/big.bin $out")
declare -A openssh_put=([sftp]="echo \"put $src $home/incoming/up\$n.bin\" | $ossh ${at%%:*}"
  [scp]="$oscp $src $at/incoming/up\$n.bin")
for p in sftp scp; do
  ours=$p://$cred@127.0.0.1:$SSH_PORT$home
  row $p-get $B "$fresh" "$fhbench get $ours/big.bin $out" \
    "${openssh_name[$p]}" "${openssh_get[$p]}" curl "curl -sS -k -u $cred -o $out ${!p}/big.bin"
  row $p-put $B "$up" "$fhbench put $src $ours/incoming/up\$n.bin" \
    "${openssh_name[$p]}" "${openssh_put[$p]}" curl "curl -sS -k -u $cred -T $src ${!p}/incoming/up\$n.bin"
done
row tftp-get $TB "$tfresh" "$fhbench get $tftp/tbig.bin $out" \
  "curl blksize 1024" "curl -sS --tftp-blksize 1024 -o $out $tftp/tbig.bin"
row tftp-put $TB "cmp -s $troot/up\$n.bin $tsrc && rm -f $troot/up\$n.bin" \
  "$fhbench put $tsrc $tftp/up\$n.bin" \
  "curl blksize 512" "curl -sS --tftp-blksize 512 -T $tsrc $tftp/up\$n.bin"
# Each upload to a share is removed through the share (untimed) before the next run, so
# that every run finds the same free memory (/var is a tmpfs) and the server closes what it
# holds open; fresh names keep caches out of the way.
for p in nfs cifs; do
  root_var=${p^^}_ROOT
  row $p-get $B "$fresh" "$fhbench get ${!p}/big.bin $out" \
    "cp via mount" "through $p cp $mnt/big.bin $out"
  row $p-put $B "cmp -s ${!root_var}/up\$n.bin $src && through $p rm -f $mnt/up\$n.bin" \
    "$fhbench put $src ${!p}/up\$n.bin" \
    "cp via mount" "through $p cp $src $mnt/up\$n.bin"
done

notes=()
if wanted mem; then
  # Ten downloads at once in one process, every protocol among them.
  line=$("$fhbench" concurrent "$w/conc" "$http/files/big.bin" "$https/files/big.bin" \
    "ftp://$cred@127.0.0.1:$FTP_PORT/big.bin" "sftp://$cred@127.0.0.1:$SSH_PORT$home/big.bin" \
    "scp://$cred@127.0.0.1:$SSH_PORT$home/big.bin" "$tftp/tbig.bin" "$nfs/big.bin" \
    "$cifs/big.bin" "$http/files/big.bin" "sftp://$cred@127.0.0.1:$SSH_PORT$home/big.bin" 2>>"$log")
  for i in 0 1 2 3 4 6 7 8 9; do
    cmp -s "$w/conc/c$i.bin" "$src" || { echo "concurrent download $i differs" >&2; exit 1; }
  done
  cmp -s "$w/conc/c5.bin" "$tsrc" || { echo "concurrent TFTP download differs" >&2; exit 1; }
  rm -f "$w"/conc/*
  kib() { local v=${line#*"$1"=}; echo "${v%% *}"; }
  notes+=("Memory, one process with 10 concurrent downloads (HTTP x2, HTTPS, FTP, SFTP x2, SCP, TFTP, NFS, CIFS): peak RSS $(kib rss_peak_kib) KiB (idle $(kib rss_base_kib) KiB), $((($(kib rss_peak_kib) - $(kib rss_base_kib)) / 10)) KiB per task.")

  # fhredfishd: idle, then with ten tasks that stay running (/stall/ sends half of each
  # file, then holds the connection open).
  rf_up "$w/rf" "$w/rf-images"
  rf_client touch
  idle=$(rf_status VmRSS)
  uris=()
  for i in $(seq 0 9); do
    head -c $((8 * 1024 * 1024)) /dev/urandom > "$www/run$i.bin"
    uris+=("$http/stall/run$i.bin")
  done
  rf_client start "${uris[@]}" >/dev/null
  busy=$(rf_status VmRSS)
  threads=$(rf_status Threads)
  rf_client delete-all
  notes+=("Memory, fhredfishd: idle $idle KiB RSS; with 10 running tasks $busy KiB ($threads threads), $(((busy - idle) / 10)) KiB per task.")
fi

if wanted ops; then
  head -c $((2 * 1024 * 1024)) /dev/urandom > "$www/live.bin"
  # Live tasks stall mid-download; the started-and-deleted task fails at once (nothing
  # listens on port 1).
  ops=$("$fhbench" ops 2000 "$http/stall/live.bin" "http://127.0.0.1:1/none" 2>>"$log")
fi

echo
echo "Measured $(date -u +%F) on $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), $(uname -sr), loopback servers; $size MiB files (TFTP $tsize MiB), $rounds rounds per row."
if [ ${#table[@]} -gt 0 ]; then
  echo
  head="| row | peer | ours MB/s | peer MB/s | time ratio peer/ours, median (min-max) | rounds ours faster | CPU s/GiB ours | CPU s/GiB peer | CPU ratio peer/ours |"
  rule="|---|---|---|---|---|---|---|---|---|"
  if [ "$small" -gt 0 ]; then
    head+=" $small MiB task ms ours | $small MiB task ms peer | per-byte time ratio | per-byte rounds ours faster |"
    rule+="---|---|---|---|"
  fi
  echo "$head"
  echo "$rule"
  printf '%s\n' "${table[@]}"
fi
if [ -n "${ops:-}" ]; then
  echo
  echo "| task operation | live tasks | median µs | 99th percentile µs |"
  echo "|---|---|---|---|"
  sed -E 's/^op=(\S+) live=(\S+) n=\S+ median_us=(\S+) p99_us=(\S+)$/| \1 | \2 | \3 | \4 |/' <<<"$ops"
fi
for note in ${notes[@]+"${notes[@]}"}; do
  echo
  echo "$note"
done
