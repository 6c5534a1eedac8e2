#!/bin/bash
# fhxfer as a script sees it: the exit status of each failure class, one JSON document
# per command with --json, tasks followed and deleted from other processes, and no
# password in anything the tool prints. Needs the test servers (scripts/run-tests.sh).
#
#   tests/fhxfer_cli_test.sh FHXFER
set -uo pipefail
fhxfer=$1
if [ -z "${FH_TEST_SERVERS:-}" ] || [ -z "${FH_SSH_FTP_ENV:-}" ]; then
  echo "fhxfer_cli_test: test servers not started (scripts/run-tests.sh); skipped"
  exit 0
fi
for env in "$FH_SSH_FTP_ENV" "${FH_SHARE_ENV:-}" "$FH_TEST_SERVERS"; do  # last sets TEST_DIR
  [ -f "$env" ] && . "$env"
done
work=$(mktemp -d /var/tmp/fhxfer-cli.XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
files=$TEST_DIR/www/files
head -c 3000000 /dev/urandom > "$files/cli.bin"
# Unique to this run, so that another run's processes on the machine cannot match it.
secret="Pw-9f2!x$$"
http=http://127.0.0.1:$HTTP_PORT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() { read -r -a a <<<"$1"; shift; "$fhxfer" "${a[@]}" "$@"; }  # arguments split on spaces

# --- exit status per failure class, and the --json document of each command ------------
cases=(  # expected-status|arguments
  "0|get $http/files/cli.bin $work/ok.bin"           "0|put $files/cli.bin $http/upload/cli-up.bin"
  "0|size $http/files/cli.bin"                       "0|parse sftp://u:$secret@127.0.0.1/x"
  "0|tasks" "0|watch --once" "0|events" "0|log --last 5" "0|taskservice"
  "1|get $http/files/cli.bin"                        "1|get $http/files/cli.bin $work/x --frobnicate"
  "1|status twelve" "1|watch --interval 5" "1|nosuchcommand"
  "1|parse ftp://u:p@127.0.0.1/x --password-file $work/password"  # two passwords for one request
  "2|get nfs://127.0.0.1 $work/x" "2|parse http://" "2|size http://"
  "3|size tftp://127.0.0.1:1/cli.bin"                "3|get $http/files/missing.bin $work/missing.bin"
  "4|status 4000000000" "4|delete 0"
  "5|put $work/no-such-source.bin $http/upload/x.bin" "5|get $work/no-such-source.bin $work/copy.bin"
)
(umask 077; printf '%s\n' "$secret" >"$work/password")
for c in "${cases[@]}"; do
  want=${c%%|*}; run "${c#*|}" --quiet >"$work/out" 2>&1; got=$?
  [ "$got" = "$want" ] || fail "fhxfer ${c#*|}: exit $got, want $want: $(head -c 300 "$work/out")"
  # With --json: one document; "ok" and "exit" (where present) agree with the status.
  run "${c#*|}" --json >"$work/json" 2>/dev/null
  python3 - "$work/json" "$want" <<'EOF' || fail "fhxfer ${c#*|} --json: $(head -c 300 "$work/json")"
import json, sys
docs, want = [json.loads(l) for l in open(sys.argv[1]) if l.strip()], int(sys.argv[2])
assert len(docs) == 1 and docs[0].get("exit", 0) == want, docs
assert docs[0].get("ok", want == 0) == (want == 0), docs
EOF
done
cmp -s "$files/cli.bin" "$work/ok.bin" || fail "get: content differs"
cmp -s "$files/cli.bin" "$TEST_DIR/uploads/cli-up.bin" || fail "put: content differs"
[ ! -e "$work/missing.bin" ] || fail "a failed download left its file"
[ "$("$fhxfer" size "$http/files/cli.bin")" = 3000000 ] || fail "size"
for cmd in get put download upload parse size tasks status watch delete logo taskservice \
  events log oplog help; do
  "$fhxfer" "$cmd" --help >"$work/help" 2>&1 && grep -q "usage: fhxfer $cmd" "$work/help" &&
    grep -q "^exit status:" "$work/help" || fail "fhxfer $cmd --help"
done

# --- ten tasks from other processes: watch, busy table, delete -------------------------
tasks() {  # tasks --json | tasks PYTHON-EXPRESSION-OF-t: prints the expression for each task
  python3 -c "import json,sys; print(' '.join(str($1) for t in json.load(sys.stdin)['tasks']))"
}
for i in $(seq 1 10); do
  "$fhxfer" get "$http/stall/cli.bin" "$work/stall$i.bin" --quiet >/dev/null 2>&1 &
  pids+=($!)
done
for _ in $(seq 1 100); do  # until all ten are half-way
  n=$("$fhxfer" tasks --json | tasks 't["percent"] >= 50' | grep -o True | wc -l)
  [ "$n" = 10 ] && break || sleep 0.1
done
[ "$n" = 10 ] || fail "ten stalled transfers: $n seen half-way"
"$fhxfer" get "$http/files/cli.bin" "$work/eleventh.bin" --quiet >/dev/null 2>&1
[ $? = 6 ] || fail "an eleventh task: want exit 6 (busy)"
n=$("$fhxfer" watch --once --json | tasks 't["stage"] == 1 and t["percent"] == 50' | grep -o True | wc -l)
[ "$n" = 10 ] || fail "watch --once shows $n of the ten running tasks"
"$fhxfer" watch --until-idle --json --interval 50 >"$work/watch" &
watcher=$!
for id in $("$fhxfer" tasks --json | tasks 't["task"]'); do
  "$fhxfer" delete "$id" || fail "delete $id"
done
for p in "${pids[@]}"; do
  wait "$p"; [ $? = 4 ] || fail "a transfer whose task was deleted elsewhere: want exit 4"
done
timeout 10 tail --pid="$watcher" -f /dev/null || fail "watch --until-idle did not end"
wait "$watcher" || fail "watch --until-idle failed"
python3 -c 'import json,sys; d = [json.loads(l)["tasks"] for l in open(sys.argv[1])]
assert d[-1] == [] and max(map(len, d)) == 10' "$work/watch" || fail "watch --json: $(head -c 400 "$work/watch")"
ls "$work"/stall*.bin >/dev/null 2>&1 && fail "stopped downloads left partial files"

# --- a password sentinel through every protocol --------------------------------------
# A password no server knows goes through each protocol's request, from FHXFER_PASSWORD or
# --password-file. It must not stand on any process's command line while the requests run
# (mount helpers included), nor in anything fhxfer prints, nor in any file kept under /var.
printf '%s\n' "$secret" >"$work/pattern"
: >"$work/sampling"
while [ -e "$work/sampling" ]; do
  grep -laF -f "$work/pattern" /proc/[0-9]*/cmdline 2>/dev/null
done >"$work/cmdline-hits" &
sampler=$!
: >"$work/all-output"
n=0
for uri in "ftp://$FTP_USER@127.0.0.1:$FTP_PORT/cli.bin" \
  "sftp://$FTP_USER@127.0.0.1:$SSH_PORT$FTP_HOME/cli.bin" \
  "scp://$FTP_USER@127.0.0.1:$SSH_PORT$FTP_HOME/cli.bin" \
  "cifs://fhuser@127.0.0.1:${CIFS_PORT:-1}/fhshare/cli.bin"; do
  for args in "get $uri $work/s.bin" "put $files/cli.bin $uri" "parse $uri" "size $uri" "logo $uri"; do
    n=$((n + 1))  # the password comes from the environment and from the file in turn
    if [ $((n % 2)) = 0 ]; then
      FHXFER_PASSWORD=$secret run "$args" --quiet
    else
      run "$args" --json --password-file "$work/password"
    fi >>"$work/all-output" 2>&1
  done
done
for url in "$http/files/cli.bin" "https://127.0.0.1:$HTTPS_PORT/files/cli.bin"; do
  FHXFER_PASSWORD=$secret "$fhxfer" download "$url" "$work/h.bin" --user u --insecure --quiet \
    >>"$work/all-output" 2>&1 || fail "download with --user NAME and FHXFER_PASSWORD"
  "$fhxfer" upload "$files/cli.bin" "$http/upload/h.bin" --user u --password-file "$work/password" \
    --quiet >>"$work/all-output" 2>&1 || fail "upload with --user NAME and --password-file"
done
rm -f "$work/sampling"; wait "$sampler"
[ -s "$work/cmdline-hits" ] && fail "the password stood on a command line: $(head -3 "$work/cmdline-hits")"
grep -qE 'szPassword( +|": ")\*\*\*' "$work/all-output" || fail "parse did not see the outside password"

# The same requests with the password inside the URI, then every listing: never printed.
for uri in "ftp://$FTP_USER:$secret@127.0.0.1:$FTP_PORT/cli.bin" \
  "sftp://$FTP_USER:$secret@127.0.0.1:1/x.bin" "cifs://user:$secret@127.0.0.1:1/share/x.bin"; do
  for args in "get $uri $work/s.bin" "put $files/cli.bin $uri" "parse $uri" "size $uri"; do
    run "$args"; run "$args" --json
  done >>"$work/all-output" 2>&1
done
for args in "events --last 0" "log --last 0" "oplog" "tasks" "watch --once" "taskservice"; do
  run "$args"; run "$args" --json
done >>"$work/all-output" 2>&1
grep -F -- "$secret" "$work/all-output" | head -3 >"$work/printed"
[ -s "$work/printed" ] && fail "a password was printed: $(cat "$work/printed")"
kept=$(grep -rlaF -f "$work/pattern" /var/log /var/lib /var/lock /var/uploadDownload* /var/confbup_* \
  2>/dev/null)
[ -z "$kept" ] || fail "the password was kept in: $kept"

[ "$failures" = 0 ] && echo "fhxfer_cli_test: all passed"
exit $((failures > 0))
