# fs2 block 1 (chip block 69) fails its erase. Marked bad through the
# kernel (MEMSETBADBLOCK), it is written around: the root filesystem goes
# to fs2's blocks 0 and 2, the read-back skips block 1 as the kernel now
# reports it bad, and the update succeeds.
install_with_failing_erase() { # expected-status
    nandsim_load weakblocks=69:0
    unit_bank1
    cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
    run update -u
    expect_status "$1"
    expect_contains /tmp/stderr "Block at 80000 failed to erase: Input/output error"
    expect_contains /tmp/stderr "Block at 80000 marked bad"
}
install_with_failing_erase 0
expect_contains /tmp/stderr "Bad block at 80000, 1 block(s) from 80000 will be skipped"
expect_probe "isbad ok 1" isbad /dev/mtd6 0x80000
expect_result_log 0 "update success!"
expect_partition_holds /dev/mtd4 "$VM_DATA/ker.bin"
expect_partition_holds /dev/mtd6 "$VM_DATA/fs.bin"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK2" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK2" "bootcmd"

# With fs2 two blocks long, the 700 KiB root filesystem does not fit the
# one good block left: the kernel is written and read back, the root
# filesystem ends with "Fail on erase mtd device!" (0xC01, exit status 1)
# and the boot settings still name bank 1. Neither has a record: the mark
# took the old ones, and the new ones go with the switch that never comes.
NAND_PARTS=2,1,1,16,16,32,2
install_with_failing_erase 1
expect_contains /tmp/stderr "Input file does not fit into device!"
expect_contains /tmp/stderr "Fail on erase mtd device!"
expect_eq "$(tail -n1 /tmp/stderr)" "ErrCode(0x00000c01) " "last line of stderr"
expect_result_log 3073 "ErrCode(0x00000c01) "
expect_partition_holds /dev/mtd4 "$VM_DATA/ker.bin"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK1" "bootcmd"
expect_eq "$(env_value /dev/mtd1 ker2)" "" "ker2 record"
expect_eq "$(env_value /dev/mtd1 fs2)" "" "fs2 record"
