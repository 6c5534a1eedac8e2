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
. "$FH_SSH_FTP_ENV"
if [ -n "${FH_SHARE_ENV:-}" ] && [ -f "$FH_SHARE_ENV" ]; then
  . "$FH_SHARE_ENV"
fi
. "$FH_TEST_SERVERS"  # last: each file sets TEST_DIR
work=$(mktemp -d /var/tmp/fhxfer-cli.XXXXXX)
trap 'pkill -f "$work/stall" 2>/dev/null; rm -rf "$work"' EXIT
files=$TEST_DIR/www/files
head -c 3000000 /dev/urandom > "$files/cli.bin"
secret='Pw-9f2!x'
http=http://127.0.0.1:$HTTP_PORT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- exit status per failure class ---------------------------------------------------
# expected-status | arguments (split on spaces; none of them holds one)
cases=(
  "0|get $http/files/cli.bin $work/ok.bin"
  "0|put $files/cli.bin $http/upload/cli-up.bin"
  "1|get $http/files/cli.bin"
  "1|get $http/files/cli.bin $work/x --frobnicate"
  "1|status twelve"
  "1|watch --interval 5"
  "1|nosuchcommand"
  "2|get nfs://127.0.0.1 $work/x"
  "2|parse http://"
  "2|size http://"
  "3|size tftp://127.0.0.1:1/cli.bin"
  "3|get $http/files/missing.bin $work/missing.bin"
  "3|get ftp://$FTP_USER:wrong$secret@127.0.0.1:$FTP_PORT/cli.bin $work/x"
  "3|get http://127.0.0.1:1/closed-port.bin $work/x"
  "4|status 4000000000"
  "4|delete 0"
  "5|put $work/no-such-source.bin $http/upload/x.bin"
  "5|get $work/no-such-source.bin $work/copy.bin"
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  read -r -a args <<<"${c#*|}"
  "$fhxfer" "${args[@]}" --quiet >"$work/out" 2>&1
  got=$?
  [ "$got" = "$want" ] || fail "fhxfer ${args[*]}: exit $got, want $want: $(head -c 300 "$work/out")"
  # The same command with --json: one JSON document whose "exit" (when present) agrees.
  "$fhxfer" "${args[@]}" --json >"$work/json" 2>/dev/null
  python3 - "$work/json" "$got" <<'EOF' || fail "fhxfer ${args[*]} --json: $(head -c 300 "$work/json")"
import json, sys
docs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert len(docs) == 1, docs
assert docs[0].get("exit", 0) == int(sys.argv[2]) or "exit" not in docs[0], docs
EOF
done
cmp -s "$files/cli.bin" "$work/ok.bin" || fail "get: content differs"
cmp -s "$files/cli.bin" "$TEST_DIR/uploads/cli-up.bin" || fail "put: content differs"
[ ! -e "$work/missing.bin" ] || fail "a failed download left its file"

# --- every command has --help and answers --json with JSON ----------------------------
for cmd in get put download upload parse size tasks status watch delete logo taskservice \
  events log oplog help; do
  "$fhxfer" "$cmd" --help >"$work/help" 2>&1 && grep -q "usage: fhxfer $cmd" "$work/help" &&
    grep -q "^exit status:" "$work/help" || fail "fhxfer $cmd --help"
done
for args in "tasks" "watch --once" "events" "log --last 5" "taskservice" "size $http/files/cli.bin" \
  "parse sftp://u:$secret@127.0.0.1/x"; do
  read -r -a a <<<"$args"
  "$fhxfer" "${a[@]}" --json >"$work/json" 2>"$work/err" || true
  python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$work/json" ||
    fail "fhxfer $args --json is not JSON"
done
[ "$("$fhxfer" size "$http/files/cli.bin")" = 3000000 ] || fail "size"

# --- all tasks from other processes: watch, busy table, delete -------------------------
pids=()
for i in $(seq 1 10); do
  "$fhxfer" get "$http/stall/cli.bin" "$work/stall$i.bin" --quiet >/dev/null 2>&1 &
  pids+=($!)
done
for _ in $(seq 1 100); do  # until all ten are half-way
  n=$("$fhxfer" tasks --json | python3 -c '
import json,sys; print(sum(t["percent"] >= 50 for t in json.load(sys.stdin)["tasks"]))')
  [ "$n" = 10 ] && break
  sleep 0.1
done
[ "$n" = 10 ] || fail "ten stalled transfers: $n seen half-way"
"$fhxfer" get "$http/files/cli.bin" "$work/eleventh.bin" --quiet >/dev/null 2>&1
[ $? = 6 ] || fail "an eleventh task: want exit 6 (busy)"
"$fhxfer" watch --once --json | python3 -c '
import json,sys
doc = json.loads(sys.stdin.readline())
running = [t for t in doc["tasks"] if t["stage"] == 1 and t["percent"] == 50]
assert len(running) == 10, doc' || fail "watch --once does not show the ten running tasks"
"$fhxfer" watch --until-idle --json --interval 50 >"$work/watch" &
watcher=$!
for id in $("$fhxfer" tasks --json | python3 -c '
import json,sys; print(" ".join(str(t["task"]) for t in json.load(sys.stdin)["tasks"]))'); do
  "$fhxfer" delete "$id" || fail "delete $id"
done
for p in "${pids[@]}"; do
  wait "$p"
  [ $? = 4 ] || fail "a transfer whose task was deleted elsewhere: want exit 4"
done
timeout 10 tail --pid="$watcher" -f /dev/null || fail "watch --until-idle did not end"
wait "$watcher" || fail "watch --until-idle failed"
python3 - "$work/watch" <<'EOF' || fail "watch --json lines: $(head -c 400 "$work/watch")"
import json, sys
docs = [json.loads(l) for l in open(sys.argv[1])]
assert docs[-1]["tasks"] == [], docs[-1]
assert max(len(d["tasks"]) for d in docs) == 10
EOF
ls "$work"/stall*.bin >/dev/null 2>&1 && fail "stopped downloads left partial files"

# --- a password sentinel through every protocol --------------------------------------
# A password no server knows goes through each protocol's request, from FHXFER_PASSWORD or
# from --password-file, never on a command line. It must not appear on the command line of
# any process while the requests run (the mount helpers included), nor later in anything
# fhxfer prints, nor in any log, record, event or table kept under /var.
printf '%s\n' "$secret" >"$work/password"
chmod 600 "$work/password"
printf '%s\n' "$secret" >"$work/pattern"
: >"$work/sampling"
while [ -e "$work/sampling" ]; do
  grep -laF -f "$work/pattern" /proc/[0-9]*/cmdline 2>/dev/null
done >"$work/cmdline-hits" &
sampler=$!
outside_uris=(
  "ftp://$FTP_USER@127.0.0.1:$FTP_PORT/cli.bin"
  "sftp://$FTP_USER@127.0.0.1:$SSH_PORT$FTP_HOME/cli.bin"
  "scp://$FTP_USER@127.0.0.1:$SSH_PORT$FTP_HOME/cli.bin"
  "cifs://fhuser@127.0.0.1:${CIFS_PORT:-1}/fhshare/cli.bin"
)
: >"$work/all-output"
n=0
for uri in "${outside_uris[@]}"; do
  for args in "get $uri $work/s.bin" "put $files/cli.bin $uri" "parse $uri" "size $uri" "logo $uri"; do
    read -r -a a <<<"$args"
    # The password comes from the environment and from the file in turn.
    n=$((n + 1))
    if [ $((n % 2)) = 0 ]; then
      FHXFER_PASSWORD=$secret "$fhxfer" "${a[@]}" --quiet >>"$work/all-output" 2>&1
    else
      "$fhxfer" "${a[@]}" --json --password-file "$work/password" >>"$work/all-output" 2>&1
    fi
  done
done
for url in "$http/files/cli.bin" "https://127.0.0.1:$HTTPS_PORT/files/cli.bin"; do
  FHXFER_PASSWORD=$secret "$fhxfer" download "$url" "$work/h.bin" --user u --insecure --quiet \
    >>"$work/all-output" 2>&1 || fail "download with --user NAME and FHXFER_PASSWORD"
  "$fhxfer" upload "$files/cli.bin" "$http/upload/h.bin" --user u --password-file "$work/password" \
    --quiet >>"$work/all-output" 2>&1 || fail "upload with --user NAME and --password-file"
done
rm -f "$work/sampling"
wait "$sampler"
[ -s "$work/cmdline-hits" ] && fail "the password stood on a command line: $(head -3 "$work/cmdline-hits")"
grep -qE 'szPassword( +|": ")\*\*\*' "$work/all-output" ||
  fail "parse did not see the outside password"
# Two passwords for one request are refused.
"$fhxfer" parse "ftp://u:p@127.0.0.1/x" --password-file "$work/password" >/dev/null 2>&1
[ $? = 1 ] || fail "a URI password and --password-file: want exit 1"

# The same requests with the password inside the URI: still never printed.
for uri in "ftp://$FTP_USER:$secret@127.0.0.1:$FTP_PORT/cli.bin" \
  "sftp://$FTP_USER:$secret@127.0.0.1:1/x.bin" "cifs://user:$secret@127.0.0.1:1/share/x.bin"; do
  for args in "get $uri $work/s.bin" "put $files/cli.bin $uri" "parse $uri" "size $uri"; do
    read -r -a a <<<"$args"
    "$fhxfer" "${a[@]}" >>"$work/all-output" 2>&1
    "$fhxfer" "${a[@]}" --json >>"$work/all-output" 2>&1
  done
done
for args in "events --last 0" "log --last 0" "oplog" "tasks" "watch --once" "taskservice"; do
  read -r -a a <<<"$args"
  "$fhxfer" "${a[@]}" >>"$work/all-output" 2>&1
  "$fhxfer" "${a[@]}" --json >>"$work/all-output" 2>&1
done
if grep -qF -- "$secret" "$work/all-output"; then
  fail "a password was printed: $(grep -F -- "$secret" "$work/all-output" | head -3)"
fi
kept=$(grep -rlaF -f "$work/pattern" /var/log /var/lib /var/lock /var/uploadDownload* /var/confbup_* \
  2>/dev/null)
[ -z "$kept" ] || fail "the password was kept in: $kept"

if [ "$failures" = 0 ]; then
  echo "fhxfer_cli_test: all passed"
fi
exit $((failures > 0))
