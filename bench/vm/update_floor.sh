# update -u against the erase+write+read floor on nandsim with a NAND's
# real timings, side by side, for each upgrade image (random: random bytes;
# ubi: a kernel padded with 0xFF and a UBI image; signed: random signed, on
# a unit that trusts its key): each run restores the
# bank-1 boot settings (untimed), then times update -u installing the image
# into ker2 and fs2 and flash_floor erasing, writing and reading back the
# same bytes there (every page, empty or not), then update -u - installing
# the same image piped in by cat. After both images, as many saves of the
# boot environment (update -D) as an install of both makes (the file
# "saves"): the floor of what a run must do beyond the partitions. Prints
# "@@BENCH <image> <run> update <s> floor <s> stream <s>" per image and run,
# followed by "baseline <s> baseline_stream <s>" when /bin/update-baseline
# (another revision) is there, and "@@BENCH saves <run> <s>" per run.
NAND_PARTS=2,1,1,16,16,72,72 # ker2 8 MiB, fs2 36 MiB
nandsim_load do_delays=1 access_delay=25 program_delay=250 erase_delay=2 output_cycle=25 input_cycle=25
# Moved, so that each image is held in memory once.
images="random ubi signed"
for image in $images; do mv "$VM_DATA/$image.bin" "/dev/shm/$image.bin"; done

# A unit with keys checks the signed image's signature and every block
# before it is used; the others are installed on a unit without keys.
trust() { # image
    rm -rf /etc/upfw
    if [ "$1" = signed ]; then
        mkdir -p /etc/upfw/keys
        cp "$VM_DATA/release.pub" /etc/upfw/keys/release.pub
    fi
}
trap 'rm -rf /etc/upfw' EXIT

# use IMAGE: puts it where the camera gets its upgrade image.
current=
use() {
    [ -z "$current" ] || mv /dev/shm/updateFM.bin "/dev/shm/$current.bin"
    mv "/dev/shm/$1.bin" /dev/shm/updateFM.bin
    current=$1
}

# Seconds since boot, to the hundredth.
now() { cut -d' ' -f1 /proc/uptime; }

seconds() { # end start
    echo "$1 $2" | awk '{ printf "%.2f", $1 - $2 }'
}

# "offset" or "size" of the partition's entry, from update's own listing.
listed() { # name field
    awk -v p="$1" -v f="$2" '$0 ~ "^Update " p " " { k = 1 } k && $1 == f { print $3; exit }' /tmp/update.out
}

# timed COMMAND...: runs it with its output in /tmp/update.out and
# /tmp/update.err and leaves its time in $took; a failure ends the run.
timed() {
    t0=$(now)
    "$@" >/tmp/update.out 2>/tmp/update.err
    status=$?
    took=$(seconds "$(now)" "$t0")
    if [ "$status" != 0 ]; then
        cat /tmp/update.out /tmp/update.err
        fail "$*: status $status"
    fi
}

piped_update() {
    cat /dev/shm/updateFM.bin | update -u -
}

piped_baseline() {
    cat /dev/shm/updateFM.bin | update-baseline -u -
}

# The saves of an install, each of both environment copies.
saves() {
    n=1
    while [ "$n" -le "$(cat "$VM_DATA/saves")" ]; do
        update -D "$n" || return 1
        n=$((n + 1))
    done
}

i=1
runs=$(cat "$VM_DATA/runs")
while [ "$i" -le "$runs" ]; do
    for image in $images; do
        use "$image"
        trust "$image"
        baseline=
        if [ -x /bin/update-baseline ]; then
            unit_bank1
            timed update-baseline -u
            baseline=" baseline $took"
            unit_bank1
            timed piped_baseline
            baseline="$baseline baseline_stream $took"
        fi
        unit_bank1
        timed update -u
        file=$took
        ker_off=$(listed ker2 offset) ker_size=$(listed ker2 size)
        fs_off=$(listed fs2 offset) fs_size=$(listed fs2 size)
        timed flash_floor /dev/shm/updateFM.bin /dev/mtd4 "$ker_off" "$ker_size" /dev/mtd6 "$fs_off" "$fs_size"
        floor=$took
        unit_bank1
        timed piped_update
        echo "@@BENCH $image $i update $file floor $floor stream $took$baseline"
    done
    trust none
    timed saves
    echo "@@BENCH saves $i $took"
    i=$((i + 1))
done
