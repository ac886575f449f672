#!/usr/bin/env bash
# fleet_agent_test.sh AGENT SCRIPTS UPDATE_SIM MKUPFW
# The fleet agent (run by busybox sh where there is one, else dash) against
# a release server on 127.0.0.1, on simulated cameras: an install, the
# restart and the confirm; a server killed in the middle of the transfer,
# then the retry; a server error and a stall retried; refusals (the
# unit's and the server's) never retried; a fallback reported.
set -uo pipefail
agent=$1 scripts=$2 update=$3 mkupfw=$4
here=$(dirname "$0")
source "$here/release.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-agent-test.XXXXXX")
servers=
trap 'for p in $servers; do kill $p 2>/dev/null; done; rm -rf "$work"' EXIT
cam=$scripts/sim-camera.sh
if command -v busybox >/dev/null && busybox sh -c : 2>/dev/null; then
    shell="busybox sh"
elif command -v dash >/dev/null; then
    shell=dash
else
    shell=sh
fi
echo "agent runs under: $shell"

mkdir -p "$work/www" "$work/root/etc/upfw"
echo 43.7.0.80 >"$work/root/etc/upfw/min-version"
make_release "$mkupfw" "$work/www/fw.bin" 43.7.0.90 43.7.0.90
make_release "$mkupfw" "$work/www/old.bin" 43.7.0.50 43.7.0.50

# A server for one scenario, serving $work/www from $work/$1/www; its
# requests in $work/$1/requests.log.
serve() { # name [serve.py options]
    local name=$1
    shift
    mkdir -p "$work/$name"
    [ -e "$work/$name/www" ] || ln -s "$work/www" "$work/$name/www"
    rm -f "$work/$name/port"
    python3 "$here/serve.py" "$work/$name/www" "$work/$name/port" "$@" &
    server=$!
    servers="$servers $server"
    for _ in $(seq 400); do [ -s "$work/$name/port" ] && break; sleep 0.05; done
    port=$(cat "$work/$name/port")
}
requests() { cat "$work/$1/requests.log" 2>/dev/null | wc -l; }
run_agent() { # camera command...
    local unit=$1
    shift
    SIM_ROOT=$unit UPDATE=$update AGENT_REBOOT= AGENT_RETRY_DELAY=${delay:-0} $shell "$agent" "$@"
}
status() { SIM_ROOT=$1 "$update" --status; }

# 1. Install, restart into the trial, confirm.
"$cam" create "$work/a" --bootlimit 3 --root "$work/root"
serve a
run_agent "$work/a" install "http://127.0.0.1:$port/fw.bin" 2>"$work/out"
check "install: exit status" 0 $?
check "install: one request" 1 "$(requests a)"
grep -q '^agent: progress 100% (settings env)$' "$work/out"
check "install: progress shown" 0 $?
s=$(status "$work/a")
check "install: next bank 2" 2 "$(status_key "$s" next_bank)"
check "install: last result" '{"code":0' "$(status_key "$s" last_result)"
"$cam" restart "$work/a" >/dev/null
run_agent "$work/a" install "http://127.0.0.1:$port/fw.bin" 2>"$work/out"
check "install on trial: exit status" 4 $?
check "install on trial: nothing fetched" 1 "$(requests a)"
run_agent "$work/a" confirm 2>"$work/out"
check "confirm: exit status" 0 $?
check "confirm: update's answer" "Trial boot of bank 2 confirmed" "$(sed -n 1p "$work/out")"
s=$(status "$work/a")
check "confirm: runs bank 2, no trial" "2 null" "$(status_key "$s" running_bank) $(status_key "$s" trial)"
check "confirm: the new bank's floor" '"43.7.0.90"' "$(status_key "$s" min_version)"

# 2. The server is killed in the middle of the transfer (in the root
# filesystem: 0xc09); the agent tries
# again once one answers on the same port.
"$cam" create "$work/b" --bootlimit 3 --root "$work/root"
serve b --die-after 250000
first=$server
delay=3 run_agent "$work/b" install "http://127.0.0.1:$port/fw.bin" 2>"$work/out" &
agent_pid=$!
for _ in $(seq 200); do kill -0 $first 2>/dev/null || break; sleep 0.05; done
{ wait $first; } 2>/dev/null
check "cut: the server was killed" 137 $?
serve b --port "$port"
wait $agent_pid
check "cut, retry: exit status" 0 $?
grep -q '^agent: the transfer broke (fetch status 18; update status 9, code 3081)$' "$work/out"
check "cut: decoded (curl 18, update 9, 0xc09)" 0 $?
grep -q '^agent: install .* (attempt 2 of 3)$' "$work/out"
check "cut: a second attempt" 0 $?
check "cut: two requests" 2 "$(requests b)"
check "cut, retry: next bank 2" 2 "$(status_key "$(status "$work/b")" next_bank)"

# 3. A server error is retried.
"$cam" create "$work/c" --bootlimit 3 --root "$work/root"
serve c --fail-first 1
run_agent "$work/c" install "http://127.0.0.1:$port/fw.bin" 2>"$work/out"
check "503, retry: exit status" 0 $?
check "503, retry: two requests" 2 "$(requests c)"
grep -q '^agent: server error HTTP 503$' "$work/out"
check "503: decoded" 0 $?

# 4. A server that stalls: update ends the stream after
# UPFW_STREAM_TIMEOUT, and the agent tries again.
"$cam" create "$work/e" --bootlimit 3 --root "$work/root"
serve e --stall-after 100000
UPFW_STREAM_TIMEOUT=1 run_agent "$work/e" install "http://127.0.0.1:$port/fw.bin" 2>"$work/out"
check "stall, retry: exit status" 0 $?
check "stall, retry: two requests" 2 "$(requests e)"
grep -q '^agent: the stream stalled; update ended it (fetch status 23, code 2569)$' "$work/out"
check "stall: decoded (update's timeout, 0xa09)" 0 $?

# 5. Refusals are final: an image below the unit's version floor (update
# stops reading: curl 23) and a release the server does not have.
"$cam" create "$work/d" --bootlimit 3 --root "$work/root"
serve d
run_agent "$work/d" install "http://127.0.0.1:$port/old.bin" 2>"$work/out"
check "refused image: exit status" 1 $?
check "refused image: one request" 1 "$(requests d)"
check "refused image: decoded" \
    "agent: refused by update: code -36 (status 220): version floor not met, image refused!" "$(tail -n 1 "$work/out")"
run_agent "$work/d" install "http://127.0.0.1:$port/none.bin" 2>"$work/out"
check "404: exit status" 1 $?
check "404: one more request" 2 "$(requests d)"
check "404: decoded" "agent: the server refused: HTTP 404" "$(tail -n 1 "$work/out")"
check "refusals: bank 1 still next" 1 "$(status_key "$(status "$work/d")" next_bank)"

# 6. A trial that never gets confirmed: after bootlimit starts the boot
# loader falls back, and the agent's confirm reports it.
"$cam" create "$work/f" --bootlimit 1 --root "$work/root"
serve f
run_agent "$work/f" install "http://127.0.0.1:$port/fw.bin" 2>/dev/null
"$cam" restart "$work/f" >/dev/null
"$cam" restart "$work/f" >/dev/null
run_agent "$work/f" confirm 2>"$work/out"
check "fallback: confirm's exit status" 5 $?
check "fallback: reported" "agent: the trial failed: the unit fell back to bank 1" "$(tail -n 1 "$work/out")"
run_agent "$work/f" status >"$work/json" 2>"$work/out"
check "status: exit status" 0 $?
check "status: the JSON object" "$(status "$work/f")" "$(cat "$work/json")"
check "status: summary" "agent: running bank 1, next bank 1, no trial" "$(cat "$work/out")"

[ $failures = 0 ] && echo "fleet agent: all checks passed"
exit $((failures != 0))
