# A release whose root filesystem is a UBI image of a UBIFS, installed into
# fs2 (with a bad block, chip block 70 = fs2 block 2) by update -u FILE and
# by update -u -: the kernel's own ubi attaches fs2 and ubifs mounts the
# volume; every file matches the source tree, a file written there is read
# back after the volume is unmounted, detached, attached and mounted again.
# fs2 is 48 blocks: UBI keeps 20 of nandsim's 1024 blocks' worth for bad
# blocks. The same tree made for whole-page writes does not fit fs2's
# 512-byte sub-pages and is refused before anything is written.
NAND_PARTS=2,1,1,16,16,32,48
nandsim_load badblocks=70
mkdir -p /mnt/ubi
trap 'umount /mnt/ubi 2>/dev/null; rmmod ubifs 2>/dev/null; rmmod ubi 2>/dev/null' EXIT

expect_eq "$(cat /sys/class/mtd/mtd6/subpagesize)" 512 "fs2's sub-page size (the images are made for it)"

# mount_and_check WHAT: attaches fs2, compares the volume's files with the
# source tree, writes one, and reads it back after a fresh attach.
mount_and_check() {
    ubi_attach 6
    mount -t ubifs ubi0:rootfs /mnt/ubi || fail "mount ubi0:rootfs after $1"
    (cd /mnt/ubi && find . -type f | sort | xargs sha256sum) >/tmp/sums
    diff -u "$VM_DATA/sums" /tmp/sums || fail "the files of fs2 differ from the source tree after $1"
    echo "written on fs2 after $1" >/mnt/ubi/etc/written
    umount /mnt/ubi || fail "umount after writing"
    ubi_detach
    ubi_attach 6
    mount -t ubifs ubi0:rootfs /mnt/ubi || fail "mount ubi0:rootfs again after $1"
    expect_file /mnt/ubi/etc/written "written on fs2 after $1
"
    umount /mnt/ubi || fail "umount"
    ubi_detach
}

unit_bank1
run update -u "$VM_DATA/pages.bin"
expect_status 214
expect_contains /tmp/stderr "UBI image for fs2 made for erase blocks of 524288 bytes, VID header at 2048, data at 4096; /dev/mtd6 has erase blocks of 524288 bytes, pages of 2048 bytes, sub-pages of 512 bytes: VID header at 512, data at 2048"
expect_result_log -42 "UBI image does not fit its partition, nothing written!"
expect_eq "$(env_value /dev/mtd1 upfw_incomplete)" "" "the bank's mark after the refusal"
expect_eq "$(head -c $((1024 * 1024)) /dev/mtd6 | tr -d '\377' | wc -c)" 0 "bytes written to fs2 by the refused run"

run update -u "$VM_DATA/release.bin"
expect_status 0
expect_result_log 0 "update success!"
mount_and_check "update -u FILE"

nandsim_load badblocks=70
unit_bank1
run sh -c 'cat "$1" | update -u -' sh "$VM_DATA/release.bin"
expect_status 0
expect_result_log 0 "update success!"
mount_and_check "update -u -"
