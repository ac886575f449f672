#!/usr/bin/env bash
# sim_camera_test.sh SCRIPTS UPDATE_SIM MKUPFW
# The simulated camera as a command: made running bank 1, updated,
# restarted into the trial and confirmed; a trial that never confirms
# falls back once bootcount passes bootlimit; a power cut at the K-th
# flash operation leaves what the flash holds, and a restart boots from it.
set -uo pipefail
scripts=$1 update=$2 mkupfw=$3
source "$(dirname "$0")/release.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/sim-camera-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cam=$scripts/sim-camera.sh

"$cam" --help | grep -q '^  restart DIR'
check "--help lists restart" 0 $?
for usage in "" "bogus $work/x" "create" "cut $work/x 0 -- true" "cut $work/x 1 true"; do
    "$cam" $usage >/dev/null 2>&1
    check "usage error: sim-camera.sh $usage" 2 $?
done
"$cam" restart "$work/none" 2>/dev/null
check "restart of no camera" 1 $?

mkdir -p "$work/root1/etc/upfw"
echo 43.7.0.10 >"$work/root1/etc/upfw/min-version"
make_release "$mkupfw" "$work/fw.bin" 43.7.0.90 43.7.0.90

status() { SIM_ROOT=$1 "$update" --status; }

# create, install, restart into the trial, confirm.
u=$work/a
"$cam" create "$u" --bootlimit 3 --root "$work/root1"
check "create: exit status" 0 $?
s=$(status "$u")
check "create: runs bank 1" 1 "$(status_key "$s" running_bank)"
check "create: bank 1's floor" '"43.7.0.10"' "$(status_key "$s" min_version)"
SIM_ROOT=$u "$update" -u "$work/fw.bin" >/dev/null 2>&1
check "install: exit status" 0 $?
"$cam" restart "$u" >"$work/out"
check "restart: exit status" 0 $?
check "restart: boot loader's lines" "boot: trial start, bootcount 1, bootlimit 3|boot: ker2 + fs2" \
    "$(paste -sd'|' "$work/out")"
s=$(status "$u")
check "restart: runs bank 2" 2 "$(status_key "$s" running_bank)"
check "restart: bank 2 on trial, counted once" '{"bank":2' "$(status_key "$s" trial)"
check "restart: bootcount 1" '1' "$(printf '%s' "$s" | sed -n 's/.*"bootcount":\([0-9]*\).*/\1/p')"
check "restart: bank 2's floor" '"43.7.0.90"' "$(status_key "$s" min_version)"
check "restart: /proc/cmdline" \
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" \
    "$(cat "$u/proc/cmdline")"
check "confirm" "Trial boot of bank 2 confirmed" "$(SIM_ROOT=$u "$update" --confirm 2>&1)"
"$cam" restart "$u" >"$work/out"
check "restart after the confirm: no trial" "boot: ker2 + fs2" "$(cat "$work/out")"
check "restart after the confirm: trial null" null "$(status_key "$(status "$u")" trial)"

# A trial never confirmed: bootlimit 2 starts bank 2 twice, then altbootcmd.
u=$work/b
"$cam" create "$u" --bootlimit 2 --root "$work/root1"
SIM_ROOT=$u "$update" -u "$work/fw.bin" >/dev/null 2>&1
banks=
for i in 1 2 3 4; do
    "$cam" restart "$u" >/dev/null
    banks="$banks $(status_key "$(status "$u")" running_bank)"
    [ $i = 3 ] && { SIM_ROOT=$u "$update" --confirm >/dev/null 2>&1; confirm=$?; }
done
check "fallback: banks started at each restart" " 2 2 1 1" "$banks"
check "fallback: --confirm takes it up (-33)" 223 "$confirm"
check "fallback: bank 1's floor again" '"43.7.0.10"' "$(status_key "$(status "$u")" min_version)"

# Power cuts: N flash operations in a whole run; a cut before the K-th
# leaves K-1 of them, and the restart boots what the flash holds: bank 1
# until a copy of the environment holds the switch (each save writes both
# copies, so a cut before the very last write leaves the other one).
"$cam" create "$work/c.orig" --bootlimit 3
check "create without a root tree: no floor" null "$(status_key "$(status "$work/c.orig")" min_version)"
cp -a "$work/c.orig" "$work/whole"
SIM_ROOT=$work/whole "$update" -u "$work/fw.bin" >/dev/null 2>&1
n=$(wc -l <"$work/whole/flash.log")
u=$work/c
for case in "1 1" "$((n / 2)) 1" "$n 2" "$((n + 1)) 2"; do
    set -- $case
    k=$1 expected=$2
    rm -rf "$u" && cp -a "$work/c.orig" "$u"
    "$cam" cut "$u" $k -- "$update" -u "$work/fw.bin" >/dev/null 2>"$work/err"
    st=$?
    if [ $k -le $n ]; then
        check "cut $k: status" 137 $st
        check "cut $k: message" "sim-camera: power cut before flash operation $k" "$(tail -n 1 "$work/err")"
        check "cut $k: operations done" $((k - 1)) "$(cat "$u/flash.log" 2>/dev/null | wc -l)"
    else
        check "no cut past the last operation" 0 $st
        check "no cut: message" "sim-camera: no cut: the run made $n flash operations" "$(tail -n 1 "$work/err")"
    fi
    "$cam" restart "$u" >/dev/null
    check "cut $k: restart boots bank $expected" $expected "$(status_key "$(status "$u")" running_bank)"
done
# Halfway, the idle bank is marked and partly written.
rm -rf "$u" && cp -a "$work/c.orig" "$u"
"$cam" cut "$u" $((n / 2)) -- "$update" -u "$work/fw.bin" >/dev/null 2>&1
SIM_ROOT=$u "$update" -v | grep -q "bank 2 incomplete: an update into it did not finish"
check "cut halfway: bank 2 incomplete" 0 $?
check "cut halfway: ker2 holds the new kernel's first page" 0 \
    "$(cmp -s -n 2048 "$u/dev/mtd4" "$work/whole/dev/mtd4"; echo $?)"

# The boot loader cannot start what the flash does not hold.
u=$work/d
"$cam" create "$u"
head -c 2048 /dev/zero | tr '\0' '\377' | dd of="$u/dev/mtd3" conv=notrunc status=none
out=$("$cam" restart "$u" 2>&1)
check "erased kernel: restart fails" 1 $?
check "erased kernel: why" "sim-camera: restart: ker1 holds no kernel: the boot loader stops" "$out"
for dev in mtd1 mtd2; do printf 'x' | dd of="$u/dev/$dev" bs=1 seek=100 conv=notrunc status=none; done
check "no valid environment copy: restart stops" 1 "$("$cam" restart "$u" >/dev/null 2>&1; echo $?)"

[ $failures = 0 ] && echo "sim-camera: all checks passed"
exit $((failures != 0))
