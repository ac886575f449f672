#!/usr/bin/env bash
# Whole-program benchmarks of update -u on the simulated camera, each a
# figure measured side by side in one run:
#  - the time of update -u installing a 64 MiB image (kernel + root
#    filesystem of random bytes) against an I/O floor of standard tools
#    moving the same bytes: the image read once, each partition filled with
#    0xFF and written with the component, then read back; the same for a
#    realistic release (bench/release.sh: a kernel filled with 0xFF to its
#    last block, a UBI image of a small root tree, made by mkfs.ubifs and
#    ubinize for the unit's 128 KiB blocks);
#  - peak resident memory of update -u at a 4 MiB and a 256 MiB image.
#
# Usage: bench/update_bench.sh [--small] [--runs N] [--bin DIR]
#   --small   1 MiB image, a UBI image of a few files, 1 and 8 MiB for
#             memory, one run (CI keeps it working)
#   --runs N  timed runs of each side; the fastest of each is compared (default 3)
#   --bin DIR build tree holding update/update-sim and tools/mkupfw
#             (default build/bench, else build/dev)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/sim-camera.sh"
source "$here/scripts/ubi-image.sh"
source "$here/bench/release.sh"
small=0
runs=3
bin=
while [ $# -gt 0 ]; do
    case $1 in
    --small) small=1 runs=1 ;;
    --runs) runs=$2; shift ;;
    --bin) bin=$2; shift ;;
    *) echo "usage: $0 [--small] [--runs N] [--bin DIR]" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$bin" ]; then
    for b in "$here/build/bench" "$here/build/dev"; do
        [ -x "$b/update/update-sim" ] && { bin=$b; break; }
    done
fi
update=$bin/update/update-sim
mkupfw=$bin/tools/mkupfw
for p in "$update" "$mkupfw"; do
    [ -x "$p" ] || { echo "missing $p (build with: cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
done

mib=$((1 << 20))
block=$((128 << 10))
if [ "$small" = 1 ]; then
    ker_bytes=$((256 << 10)) fs_bytes=$((768 << 10))
    ubi_room=$((4 * mib)) root_app_bytes=$((128 << 10)) root_libs=
    rss_sizes="1 8"
else
    ker_bytes=$((4 * mib)) fs_bytes=$((60 * mib))
    ubi_room=$fs_bytes root_app_bytes=$((6 * mib)) root_libs="libc.so.6 libm.so.6 libstdc++.so.6"
    rss_sizes="4 256"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/update-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A camera running bank 1 whose idle bank takes a kernel of $2 and a root
# filesystem of $3 bytes, in directory $1: 2048-byte pages, 128 KiB erase
# blocks, erased, the boot environment naming bank 1.
make_camera() {
    local unit=$1 ker=$2 fs=$3
    mkdir -p "$unit/dev/shm" "$unit/mnt/nand" "$unit/proc/sys/vm" "$unit/tmp" "$unit/run"
    : >"$unit/proc/sys/vm/drop_caches"
    printf 'dev:    size   erasesize  name\n' >"$unit/proc/mtd"
    local ker_part=$(((ker / block + 2) * block)) fs_part=$(((fs / block + 2) * block))
    sim_nand mtd0 uboot $((512 << 10)) $block
    sim_nand mtd1 env1 $((512 << 10)) $((512 << 10))
    sim_nand mtd2 env2 $((512 << 10)) $((512 << 10))
    sim_nand mtd3 ker1 $block $block
    sim_nand mtd4 ker2 $ker_part $block
    sim_nand mtd5 fs1 $block $block
    sim_nand mtd6 fs2 $fs_part $block

    local bootargs='mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc'
    local bootcmd='nand read 0x82000000 ker1 0x400000; bootm 0x82000000'
    local chipinfo=TKC64H2701SA100E0114N00040099000
    printf '%s\n' "$bootargs" >"$unit/proc/cmdline"
    printf '%s' "$chipinfo" >"$unit/dev/i2c-3"
    sim_env "bootargs=$bootargs" "bootcmd=$bootcmd" bootdelay=1 baudrate=115200 "chipinfo=$chipinfo" \
        "$(sim_record ker1 0x2b070046 65536 0x07e50301)" "$(sim_record fs1 0x2b070046 65536 0x07e50301)"
    cp "$unit/dev/mtd1" "$unit/env1.saved"
    cp "$unit/dev/mtd2" "$unit/env2.saved"
}

# Packs $2 (kernel) and $3 (root filesystem) into the unit's upgrade image.
make_image() {
    "$mkupfw" -o "$1/dev/shm/updateFM.bin" --date 2021-09-27 --ai 0x21 \
        --ker "$2" --version-ker 43.7.0.80 --fs "$3" --version-fs 43.7.0.80 >/dev/null
}

# Puts the unit back on bank 1 so that update -u can run again.
reset_camera() {
    cp "$1/env1.saved" "$1/dev/mtd1"
    cp "$1/env2.saved" "$1/dev/mtd2"
    rm -f "$1/flash.log" "$1/mnt/nand/upfw.log"
}

now() { echo "${EPOCHREALTIME/[.,]/}"; } # microseconds

run_update() {
    reset_camera "$1"
    SIM_ROOT=$1 "$update" -u >"$work/update.out" 2>&1 || {
        echo "update -u failed:" >&2
        cat "$work/update.out" >&2
        exit 1
    }
}

# The same bytes through cat and dd: the image read once (verification), each
# partition filled with 0xFF (erase) and written with its component, then the
# component read back.
run_floor() {
    local unit=$1 image=$1/dev/shm/updateFM.bin
    cat "$image" >/dev/null
    for part in "mtd4 $ker_off $ker_size" "mtd6 $fs_off $fs_size"; do
        set -- $part
        local dev=$unit/dev/$1 size
        size=$(stat -c %s "$dev")
        head -c "$size" /dev/zero | tr '\0' '\377' | dd of="$dev" bs=128k conv=notrunc iflag=fullblock status=none
        dd if="$image" of="$dev" bs=128k skip="$2" count="$3" iflag=skip_bytes,count_bytes conv=notrunc status=none
        head -c "$3" "$dev" >/dev/null
    done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# time_release WHAT KER FS ROOM: update -u of the release of kernel file KER
# and root filesystem file FS, into a camera whose fs2 takes ROOM bytes and
# two blocks more, against the floor; the fastest of each side.
time_release() {
    local what=$1 ker=$2 fs=$3 room=$4 i t0 t1 t2 u f best_update='' best_floor=''
    # What run_floor moves.
    ker_size=$(stat -c %s "$ker") fs_size=$(stat -c %s "$fs")
    unit=$work/camera
    make_camera "$unit" "$ker_size" "$room"
    make_image "$unit" "$ker" "$fs"
    # Where mkupfw put the components, from the update's own listing.
    run_update "$unit"
    ker_off=$(($(offset_of ker2)))
    fs_off=$(($(offset_of fs2)))
    cmp -n "$ker_size" "$unit/dev/mtd4" "$ker"
    cmp -n "$fs_size" "$unit/dev/mtd6" "$fs"
    for ((i = 0; i < runs; ++i)); do
        t0=$(now); run_update "$unit"; t1=$(now); run_floor "$unit"; t2=$(now)
        u=$((t1 - t0)) f=$((t2 - t1))
        [ -z "$best_update" ] || [ "$u" -lt "$best_update" ] && best_update=$u
        [ -z "$best_floor" ] || [ "$f" -lt "$best_floor" ] && best_floor=$f
    done
    printf '%s, image %d MiB, fastest of %d runs: update -u %.2f s, cat/dd floor %.2f s, ratio %s\n' "$what" \
        $(($(stat -c %s "$unit/dev/shm/updateFM.bin") / mib)) "$runs" "$(ratio "$best_update" 1000000)" \
        "$(ratio "$best_floor" 1000000)" "$(ratio "$best_update" "$best_floor")"
    rm -rf "$unit"
}
offset_of() { awk -v p="$1" '$0 ~ "^Update " p " " { k = 1 } k && /^offset/ { print $3; exit }' "$work/update.out"; }

echo "== update -u against cat/dd moving the same bytes"
head -c "$ker_bytes" /dev/urandom >"$work/ker.bin"
head -c "$fs_bytes" /dev/urandom >"$work/fs.bin"
time_release "random" "$work/ker.bin" "$work/fs.bin" "$fs_bytes"
# A vendor's release for 128 KiB blocks of whole-page writes, its UBIFS free
# to grow into fs2 less UBI's reserve.
release_kernel "$work/ker.bin" "$ker_bytes" "$block"
# shellcheck disable=SC2086 # a list of names
release_root "$work/fs.ubi" "$block" 2048 $((ubi_room / block - ubi_room / block / 50 - 4)) "$root_app_bytes" $root_libs
echo "realistic release: kernel $(release_pages "$work/ker.bin"); UBI image $(release_pages "$work/fs.ubi")"
time_release "realistic" "$work/ker.bin" "$work/fs.ubi" "$ubi_room"
rm -f "$work/ker.bin" "$work/fs.bin" "$work/fs.ubi"

echo "== peak resident memory of update -u"
peaks=()
for size in $rss_sizes; do
    unit=$work/rss$size
    # The image is exactly $size MiB: a 64 KiB kernel, the rest filesystem
    # (header and sparse components: only the partitions take real space).
    fs=$((size * mib - (64 << 10) - 2048))
    make_camera "$unit" $((64 << 10)) "$fs"
    head -c $((64 << 10)) /dev/urandom >"$work/ker.bin"
    truncate -s "$fs" "$work/fs.bin"
    make_image "$unit" "$work/ker.bin" "$work/fs.bin"
    reset_camera "$unit"
    SIM_ROOT=$unit /usr/bin/time -f %M -o "$work/rss" "$update" -u >"$work/update.out" 2>&1 || {
        echo "update -u failed:" >&2
        cat "$work/update.out" >&2
        exit 1
    }
    peaks+=("$(cat "$work/rss")")
    printf 'image %d MiB: peak RSS %d KiB\n' "$(($(stat -c %s "$unit/dev/shm/updateFM.bin") / mib))" "${peaks[-1]}"
    rm -rf "$unit" "$work/ker.bin" "$work/fs.bin"
done
printf 'peak RSS difference %d KiB\n' $((peaks[1] - peaks[0]))
