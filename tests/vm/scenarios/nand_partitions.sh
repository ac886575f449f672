# The kernel's MTD stack shows the unit's seven partitions with their sizes
# and the NAND geometry the boot environment relies on (2 KiB pages, 64-byte
# OOB, 512 KiB erase blocks); the running bank is 1.
grep -q 'ubi\.mtd=fs1' /proc/cmdline || fail "/proc/cmdline lacks ubi.mtd=fs1"
echo "kernel's /proc/mtd:"
cat /run/kernel-mtd
echo "unit's /proc/mtd:"
cat /proc/mtd

i=0
for size in 0x100000 0x80000 0x80000 0x800000 0x800000 0x1000000 0x1000000; do
    [ -c /dev/mtd$i ] || fail "no /dev/mtd$i"
    expect_eq "$(cat /sys/class/mtd/mtd$i/size)" "$((size))" "size of mtd$i"
    expect_probe "info ok type=4 flags=0x400 size=$size erasesize=0x80000 writesize=0x800 oobsize=0x40" info /dev/mtd$i
    i=$((i + 1))
done
expect_eq "$(grep -c '^mtd[0-6]:' /run/kernel-mtd)" 7 "kernel partitions mtd0..mtd6"
expect_eq "$(grep -c '^mtd' /proc/mtd)" 7 "partitions in the unit's /proc/mtd"
expect_contains /proc/mtd 'mtd1: 00080000 00080000 "env1"'
expect_contains /proc/mtd 'mtd6: 01000000 00080000 "fs2"'
