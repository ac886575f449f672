# One writer at a time, with the production update on real NAND: an update
# is held (SIGSTOP) while it writes fs2; meanwhile a run of every writing
# kind ends at once with status 221 (-35), naming the holder, and changes
# nothing (flash, result log, no reboot), while -v, --show and -l run as
# usual. Continued, the held run completes. A run killed (SIGKILL) while it
# holds the lock never blocks the next one. The lock is an flock on the
# environment device /dev/mtd1 itself; the kernel's /proc/locks names its
# holder.
unit_bank1
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin

# What a second run could have changed.
unit_state() {
    for d in 1 2; do echo "mtd$d $(crc32 </dev/mtd$d)"; done
    # A run writes each partition from its first page.
    for d in 0 3 4 5 6; do echo "mtd$d $(head -c 65536 /dev/mtd$d | crc32)"; done
    ls -l /mnt/nand /dev/shm
    lock_holders
    [ -f /mnt/nand/upfw.log ] && crc32 </mnt/nand/upfw.log
    cat "$VM_REBOOTS" 2>/dev/null
}

busy() { # pid
    printf 'Another update run (pid %s) holds /dev/mtd1: try again when it has ended\nupdate lock not taken, refused!\n' "$1"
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
    wait_for 10 no_reboot_running || fail "a reboot still runs after update $args"
    expect_eq "$(unit_state)" "$before" "the unit after update $args"
done

# Read-only runs go on as usual.
run update -v
expect_status 0
expect_file /tmp/stderr ""
expect_eq "$(head -n1 /tmp/stdout)" "Trevisk update version: 0.1.0.1" "first line of -v"
# The held run's mark took bank 2's records; the new ones wait for its switch.
grep -qx 'ker2:' /tmp/stdout && fail "-v lists a ker2 record while the held run rewrites bank 2"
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
expect_eq "$(lock_holders)" "" "the holders of /dev/mtd1's lock after the kill"
run update -u
expect_status 0
expect_result_log 0 "update success!"
expect_partition_holds /dev/mtd4 "$VM_DATA/ker.img"
expect_partition_holds /dev/mtd6 "$VM_DATA/fs.img"
run update -N SN-AFTERWARDS
expect_status 0
expect_eq "$(env_value /dev/mtd1 sn)" "SN-AFTERWARDS" "sn"
exit 0
