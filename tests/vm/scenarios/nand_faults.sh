# nandsim's fault injection as the kernel reports it through the character
# device. A weak block (chip block 22 = ker2 block 2, one erase allowed)
# fails its second erase with EIO and is not marked bad. A grave page (chip
# page 20*256+0x300 = ker2 offset 0x180000, two reads allowed) reads back
# garbage from its third read on, and read() still succeeds: the ECC
# failure shows only in the ECC statistics, so a reader sees wrong data,
# never an error.
# With ":0" (chip block 23, chip page 20*256+3) the first erase or read fails.
nandsim_load weakblocks=22:1,23:0 gravepages=$((20 * 256 + 0x300)):2,$((20 * 256 + 3)):0
expect_probe "erase ok 0" erase /dev/mtd4 0x100000 0x80000
expect_probe "erase err EIO 5" erase /dev/mtd4 0x100000 0x80000
expect_probe "isbad ok 0" isbad /dev/mtd4 0x100000
expect_probe "erase err EIO 5" erase /dev/mtd4 0x180000 0x80000

page_crc=$(head -c 2048 /dev/zero | tr '\0' 'Z' | crc32)
expect_probe "write ok 2048" write /dev/mtd4 0x180000 2048 0x5a
expect_probe "read ok 2048 crc=0x$page_crc erased=0" read /dev/mtd4 0x180000 2048
expect_probe "read ok 2048 crc=0x$page_crc erased=0" read /dev/mtd4 0x180000 2048
probe read /dev/mtd4 0x180000 2048
case $answer in
    "read ok 2048 crc=0x$page_crc "*) fail "grave page still reads back its data" ;;
    "read ok 2048 "*) ;;
    *) fail "grave page read: $answer" ;;
esac
expect_probe "erase ok 0" erase /dev/mtd4 0 0x80000
expect_probe "write ok 2048" write /dev/mtd4 0x1800 2048 0x5a
probe read /dev/mtd4 0x1800 2048
case $answer in
    "read ok 2048 crc=0x$page_crc "*) fail "grave page with no reads left still reads back its data" ;;
esac
probe eccstats /dev/mtd4
case $answer in
    "eccstats ok corrected=0 failed=0 "*) fail "no ECC failure counted" ;;
esac
