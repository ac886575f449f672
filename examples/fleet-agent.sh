#!/bin/sh
# A fleet agent for the camera: POSIX sh, runs under busybox.
#
#   fleet-agent.sh status        the unit's update state (update --status)
#   fleet-agent.sh install URL   stream the release at URL into update -u -,
#                                then restart the unit to try it
#   fleet-agent.sh confirm       after the restart, once the application is
#                                healthy: end the trial (update --confirm)
#
# Environment: UPDATE (the update program; default update), AGENT_TRIES
# (attempts of one install; default 3), AGENT_RETRY_DELAY (seconds between
# them; default 30), AGENT_REBOOT (run after a successful install; default
# reboot; empty: the caller restarts), AGENT_FETCH (curl or wget; default
# curl when present). On the simulated camera SIM_ROOT is set, and the
# result log is read below it.
#
# Exit status: 0 installed (or confirmed), 1 refused or failed for good
# (retrying cannot help), 2 usage, 3 still failing after AGENT_TRIES
# attempts (a cut stream, a server error, the lock), 4 a trial is running
# and must be confirmed first, 5 the trial failed and the unit fell back.
set -u

UPDATE=${UPDATE:-update}
AGENT_TRIES=${AGENT_TRIES:-3}
AGENT_RETRY_DELAY=${AGENT_RETRY_DELAY:-30}
AGENT_REBOOT=${AGENT_REBOOT-reboot}
result_log=${SIM_ROOT-}/mnt/nand/upfw.log

say() { printf 'agent: %s\n' "$*" >&2; }

# One key of the --status object whose value holds no comma or brace.
json_key() { # json key
    printf '%s' "$1" | sed -n "s/.*\"$2\":\([^,}]*\).*/\1/p"
}

# "BANK BOOTCOUNT" of an armed trial, nothing without one.
trial_of() { # json
    t=$(printf '%s' "$1" | sed -n 's/.*"trial":{\([^}]*\)}.*/\1/p')
    [ -n "$t" ] || return 0
    printf '%s %s\n' "$(json_key "{$t}" bank)" "$(json_key "{$t}" bootcount)"
}

do_status() {
    s=$("$UPDATE" --status) || { say "update --status failed (status $?)"; return 1; }
    printf '%s\n' "$s"
    # shellcheck disable=SC2046 # "BANK BOOTCOUNT" split into two words
    set -- $(trial_of "$s")
    if [ $# = 2 ]; then
        say "running bank $(json_key "$s" running_bank), trial of bank $1 (bootcount $2)"
    else
        say "running bank $(json_key "$s" running_bank), next bank $(json_key "$s" next_bank), no trial"
    fi
}

# The release to standard output; the HTTP status line into $tmp/http.
fetch() { # url
    if [ "${AGENT_FETCH:-}" = wget ] || { [ -z "${AGENT_FETCH:-}" ] && ! command -v curl >/dev/null 2>&1; }; then
        wget -q -S -O - "$1" 2>"$tmp/fetch.err"
        st=$?
        grep '^ *HTTP/' "$tmp/fetch.err" | tail -n 1 >"$tmp/http"
        return $st
    fi
    curl -sS -L --connect-timeout 20 -D "$tmp/headers" "$1" 2>"$tmp/fetch.err"
    st=$?
    grep '^HTTP/' "$tmp/headers" 2>/dev/null | tail -n 1 >"$tmp/http"
    return $st
}

# Progress lines of update (PHASE TARGET DONE TOTAL PERCENT), shown once
# per ten percent.
show_progress() {
    shown=-10
    while read -r phase target _ _ percent; do
        if [ "$percent" -ge $((shown + 10)) ] || [ "$percent" = 100 ]; then
            say "progress $percent% ($phase $target)"
            shown=$percent
        fi
    done
}

# One attempt: 0 installed, 1 for good, 3 worth another attempt, 4 a trial
# to confirm first. POSIX sh has no pipefail: each side of the pipeline
# leaves its status in a file.
attempt() { # url
    rm -f "$result_log" "$tmp/http" "$tmp/headers"
    {
        { fetch "$1"; echo $? >"$tmp/fetch.status"; } |
            UPFW_PROGRESS_FD=3 "$UPDATE" -u - 3>&1 >"$tmp/update.out" 2>"$tmp/update.err"
        echo $? >"$tmp/update.status"
    } | show_progress
    f=$(cat "$tmp/fetch.status") u=$(cat "$tmp/update.status")
    code='' text=''
    if [ -f "$result_log" ]; then
        code=$(tr -d '\000' <"$result_log" | sed -n 1p)
        text=$(tr -d '\000' <"$result_log" | sed -n 2p)
    fi
    http=$(sed -n 's/^ *HTTP\/[0-9.]* \([0-9]*\).*/\1/p' "$tmp/http" 2>/dev/null)

    if [ "$u" = 0 ] && [ "$f" = 0 ]; then
        return 0
    fi
    case $u in
    221) say "another update run holds the lock (-35)"; return 3 ;;
    224) say "a trial boot is running: the start-up must confirm it first (-32)"; return 4 ;;
    esac
    # A stall: update ended the stream itself, so the fetch saw it stop
    # reading (curl 23), but the producer was at fault.
    if grep -q '^No byte of the stream for' "$tmp/update.err"; then
        say "the stream stalled; update ended it (fetch status $f, code $code)"
        return 3
    fi
    # The server's answer first: an error body is no image either way.
    case $http in
    5?? | 408 | 429) say "server error HTTP $http"; return 3 ;;
    [4-9]??) say "the server refused: HTTP $http"; return 1 ;;
    esac
    case $f in
    0)
        # The stream came whole: an empty stream, or an image the unit
        # refuses, cannot verify or cannot write.
        ;;
    23 | 3 | 141)
        # update stopped reading early: it refused the image (curl 23, wget
        # 3: a failed write; 141: a fetch that SIGPIPE ended).
        say "refused by update: code ${code:-none} (status $u): ${text:-$(tail -n 1 "$tmp/update.err")}"
        return 1 ;;
    18 | 56 | 28 | 52 | 7 | 55 | 4 | 1)
        # The transfer broke (curl: partial, receive error, timeout, empty
        # reply, no connection, send error; wget: network failure, busybox
        # wget's any error): update saw a stream that ended early.
        say "the transfer broke (fetch status $f; update status $u, code ${code:-none})"
        return 3 ;;
    *)
        say "the download failed for good (fetch status $f): $(tail -n 1 "$tmp/fetch.err")"
        return 1 ;;
    esac
    if [ -z "$code" ]; then
        say "update failed without a result log (status $u): $(tail -n 1 "$tmp/update.err")"
    else
        say "update failed: code $code (status $u): $text"
    fi
    return 1
}

do_install() { # url
    s=$("$UPDATE" --status) || { say "update --status failed"; return 1; }
    # shellcheck disable=SC2046 # the URL, then BANK and BOOTCOUNT
    set -- "$1" $(trial_of "$s")
    if [ $# = 3 ] && [ "$3" != 0 ]; then
        say "bank $2 is on trial (bootcount $3): confirm it first (fleet-agent.sh confirm)"
        return 4
    fi
    [ $# = 3 ] && say "a pending update of bank $2 (not restarted into) is replaced"
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/fleet-agent.XXXXXX") || return 1
    trap 'rm -rf "$tmp"' EXIT
    n=1
    while :; do
        say "install $1 (attempt $n of $AGENT_TRIES)"
        attempt "$1"
        r=$?
        if [ $r != 3 ] || [ $n -ge "$AGENT_TRIES" ]; then
            break
        fi
        n=$((n + 1))
        sleep "$AGENT_RETRY_DELAY"
    done
    case $r in
    0)
        s=$("$UPDATE" --status)
        say "installed into bank $(json_key "$s" next_bank): restart to try it"
        if [ -n "$AGENT_REBOOT" ]; then
            $AGENT_REBOOT
        fi
        return 0 ;;
    3) say "giving up after $n attempts"; return 3 ;;
    *) return "$r" ;;
    esac
}

do_confirm() {
    n=1
    while :; do
        out=$("$UPDATE" --confirm 2>&1)
        c=$?
        [ -n "$out" ] && printf '%s\n' "$out" >&2
        if [ $c != 221 ] || [ $n -ge "$AGENT_TRIES" ]; then
            break
        fi
        say "another update run holds the lock: again in $AGENT_RETRY_DELAY s"
        n=$((n + 1))
        sleep "$AGENT_RETRY_DELAY"
    done
    case $c in
    0) say "confirmed (or nothing to confirm)"; return 0 ;;
    223) say "the trial failed: the unit fell back to bank $(json_key "$("$UPDATE" --status)" running_bank)"; return 5 ;;
    *) say "update --confirm failed (status $c): nothing was written"; return 1 ;;
    esac
}

case ${1-} in
status) do_status ;;
install) [ $# = 2 ] || { echo "usage: fleet-agent.sh install URL" >&2; exit 2; }
    do_install "$2" ;;
confirm) do_confirm ;;
*) echo "usage: fleet-agent.sh status | install URL | confirm" >&2; exit 2 ;;
esac
