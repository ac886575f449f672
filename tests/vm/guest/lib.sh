# Helpers for the scenarios, loaded by the guest's init and by every
# scenario's shell. A scenario fails by calling fail (or by a non-zero exit);
# its first reason goes into the result line.
VM_REASON=/run/vm-reason
VM_REBOOTS=/run/reboot-requests # one line per "reboot" run in the scenario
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

# --- The unit's boot environment and result log -------------------------

# Boot settings of a unit running bank 1.
BOOTARGS_BANK1="mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
BOOTCMD_BANK1="nand read 0x80007fc0 ker1 0x800000; bootm 0x80007fc0"
# And after an update from bank 1.
BOOTARGS_BANK2="mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
BOOTCMD_BANK2="nand read 0x80007fc0 ker2 0x800000; bootm 0x80007fc0"

# Stores the bank-1 boot settings through update's own options.
unit_bank1() {
    run update --bootargs "$BOOTARGS_BANK1" --bootcmd "$BOOTCMD_BANK1"
    expect_status 0
}

ENV_COPY_SIZE=262144

# The entries of the environment copy on DEV, one per line, as stored.
env_entries() { # dev
    head -c $ENV_COPY_SIZE "$1" | tail -c $((ENV_COPY_SIZE - 5)) | tr '\0' '\n' | sed '/^$/,$d'
}

env_value() { # dev name
    env_entries "$1" | sed -n "s/^$2=//p" | tail -n1
}

env_flag() { # dev
    od -An -tu1 -j4 -N1 "$1" | tr -d ' '
}

# One byte of the given value, and a 32-bit number (hexadecimal digits)
# little-endian, on standard output.
put_byte() { # value
    printf "\\$(printf %03o "$1")"
}
put_le32() { # hex
    v=$((0x$1))
    put_byte $((v & 255))
    put_byte $((v >> 8 & 255))
    put_byte $((v >> 16 & 255))
    put_byte $((v >> 24 & 255))
}

# Stores NAME=VALUE entries as the boot loader's own save would: env1's
# entries with these replaced or added, into both copies with the next two
# counters (env2 first).
env_put() { # name=value...
    env_entries /dev/mtd1 >/tmp/env-entries
    for kv in "$@"; do
        grep -v "^${kv%%=*}=" /tmp/env-entries >/tmp/env-entries.new
        echo "$kv" >>/tmp/env-entries.new
        mv /tmp/env-entries.new /tmp/env-entries
    done
    tr '\n' '\0' </tmp/env-entries >/tmp/env-data
    head -c $((ENV_COPY_SIZE - 5 - $(wc -c </tmp/env-data))) /dev/zero >>/tmp/env-data
    crc=$(crc32 </tmp/env-data)
    f=$(env_flag /dev/mtd1)
    for copy in 2 1; do
        { put_le32 "$crc"; put_byte $(((f + 3 - copy) % 256)); cat /tmp/env-data; } >/tmp/env-copy
        expect_probe "erase ok 0" erase /dev/mtd$copy 0 0x80000
        expect_probe "write-file ok $ENV_COPY_SIZE" write-file /dev/mtd$copy 0 /tmp/env-copy
    done
}

# The copy on DEV carries a CRC that matches its data area; prints the CRC.
env_expect_good_copy() { # dev
    stored=$(od -An -tx4 -N4 "$1" | tr -d ' ')
    computed=$(mtd_probe read "$1" 5 $((ENV_COPY_SIZE - 5)) | sed -n 's/.*crc=0x\([0-9a-f]*\).*/\1/p')
    echo "$1: crc word $stored, data crc $computed, flag $(env_flag "$1")"
    [ -n "$stored" ] && [ "$stored" = "$computed" ] || fail "$1: stored CRC $stored, data CRC $computed"
}

# Both copies good, holding the same data, copy 1 (env2) one save behind.
env_expect_both_copies() {
    env_expect_good_copy /dev/mtd1
    c0=$computed
    env_expect_good_copy /dev/mtd2
    expect_eq "$computed" "$c0" "data CRC of env2 against env1"
    f0=$(env_flag /dev/mtd1)
    f1=$(env_flag /dev/mtd2)
    expect_eq "$(((f1 + 1) % 256))" "$f0" "flag of env1 against env2 + 1"
}

# First line of the result log's first (1) or second (2) 256-byte block.
log_block() { # file 1|2
    dd if="$1" bs=256 skip=$(($2 - 1)) count=1 2>/dev/null | tr '\0' '\n' | head -n1
}

expect_result_log() { # code message-line
    [ -f /mnt/nand/upfw.log ] || fail "no /mnt/nand/upfw.log"
    expect_eq "$(wc -c </mnt/nand/upfw.log | tr -d ' ')" 512 "size of the result log"
    expect_eq "$(log_block /mnt/nand/upfw.log 1)" "$1" "result log code"
    expect_eq "$(log_block /mnt/nand/upfw.log 2)" "$2" "result log message"
}

# A partition's good blocks hold FILE from offset 0 (bad blocks skipped),
# and the rest of its last page is 0xFF.
expect_partition_holds() { # dev file
    size=$(wc -c <"$2" | tr -d ' ')
    padded=$(((size + 2047) / 2048 * 2048))
    mtd_probe dump-good "$1" $padded >/tmp/partition || fail "cannot read back $1"
    { cat "$2"; head -c $((padded - size)) /dev/zero | tr '\0' '\377'; } >/tmp/expected-partition
    cmp /tmp/partition /tmp/expected-partition || fail "$1 does not hold $2"
}

# What a successful update -u from bank 1 leaves: ker2 and fs2 hold
# $VM_DATA/ker.img and fs.img, both environment copies name bank 2 and the
# mark of an incomplete bank is gone.
expect_installed_bank2() {
    expect_result_log 0 "update success!"
    expect_partition_holds /dev/mtd4 "$VM_DATA/ker.img"
    expect_partition_holds /dev/mtd6 "$VM_DATA/fs.img"
    env_expect_both_copies
    expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK2" "bootargs"
    expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK2" "bootcmd"
    expect_eq "$(env_value /dev/mtd1 upfw_incomplete)" "" "upfw_incomplete"
}

# Seeing later that a partition was not touched: a marked first page.
mark_partition() { # dev
    expect_probe "write ok 2048" write "$1" 0 2048 0x5a
}

expect_partition_marked() { # dev
    expect_probe "read ok 2048 crc=0x$(head -c 2048 /dev/zero | tr '\0' 'Z' | crc32) erased=0" read "$1" 0 2048
}

# --- update --status --------------------------------------------------------

# The line update --status prints, from its values as JSON texts; the last
# four default to no incomplete bank, both environment copies good and no
# bit-flip met by the last install's read-backs.
status_line() { # running next trial uboot ker1 ker2 fs1 fs2 keys min_version last_result [incomplete interrupted boot_env bitflips]
    printf '{"format":1,"running_bank":%s,"next_bank":%s,"trial":%s,' "$1" "$2" "$3"
    printf '"partitions":{"uboot":%s,"ker1":%s,"ker2":%s,"fs1":%s,"fs2":%s},' "$4" "$5" "$6" "$7" "$8"
    printf '"keys":%s,"min_version":%s,"last_result":%s,' "$9" "${10}" "${11}"
    printf '"incomplete_bank":%s,"interrupted":%s,"boot_env":"%s",' "${12:-null}" "${13:-false}" "${14:-both}"
    printf '"readback_bitflips":%s}' "${15:-0}"
}

# A partition's record as --status shows it: the image entry's version, the
# size of the component FILE as written (whole pages), and the date every
# image of these scenarios carries.
status_record() { # version file
    printf '{"version":"%s","size":%s,"date":"2026-12-15"}' "$1" "$(wc -c <"$2" | tr -d ' ')"
}

status_result() { # code message
    printf '{"code":%s,"message":"%s"}' "$1" "$2"
}

# update --status prints exactly EXPECTED and a newline, nothing else.
expect_update_status() { # expected
    run update --status
    expect_status 0
    expect_file /tmp/stderr ""
    expect_file /tmp/stdout "$1
"
}

# --- Streams --------------------------------------------------------------

# slow_producer FILE BYTES PAUSE: writes FILE to standard output BYTES at a
# time with a pause of PAUSE seconds after each piece, as a slow link would.
# Its process id is kept in /tmp/producer.pid and the number of pieces
# written so far in /tmp/producer.at.
slow_producer() {
    rm -f /tmp/producer.pid /tmp/producer.at
    exec sh -c '
        echo $$ >/tmp/producer.pid
        size=$(wc -c <"$1")
        i=0
        while [ $((i * $2)) -lt "$size" ]; do
            dd if="$1" bs="$2" skip=$i count=1 2>/dev/null || exit 1
            i=$((i + 1))
            echo $i >/tmp/producer.at
            sleep "$3" </dev/null >/dev/null
        done' slow_producer "$@"
}

# streamed_update FILE BYTES PAUSE: update -u - reading FILE from a slow
# producer through a pipe.
streamed_update() {
    (slow_producer "$@") | update -u -
}

# start_held [COMMAND...]: starts COMMAND -u (update unless given) in the
# background and stops it once it writes fs2; its pid in $held.
start_held() {
    [ $# -gt 0 ] || set -- update
    : >/tmp/progress
    UPFW_PROGRESS_FD=3 "$@" -u >/tmp/held.out 2>/tmp/held.err 3>/tmp/progress &
    held=$!
    n=0
    until grep -q '^write fs2 ' /tmp/progress; do
        if ! alive $held; then
            sed 's/^/  held out| /' /tmp/held.out
            sed 's/^/  held err| /' /tmp/held.err
            fail "update -u ended before it wrote fs2"
        fi
        n=$((n + 1))
        [ $n -le 6000 ] || fail "update -u never wrote fs2"
        sleep 0.01
    done
    kill -STOP $held
    n=0
    until grep -q ') T ' /proc/$held/stat; do
        n=$((n + 1))
        [ $n -le 500 ] || fail "update -u (pid $held) did not stop"
        sleep 0.01
    done
    grep -q '^settings ' /tmp/progress && fail "update -u stored its settings before it was held"
    echo "update -u (pid $held) held after the progress line: $(tail -n1 /tmp/progress)"
    expect_eq "$(lock_holders)" "$held" "the holder of /dev/mtd1's lock"
}

# The pids that hold an flock on /dev/mtd1 (update's single-writer lock),
# from the kernel's lock table; waiters are left out.
lock_holders() {
    file=$(stat -L -c '%d %i' /dev/mtd1 | {
        read -r dev ino
        printf '%02x:%02x:%s' $((dev >> 8 & 0xfff)) $((dev & 0xff | dev >> 12 & 0xfff00)) "$ino"
    })
    awk -v file="$file" '$2 == "FLOCK" && $6 == file { print $5 }' /proc/locks
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds,
# for at most SECONDS; fails if it never did.
wait_for() {
    tries=$(($1 * 10))
    shift
    until "$@"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.1
    done
}

reboot_requests() {
    cat "$VM_REBOOTS" 2>/dev/null | wc -l
}

# No "reboot" runs: a request still on its way comes from one (also one
# started in the background), and init records it as soon as it signals.
no_reboot_running() {
    ! grep -qx reboot /proc/[0-9]*/comm 2>/dev/null
}

reboot_requests_are() { # count
    [ "$(reboot_requests)" -eq "$1" ]
}

# expect_reboots COUNT [WHAT]: the requests recorded so far come to COUNT
# once every "reboot" has ended (no fixed wait: the recording is polled).
expect_reboots() {
    wait_for 10 no_reboot_running || fail "a reboot still runs after 10 s"
    wait_for 5 reboot_requests_are "$1"
    expect_eq "$(reboot_requests)" "$1" "${2:-reboot requests}"
}

# A process runs (and is not a zombie waiting to be reaped).
alive() { # pid
    [ -r "/proc/$1/stat" ] && ! grep -q ') Z ' "/proc/$1/stat"
}

# --- UBI ------------------------------------------------------------------

# ubi_attach MTDNUM: loads ubi attaching /dev/mtdMTDNUM (as a unit booting
# with ubi.mtd= does) and ubifs with the compressors it needs at load; the
# volume is then /dev/ubi0_0, ubi0:rootfs.
ubi_attach() {
    for m in $(cat /lib/modules/ubi-order); do
        grep -q "^$m " /proc/modules && continue
        case $m in
            ubi) insmod /lib/modules/ubi.ko "mtd=$1" || fail "insmod ubi mtd=$1" ;;
            *) insmod "/lib/modules/$m.ko" || fail "insmod $m" ;;
        esac
    done
    wait_for 10 test -c /dev/ubi0_0 || { mdev -s; test -c /dev/ubi0_0; } || fail "no /dev/ubi0_0 after attaching mtd$1"
}

# ubi_detach: unloads ubifs and ubi, so that nandsim can be reloaded.
ubi_detach() {
    rmmod ubifs 2>/dev/null
    rmmod ubi || fail "rmmod ubi"
}
