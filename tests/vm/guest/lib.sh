# Helpers for the scenarios, loaded by the guest's init and by every
# scenario's shell. A scenario fails by calling fail (or by a non-zero exit);
# its first reason goes into the result line.
VM_REASON=/run/vm-reason
VM_SCENARIO_TIMEOUT=120
. /vm/config

# Partition sizes in erase blocks: uboot env1 env2 ker1 ker2 fs1 fs2. With
# 512 KiB blocks, ker2 is chip blocks 20..35 and fs2 blocks 68..99.
NAND_PARTS=2,1,1,16,16,32,32

fail() {
    echo "FAIL: $*"
    [ -s "$VM_REASON" ] || echo "$*" >"$VM_REASON"
    exit 1
}

# Reloads nandsim with a fresh, empty flash; arguments are extra nandsim
# parameters (badblocks=, weakblocks=, gravepages=, all in chip units).
# The kernel's own /proc/mtd text is kept in /run/kernel-mtd; /proc/mtd
# itself shows the unit's partition names.
nandsim_load() {
    umount /proc/mtd 2>/dev/null
    if grep -q '^nandsim ' /proc/modules; then
        rmmod nandsim || fail "rmmod nandsim"
    fi
    # shellcheck disable=SC2086
    insmod /lib/modules/nandsim.ko $NANDSIM_ID parts=$NAND_PARTS "$@" || fail "insmod nandsim $*"
    n=0
    while [ ! -c /dev/mtd6 ]; do
        [ -d /sys/class/mtd/mtd6 ] && mdev -s
        n=$((n + 1))
        [ $n -le 50 ] || fail "no /dev/mtd6 after loading nandsim"
        sleep 0.1
    done
    cat /proc/mtd >/run/kernel-mtd
    mount --bind /vm/proc-mtd /proc/mtd || fail "bind-mount /proc/mtd"
}

# Ends what a scenario left running (init itself and kernel threads stay).
kill_leftovers() {
    for d in /proc/[0-9]*; do
        p=${d#/proc/}
        [ "$p" = 1 ] && continue
        [ -n "$(cat "$d/cmdline" 2>/dev/null)" ] && kill -9 "$p" 2>/dev/null
    done
}

# run CMD...: runs it with stdout and stderr kept in /tmp/stdout and
# /tmp/stderr, shows both, and leaves the exit status in $status.
run() {
    echo "\$ $*"
    "$@" >/tmp/stdout 2>/tmp/stderr
    status=$?
    sed 's/^/  out| /' /tmp/stdout
    sed 's/^/  err| /' /tmp/stderr
    echo "  status $status"
}

expect_status() { # expected
    [ "$status" = "$1" ] || fail "status $status, expected $1"
}

expect_eq() { # actual expected what
    [ "$1" = "$2" ] || fail "$3: got '$1', expected '$2'"
}

# expect_file FILE EXPECTED_TEXT: the file holds exactly that text.
expect_file() {
    printf '%s' "$2" >/tmp/expected
    cmp -s "$1" /tmp/expected || {
        diff -u /tmp/expected "$1"
        fail "$1 differs from what was expected"
    }
}

expect_contains() { # file text
    grep -qF -- "$2" "$1" || fail "$1 lacks '$2'"
}

# probe ARGS...: the kernel's answer through mtd_probe; prints its one-line
# result (for example "erase err EIO 5") and keeps it in $answer.
probe() {
    answer=$(mtd_probe "$@" 2>&1)
    echo "probe $*: $answer"
}

expect_probe() { # expected-answer probe-args...
    want=$1
    shift
    probe "$@"
    [ "$answer" = "$want" ] || fail "mtd_probe $*: got '$answer', expected '$want'"
}

# Value of one line "name=value" of a file.
value_of() { # file name
    sed -n "s/^$2=//p" "$1" | head -n1
}
