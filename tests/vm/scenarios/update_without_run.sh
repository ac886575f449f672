# A minimal unit without /run (busybox, /dev, /proc, /tmp, /dev/shm and
# /mnt/nand only), with the production update on real NAND: it is updated
# and configured as any other, and its writers still exclude each other
# through the flock on /dev/mtd1: a held update refuses a second run, on
# the minimal unit and through the same device node outside it.
unit_bank1
minimal=/minimal-unit
cleanup() {
    for m in mnt/nand proc dev; do umount -l "$minimal/$m" 2>/dev/null; done
}
trap cleanup EXIT
mkdir -p "$minimal/bin" "$minimal/dev" "$minimal/proc" "$minimal/tmp" "$minimal/mnt/nand"
cp "$(command -v update)" /bin/busybox "$minimal/bin/"
ln -sf busybox "$minimal/bin/sh"
# The unit's own /dev (with /dev/shm) and /proc (with its /proc/mtd), and
# the flash filesystem whose result log the checks read.
mount -o rbind /dev "$minimal/dev" || fail "bind /dev"
mount -o rbind /proc "$minimal/proc" || fail "bind /proc"
mount -o bind /mnt/nand "$minimal/mnt/nand" || fail "bind /mnt/nand"
[ -e "$minimal/run" ] && fail "the minimal unit has /run"
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
# Runs on the minimal unit (a function, so not for background jobs: $!
# would be the subshell's pid).
on_unit() { chroot "$minimal" "$@"; }

busy() { # pid
    printf 'Another update run (pid %s) holds /dev/mtd1: try again when it has ended\nupdate lock not taken, refused!\n' "$1"
}

# Two updates exclude each other.
start_held chroot "$minimal" /bin/update
run on_unit /bin/update -N SN-OF-THE-SECOND-RUN
expect_status 221
expect_file /tmp/stdout ""
expect_file /tmp/stderr "$(busy $held)
"
# The same device node outside the minimal unit: the same lock.
run update -N SN-FROM-OUTSIDE
expect_status 221
expect_file /tmp/stderr "$(busy $held)
"
kill -CONT $held
wait $held
status=$?
sed 's/^/  held err| /' /tmp/held.err
expect_status 0
expect_installed_bank2
[ -e "$minimal/run" ] && fail "update made /run"

# Setting options work once it is free.
run on_unit /bin/update -N SN-WITHOUT-RUN
expect_status 0
expect_file /tmp/stderr ""
expect_eq "$(env_value /dev/mtd1 sn)" "SN-WITHOUT-RUN" "sn"
env_expect_both_copies
exit 0
