# update -u against the erase+write+read floor on nandsim with a NAND's
# real timings, side by side: each run restores the bank-1 boot settings
# (untimed), then times update -u installing the image into ker2 and fs2
# and flash_floor erasing, writing and reading back the same bytes there.
# Prints "@@BENCH <run> update <s> floor <s>" per run, followed by
# "baseline <s>" when /bin/update-baseline (another revision) is there.
NAND_PARTS=2,1,1,16,16,72,72 # ker2 8 MiB, fs2 36 MiB
nandsim_load do_delays=1 access_delay=25 program_delay=250 erase_delay=2 output_cycle=25 input_cycle=25
# The image where the camera gets it; moved, so it is held in memory once.
mv "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin

# Seconds since boot, to the hundredth.
now() { cut -d' ' -f1 /proc/uptime; }

# "offset" or "size" of the partition's entry, from update's own listing.
listed() { # name field
    awk -v p="$1" -v f="$2" '$0 ~ "^Update " p " " { k = 1 } k && $1 == f { print $3; exit }' /tmp/update.out
}

i=1
runs=$(cat "$VM_DATA/runs")
while [ "$i" -le "$runs" ]; do
    baseline=
    if [ -x /bin/update-baseline ]; then
        unit_bank1
        t0=$(now)
        update-baseline -u >/tmp/update.out 2>/tmp/update.err || fail "update-baseline -u: status $?"
        baseline=" baseline $(echo "$(now) $t0" | awk '{ printf "%.2f", $1 - $2 }')"
    fi
    unit_bank1
    t0=$(now)
    update -u >/tmp/update.out 2>/tmp/update.err
    status=$?
    t1=$(now)
    if [ "$status" != 0 ]; then
        cat /tmp/update.out /tmp/update.err
        fail "update -u: status $status"
    fi
    ker_off=$(listed ker2 offset) ker_size=$(listed ker2 size)
    fs_off=$(listed fs2 offset) fs_size=$(listed fs2 size)
    t2=$(now)
    flash_floor /dev/shm/updateFM.bin /dev/mtd4 "$ker_off" "$ker_size" /dev/mtd6 "$fs_off" "$fs_size" ||
        fail "flash_floor: status $?"
    t3=$(now)
    echo "@@BENCH $i update $(echo "$t1 $t0" | awk '{ printf "%.2f", $1 - $2 }') floor $(echo "$t3 $t2" | awk '{ printf "%.2f", $1 - $2 }')$baseline"
    i=$((i + 1))
done
