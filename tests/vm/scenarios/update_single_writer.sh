# One writer at a time, with the production update on real NAND: an update
# is held (SIGSTOP) while it writes fs2; meanwhile a run of every writing
# kind ends at once with status 221 (-35), naming the holder, and changes
# nothing (flash, result log, no reboot), while -v, --show and -l run as
# usual. Continued, the held run completes. A run killed (SIGKILL) while it
# holds the lock never blocks the next one. The lock is /run/upfw.lock, on
# the tmpfs the start-up mounts at /run.
unit_bank1
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin

# Starts update -u in the background and stops it once it writes fs2;
# its pid in $held.
start_held() {
    : >/tmp/progress
    UPFW_PROGRESS_FD=3 update -u >/tmp/held.out 2>/tmp/held.err 3>/tmp/progress &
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
    expect_eq "$(cat /run/upfw.lock)" "$held" "/run/upfw.lock"
}

# What a second run could have changed.
unit_state() {
    for d in 1 2; do echo "mtd$d $(crc32 </dev/mtd$d)"; done
    # A run writes each partition from its first page.
    for d in 0 3 4 5 6; do echo "mtd$d $(head -c 65536 /dev/mtd$d | crc32)"; done
    ls -l /mnt/nand /dev/shm /run/upfw.lock
    cat /run/upfw.lock
    [ -f /mnt/nand/upfw.log ] && crc32 </mnt/nand/upfw.log
    cat "$VM_REBOOTS" 2>/dev/null
}

busy() { # pid
    printf 'Another update run (pid %s) holds /run/upfw.lock: try again when it has ended\nupdate lock not taken, refused!\n' "$1"
}

start_held
before=$(unit_state)
for args in "-u" "-a" "-N SN-OF-THE-SECOND-RUN" "--bootargs console=ttyS0" "-D 7" "-E 02:00:00:00:00:02" \
    "-S 2" "-S 1" "--confirm"; do
    start=$(date +%s)
    # shellcheck disable=SC2086
    run update $args
    [ $(($(date +%s) - start)) -le 3 ] || fail "update $args waited"
    expect_status 221
    expect_file /tmp/stdout ""
    expect_file /tmp/stderr "$(busy $held)
"
    sleep 0.2 # a reboot request would have come by now
    expect_eq "$(unit_state)" "$before" "the unit after update $args"
done

# Read-only runs go on as usual.
run update -v
expect_status 0
expect_file /tmp/stderr ""
expect_eq "$(head -n1 /tmp/stdout)" "Trevisk update version: 0.1.0.1" "first line of -v"
grep -qx 'ker2:' /tmp/stdout || fail "-v lacks the ker2 record the held run stored"
run update --show
expect_status 0
expect_file /tmp/stderr ""
grep -q "^bootargs=$BOOTARGS_BANK1\$" /tmp/stdout || fail "--show lacks the bank-1 bootargs"
run update -l
expect_status 0
expect_file /tmp/stderr ""
expect_eq "$(unit_state)" "$before" "the unit after the read-only runs"

# Continued, the held run completes as if alone.
kill -CONT $held
wait $held
status=$?
sed 's/^/  held err| /' /tmp/held.err
expect_status 0
expect_eq "$(tail -n1 /tmp/held.err)" "update success!" "last line of the held run"
expect_eq "$(tail -n1 /tmp/progress)" "settings env 1 1 100" "last progress line"
expect_installed_bank2
expect_eq "$(env_value /dev/mtd1 sn)" "" "sn"
[ -f "$VM_REBOOTS" ] && fail "a reboot was requested"

# A run killed while it holds the lock: the next one takes it over. The
# unit still runs bank 1, so its settings go back to bank 1 first.
unit_bank1
start_held
killed=$held
run update -N x
expect_status 221
expect_file /tmp/stderr "$(busy $killed)
"
kill -KILL $killed
wait $killed
expect_eq "$?" 137 "status of the killed run"
expect_eq "$(cat /run/upfw.lock)" "$killed" "/run/upfw.lock after the kill"
run update -u
expect_status 0
expect_result_log 0 "update success!"
[ "$(cat /run/upfw.lock)" != "$killed" ] || fail "/run/upfw.lock still names the killed run"
expect_partition_holds /dev/mtd4 "$VM_DATA/ker.img"
expect_partition_holds /dev/mtd6 "$VM_DATA/fs.img"
run update -N SN-AFTERWARDS
expect_status 0
expect_eq "$(env_value /dev/mtd1 sn)" "SN-AFTERWARDS" "sn"
exit 0
