# Blocks that nandsim marks bad (chip block 21 = ker2 block 1, chip block 70
# = fs2 block 2): MEMGETBADBLOCK reports them at any offset inside, erase
# refuses them with EIO, but a write is NOT refused (the kernel leaves that
# to the caller) and reads return what is there.
nandsim_load badblocks=21,70
expect_probe "isbad ok 0" isbad /dev/mtd4 0
expect_probe "isbad ok 1" isbad /dev/mtd4 0x80000
expect_probe "isbad ok 1" isbad /dev/mtd4 0x80800
expect_probe "isbad ok 0" isbad /dev/mtd4 0x100000
expect_probe "isbad ok 1" isbad /dev/mtd6 0x100000
expect_probe "eccstats ok corrected=0 failed=0 badblocks=1 bbtblocks=0" eccstats /dev/mtd4
expect_probe "erase err EIO 5" erase /dev/mtd4 0x80000 0x80000
expect_probe "write ok 2048" write /dev/mtd4 0x80000 2048 0x5a
expect_probe "read ok 2048 crc=0x$(head -c 2048 /dev/zero | tr '\0' 'Z' | crc32) erased=0" read /dev/mtd4 0x80000 2048
expect_probe "erase ok 0" erase /dev/mtd4 0x100000 0x80000
