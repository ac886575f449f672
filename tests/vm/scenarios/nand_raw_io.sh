# Raw reads, writes and erases on an MTD character device behave as NAND:
# whole pages only, erase to 0xFF, data read back as written. These are the
# kernel's answers that the simulated unit has to give as well.
dev=/dev/mtd4 # ker2, 8 MiB
ff_page_crc=$(head -c 2048 /dev/zero | tr '\0' '\377' | crc32)
expect_probe "erase ok 0" erase $dev 0 0x80000
expect_probe "read ok 2048 crc=0x$ff_page_crc erased=1" read $dev 0 2048

head -c 2048 /dev/zero | tr '\0' 'Z' >/tmp/page
expect_probe "write ok 2048" write $dev 0 2048 0x5a
dd if=$dev of=/tmp/back bs=2048 count=1 2>/dev/null
cmp /tmp/page /tmp/back || fail "page read back differs"
expect_probe "write ok 4096" write $dev 0x80000 4096 0x5a

# Writes: offset and length must both be whole pages; past the end: ENOSPC.
expect_probe "write err EINVAL 22" write $dev 100 2048 0x5a
expect_probe "write err EINVAL 22" write $dev 4096 100 0x5a
expect_probe "write err ENOSPC 28" write $dev 0x800000 2048 0x5a
# Reads: any offset and length; a read over the end is cut short.
expect_probe "read ok 10 crc=0x$(head -c 10 /tmp/page | crc32) erased=0" read $dev 100 10
expect_probe "read ok 4096 crc=0x$(head -c 4096 /dev/zero | tr '\0' '\377' | crc32) erased=1" read $dev 0x7ff000 0x2000
expect_probe "read ok 0 crc=0x00000000 erased=1" read $dev 0x800000 2048
# Erases: whole blocks inside the device only.
expect_probe "erase err EINVAL 22" erase $dev 0x100 0x80000
expect_probe "erase err EINVAL 22" erase $dev 0 0x1000
expect_probe "erase err EINVAL 22" erase $dev 0x800000 0x80000
# MEMGETBADBLOCK: any offset inside the device, EINVAL past its end.
expect_probe "isbad ok 0" isbad $dev 0x100
expect_probe "isbad err EINVAL 22" isbad $dev 0x800000
# Erasing through a read-only descriptor: EPERM. Raw NAND without lock
# support answers MEMUNLOCK and MEMLOCK with the kernel-internal ENOTSUPP
# (524, which the C library has no name or text for).
expect_probe "erase err EPERM 1" erase-readonly $dev 0 0x80000
expect_probe "unlock err ? 524" unlock $dev 0 0x80000
expect_probe "lock err ? 524" lock $dev 0 0x80000
